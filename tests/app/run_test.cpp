// Whole runs as a script sees them: the command text, the conversions' errors before the node
// file is touched, and the report line.
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "app/app.h"
#include "nodefile/system.h"
#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::report;
using testing::run_zanth;
using testing::TempDir;

struct ConversionErrorCase {
  std::string argument;
  int error;
  std::string expected_after_banner;
};

// None of these may open, let alone create, the node file.
TEST(Run, ConversionErrorsComeBeforeTheNodeFile) {
  const std::vector<ConversionErrorCase> cases = {
      {"40000", 6, report("Overflow", "004E")},
      {"32767.5", 6, report("Overflow", "004E")},
      {"-32769", 6, report("Overflow", "004E")},
      {"1E400", 6, report("Overflow", "0043")},
      {"5.0%", 13, report("Type mismatch", "0043")},
      {"40000%", 13, report("Type mismatch", "0043")},
      {"1E1&", 13, report("Type mismatch", "0043")},
  };
  for (const ConversionErrorCase& test_case : cases) {
    TempDir folder;
    testing::RunResult result = run_zanth(folder.path(), {test_case.argument});
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.expected_after_banner)
        << test_case.argument;
    EXPECT_EQ(result.exit_status, test_case.error) << test_case.argument;
    EXPECT_FALSE(folder.exists("nodes.dat")) << test_case.argument;
  }
}

struct ReportCase {
  std::vector<std::string> arguments;
  int node;  // the record that must have been toggled
  std::string report_line;
};

// The report line shows the command value as written, not the node number.
TEST(Run, ReportLineShowsTheCommandValue) {
  const std::vector<ReportCase> cases = {
      {{"3"}, 3, "Node 3 Availible\r\n"},        {{"2.5"}, 2, "Node 2.5 Availible\r\n"},
      {{"3.5"}, 4, "Node 3.5 Availible\r\n"},    {{"2.6"}, 3, "Node 2.6 Availible\r\n"},
      {{"3", "4"}, 34, "Node 34 Availible\r\n"}, {{"3,4"}, 3, "Node 3 Availible\r\n"},
      {{"3-4"}, 3, "Node 3 Availible\r\n"},      {{"1e1"}, 10, "Node 10 Availible\r\n"},
      {{"1D1"}, 10, "Node 10 Availible\r\n"},    {{"&H1F"}, 31, "Node 31 Availible\r\n"},
      {{"&o17"}, 15, "Node 15 Availible\r\n"},   {{"&17"}, 15, "Node 15 Availible\r\n"},
      {{"5%"}, 5, "Node 5 Availible\r\n"},       {{"5!"}, 5, "Node 5 Availible\r\n"},
      {{"5#"}, 5, "Node 5 Availible\r\n"},
  };
  for (const ReportCase& test_case : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", std::string(40 * 317, '\0'));
    testing::RunResult result = run_zanth(folder.path(), test_case.arguments);
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.report_line)
        << test_case.arguments.front();
    EXPECT_EQ(result.exit_status, 0);
    std::string file = folder.read_file("nodes.dat");
    ASSERT_EQ(file.size(), 40u * 317);
    for (int node = 1; node <= 40; ++node) {
      EXPECT_EQ(file[(node - 1) * 317], node == test_case.node ? 1 : 0)
          << test_case.arguments.front() << " node " << node;
    }
  }
}

// Texts that hold no number, or round to 0 or below, reach the record read, which refuses them.
TEST(Run, NodeZeroAndBelowAreBadRecordNumbers) {
  for (std::string argument : {"0", "ABC", "\t", "1E-400", "&HFFFF", "-32768.5"}) {
    TempDir folder;
    testing::RunResult result = run_zanth(folder.path(), {argument});
    EXPECT_EQ(result.output, std::string(kBanner) + report("Bad record number", "01B3"))
        << argument;
    EXPECT_EQ(result.exit_status, 63) << argument;
    // The open created the file before the read refused the node.
    EXPECT_TRUE(folder.exists("nodes.dat")) << argument;
    EXPECT_EQ(folder.read_file("nodes.dat"), "") << argument;
  }
}

// An empty node file whose close throws, which no file system does: the exception escapes the
// end steps, which promise not to throw.
class ThrowingClose final : public nodefile::System {
 public:
  nodefile::SystemResult open(const std::string&, nodefile::Access,
                              nodefile::Disposition) override {
    return {3};
  }
  nodefile::SystemResult file_length(int) override { return {0}; }
  nodefile::SystemResult lock_range(int, std::int64_t, std::int64_t) override { return {}; }
  nodefile::LockHolder lock_holder(int, std::int64_t, std::int64_t) override { return {}; }
  nodefile::SystemResult read_at(int, std::span<std::uint8_t>, std::int64_t) override {
    return {0};
  }
  nodefile::SystemResult write_at(int, std::span<const std::uint8_t> bytes, std::int64_t) override {
    return {static_cast<std::int64_t>(bytes.size())};
  }
  nodefile::SystemResult truncate(int, std::int64_t) override { return {}; }
  nodefile::SystemResult reserve(int, std::int64_t, std::int64_t) override { return {}; }
  nodefile::SystemResult unshare(int, std::int64_t, std::int64_t) override { return {}; }
  nodefile::SystemResult next_extent(int, nodefile::Extent, std::int64_t) override { return {0}; }
  nodefile::SystemResult written_extents(int, std::int64_t, std::int64_t,
                                         std::vector<nodefile::WrittenExtent>&) override {
    return {};
  }
  nodefile::SystemResult file_state(int, nodefile::FileState&) override { return {}; }
  nodefile::SystemResult set_modified_time(int, const nodefile::ModifiedTime&) override {
    return {};
  }
  nodefile::SystemResult file_system(int, nodefile::FileSystemFacts&) override { return {}; }
  nodefile::SystemResult sync_data(int) override { return {}; }
  nodefile::SystemResult close(int) override { throw std::logic_error("close"); }
  nodefile::SystemResult stored_file_length(int) override { return {0}; }
  void forget_cached_range(int, std::int64_t, std::int64_t) override {}
  nodefile::SystemResult names_open_file(const std::string&, const nodefile::FileIdentity&,
                                         nodefile::NamedFile& named) override {
    named = {};
    named.is_open_file = true;
    return {};
  }
  void forget_name(const std::string&) override {}
  std::vector<std::string> directory_names() override { return {}; }
  std::string current_folder() override { return {}; }
};

// Such a fault of the program ends it by an abort, which shows it for what it is, not as error
// 7 "Out of memory"; a real shortage of memory still ends as error 7 (the fault matrix fails
// every allocation).
TEST(RunDeathTest, AnExceptionEscapingTheEndStepsAbortsRatherThanBlamingMemory) {
  ThrowingClose system;
  EXPECT_EXIT(app::run("9", system), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zanth
