// Once a change is on the disk, nothing may fail for want of memory: a script would be told that
// a change it can see made was not. The tool's entry runs over the fake file system in a child
// whose every allocation is refused from a chosen call on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/app.h"
#include "support/fake_system.h"
#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace {

// Set in the child only; until then every allocation of this test program goes through.
std::atomic<bool> allocations_refused{false};

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_refused.load(std::memory_order_relaxed))
    throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size))
    return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace zanth {
namespace {

using testing::Call;
using testing::FakeSystem;
using testing::kBanner;
using testing::kRecord;

// Runs the tool's entry on `tail` over a node file of `records` records with flag `flag` in a
// child, every allocation refused from the first call of kind `refused_from` on.
testing::RunResult run_refusing_memory(const std::string& tail, std::size_t records,
                                       std::uint8_t flag, Call refused_from) {
  FakeSystem system;
  system.file = testing::node_file(records * kRecord, std::vector<std::uint8_t>(records, flag));
  system.before_call = [refused_from](Call call) {
    if (call == refused_from)
      allocations_refused.store(true, std::memory_order_relaxed);
  };
  return testing::run_in_child([&] { return app::run(tail, system); });
}

std::string report_lines(int first, int last, std::string_view state) {
  std::string lines;
  for (int node = first; node <= last; ++node)
    lines += "Node " + std::to_string(node) + " " + std::string(state) + "\r\n";
  return lines;
}

struct CommittedCase {
  std::string tail;
  std::size_t records;
  std::uint8_t flag;
  std::string after_banner;
};

// From the sync on, the toggle and every change, the largest included, write all their report
// lines and end as done.
TEST(MemoryAfterCommit, NoneIsNeededForTheReportLines) {
  const CommittedCase cases[] = {
      {"3", 5, 0x00, "Node 3 Availible\r\n"},
      {"/OFF 2,5-7", 10, 0x01, report_lines(2, 2, "UnAvalible") + report_lines(5, 7, "UnAvalible")},
      {"/ON ALL", 32767, 0x00, report_lines(1, 32767, "Availible")},
  };
  for (const CommittedCase& test_case : cases) {
    const testing::RunResult ended =
        run_refusing_memory(test_case.tail, test_case.records, test_case.flag, Call::Sync);
    EXPECT_EQ(ended.exit_status, 0) << test_case.tail;
    EXPECT_TRUE(ended.output == std::string(kBanner) + test_case.after_banner)
        << test_case.tail << ": " << ended.output.substr(0, 200);
  }
}

// The refusal reaches the tool: refused from the open on, a change runs out of memory before
// it writes anything.
TEST(MemoryAfterCommit, RefusedBeforeTheChangeIsOutOfMemory) {
  for (std::string tail : {"3", "/ON ALL"}) {
    const testing::RunResult ended = run_refusing_memory(tail, 300, 0x00, Call::Open);
    EXPECT_EQ(ended.exit_status, 7) << tail;
    EXPECT_NE(ended.output.find("Out of memory"), std::string::npos)
        << tail << ": " << ended.output;
  }
}

}  // namespace
}  // namespace zanth
