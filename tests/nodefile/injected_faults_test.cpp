// Faults that only a full disk, a failing one or a file system without locks produce, injected
// into the real binary's system calls with strace: the commit rule (a run that exits non-zero
// has left the node file as it was; once the sync has succeeded, the change stands), the space
// reserved before the first write, and the toggle that goes on where no lock can be taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// The binary under strace, the system call each of `faults` names (as in
// "fdatasync:error=EDQUOT") failed as it says.
RunOptions injected(const std::vector<std::string>& faults) {
  RunOptions options = traced();
  options.wrapper = {kStrace, "-f", "-qq", "-o", "/dev/null"};
  std::string system_calls;
  for (const std::string& fault : faults) {
    if (!system_calls.empty())
      system_calls += ',';
    system_calls.append(fault, 0, fault.find(':'));
    options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + fault});
  }
  options.wrapper.insert(options.wrapper.end(), {"-e", "trace=" + system_calls});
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
  return run_zanth(folder.path(), {"/VER"}, injected({"getpid:error=EPERM"})).exit_status == 0;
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
  // Node 13's record is the file's partial last one, and its write reaches past the end into a
  // block the file does not have yet: the one toggle here that needs disk space reserved.
  const std::string toggled_last = "Node 13 Availible\r\n";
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
      // The run has failed already, with nothing written: the close adds nothing to it.
      {"refused close after an invalid node", "close:error=EIO", true, "14",
       "\r\nInvalid node number.\r\n\r\n", 1, "zanth: node 14: not in nodes.dat (13 records)\n",
       FileAfter::AsBefore},
      // A full disk refuses the space before a byte is written.
      {"no space to reserve", "fallocate:error=ENOSPC", false, "13", report("Disk full", "0285"),
       61,
       "zanth: nodes.dat: cannot reserve disk space for node 13: No space left on device "
       "(error 61)\n",
       FileAfter::AsBefore},
      {"file system that cannot reserve", "fallocate:error=EOPNOTSUPP", false, "13", toggled_last,
       0, "", FileAfter::Toggled},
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
      // A FUSE file system, or a GlusterFS brick without its locks, that has no lock call.
      {"lock call not implemented", "fcntl:error=ENOSYS", false, "3", toggled, 0,
       "zanth: nodes.dat: cannot lock node 3: Function not implemented (going on without a "
       "lock)\n",
       FileAfter::Toggled},
  };
  for (const InjectedCase& test_case : cases) {
    TempDir folder;
    std::string before = patterned(12 * kRecord + 159);
    before[2 * kRecord] = '\0';
    before[12 * kRecord] = '\0';
    folder.write_file("nodes.dat", before);
    std::string fault = test_case.fault;
    // The node file's close is the last one; the loader's closes before it must succeed.
    if (test_case.last_call_only)
      fault += ":when=" + std::to_string(count_calls(before, test_case.node, "close"));
    RunResult result = run_zanth(folder.path(), {test_case.node}, injected({fault}));
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.after_banner) << test_case.name;
    EXPECT_EQ(result.exit_status, test_case.status) << test_case.name;
    EXPECT_EQ(result.errors, test_case.diagnostic) << test_case.name;
    // The partial record is written back whole.
    const std::size_t node = std::stoul(test_case.node);
    std::string expected = before;
    if (test_case.file == FileAfter::Toggled) {
      expected.resize(std::max(expected.size(), node * kRecord), '\0');
      expected = with_node_flag(expected, node, 0x01);
    }
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), expected)) << test_case.name;
  }
}

struct LockFaultCase {
  std::string name;
  std::vector<std::string> faults;  // "N" in a fault stands for the number of the lock's call
  std::string lock_wait;            // ZANTH_LOCK_WAIT
  std::string after_banner;
  int status;
  std::string line_start;  // the line on standard error, up to a figure measured by the run
  std::string line_end;
};

// A file system that fails or stalls the lock is told as what it is, in one line: not as a
// process holding the node, and without a second line for the close that fails after it (a
// killed FUSE client fails both). Every fcntl call from the lock's on fails, the probe for the
// holder too.
TEST(InjectedFaults, LockRefusedByTheFileSystemIsToldAsSuchInOneLine) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string before = patterned(5 * kRecord);
  // A run that locks at once makes the lock its last fcntl call, and the node file's close its
  // last close.
  const std::string lock_call = std::to_string(count_calls(before, "3", "fcntl"));
  const std::string last_close = std::to_string(count_calls(before, "3", "close"));
  const LockFaultCase cases[] = {
      {"client gone, close refused too",
       {"fcntl:error=ENOTCONN:when=" + lock_call + "+", "close:error=EIO:when=" + last_close},
       "",
       report("Disk not ready", "019E"),
       71,
       "zanth: nodes.dat: cannot lock node 3: Transport endpoint is not connected (error 71)\n",
       ""},
      {"lock answered after more than the patience",
       {"fcntl:error=EAGAIN:delay_exit=600000:when=" + lock_call + "+"},
       "0.3",
       report("Permission denied", "019E"),
       70,
       "zanth: nodes.dat: cannot lock node 3: the file system took ",
       " s to answer; try again later (error 70)\n"},
      {"lock refused with no holder",
       {"fcntl:error=EAGAIN:when=" + lock_call + "+"},
       "0.2",
       report("Permission denied", "019E"),
       70,
       "zanth: nodes.dat: cannot lock node 3: refused for ",
       " s with no process holding it (the file system answers late); try again later (error "
       "70)\n"},
  };
  for (const LockFaultCase& test_case : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    RunOptions options = injected(test_case.faults);
    options.environment.push_back("ZANTH_LOCK_WAIT=" + test_case.lock_wait);
    const RunResult result = run_zanth(folder.path(), {"3"}, options);
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.after_banner) << test_case.name;
    EXPECT_EQ(result.exit_status, test_case.status) << test_case.name;
    if (test_case.line_end.empty()) {
      EXPECT_EQ(result.errors, test_case.line_start) << test_case.name;
    } else {
      EXPECT_TRUE(result.errors.starts_with(test_case.line_start) &&
                  result.errors.ends_with(test_case.line_end) &&
                  std::count(result.errors.begin(), result.errors.end(), '\n') == 1)
          << test_case.name << ": " << result.errors;
    }
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << test_case.name;
  }
}

// A full disk refuses the space of a range that needs new blocks for its last node alone: the
// line names that node, not the first of the range. Nodes 11 to 13 are off and written as one
// piece; only node 13, the partial last record, reaches past the file's last block.
TEST(InjectedFaults, RefusedReservationNamesTheNodeThatNeedsTheSpace) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  TempDir folder;
  std::string before = patterned(12 * kRecord + 159);
  for (std::size_t node : {11, 12, 13})
    before[(node - 1) * kRecord] = '\0';
  folder.write_file("nodes.dat", before);
  const RunResult result =
      run_zanth(folder.path(), {"/ON 11-13"}, injected({"fallocate:error=ENOSPC"}));
  EXPECT_EQ(result.output, std::string(kBanner) + report("Disk full", "0285"));
  EXPECT_EQ(result.exit_status, 61);
  EXPECT_EQ(result.errors,
            "zanth: nodes.dat: cannot reserve disk space for node 13: No space left on device "
            "(error 61)\n");
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
}

struct WrittenBlocksCase {
  std::string node;
  int reservations;  // fallocate calls
  int status;
  std::string_view diagnostic;
};

// A record in blocks the file has written is overwritten in place and needs no space, so the
// file system is not asked for any: on ext4 such a reservation began a journal commit of its
// own. A record in a hole still needs its blocks, which a full disk refuses. The file is flushed
// first, as one that has stood a while is: blocks not yet placed on the disk are asked for too.
TEST(InjectedFaults, OnlyRecordsWithoutWrittenBlocksAreGivenSpace) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const WrittenBlocksCase cases[] = {
      {"2", 0, 0, ""},
      // Past the first 4 KiB block the file is a hole: the record is asked for, and after the
      // refusal its hole alone.
      {"15", 2, 61,
       "zanth: nodes.dat: cannot reserve disk space for node 15: No space left on device "
       "(error 61)\n"},
  };
  for (const WrittenBlocksCase& test_case : cases) {
    TempDir folder;
    std::string written = patterned(3 * kRecord);
    written[kRecord] = '\0';  // node 2 off
    folder.write_file("nodes.dat", written);
    std::filesystem::resize_file(folder.file("nodes.dat"), 20 * kRecord);
    const int file = ::open(folder.file("nodes.dat").c_str(), O_RDWR);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::fsync(file), 0);
    ::close(file);
    const std::string before = folder.read_file("nodes.dat");
    RunOptions options = traced();
    options.wrapper = {kStrace,
                       "-f",
                       "-qq",
                       "-o",
                       folder.file("trace").string(),
                       "-e",
                       "inject=fallocate:error=ENOSPC",
                       "-e",
                       "trace=fallocate"};
    const RunResult result = run_zanth(folder.path(), {test_case.node}, options);
    EXPECT_EQ(result.exit_status, test_case.status) << test_case.node;
    EXPECT_EQ(result.errors, test_case.diagnostic) << test_case.node;
    const std::string trace = folder.read_file("trace");
    int reservations = 0;
    for (std::size_t at = trace.find("fallocate("); at != std::string::npos;
         at = trace.find("fallocate(", at + 1))
      ++reservations;
    EXPECT_EQ(reservations, test_case.reservations) << test_case.node;
    const std::string expected =
        test_case.status == 0 ? with_node_flag(before, std::stoul(test_case.node), 0x01) : before;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), expected)) << test_case.node;
  }
}

enum class Ended { ByItsStatus, ByTheSignal };

struct SignalCase {
  std::string_view name;
  std::vector<std::string> arguments;
  std::vector<std::string> faults;  // the signal sent, and what else fails
  std::string after_banner;         // standard output after the banner
  std::string errors;               // standard error
  Ended ended;
  int signal;
  FileAfter file;
};

// A signal sent to end the run once its change has begun to be written waits for the run's end:
// a run that made its change completes it, reports it and exits 0, so that a script that retries
// on failure never undoes it; a run whose change was put back then ends by the signal, as does
// a run that the signal meets before its first write. Nodes 1 and 3 of four are on and lie
// apart, so /OFF ALL writes twice and the signal comes between the writes.
TEST(InjectedFaults, ASignalOnceTheChangeIsWrittenWaitsForTheRunsEnd) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  std::string before = patterned(4 * kRecord);
  for (const auto& [node, flag] : {std::pair{0, '\x01'}, {1, '\0'}, {2, '\x01'}, {3, '\0'}})
    before[static_cast<std::size_t>(node) * kRecord] = flag;
  const std::vector<std::string> off_all = {"/OFF", "ALL"};
  const std::string all_off =
      "Node 1 UnAvalible\r\nNode 2 UnAvalible\r\nNode 3 UnAvalible\r\nNode 4 UnAvalible\r\n";
  const std::string sync_refused = report("Disk full", "0207");
  // The record reads: the last pread64 calls of the run, before its first write.
  const std::string off_all_reads = std::to_string(count_calls(before, "/OFF ALL", "pread64"));
  const std::string toggle_reads = std::to_string(count_calls(before, "2", "pread64"));

  std::vector<SignalCase> cases;
  for (const char* signal_name : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGALRM"})
    cases.push_back({"/OFF ALL, signal after its first write",
                     off_all,
                     {std::string("pwrite64:signal=") + signal_name + ":when=1"},
                     all_off,
                     "",
                     Ended::ByItsStatus,
                     0,
                     FileAfter::Toggled});
  cases.push_back({"toggle, signal at its write",
                   {"2"},
                   {"pwrite64:signal=SIGTERM:when=1"},
                   "Node 2 Availible\r\n",
                   "",
                   Ended::ByItsStatus,
                   0,
                   FileAfter::Toggled});
  cases.push_back({"/OFF ALL, signal after its first write, sync refused",
                   off_all,
                   {"pwrite64:signal=SIGTERM:when=1", "fdatasync:error=EDQUOT:when=1"},
                   sync_refused,
                   "zanth: nodes.dat: cannot sync node 1: Disk quota exceeded (error 61)\n",
                   Ended::ByTheSignal,
                   SIGTERM,
                   FileAfter::AsBefore});
  cases.push_back({"toggle, signal at its write, sync refused",
                   {"2"},
                   {"pwrite64:signal=SIGHUP:when=1", "fdatasync:error=EDQUOT:when=1"},
                   sync_refused,
                   "zanth: nodes.dat: cannot sync node 2: Disk quota exceeded (error 61)\n",
                   Ended::ByTheSignal,
                   SIGHUP,
                   FileAfter::AsBefore});
  cases.push_back({"/OFF ALL, signal at its read",
                   off_all,
                   {"pread64:signal=SIGTERM:when=" + off_all_reads},
                   "",
                   "",
                   Ended::ByTheSignal,
                   SIGTERM,
                   FileAfter::AsBefore});
  cases.push_back({"toggle, signal at its read",
                   {"2"},
                   {"pread64:signal=SIGUSR1:when=" + toggle_reads},
                   "",
                   "",
                   Ended::ByTheSignal,
                   SIGUSR1,
                   FileAfter::AsBefore});

  for (const SignalCase& test_case : cases) {
    SCOPED_TRACE(::testing::Message() << test_case.name << " (" << test_case.faults.front() << ")");
    TempDir folder;
    folder.write_file("nodes.dat", before);
    const RunResult result =
        run_zanth(folder.path(), test_case.arguments, injected(test_case.faults));
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.after_banner);
    EXPECT_EQ(result.errors, test_case.errors);
    EXPECT_EQ(result.signal, test_case.signal);
    if (test_case.ended == Ended::ByItsStatus) {
      EXPECT_EQ(result.exit_status, 0);
    }
    const std::string changed = test_case.arguments == off_all
                                    ? with_node_flag(with_node_flag(before, 1, 0x00), 3, 0x00)
                                    : with_node_flag(before, 2, 0x01);
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"),
                          test_case.file == FileAfter::Toggled ? changed : before));
  }
}

}  // namespace
}  // namespace zanth
