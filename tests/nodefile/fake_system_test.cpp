// Refusals that cannot be produced on this machine (a failing disk, a full one, a missing
// medium, a read-only file system) and transfers cut into pieces, through a fake of the node
// file's system calls. Everything that can be produced for real is tested on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nodefile/node_file_bytes.h"
#include "nodefile/nodefile.h"
#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::RunTimeError;
using runtime::Site;
using testing::kRecord;
using testing::patterned;
using testing::SameBytes;

enum class Call { Open, Create, Length, Lock, Read, Write, Truncate, Sync, Close };

// One node file in memory. `refusals` gives, call by call, the errno each call of a kind
// refuses with (0: carry on); the write budget makes a write stop accepting part-way, once.
class FakeSystem final : public System {
 public:
  std::string file;
  bool exists = true;
  std::map<Call, std::vector<int>> refusals;
  std::size_t largest_transfer = kRecord;
  std::size_t write_budget = SIZE_MAX;
  int error_past_budget = ENOSPC;  // 0: accept nothing more without an error
  std::int64_t clock = 0;

  SystemResult open(const std::string&, Access access, Disposition disposition) override {
    if (disposition == Disposition::CreateNew) {
      if (int error = refusal(Call::Create))
        return {-1, error};
      if (exists)
        return {-1, EEXIST};
      exists = true;
    } else {
      if (int error = refusal(Call::Open))
        return {-1, error};
      if (!exists)
        return {-1, ENOENT};
    }
    const int descriptor = next_descriptor_++;
    handles_[descriptor] = access;
    return {descriptor, 0};
  }
  SystemResult file_length(int descriptor) override {
    if (int error = refusal(Call::Length, descriptor))
      return {-1, error};
    return {static_cast<std::int64_t>(file.size()), 0};
  }
  SystemResult lock_range(int descriptor, std::int64_t, std::int64_t) override {
    if (handles_.at(descriptor) == Access::ReadOnly)
      return {-1, EBADF};
    return {0, refusal(Call::Lock, descriptor)};
  }
  SystemResult read_at(int descriptor, std::span<std::uint8_t> bytes,
                       std::int64_t offset) override {
    if (handles_.at(descriptor) == Access::WriteOnly)
      return {-1, EBADF};
    if (int error = refusal(Call::Read, descriptor))
      return {-1, error};
    const std::size_t start = static_cast<std::size_t>(offset);
    if (start >= file.size())
      return {0, 0};
    const std::size_t count = std::min({bytes.size(), largest_transfer, file.size() - start});
    std::memcpy(bytes.data(), file.data() + start, count);
    return {static_cast<std::int64_t>(count), 0};
  }
  SystemResult write_at(int descriptor, std::span<const std::uint8_t> bytes,
                        std::int64_t offset) override {
    if (handles_.at(descriptor) == Access::ReadOnly)
      return {-1, EBADF};
    if (int error = refusal(Call::Write, descriptor))
      return {-1, error};
    if (write_budget == 0) {
      // The refusal is momentary: the restore that follows may write over the same bytes.
      write_budget = SIZE_MAX;
      return {error_past_budget == 0 ? 0 : -1, error_past_budget};
    }
    const std::size_t count = std::min({bytes.size(), largest_transfer, write_budget});
    write_budget -= write_budget == SIZE_MAX ? 0 : count;
    const std::size_t start = static_cast<std::size_t>(offset);
    if (file.size() < start + count)
      file.resize(start + count, '\0');
    std::memcpy(file.data() + start, bytes.data(), count);
    return {static_cast<std::int64_t>(count), 0};
  }
  SystemResult truncate(int descriptor, std::int64_t length) override {
    if (int error = refusal(Call::Truncate, descriptor))
      return {-1, error};
    file.resize(static_cast<std::size_t>(length));
    return {0, 0};
  }
  SystemResult sync_data(int descriptor) override { return {0, refusal(Call::Sync, descriptor)}; }
  SystemResult close(int descriptor) override {
    handles_.erase(descriptor);
    return {0, refusal(Call::Close)};
  }
  std::vector<std::string> directory_names() override {
    return exists ? std::vector<std::string>{".", "..", "nodes.dat"}
                  : std::vector<std::string>{".", ".."};
  }
  std::int64_t now_milliseconds() override { return clock; }
  void pause_milliseconds(int milliseconds) override { clock += milliseconds; }

  bool handles_left() const { return !handles_.empty(); }

 private:
  int refusal(Call call, int descriptor = 0) {
    if (descriptor != 0 && handles_.count(descriptor) == 0)
      return EBADF;
    std::size_t& made = calls_[call];
    const std::vector<int>& script = refusals[call];
    return made < script.size() ? script[made++] : (++made, 0);
  }

  std::map<Call, std::size_t> calls_;
  std::map<int, Access> handles_;
  int next_descriptor_ = 3;
};

struct Ending {
  int number = 0;  // 0: the toggle completed
  Site site{};
  bool still_open = false;
  bool handle_held = false;  // the system's side of the same
};

// The node file's part of a run: open, count, toggle when the node is in range.
Ending toggle(FakeSystem& system, std::int16_t node) {
  Ending ending;
  NodeFile node_file(system);
  try {
    node_file.open();
    if (node_file.record_count() >= node)
      node_file.toggle_node(node);
  } catch (const RunTimeError& error) {
    ending.number = error.number();
    ending.site = error.site();
  }
  ending.still_open = node_file.is_open();
  ending.handle_held = system.handles_left();
  return ending;
}

std::string toggled_to_available(std::string bytes, std::size_t node) {
  const std::size_t start = (node - 1) * kRecord;
  bytes[start] = '\x01';
  bytes[start + 225] = '\x01';
  for (std::size_t offset : {116, 153, 190, 221, 222, 223, 224, 226, 263, 264, 265, 266}) {
    bytes[start + offset] = '\0';
  }
  for (std::size_t offset : {267, 268, 269, 270})
    bytes[start + offset] = '\xFF';
  return bytes;
}

struct MappingCase {
  std::string_view name;
  std::function<void(FakeSystem&)> arrange;
  int number;
  Site site;
  bool still_open;  // a refused read or write leaves the file to the end steps
};

TEST(FakeSystem, RefusalsMapToTheirRunTimeErrorsAndLeaveTheFileUnchanged) {
  const MappingCase cases[] = {
      {"missing medium at the open", [](FakeSystem& s) { s.refusals[Call::Open] = {ENOMEDIUM}; },
       71, Site::OpenNodeFile, false},
      {"unreachable server at the open",
       [](FakeSystem& s) { s.refusals[Call::Open] = {ETIMEDOUT}; }, 71, Site::OpenNodeFile, false},
      {"path through a file", [](FakeSystem& s) { s.refusals[Call::Open] = {ENOTDIR}; }, 76,
       Site::OpenNodeFile, false},
      {"no descriptor left", [](FakeSystem& s) { s.refusals[Call::Open] = {EMFILE}; }, 67,
       Site::OpenNodeFile, false},
      {"no descriptor left in the system", [](FakeSystem& s) { s.refusals[Call::Open] = {ENFILE}; },
       67, Site::OpenNodeFile, false},
      // Opened read-only after two refusals, like a write-protected disk: the write is refused.
      {"read-only file system",
       [](FakeSystem& s) {
         s.refusals[Call::Open] = {EROFS, EROFS};
       },
       70, Site::WriteRecord, true},
      {"medium type at the length", [](FakeSystem& s) { s.refusals[Call::Length] = {EMEDIUMTYPE}; },
       72, Site::FileLength, true},
      {"length past the offset type", [](FakeSystem& s) { s.refusals[Call::Length] = {EOVERFLOW}; },
       63, Site::FileLength, true},
      {"lock refused by the system", [](FakeSystem& s) { s.refusals[Call::Lock] = {EIO}; }, 57,
       Site::LockRecord, true},
      {"lock held past the second",
       [](FakeSystem& s) { s.refusals[Call::Lock] = std::vector<int>(200, EAGAIN); }, 70,
       Site::LockRecord, true},
      {"failing disk at the read", [](FakeSystem& s) { s.refusals[Call::Read] = {EIO}; }, 57,
       Site::ReadRecord, true},
      {"position refused at the read", [](FakeSystem& s) { s.refusals[Call::Read] = {EINVAL}; }, 63,
       Site::ReadPosition, true},
      {"no memory at the read", [](FakeSystem& s) { s.refusals[Call::Read] = {ENOMEM}; }, 7,
       Site::ReadRecord, true},
      {"anything else at the read", [](FakeSystem& s) { s.refusals[Call::Read] = {EBADMSG}; }, 75,
       Site::ReadRecord, true},
      {"device gone at the write", [](FakeSystem& s) { s.refusals[Call::Write] = {ENXIO}; }, 68,
       Site::WriteRecord, true},
      {"failing disk at the write", [](FakeSystem& s) { s.refusals[Call::Write] = {EIO}; }, 25,
       Site::WriteRecord, true},
      {"failing disk after part of the write",
       [](FakeSystem& s) {
         s.largest_transfer = 100;
         s.refusals[Call::Write] = {0, EIO};
       },
       25, Site::WriteRecord, true},
      // A full disk closes the file before the report.
      {"full disk at the write", [](FakeSystem& s) { s.refusals[Call::Write] = {ENOSPC}; }, 61,
       Site::WriteRecord, false},
      {"quota after part of the write",
       [](FakeSystem& s) {
         s.write_budget = 100;
         s.error_past_budget = EDQUOT;
       },
       61, Site::WriteRecord, false},
      {"nothing more accepted after part of the write",
       [](FakeSystem& s) {
         s.write_budget = 316;
         s.error_past_budget = 0;
       },
       61, Site::WriteRecord, false},
  };
  for (const MappingCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.file[kRecord] = '\0';
    const std::string before = system.file;
    test_case.arrange(system);
    Ending ending = toggle(system, 2);
    EXPECT_EQ(ending.number, test_case.number) << test_case.name;
    EXPECT_EQ(ending.site, test_case.site) << test_case.name;
    EXPECT_EQ(ending.still_open, test_case.still_open) << test_case.name;
    EXPECT_EQ(ending.handle_held, test_case.still_open) << test_case.name;
    EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
  }
}

// After the write has gone through, a failure to commit or close is still reported.
TEST(FakeSystem, RefusedCommitOrCloseAfterTheWriteIsReported) {
  const MappingCase cases[] = {
      {"failing disk at the commit", [](FakeSystem& s) { s.refusals[Call::Sync] = {EIO}; }, 25,
       Site::SyncRecord, true},
      {"full disk at the commit", [](FakeSystem& s) { s.refusals[Call::Sync] = {ENOSPC}; }, 61,
       Site::SyncRecord, true},
      {"server gone at the close", [](FakeSystem& s) { s.refusals[Call::Close] = {ESTALE}; }, 71,
       Site::CloseAfterToggle, false},
      {"failing disk at the close", [](FakeSystem& s) { s.refusals[Call::Close] = {EIO}; }, 25,
       Site::CloseAfterToggle, false},
  };
  for (const MappingCase& test_case : cases) {
    FakeSystem system;
    system.file = std::string(3 * kRecord, '\0');
    test_case.arrange(system);
    Ending ending = toggle(system, 2);
    EXPECT_EQ(ending.number, test_case.number) << test_case.name;
    EXPECT_EQ(ending.site, test_case.site) << test_case.name;
    EXPECT_EQ(ending.still_open, test_case.still_open) << test_case.name;
    EXPECT_EQ(system.file[kRecord], '\x01') << test_case.name;
  }
}

TEST(FakeSystem, RefusedCreateMapsToItsRunTimeError) {
  const std::pair<int, int> cases[] = {
      {ENOSPC, 67}, {EDQUOT, 67}, {EMLINK, 67}, {EROFS, 70},
      {EACCES, 75}, {EPERM, 75},  {ENOENT, 53}, {EIO, 57},
  };
  for (auto [error, number] : cases) {
    FakeSystem system;
    system.exists = false;
    system.refusals[Call::Create] = {error};
    Ending ending = toggle(system, 1);
    EXPECT_EQ(ending.number, number) << std::strerror(error);
    EXPECT_EQ(ending.site, Site::CreateNodeFile) << std::strerror(error);
    EXPECT_FALSE(system.exists) << std::strerror(error);
  }
}

// Only the end of the file makes a partial record: a read or write the system splits is
// carried on until the whole record has moved.
TEST(FakeSystem, SplitTransfersMoveTheWholeRecord) {
  for (std::size_t piece : {1, 50, 158, 316}) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.file[kRecord] = '\0';
    const std::string expected = toggled_to_available(system.file, 2);
    system.largest_transfer = piece;
    Ending ending = toggle(system, 2);
    EXPECT_EQ(ending.number, 0) << piece;
    EXPECT_FALSE(ending.still_open);
    EXPECT_TRUE(SameBytes(system.file, expected)) << "pieces of " << piece;
  }
}

// A file system without record locks still toggles.
TEST(FakeSystem, NoLocksOnTheFileSystemIsNoFailure) {
  for (int error : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    FakeSystem system;
    system.file = std::string(2 * kRecord, '\0');
    system.refusals[Call::Lock] = {error};
    EXPECT_EQ(toggle(system, 2).number, 0) << std::strerror(error);
    EXPECT_EQ(system.file[kRecord], '\x01');
  }
}

// A write broken off past the old end of a partial record is undone, the appended bytes cut off.
TEST(FakeSystem, BrokenOffWriteOfAPartialRecordIsUndoneToTheOldLength) {
  for (std::size_t accepted : {0, 100, 159, 200, 316}) {
    FakeSystem system;
    system.file = patterned(793);
    const std::string before = system.file;
    system.write_budget = accepted;
    system.error_past_budget = EFBIG;
    Ending ending = toggle(system, 3);
    EXPECT_EQ(ending.number, 61) << accepted;
    EXPECT_FALSE(ending.still_open) << accepted;
    EXPECT_TRUE(SameBytes(system.file, before)) << accepted << " bytes accepted";
  }
}

// When the original bytes cannot go back either, the report names the restore.
TEST(FakeSystem, FailedRestoreIsReportedAtItsOwnSite) {
  FakeSystem system;
  system.file = patterned(2 * kRecord);
  system.largest_transfer = 100;
  system.refusals[Call::Write] = {0, ENOSPC, EIO};
  Ending ending = toggle(system, 1);
  EXPECT_EQ(ending.number, 25);
  EXPECT_EQ(ending.site, Site::RestoreRecord);
  EXPECT_TRUE(ending.still_open);
}

// Disk full is what the run reports, even when the close that follows the undo is refused too.
TEST(FakeSystem, DiskFullStaysTheErrorWhenTheCloseAfterItFails) {
  FakeSystem system;
  system.file = patterned(2 * kRecord);
  const std::string before = system.file;
  system.write_budget = 100;
  system.refusals[Call::Close] = {EIO};
  Ending ending = toggle(system, 1);
  EXPECT_EQ(ending.number, 61);
  EXPECT_EQ(ending.site, Site::WriteRecord);
  EXPECT_FALSE(ending.still_open);
  EXPECT_TRUE(SameBytes(system.file, before));
}

TEST(FakeSystem, RefusedCloseOfTheNewFileHasItsOwnSite) {
  FakeSystem system;
  system.exists = false;
  system.refusals[Call::Close] = {EIO};
  Ending ending = toggle(system, 1);
  EXPECT_EQ(ending.number, 25);
  EXPECT_EQ(ending.site, Site::CloseCreatedFile);
}

}  // namespace
}  // namespace zanth::nodefile
