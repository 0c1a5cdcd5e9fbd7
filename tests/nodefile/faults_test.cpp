// Faults of the node file produced for real: permissions as an unprivileged user, file-size
// and process limits, another process's lock on the record and its change of the file, a busy
// executable and a removed folder, many runs at once, and an output that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/pty_process.h"
#include "support/record_lock.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kRecord;
using testing::patterned;
using testing::RecordLock;
using testing::report;
using testing::run_zanth;
using testing::RunOptions;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::unprivileged;

// Options whose `setup` runs in the child just before the tool starts.
RunOptions in_child(std::function<void()> setup) {
  RunOptions options;
  options.before_exec = std::move(setup);
  return options;
}

void set_mode(const std::filesystem::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct PermissionCase {
  std::string_view name;
  mode_t folder_mode;
  int file_mode;  // -1: no node file
  std::string expected_report;
  std::string_view expected_diagnostic;
};

TEST(Faults, PermissionsRefusedToAnUnprivilegedUser) {
  const PermissionCase cases[] = {
      // Opened for reading only after two refusals; the record is read and the write refused.
      // The handle refuses for the reason its open with more access was refused.
      {"read-only file", 0755, 0444, report("Path/File access error", "01F2"),
       "zanth: nodes.dat: cannot write node 2: Permission denied (error 75)\n"},
      // Opened for writing only: the read is refused.
      {"write-only file", 0755, 0222, report("Path/File access error", "01C8"),
       "zanth: nodes.dat: cannot read node 2: Permission denied (error 75)\n"},
      {"unreadable file", 0755, 0000, report("Path/File access error", "0135"),
       "zanth: nodes.dat: cannot open: Permission denied (error 75)\n"},
      // Unwritable for its owner too, so that the case holds for any user.
      {"unwritable folder", 0555, -1, report("Path/File access error", "014A"),
       "zanth: nodes.dat: cannot create: Permission denied (error 75)\n"},
  };
  for (const PermissionCase& test_case : cases) {
    TempDir folder;
    const std::string before = patterned(3 * kRecord);
    if (test_case.file_mode >= 0) {
      folder.write_file("nodes.dat", before);
      set_mode(folder.file("nodes.dat"), static_cast<mode_t>(test_case.file_mode));
    }
    set_mode(folder.path(), test_case.folder_mode);
    RunResult result = run_zanth(folder.path(), {"2"}, unprivileged());
    EXPECT_EQ(result.output, std::string(kBanner) + test_case.expected_report)
        << test_case.name << ": " << result.errors;
    EXPECT_EQ(result.exit_status, 75) << test_case.name;
    EXPECT_EQ(result.errors, test_case.expected_diagnostic) << test_case.name;
    // Readable again, whoever runs the tests.
    set_mode(folder.path(), 0755);
    if (test_case.file_mode >= 0) {
      set_mode(folder.file("nodes.dat"), 0644);
      EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << test_case.name;
    } else {
      EXPECT_FALSE(folder.exists("nodes.dat")) << test_case.name;
    }
  }
}

// A FIFO in the node file's place, open for one direction only, has no other end: the open must
// not wait for one. The alarm ends a run that waits all the same. Either way it is no file.
TEST(Faults, FifoInTheNodeFilesPlaceDoesNotHang) {
  const std::pair<mode_t, std::string> cases[] = {
      {0444, report("Path/File access error", "0135")},  // read only: opened, then refused
      {0222, report("Path/File access error", "0135")},  // write only: no reader
  };
  for (const auto& [mode, expected_report] : cases) {
    TempDir folder;
    ASSERT_EQ(::mkfifo(folder.file("nodes.dat").c_str(), mode), 0);
    set_mode(folder.file("nodes.dat"), mode);
    set_mode(folder.path(), 0755);
    RunResult result = run_zanth(folder.path(), {"1"}, unprivileged([] { ::alarm(10); }));
    EXPECT_EQ(result.signal, 0) << mode;
    EXPECT_EQ(result.output, std::string(kBanner) + expected_report) << mode << result.errors;
  }
}

// Started with standard output closed, the tool must not open the node file in its place and
// then write its report into the file.
TEST(Faults, ClosedStandardOutputNeverReceivesTheNodeFile) {
  TempDir folder;
  const std::string before = patterned(2 * kRecord);
  folder.write_file("nodes.dat", before);
  for (std::string node : {"0", "3"}) {
    RunResult result = run_zanth(folder.path(), {node}, in_child([] { ::close(1); }));
    EXPECT_EQ(result.exit_status, node == "0" ? 63 : 1) << node;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << node;
  }
}

struct SizeLimitCase {
  std::string_view name;
  std::size_t length;
  std::string node;
  rlim_t limit;
  std::size_t written = SIZE_MAX;  // bytes written, the rest of the length a hole
};

timespec modified_time(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// The limit lets part of the record through or none of it; either way the run ends with "Disk
// full" and the file is byte for byte what it was, its length and its modification time
// included: the put-back's writes and the space set aside for a hole's record move the time.
TEST(Faults, FileSizeLimitLeavesTheFileAsItWas) {
  const SizeLimitCase cases[] = {
      {"cut short inside the file", 5 * kRecord, "1", 100},
      {"cut short past the old end", 793, "3", 800},
      {"cut short at the old end", 793, "3", 793},
      {"refused at a partial record", 793, "3", 634},
      {"refused at a whole record", 5 * kRecord, "5", 4 * kRecord},
      {"refused after the space of a hole was set aside", 20 * kRecord, "15", 4000, 4 * kRecord},
  };
  // A time long past, and not a whole second, as a run would never give it.
  const timespec long_ago[2] = {{978307200, 123456789}, {978307200, 123456789}};
  for (const SizeLimitCase& test_case : cases) {
    TempDir folder;
    const std::string written = patterned(std::min(test_case.length, test_case.written));
    folder.write_file("nodes.dat", written);
    std::filesystem::resize_file(folder.file("nodes.dat"), test_case.length);
    const std::string before = folder.read_file("nodes.dat");
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.file("nodes.dat").c_str(), long_ago, 0), 0);
    const rlim_t limit = test_case.limit;
    RunOptions options = in_child([limit] { testing::set_limit(RLIMIT_FSIZE, limit); });
    RunResult result = run_zanth(folder.path(), {test_case.node}, options);
    EXPECT_EQ(result.output, std::string(kBanner) + report("Disk full", "01F2")) << test_case.name;
    EXPECT_EQ(result.exit_status, 61) << test_case.name;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << test_case.name;
    const timespec after = modified_time(folder.file("nodes.dat"));
    EXPECT_EQ(after.tv_sec, long_ago[1].tv_sec) << test_case.name;
    EXPECT_EQ(after.tv_nsec, long_ago[1].tv_nsec) << test_case.name;
  }
}

// The dynamic loader needs a free descriptor before the tool runs, and the tool needs just one
// to open the node file, so a descriptor limit cannot refuse the open without refusing the
// loader first. Error 67 from EMFILE is shown through the fake system instead.

TEST(Faults, RecordLockedByAnotherProcessIsPermissionDenied) {
  TempDir folder;
  const std::string before = patterned(5 * kRecord);
  folder.write_file("nodes.dat", before);
  RecordLock lock(folder.file("nodes.dat"), 2);
  ASSERT_TRUE(lock.locked());

  RunResult result = run_zanth(folder.path(), {"2"});
  EXPECT_EQ(result.output, std::string(kBanner) + report("Permission denied", "019E"));
  EXPECT_EQ(result.exit_status, 70);
  EXPECT_EQ(
      result.errors,
      "zanth: nodes.dat: node 2 is held by another process (waited 1 s); try again later (error "
      "70)\n");
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));

  // The neighbours of the locked record are not held up.
  for (std::string node : {"1", "3"}) {
    result = run_zanth(folder.path(), {node});
    EXPECT_EQ(result.exit_status, 0) << node;
    EXPECT_EQ(result.output, std::string(kBanner) + "Node " + node + " UnAvalible\r\n");
  }
}

TEST(Faults, ToggleWaitsForALockReleasedWithinTheSecond) {
  TempDir folder;
  folder.write_file("nodes.dat", std::string(3 * kRecord, '\0'));
  RecordLock lock(folder.file("nodes.dat"), 2);
  ASSERT_TRUE(lock.locked());
  std::thread releaser([&lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    lock.release();
  });
  RunResult result = run_zanth(folder.path(), {"2"});
  releaser.join();
  EXPECT_EQ(result.output, std::string(kBanner) + "Node 2 Availible\r\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(folder.read_file("nodes.dat")[kRecord], '\x01');
}

// What the console holds is shown before the wait for another process's lock, not after it:
// the banner arrives a good while before the run gives up on the lock.
TEST(Faults, BannerIsShownBeforeWaitingForALock) {
  TempDir folder;
  folder.write_file("nodes.dat", std::string(3 * kRecord, '\0'));
  RecordLock lock(folder.file("nodes.dat"), 2);
  ASSERT_TRUE(lock.locked());
  testing::PtyOptions options;
  options.input_on_terminal = false;  // no key prompt after the error
  testing::PtyProcess process(folder.path(), {"2"}, options);
  process.read_until("10/26/1997");
  const auto banner_seen = std::chrono::steady_clock::now();
  ASSERT_NE(process.output().find("10/26/1997"), std::string::npos) << process.output();
  process.read_to_end();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(process.wait(), 70);
  EXPECT_GE(ended - banner_seen, std::chrono::milliseconds(500));
}

// True once process `pid` waits in a pause (the retry of a lock held elsewhere), as /proc
// shows the system call it is blocked in; false when /proc does not say within ten seconds.
bool wait_until_pausing(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream system_call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (system_call >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Another process that honours the locks shortens the file while it holds the record's lock: the
// run counted the records before, and takes the length again once the lock is its own. The node
// is then beyond the file, and nothing is written, where writing it would leave a hole of zeros.
TEST(Faults, FileShortenedByTheLockHolderLeavesTheNodeOutOfRange) {
  TempDir folder;
  const std::string before = patterned(3 * kRecord);
  folder.write_file("nodes.dat", before);
  RecordLock lock(folder.file("nodes.dat"), 3);
  ASSERT_TRUE(lock.locked());
  testing::PtyOptions options;
  options.input_on_terminal = false;
  // Standard error to a file, where the line says what became of the node.
  options.program = "/bin/sh";
  testing::PtyProcess process(folder.path(),
                              {"-c", "exec \"$0\" 3 2>errors", testing::zanth_binary()}, options);
  if (!wait_until_pausing(process.pid()))
    GTEST_SKIP() << "/proc does not show the system call the run waits in";
  std::filesystem::resize_file(folder.file("nodes.dat"), 2 * kRecord);
  lock.release();
  EXPECT_NE(process.read_to_end().find("\r\nInvalid node number.\r\n"), std::string::npos)
      << process.output();
  EXPECT_EQ(process.wait(), 1);
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before.substr(0, 2 * kRecord)));
  EXPECT_EQ(folder.read_file("errors"), "zanth: node 3: no longer in nodes.dat (2 records)\n");
}

// Another process replaces nodes.dat while a toggle waits for its lock: it writes a new copy,
// renames it over the old file (or removes the old file), and unlocks. The toggle must change
// the file that the name now names, not the old one that nobody will read again.
TEST(Faults, FileReplacedWhileTheToggleWaitsIsOpenedAgain) {
  struct ReplaceCase {
    std::string_view name;
    bool new_copy;  // false: the old file is removed and none takes its place
    std::string_view expected_tail;
    int expected_status;
  };
  const ReplaceCase cases[] = {
      // The new copy has node 2 available, so its toggle makes it unavailable.
      {"renamed over", true, "Node 2 UnAvalible\r\n", 0},
      // As a first run would find it: no file, so an empty one, which has no node 2.
      {"removed", false, "\r\nInvalid node number.\r\n", 1},
  };
  for (const ReplaceCase& test_case : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", testing::node_file(3 * kRecord, {0, 0, 0}));
    const std::string new_copy = testing::node_file(4 * kRecord, {1, 1, 0, 1});
    RecordLock lock(folder.file("nodes.dat"), 2);
    ASSERT_TRUE(lock.locked());
    testing::PtyOptions options;
    options.input_on_terminal = false;
    testing::PtyProcess process(folder.path(), {"2"}, options);
    if (!wait_until_pausing(process.pid()))
      GTEST_SKIP() << "/proc does not show the system call the run waits in";
    if (test_case.new_copy) {
      folder.write_file("nodes.new", new_copy);
      std::filesystem::rename(folder.file("nodes.new"), folder.file("nodes.dat"));
    } else {
      std::filesystem::remove(folder.file("nodes.dat"));
    }
    lock.release();
    const std::string output = process.read_to_end();
    EXPECT_NE(output.find(test_case.expected_tail), std::string::npos)
        << test_case.name << ": " << output;
    EXPECT_EQ(process.wait(), test_case.expected_status) << test_case.name;
    const std::string expected = test_case.new_copy ? testing::with_node_flag(new_copy, 2, 0) : "";
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), expected)) << test_case.name;
  }
}

// ALL is every record of the file the change is made to, counted under its lock: another
// process changes the file's length while /OFF ALL waits for the lock on node 1, by renaming a
// copy of another length over it or by appending to it, and then unlocks.
TEST(Faults, AllIsCountedUnderTheLockInTheFileThatIsChanged) {
  enum class Meanwhile { RenamedOver, Appended };
  struct AllCase {
    std::string_view name;
    std::string text;
    std::size_t records_before;
    std::size_t records_after;
    Meanwhile meanwhile;
    std::string_view expected_tail;
    int expected_status;
  };
  const AllCase cases[] = {
      {"a longer copy renamed over", "/OFF ALL", 100, 150, Meanwhile::RenamedOver,
       "Node 150 UnAvalible\r\n", 0},
      {"a shorter copy renamed over", "/OFF ALL", 150, 100, Meanwhile::RenamedOver,
       "Node 100 UnAvalible\r\n", 0},
      {"records appended", "/OFF ALL", 100, 150, Meanwhile::Appended, "Node 150 UnAvalible\r\n", 0},
      // A node named beside ALL that the new file lacks: nothing is changed.
      {"a named node beyond a shorter copy", "/OFF 120 ALL", 150, 100, Meanwhile::RenamedOver,
       "\r\nInvalid node number.\r\n", 1},
  };
  // `records` records, every node available, their other bytes from `skip` records on of a
  // pattern, so that two files of different `skip` differ.
  auto all_on = [](std::size_t records, std::size_t skip) {
    std::string bytes = patterned((records + skip) * kRecord).substr(skip * kRecord);
    for (std::size_t node = 1; node <= records; ++node)
      bytes = testing::with_node_flag(bytes, node, 1);
    return bytes;
  };
  for (const AllCase& test_case : cases) {
    TempDir folder;
    const std::string before = all_on(test_case.records_before, 0);
    folder.write_file("nodes.dat", before);
    std::string after = all_on(test_case.records_after, 7);
    if (test_case.meanwhile == Meanwhile::Appended)
      after.replace(0, before.size(), before);
    RecordLock lock(folder.file("nodes.dat"), 1);
    ASSERT_TRUE(lock.locked());
    testing::PtyOptions options;
    options.input_on_terminal = false;
    testing::PtyProcess process(folder.path(), {test_case.text}, options);
    if (!wait_until_pausing(process.pid()))
      GTEST_SKIP() << "/proc does not show the system call the run waits in";
    if (test_case.meanwhile == Meanwhile::RenamedOver) {
      folder.write_file("nodes.new", after);
      std::filesystem::rename(folder.file("nodes.new"), folder.file("nodes.dat"));
    } else {
      std::ofstream(folder.file("nodes.dat"), std::ios::binary | std::ios::app)
          << after.substr(before.size());
    }
    lock.release();
    const std::string output = process.read_to_end();
    EXPECT_NE(output.find(test_case.expected_tail), std::string::npos)
        << test_case.name << ": " << output;
    EXPECT_EQ(process.wait(), test_case.expected_status) << test_case.name;
    std::string expected = after;
    std::size_t reported = 0;
    for (std::size_t at = output.find(" UnAvalible\r\n"); at != std::string::npos;
         at = output.find(" UnAvalible\r\n", at + 1))
      ++reported;
    if (test_case.expected_status == 0) {
      for (std::size_t node = 1; node <= test_case.records_after; ++node)
        expected = testing::with_node_flag(expected, node, 0);
      EXPECT_EQ(reported, test_case.records_after) << test_case.name;
    }
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), expected)) << test_case.name;
  }
}

// A running program in the node file's place can be read but not written: the access fallback
// goes on to reading only, the record is read, and its write is refused, naming the reason the
// file could not be opened for writing.
TEST(Faults, BusyExecutableInTheNodeFilesPlaceIsReadAndItsWriteRefused) {
  TempDir folder;
  std::filesystem::copy_file("/bin/sleep", folder.file("nodes.dat"));
  set_mode(folder.file("nodes.dat"), 0755);
  const std::string before = folder.read_file("nodes.dat");
  // The end of the exec closes the pipe: from then on the file is busy.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execl(folder.file("nodes.dat").c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char ignored;
  while (::read(exec_done[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  const int probe = ::open(folder.file("nodes.dat").c_str(), O_WRONLY);
  const int probe_error = errno;
  if (probe >= 0)
    ::close(probe);

  RunResult result;
  if (probe < 0 && probe_error == ETXTBSY)
    result = run_zanth(folder.path(), {"1"});
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  if (probe >= 0 || probe_error != ETXTBSY)
    GTEST_SKIP() << "a running program here is not busy for writing (open gave "
                 << (probe >= 0 ? 0 : probe_error) << ")";
  EXPECT_EQ(result.output, std::string(kBanner) + report("Path/File access error", "01F2"));
  EXPECT_EQ(result.exit_status, 75);
  EXPECT_EQ(result.errors, "zanth: nodes.dat: cannot write node 1: Text file busy (error 75)\n");
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
}

// A current folder that has been removed holds no node file and takes none: its path is gone.
TEST(Faults, RemovedCurrentFolderIsPathNotFound) {
  TempDir folder;
  RunResult result =
      run_zanth(folder.path(), {"1"}, in_child([] {
                  if (::mkdir("gone", 0700) != 0 || ::chdir("gone") != 0 || ::rmdir("../gone") != 0)
                    ::_exit(125);
                }));
  EXPECT_EQ(result.output, std::string(kBanner) + report("Path not found", "014A"));
  EXPECT_EQ(result.exit_status, 76);
  EXPECT_EQ(result.errors,
            "zanth: nodes.dat: cannot create: No such file or directory (error 76)\n");
}

struct ProcessLimitCase {
  std::vector<std::string> arguments;
  int status;
  std::string errors;
};

// A process limit that leaves no room for another thread changes nothing a run shows: the
// tones are silent, the statuses and lines those of the screens.
TEST(Faults, ProcessLimitLeavesTheTonesSilentAndTheRunAsItWas) {
  const ProcessLimitCase cases[] = {
      {{}, 2, "zanth: no node number or action given\n"},
      {{"9"}, 1, "zanth: node 9: not in nodes.dat (2 records)\n"},
  };
  for (const auto& [arguments, status, errors] : cases) {
    TempDir folder;
    folder.write_file("nodes.dat", patterned(2 * kRecord));
    set_mode(folder.path(), 0777);
    // The limit after the change of user, which would otherwise count against it.
    RunOptions options = unprivileged();
    // The leak checker of a sanitizer build needs a thread of its own at the exit.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    options.before_exec = [] {
      testing::drop_root_privileges();
      testing::set_limit(RLIMIT_NPROC, 0);
    };
    RunResult result = run_zanth(folder.path(), arguments, options);
    EXPECT_EQ(result.exit_status, status) << result.output << result.errors;
    EXPECT_EQ(result.errors, errors);
    EXPECT_EQ(result.output.find("Out of memory"), std::string::npos) << result.output;
  }
}

// Runs that toggle the same node at once each see the one before: an even number of toggles
// from 0x00 ends at 0x00, and exactly half of them report the node available.
TEST(Faults, SimultaneousTogglesOfOneNodeLoseNone) {
  constexpr int kRuns = 40;
  TempDir folder;
  const std::string before = patterned(4 * kRecord);
  std::string zeroed = before;
  zeroed[kRecord] = '\0';
  folder.write_file("nodes.dat", zeroed);

  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int index = 0; index < kRuns; ++index) {
    runs.emplace_back([&, index] { results[index] = run_zanth(folder.path(), {"2"}); });
  }
  for (std::thread& run : runs)
    run.join();

  int available = 0;
  for (const RunResult& result : results) {
    EXPECT_EQ(result.exit_status, 0) << result.output;
    if (result.output == std::string(kBanner) + "Node 2 Availible\r\n")
      ++available;
  }
  EXPECT_EQ(available, kRuns / 2);
  std::string after = folder.read_file("nodes.dat");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[kRecord], '\0');
  EXPECT_EQ(after[kRecord + 225], '\0');
  EXPECT_EQ(after.substr(0, kRecord), before.substr(0, kRecord));
  EXPECT_EQ(after.substr(2 * kRecord), before.substr(2 * kRecord));
}

// Console output that cannot be written does not stop the toggle or change its status.
TEST(Faults, OutputThatFailsDoesNotStopTheToggle) {
  auto full_device = [] {
    int device = ::open("/dev/full", O_WRONLY);
    if (device < 0 || ::dup2(device, 1) < 0)
      ::_exit(125);
  };
  auto closed_pipe = [] {
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], 1) < 0)
      ::_exit(125);
    ::close(ends[0]);
  };
  for (const auto& redirect :
       {std::function<void()>(full_device), std::function<void()>(closed_pipe)}) {
    TempDir folder;
    folder.write_file("nodes.dat", std::string(2 * kRecord, '\0'));
    RunResult result = run_zanth(folder.path(), {"2"}, in_child(redirect));
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read_file("nodes.dat")[kRecord], '\x01');
  }
}

}  // namespace
}  // namespace zanth
