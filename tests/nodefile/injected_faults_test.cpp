// Faults that only a full disk, a failing one or a file system without locks produce, injected
// into the real binary's system calls with strace: the commit rule (a run that exits non-zero
// has left the node file as it was; once the sync has succeeded, the change stands), the space
// reserved before the first write, and the toggle that goes on where no lock can be taken.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kRecord;
using testing::patterned;
using testing::report;
using testing::run_zanth;
using testing::RunOptions;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::with_node_flag;

constexpr const char* kStrace = "/usr/bin/strace";

// A sanitizer build's leak checker cannot work in a traced process.
RunOptions traced() {
  RunOptions options;
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  return options;
}

// The binary under strace, the system call `fault` names (as in "fdatasync:error=EDQUOT")
// failed as it says.
RunOptions injected(const std::string& fault) {
  RunOptions options = traced();
  const std::string system_call = fault.substr(0, fault.find(':'));
  options.wrapper = {
      kStrace,          "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + system_call, "-e",
      "inject=" + fault};
  return options;
}

// How many calls of `system_call` a run on `node` makes without a fault, as strace counts them,
// on a node file of `bytes` of its own.
int count_calls(const std::string& bytes, const std::string& node, const std::string& system_call) {
  TempDir folder;
  folder.write_file("nodes.dat", bytes);
  RunOptions options = traced();
  options.wrapper = {
      kStrace, "-f", "-qq", "-o", folder.file("trace").string(), "-e", "trace=" + system_call};
  run_zanth(folder.path(), {node}, options);
  const std::string trace = folder.read_file("trace");
  int calls = 0;
  for (std::size_t at = trace.find(system_call + "("); at != std::string::npos;
       at = trace.find(system_call + "(", at + 1))
    ++calls;
  return calls;
}

// strace needs to trace its child, which a container may forbid.
bool strace_can_trace() {
  if (::access(kStrace, X_OK) != 0)
    return false;
  TempDir folder;
  return run_zanth(folder.path(), {"/VER"}, injected("getpid:error=EPERM")).exit_status == 0;
}

enum class FileAfter { AsBefore, Toggled };

struct InjectedCase {
  std::string_view name;
  std::string fault;
  bool last_call_only;  // the fault strikes the run's last call of its kind alone
  std::string node;
  std::string after_banner;  // standard output after the banner
  int status;
  std::string_view diagnostic;
  FileAfter file;
};

TEST(InjectedFaults, TheExitStatusTellsWhatHappenedToTheNodeFile) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string toggled = "Node 3 Availible\r\n";
  const InjectedCase cases[] = {
      // Not durable, so not done: the record goes back, and the run says what failed.
      {"failed sync", "fdatasync:error=EDQUOT:when=1", false, "3", report("Disk full", "0207"), 61,
       "zanth: nodes.dat: cannot sync node 3: Disk quota exceeded (error 61)\n",
       FileAfter::AsBefore},
      // The sync of the put-back fails too: the report names the put-back.
      {"failed sync, put-back's sync too", "fdatasync:error=EIO", false, "3",
       report("Device fault", "025B"), 25,
       "zanth: nodes.dat: cannot put back node 3: Input/output error (error 25)\n",
       FileAfter::AsBefore},
      // Once the sync has succeeded the change stands, whatever the node file's close says.
      {"refused close after the sync", "close:error=EIO", true, "3", toggled, 0, "",
       FileAfter::Toggled},
      // With nothing written, the close at the end is the run's error.
      {"refused close after an invalid node", "close:error=EIO", true, "9",
       "\r\nInvalid node number.\r\n\r\n" + report("Device fault", "0231"), 25,
       "zanth: node 9: not in nodes.dat (5 records)\n"
       "zanth: nodes.dat: cannot close: Input/output error (error 25)\n",
       FileAfter::AsBefore},
      // A full disk refuses the space before a byte is written.
      {"no space to reserve", "fallocate:error=ENOSPC", false, "3", report("Disk full", "0285"), 61,
       "zanth: nodes.dat: cannot reserve disk space for node 3: No space left on device "
       "(error 61)\n",
       FileAfter::AsBefore},
      {"file system that cannot reserve", "fallocate:error=EOPNOTSUPP", false, "3", toggled, 0, "",
       FileAfter::Toggled},
      // No lock manager: the toggle goes on, and says that it went unguarded.
      {"no locks available", "fcntl:error=ENOLCK", false, "3", toggled, 0,
       "zanth: nodes.dat: cannot lock node 3: No locks available (going on without a lock)\n",
       FileAfter::Toggled},
      {"locks not supported", "fcntl:error=EOPNOTSUPP", false, "3", toggled, 0,
       "zanth: nodes.dat: cannot lock node 3: Operation not supported (going on without a "
       "lock)\n",
       FileAfter::Toggled},
      {"lock type unknown", "fcntl:error=EINVAL", false, "3", toggled, 0,
       "zanth: nodes.dat: cannot lock node 3: Invalid argument (going on without a lock)\n",
       FileAfter::Toggled},
  };
  for (const InjectedCase& test_case : cases) {
    TempDir folder;
    std::string before = patterned(5 * kRecord);
    before[2 * kRecord] = '\0';
    folder.write_file("nodes.dat", before);
    std::string fault = test_case.fault;
    // The node file's close is the last one; the loader's closes before it must succeed.
    if (test_case.last_call_only)
      fault += ":when=" + std::to_string(count_calls(before, test_case.node, "close"));
    RunResult result = run_zanth(folder.path(), {test_case.node}, injected(fault));
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.after_banner) << test_case.name;
    EXPECT_EQ(result.exit_status, test_case.status) << test_case.name;
    EXPECT_EQ(result.errors, test_case.diagnostic) << test_case.name;
    const std::string expected =
        test_case.file == FileAfter::Toggled ? with_node_flag(before, 3, 0x01) : before;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), expected)) << test_case.name;
  }
}

// A signal sent to end the run after the first of two records is written waits until both are
// durable, so that the change is made whole or not at all.
TEST(InjectedFaults, ASignalInTheMiddleOfAChangeWaitsForItsEnd) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  TempDir folder;
  std::string before = patterned(4 * kRecord);
  before[0] = '\x01';
  before[kRecord] = '\0';
  before[2 * kRecord] = '\x01';  // nodes 1 and 3 are on and lie apart: two writes
  before[3 * kRecord] = '\0';
  folder.write_file("nodes.dat", before);
  RunResult result =
      run_zanth(folder.path(), {"/OFF", "ALL"}, injected("pwrite64:signal=SIGTERM:when=1"));
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"),
                        with_node_flag(with_node_flag(before, 1, 0x00), 3, 0x00)));
}

}  // namespace
}  // namespace zanth
