// Faults of /ON, /OFF and /LIST produced for real: a file-size limit part-way through a change,
// another process's record lock, an unprivileged user on a read-only file, and many runs at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/node_file_bytes.h"
#include "support/record_lock.h"
#include "support/zanth_process.h"

namespace zanth {
namespace {

using testing::kBanner;
using testing::kRecord;
using testing::node_file;
using testing::patterned;
using testing::RecordLock;
using testing::report;
using testing::run_zanth;
using testing::RunOptions;
using testing::RunResult;
using testing::SameBytes;
using testing::TempDir;
using testing::with_flag;

// The limit lets the first changed record through and stops the partial last record from
// growing, before or after part of it is written: the first record goes back too.
TEST(NodeActionFaults, FileSizeLimitPartWayPutsBackWhatWasWritten) {
  const std::string before = node_file(2 * kRecord + 200, {0x00, 0x01, 0x00});
  for (rlim_t limit : {2 * kRecord + 200, 2 * kRecord + 250}) {
    for (std::string text : {"/ON ALL", "/ON 1,3"}) {
      TempDir folder;
      folder.write_file("nodes.dat", before);
      RunOptions options;
      options.before_exec = [limit] { testing::set_limit(RLIMIT_FSIZE, limit); };
      RunResult result = run_zanth(folder.path(), {text}, options);
      EXPECT_EQ(result.output, std::string(kBanner) + report("Disk full", "01F2")) << text;
      EXPECT_EQ(result.exit_status, 61) << text;
      EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << text << ", limit " << limit;
    }
  }
}

TEST(NodeActionFaults, ListDoesNotWaitForARecordLock) {
  TempDir folder;
  folder.write_file("nodes.dat", node_file(3 * kRecord, {0x01, 0x01, 0x00}));
  RecordLock lock(folder.file("nodes.dat"), 2);
  ASSERT_TRUE(lock.locked());
  RunResult result = run_zanth(folder.path(), {"/LIST"});
  EXPECT_EQ(result.output,
            std::string(kBanner) + "Node 1 Availible\r\nNode 2 Availible\r\nNode 3 UnAvalible\r\n");
  EXPECT_EQ(result.exit_status, 0);
}

// A lock on one record of the range holds up the whole change, which gives up after its second.
TEST(NodeActionFaults, ChangeOverALockedRecordIsPermissionDeniedWithNothingWritten) {
  TempDir folder;
  const std::string before = node_file(4 * kRecord, {0x01, 0x01, 0x01, 0x01});
  folder.write_file("nodes.dat", before);
  RecordLock lock(folder.file("nodes.dat"), 3);
  ASSERT_TRUE(lock.locked());
  const auto started = std::chrono::steady_clock::now();
  RunResult result = run_zanth(folder.path(), {"/OFF 1-4"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.output, std::string(kBanner) + report("Permission denied", "019E"));
  EXPECT_EQ(result.exit_status, 70);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
}

// A classic record lock, of the kind a DOS program's share layer or another tool takes, held by
// a process of its own on node `node`'s record until this one ends, so that the lock names it.
class LockingProcess {
 public:
  LockingProcess(const std::filesystem::path& file, int node) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only this end left open on the release pipe: its end of file comes with the release.
      ::close(release_[1]);
      ::close(ready[0]);
      const int descriptor = ::open(file.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = static_cast<off_t>((node - 1) * kRecord);
      lock.l_len = kRecord;
      const char held = descriptor >= 0 && ::fcntl(descriptor, F_SETLK, &lock) == 0 ? 1 : 0;
      [[maybe_unused]] ssize_t ignored = ::write(ready[1], &held, 1);
      char byte;
      ignored = ::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 1;
    ::close(ready[0]);
  }
  ~LockingProcess() {
    ::close(release_[1]);
    if (pid_ > 0)
      testing::wait_for_child(pid_);
  }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

// The line names the node whose record is held, not the first of the run that could not be
// locked: the lowest such node, and the process that holds it where the lock tells (an
// open-file-description lock belongs to no process).
TEST(NodeActionFaults, LockedNodeInARangeIsNamedWithItsHolder) {
  const std::string before = node_file(8 * kRecord, {0x00});
  {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    RecordLock seventh(folder.file("nodes.dat"), 7);
    RecordLock fifth(folder.file("nodes.dat"), 5);
    ASSERT_TRUE(seventh.locked() && fifth.locked());
    const RunResult result = run_zanth(folder.path(), {"/ON 1-8"});
    EXPECT_EQ(result.exit_status, 70);
    EXPECT_EQ(
        result.errors,
        "zanth: nodes.dat: node 5 is held by another process (waited 1 s); try again later (error "
        "70)\n");
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  }
  {
    TempDir folder;
    folder.write_file("nodes.dat", before);
    const LockingProcess holder(folder.file("nodes.dat"), 6);
    ASSERT_TRUE(holder.locked());
    const RunResult result = run_zanth(folder.path(), {"/OFF ALL"});
    EXPECT_EQ(result.exit_status, 70);
    EXPECT_EQ(result.errors, "zanth: nodes.dat: node 6 is held by process " +
                                 std::to_string(holder.pid()) +
                                 " (waited 1 s); try again later (error 70)\n");
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before));
  }
}

struct UnprivilegedCase {
  std::string text;
  std::string output;
  int exit_status;
};

// A list needs nothing but reading: it works on a read-only file in a read-only folder, where a
// change is refused at its write and leaves the file as it was.
TEST(NodeActionFaults, UnprivilegedUserListsAReadOnlyFile) {
  const UnprivilegedCase cases[] = {
      {"/LIST", std::string(kBanner) + "Node 1 UnAvalible\r\nNode 2 Availible\r\n", 0},
      {"/LIST /JSON",
       R"({"nodes":[{"node":1,"available":false,"flag":0},{"node":2,"available":true,"flag":1}]})"
       "\n",
       0},
      {"/ON 1", std::string(kBanner) + report("Path/File access error", "01F2"), 75},
  };
  for (const UnprivilegedCase& test_case : cases) {
    TempDir folder;
    const std::string before = node_file(2 * kRecord, {0x00, 0x01});
    folder.write_file("nodes.dat", before);
    ASSERT_EQ(::chmod(folder.file("nodes.dat").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    RunResult result = run_zanth(folder.path(), {test_case.text}, testing::unprivileged());
    EXPECT_EQ(result.output, test_case.output) << test_case.text;
    EXPECT_EQ(result.exit_status, test_case.exit_status) << test_case.text;
    EXPECT_TRUE(SameBytes(folder.read_file("nodes.dat"), before)) << test_case.text;
  }
}

// Toggles, overlapping /ON and /OFF ranges and lists, all at once on one file: each change holds
// its records' locks from the read to the close, so every record ends either as it was or wholly
// changed, never with part of one change and part of another.
TEST(NodeActionFaults, SimultaneousChangesLeaveEveryRecordWhole) {
  constexpr int kNodes = 12;
  constexpr int kRuns = 48;
  TempDir folder;
  const std::string before = patterned(kNodes * kRecord);
  folder.write_file("nodes.dat", before);

  std::vector<std::string> texts;
  for (int index = 0; index < kRuns; ++index) {
    const int first = index % kNodes + 1;
    const int last = std::min(kNodes, first + index % 5);
    switch (index % 4) {
      case 0:
        texts.push_back(std::to_string(first));
        break;
      case 1:
        texts.push_back("/ON " + std::to_string(first) + "-" + std::to_string(last));
        break;
      case 2:
        texts.push_back("/OFF " + std::to_string(first) + "-" + std::to_string(last) + ",1");
        break;
      default:
        texts.push_back(index % 8 == 3 ? "/ON ALL" : "/LIST");
    }
  }
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int index = 0; index < kRuns; ++index)
    runs.emplace_back([&, index] { results[index] = run_zanth(folder.path(), {texts[index]}); });
  for (std::thread& run : runs)
    run.join();

  for (int index = 0; index < kRuns; ++index)
    EXPECT_EQ(results[index].exit_status, 0) << texts[index] << ": " << results[index].output;
  const std::string after = folder.read_file("nodes.dat");
  ASSERT_EQ(after.size(), before.size());
  for (int node = 1; node <= kNodes; ++node) {
    const std::size_t offset = static_cast<std::size_t>(node - 1) * kRecord;
    const std::string record = after.substr(offset, kRecord);
    const std::string original = before.substr(offset, kRecord);
    EXPECT_TRUE(record == original || record == with_flag(original, 0x00) ||
                record == with_flag(original, 0x01))
        << "node " << node;
  }
}

}  // namespace
}  // namespace zanth
