// The cost of one toggle, from the open to the close, on the smallest node file and on the
// largest one whose records can all be counted: a toggle reads and writes one record at its own
// offset, so the size of the file must not show in its cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "nodefile/nodefile.h"

namespace {

constexpr std::size_t kRecordSize = zanth::nodefile::kRecordSize;

// A folder holding a node file of `records` records, made the current directory while it lives.
class NodeFolder {
 public:
  explicit NodeFolder(std::size_t records) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zanth-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
    // Real bytes rather than a sparse file, so the file's size is on the disk too.
    std::ofstream file(path_ / "nodes.dat", std::ios::binary);
    const std::string record(kRecordSize, '\x20');
    for (std::size_t index = 0; index < records; ++index)
      file << record;
    file.close();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~NodeFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  NodeFolder(const NodeFolder&) = delete;
  NodeFolder& operator=(const NodeFolder&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The node file's whole part of a run: open, count, toggle (which commits and closes).
void toggle(benchmark::State& state, std::size_t records, std::int16_t node) {
  NodeFolder folder(records);
  for (auto _ : state) {
    zanth::nodefile::NodeFile node_file;
    node_file.open();
    if (node_file.record_count() < node) {
      state.SkipWithError("the node is past the last record");
      break;
    }
    const zanth::nodefile::NodeRange range[] = {{node, node}};
    std::uint8_t flag[1] = {};
    benchmark::DoNotOptimize(
        node_file.change_records(zanth::nodefile::FlagChange::Toggle, range, flag));
  }
  state.counters["file_bytes"] = static_cast<double>(records * kRecordSize);
}

}  // namespace

// One record of 317 bytes, and 32767 records (10,387,139 bytes) with the last one toggled.
BENCHMARK_CAPTURE(toggle, node_1_of_317_bytes, 1, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(toggle, node_1_of_10_mb, 32767, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(toggle, node_32767_of_10_mb, 32767, 32767)->Unit(benchmark::kMicrosecond);
