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
  Refusal lock_refusal;  // Refusal::None: the lock is granted
  std::string after_banner;
  int status;
  std::string diagnostic_end;  // what the one line on standard error ends with
};

// A run that has failed already keeps its one report, its one line and its status when the close
// at the end is refused too: a killed FUSE client fails the lock and then the close.
TEST(EndSteps, RefusedCloseAfterAFailureAddsNothing) {
  const EndCase cases[] = {
      {"0", Refusal::None, report("Bad record number", "01B3"), 63, "(error 63)\n"},
      {"9", Refusal::None, "\r\nInvalid node number.\r\n\r\n", 1, "(5 records)\n"},
      {"3", Refusal::DeviceNotReady, report("Disk not ready", "019E"), 71, "(error 71)\n"},
      {"/OFF 2-4", Refusal::IoError, report("Device I/O error", "019E"), 57, "(error 57)\n"},
  };
  for (const EndCase& test_case : cases) {
    FakeSystem system;
    system.file = std::string(5 * kRecord, '\0');
    system.refusals[Call::Lock] = {test_case.lock_refusal};
    system.refusals[Call::Close] = {Refusal::IoError};
    const testing::RunResult ended = run_over(test_case.tail, system);
    EXPECT_EQ(ended.output, std::string(kBanner) + test_case.after_banner) << test_case.tail;
    EXPECT_EQ(ended.exit_status, test_case.status) << test_case.tail;
    EXPECT_TRUE(ended.errors.starts_with("zanth: ") &&
                ended.errors.ends_with(test_case.diagnostic_end) &&
                ended.errors.find('\n') == ended.errors.size() - 1)
        << test_case.tail << ": " << ended.errors;
    EXPECT_FALSE(system.handles_left()) << test_case.tail;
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
