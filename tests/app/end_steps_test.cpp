// The end steps of a run whose node file is still open, with a close that the system refuses:
// the real entry, in a child process, over the fake file system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "support/fake_system.h"
#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using nodefile::Refusal;
using testing::Call;
using testing::FakeSystem;
using testing::kBanner;
using testing::kRecord;
using testing::report;

// Runs the tool's entry on `tail` over `system` in a child, standard output and error captured.
testing::RunResult run_over(const std::string& tail, FakeSystem& system) {
  return testing::run_in_child([&] { return app::run(tail, system); });
}

struct EndCase {
  std::string tail;
  Refusal close_refusal;
  std::string after_banner;
  int status;
  std::vector<std::string> diagnostics;  // what each line on standard error ends with
};

// The close at the end reports its own error after the run's, once: the file is released by
// then. The run's status is the last error's.
TEST(EndSteps, RefusedCloseAtTheEndReportsAfterTheRunsOwnEnding) {
  const EndCase cases[] = {
      {"0",
       Refusal::IoError,
       report("Bad record number", "01B3") + report("Device fault", "0231"),
       25,
       {"(error 63)\n", "(error 25)\n"}},
      {"9",
       Refusal::DeviceNotReady,
       "\r\nInvalid node number.\r\n\r\n" + report("Disk not ready", "0231"),
       71,
       {"(5 records)\n", "(error 71)\n"}},
  };
  for (const EndCase& test_case : cases) {
    FakeSystem system;
    system.file = std::string(5 * kRecord, '\0');
    system.refusals[Call::Close] = {test_case.close_refusal};
    const testing::RunResult ended = run_over(test_case.tail, system);
    EXPECT_EQ(ended.output, std::string(kBanner) + test_case.after_banner) << test_case.tail;
    EXPECT_EQ(ended.exit_status, test_case.status) << test_case.tail;
    std::size_t line_start = 0;
    for (const std::string& ending : test_case.diagnostics) {
      const std::size_t line_end = ended.errors.find('\n', line_start);
      ASSERT_NE(line_end, std::string::npos) << ended.errors;
      const std::string line = ended.errors.substr(line_start, line_end + 1 - line_start);
      EXPECT_TRUE(line.starts_with("zanth: ") && line.ends_with(ending)) << line;
      line_start = line_end + 1;
    }
    EXPECT_EQ(line_start, ended.errors.size()) << ended.errors;
  }
}

// A listing wrote nothing through its handle, and a change closes its file only once it is
// durable: a close the system refuses then loses nothing, and the run ends as done, silently.
TEST(EndSteps, RefusedCloseAfterAListingOrACommittedChangeIsNoFailure) {
  const std::pair<std::string, std::string> cases[] = {
      {"/LIST 1-2", "Node 1 UnAvalible\r\nNode 2 UnAvalible\r\n"},
      {"/ON 2,4", "Node 2 Availible\r\nNode 4 Availible\r\n"},
  };
  for (const auto& [tail, after_banner] : cases) {
    FakeSystem system;
    system.file = std::string(5 * kRecord, '\0');
    system.refusals[Call::Close] = {Refusal::IoError};
    const testing::RunResult ended = run_over(tail, system);
    EXPECT_EQ(ended.output, std::string(kBanner) + after_banner) << tail;
    EXPECT_EQ(ended.exit_status, 0) << tail;
    EXPECT_EQ(ended.errors, "") << tail;
    EXPECT_FALSE(system.handles_left()) << tail;
  }
}

}  // namespace
}  // namespace zanth
