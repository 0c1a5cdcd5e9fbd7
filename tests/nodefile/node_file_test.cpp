// Refusals that cannot be produced on this machine (a failing disk, a full one, a missing
// medium, a read-only file system, a sync that fails) and transfers cut into pieces, through a
// fake of the node file's system calls. Everything that can be produced for real is tested on
// real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nodefile/nodefile.h"
#include "nodefile/system.h"
#include "support/fake_system.h"
#include "support/node_file_bytes.h"

namespace zanth::nodefile {
namespace {

using runtime::RunTimeError;
using runtime::Site;
using testing::Call;
using testing::FakeSystem;
using testing::kRecord;
using testing::patterned;
using testing::SameBytes;
using testing::with_node_flag;

struct Result {
  int number = 0;  // 0: no error
  Site site{};
  bool still_open = false;
  bool handle_held = false;  // the system's side of the same
  bool out_of_range = false;
  std::string what_failed;
};

// The node file's part of a run: open, count, then change the nodes of `ranges` when they are
// all in range.
Result change(FakeSystem& system, std::vector<NodeRange> ranges,
              FlagChange flag_change = FlagChange::Toggle, nodefile::Options options = {}) {
  Result result;
  NodeFile node_file(system);
  node_file.set_options(std::move(options));
  try {
    node_file.open();
    const std::int16_t count = node_file.record_count();
    if (std::all_of(ranges.begin(), ranges.end(),
                    [&](const NodeRange& range) { return range.last <= count; })) {
      std::vector<std::uint8_t> flags;
      for (const NodeRange& range : ranges)
        flags.resize(flags.size() + static_cast<std::size_t>(range.last - range.first + 1));
      result.out_of_range =
          node_file.change_records(flag_change, ranges, flags) == ChangeResult::NodeOutOfRange;
    }
  } catch (const RunTimeError& error) {
    result.number = error.number();
    result.site = error.site();
    result.what_failed = error.detail().what_failed();
  }
  result.still_open = node_file.is_open();
  result.handle_held = system.handles_left();
  return result;
}

Result toggle(FakeSystem& system, std::int16_t node) {
  return change(system, {{node, node}});
}

struct MappingCase {
  std::string_view name;
  std::function<void(FakeSystem&)> arrange;
  int number;
  Site site;
  bool still_open;  // a refused read or write leaves the file to the end steps
};

TEST(NodeFile, RefusalsMapToTheirRunTimeErrorsAndLeaveTheFileUnchanged) {
  const MappingCase cases[] = {
      {"missing medium at the open",
       [](FakeSystem& s) { s.refusals[Call::Open] = {Refusal::DeviceNotReady}; }, 71,
       Site::OpenNodeFile, false},
      {"path through a file",
       [](FakeSystem& s) { s.refusals[Call::Open] = {Refusal::PathNotFound}; }, 76,
       Site::OpenNodeFile, false},
      {"no handle left", [](FakeSystem& s) { s.refusals[Call::Open] = {Refusal::TooManyFiles}; },
       67, Site::OpenNodeFile, false},
      // An overlay's full upper layer refuses the copy that an open for writing makes there.
      {"no room for the copy an open makes",
       [](FakeSystem& s) { s.refusals[Call::Open] = {Refusal::DiskFull}; }, 61, Site::OpenNodeFile,
       false},
      {"refused at every access",
       [](FakeSystem& s) {
         s.refusals[Call::Open] = {Refusal::AccessRefused, Refusal::AccessRefused,
                                   Refusal::AccessRefused};
       },
       75, Site::OpenNodeFile, false},
      // Opened read-only after two refusals, like a write-protected disk: the write is refused.
      {"read-only file system",
       [](FakeSystem& s) {
         s.refusals[Call::Open] = {Refusal::WriteProtected, Refusal::WriteProtected};
       },
       70, Site::WriteRecord, true},
      {"opened for reading only",
       [](FakeSystem& s) {
         s.refusals[Call::Open] = {Refusal::AccessRefused, Refusal::AccessRefused};
       },
       75, Site::WriteRecord, true},
      {"medium type at the length",
       [](FakeSystem& s) { s.refusals[Call::Length] = {Refusal::MediaError}; }, 72,
       Site::FileLength, true},
      {"length past the offset type",
       [](FakeSystem& s) { s.refusals[Call::Length] = {Refusal::BadPosition}; }, 63,
       Site::FileLength, true},
      {"lock refused by the system",
       [](FakeSystem& s) { s.refusals[Call::Lock] = {Refusal::IoError}; }, 57, Site::LockRecord,
       true},
      {"lock held past the second",
       [](FakeSystem& s) {
         s.refusals[Call::Lock] = std::vector<Refusal>(200, Refusal::SharingConflict);
       },
       70, Site::LockRecord, true},
      {"failing disk at the read",
       [](FakeSystem& s) { s.refusals[Call::Read] = {Refusal::IoError}; }, 57, Site::ReadRecord,
       true},
      {"position refused at the read",
       [](FakeSystem& s) { s.refusals[Call::Read] = {Refusal::BadPosition}; }, 63,
       Site::ReadPosition, true},
      {"no memory at the read",
       [](FakeSystem& s) { s.refusals[Call::Read] = {Refusal::OutOfMemory}; }, 7, Site::ReadRecord,
       true},
      // A handle that may only read takes no lock, and on Windows its read of a range that
      // another process has locked is refused as a lock violation, for longer than the wait.
      {"read-only handle reading a range locked elsewhere",
       [](FakeSystem& s) {
         s.refusals[Call::Open] = {Refusal::AccessRefused, Refusal::AccessRefused};
         s.refusals[Call::Read] = std::vector<Refusal>(200, Refusal::SharingConflict);
       },
       70, Site::ReadRecord, true},
      {"anything else at the read",
       [](FakeSystem& s) { s.refusals[Call::Read] = {Refusal::Other}; }, 75, Site::ReadRecord,
       true},
      // Node 2's record lies in a hole, which needs new blocks.
      {"full disk when reserving",
       [](FakeSystem& s) {
         s.holes = {{kRecord, kRecord}};
         s.disk_full = true;
       },
       61, Site::ReserveRecords, true},
      {"device gone at the write",
       [](FakeSystem& s) { s.refusals[Call::Write] = {Refusal::DeviceUnavailable}; }, 68,
       Site::WriteRecord, true},
      {"failing disk at the write",
       [](FakeSystem& s) { s.refusals[Call::Write] = {Refusal::IoError}; }, 25, Site::WriteRecord,
       true},
      {"write fault of the device",
       [](FakeSystem& s) { s.refusals[Call::Write] = {Refusal::WriteFault}; }, 25,
       Site::WriteRecord, true},
      {"sharing violation at the write",
       [](FakeSystem& s) { s.refusals[Call::Write] = {Refusal::SharingConflict}; }, 70,
       Site::WriteRecord, true},
      {"failing disk after part of the write",
       [](FakeSystem& s) {
         s.largest_transfer = 100;
         s.refusals[Call::Write] = {Refusal::None, Refusal::IoError};
       },
       25, Site::WriteRecord, true},
      // A full disk closes the file before the report.
      {"full disk at the write",
       [](FakeSystem& s) { s.refusals[Call::Write] = {Refusal::DiskFull}; }, 61, Site::WriteRecord,
       false},
      {"quota after part of the write",
       [](FakeSystem& s) {
         s.write_budget = 100;
         s.refusal_past_budget = Refusal::DiskFull;
       },
       61, Site::WriteRecord, false},
      {"nothing more accepted after part of the write",
       [](FakeSystem& s) {
         s.write_budget = 316;
         s.refusal_past_budget = Refusal::None;
       },
       61, Site::WriteRecord, false},
      // Not durable, so not done: the record goes back before the error is reported.
      {"failing disk at the sync",
       [](FakeSystem& s) { s.refusals[Call::Sync] = {Refusal::IoError}; }, 25, Site::SyncRecord,
       true},
      {"full disk at the sync", [](FakeSystem& s) { s.refusals[Call::Sync] = {Refusal::DiskFull}; },
       61, Site::SyncRecord, true},
  };
  for (const MappingCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.file[kRecord] = '\0';
    const std::string before = system.file;
    test_case.arrange(system);
    Result result = toggle(system, 2);
    EXPECT_EQ(result.number, test_case.number) << test_case.name;
    EXPECT_EQ(result.site, test_case.site) << test_case.name;
    EXPECT_EQ(result.still_open, test_case.still_open) << test_case.name;
    EXPECT_EQ(result.handle_held, test_case.still_open) << test_case.name;
    EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
  }
}

// Once the sync has made the record durable, the change is done: a refused close says nothing
// about data already on the disk.
TEST(NodeFile, RefusedCloseAfterTheSyncIsNoFailure) {
  for (Refusal refused : {Refusal::DeviceNotReady, Refusal::IoError}) {
    FakeSystem system;
    system.file = std::string(3 * kRecord, '\0');
    const std::string expected = with_node_flag(system.file, 2, 0x01);
    system.refusals[Call::Close] = {refused};
    Result result = toggle(system, 2);
    EXPECT_EQ(result.number, 0);
    EXPECT_FALSE(result.handle_held);
    EXPECT_TRUE(SameBytes(system.file, expected));
  }
}

TEST(NodeFile, RefusedCreateMapsToItsRunTimeError) {
  const std::pair<Refusal, int> cases[] = {
      {Refusal::DiskFull, 67},      {Refusal::DirectoryFull, 67}, {Refusal::WriteProtected, 70},
      {Refusal::AccessRefused, 75}, {Refusal::NotFound, 53},      {Refusal::IoError, 57},
      {Refusal::PathNotFound, 76},
  };
  for (auto [refused, number] : cases) {
    FakeSystem system;
    system.exists = false;
    system.refusals[Call::Create] = {refused};
    Result result = toggle(system, 1);
    EXPECT_EQ(result.number, number) << number;
    EXPECT_EQ(result.site, Site::CreateNodeFile) << number;
    EXPECT_FALSE(system.exists) << number;
  }
}

// Only the end of the file makes a partial record: a read or write the system splits is
// carried on until the whole record has moved.
TEST(NodeFile, SplitTransfersMoveTheWholeRecord) {
  for (std::size_t piece : {1, 50, 158, 316}) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.file[kRecord] = '\0';
    const std::string expected = with_node_flag(system.file, 2, 0x01);
    system.largest_transfer = piece;
    Result result = toggle(system, 2);
    EXPECT_EQ(result.number, 0) << piece;
    EXPECT_FALSE(result.still_open);
    EXPECT_TRUE(SameBytes(system.file, expected)) << "pieces of " << piece;
  }
}

// A file system without record locks, or one that cannot set space aside, still toggles. Node
// 2's record is a hole, which a reservation is asked for.
TEST(NodeFile, MissingLocksOrReservationsAreNoFailure) {
  for (Call call : {Call::Lock, Call::Reserve}) {
    FakeSystem system;
    system.file = std::string(2 * kRecord, '\0');
    system.holes = {{kRecord, kRecord}};
    system.refusals[call] = {Refusal::Unsupported};
    EXPECT_EQ(toggle(system, 2).number, 0);
    EXPECT_EQ(system.file[kRecord], '\x01');
    EXPECT_EQ(system.calls(Call::Reserve), 1u);
  }
}

struct ReservationCase {
  std::string_view name;
  std::size_t length;  // of the file
  std::vector<testing::ByteRange> holes;
  std::vector<NodeRange> nodes;  // toggled
  std::function<void(FakeSystem&)> arrange;
  std::vector<testing::ByteRange> reservations;  // asked for, in order
  int refused_node;                              // 0: the change is made
  FlagChange flag_change = FlagChange::Toggle;
};

// On a full disk a change needs space only where its bytes have no written blocks yet, holes and
// what lies past the end, and the file system is asked for space only for pieces of the change
// with such bytes; a refusal names the node where those bytes begin. A disk with room is asked
// once for each such piece, without a look for holes.
TEST(NodeFile, AFullDiskRefusesOnlyBytesWithoutBlocks) {
  const auto full = [](FakeSystem& s) { s.disk_full = true; };
  const ReservationCase cases[] = {
      {"whole records", 3 * kRecord, {}, {{2, 2}}, full, {}, 0},
      {"a record in a hole",
       3 * kRecord,
       {{317, 317}},
       {{2, 2}},
       full,
       {{317, 317}, {317, 317}},
       2},
      {"a hole from inside the last of three records",
       3 * kRecord,
       {{700, 251}},
       {{1, 3}},
       full,
       {{0, 951}, {700, 251}},
       3},
      {"holes between records",
       6 * kRecord,
       {{0, 100}, {1000, 500}},
       {{2, 5}},
       full,
       {{317, 1268}, {1000, 500}},
       4},
      {"a partial record within the last block", 793, {}, {{3, 3}}, full, {}, 0},
      {"a partial record reaching into a block the file lacks",
       12 * kRecord + 159,
       {},
       {{13, 13}},
       full,
       {{3804, 317}, {4096, 25}},
       13},
      {"a partial record ending in a hole",
       12 * kRecord + 159,
       {{3072, 891}},
       {{13, 13}},
       full,
       {{3804, 317}, {3804, 317}},
       13},
      {"a block size the system does not tell",
       793,
       {},
       {{3, 3}},
       [](FakeSystem& s) {
         s.disk_full = true;
         s.disk.block_size = 0;
       },
       {{634, 317}, {793, 158}},
       3},
      {"holes the system cannot find",
       3 * kRecord,
       {},
       {{2, 3}},
       [](FakeSystem& s) {
         s.disk_full = true;
         s.refusals[Call::Map] = {Refusal::Unsupported};
         s.refusals[Call::Extent] = {Refusal::Unsupported};
       },
       {{317, 634}, {317, 634}},
       2},
      // Blocks of 206 records: the first block's records and everything after them are set
      // aside before the first write, where they lack written blocks.
      {"a hole in the second of three blocks",
       500 * kRecord,
       {{250 * kRecord, 1000}},
       {{1, 500}},
       full,
       {{206 * kRecord, 294 * kRecord}, {250 * kRecord, 1000}},
       251},
      // A hole's records read as off, so /OFF leaves them as they are and needs no space for
      // them: the records after the first block are read ahead to learn that.
      {"records in a hole that stay as they are",
       500 * kRecord,
       {{206 * kRecord, 294 * kRecord}},
       {{1, 500}},
       [](FakeSystem& s) {
         s.disk_full = true;
         s.file = testing::node_file(206 * kRecord, std::vector<std::uint8_t>(206, 0x01)) +
                  std::string(294 * kRecord, '\0');
       },
       {{206 * kRecord, 294 * kRecord}},
       0,
       FlagChange::Off},
      {"a disk with room", 3 * kRecord, {{317, 317}}, {{2, 2}}, nullptr, {{317, 317}}, 0},
  };
  for (const ReservationCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(test_case.length);
    system.holes = test_case.holes;
    if (test_case.arrange)
      test_case.arrange(system);
    const std::string before = system.file;
    Result result = change(system, test_case.nodes, test_case.flag_change);
    EXPECT_EQ(system.reservations, test_case.reservations) << test_case.name;
    if (test_case.refused_node == 0) {
      EXPECT_EQ(result.number, 0) << test_case.name;
      EXPECT_EQ(system.file.size(),
                std::max(test_case.length,
                         static_cast<std::size_t>(test_case.nodes.back().last) * kRecord))
          << test_case.name;
    } else {
      EXPECT_EQ(result.number, 61) << test_case.name;
      EXPECT_EQ(result.site, Site::ReserveRecords) << test_case.name;
      EXPECT_EQ(result.what_failed, "nodes.dat: cannot reserve disk space for node " +
                                        std::to_string(test_case.refused_node))
          << test_case.name;
      EXPECT_EQ(system.calls(Call::Write), 0u) << test_case.name;
      EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
    }
  }
  FakeSystem roomy;
  roomy.file = patterned(3 * kRecord);
  roomy.holes = {{317, 317}};
  change(roomy, {{2, 2}});
  EXPECT_EQ(roomy.calls(Call::Extent), 0u);
}

struct CopyOnWriteCase {
  std::vector<NodeRange> nodes;  // toggled
  std::int64_t free_bytes;
  std::string_view refusal;  // what failed, after "node "; empty: the change is made
};

// A copy-on-write disk writes every block of a change anew, and its put-back again: the change
// is refused before anything is written or reserved unless the free space holds its blocks
// twice.
TEST(NodeFile, ACopyOnWriteDiskRefusesAChangeItsFreeSpaceCannotHoldTwice) {
  const CopyOnWriteCase cases[] = {
      {{{2, 2}}, 2 * 4096, ""},
      {{{2, 2}}, 2 * 4096 - 1, "2 (8 KiB for a copy-on-write change, 7 KiB free)"},
      // Node 13's record lies across a block boundary.
      {{{13, 13}}, 4 * 4096, ""},
      {{{13, 13}}, 4 * 4096 - 1, "13 (16 KiB for a copy-on-write change, 15 KiB free)"},
      {{{1, 1}, {13, 13}}, 6 * 4096, ""},
      {{{1, 1}, {13, 13}}, 6 * 4096 - 1, "1 (24 KiB for a copy-on-write change, 23 KiB free)"},
  };
  for (const CopyOnWriteCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(13 * kRecord);
    system.disk = {Overwrite::CopyOnWrite, 4096, test_case.free_bytes};
    const std::string before = system.file;
    Result result = change(system, test_case.nodes);
    const std::string name = std::to_string(test_case.nodes.front().first) + " with " +
                             std::to_string(test_case.free_bytes) + " bytes free";
    if (test_case.refusal.empty()) {
      EXPECT_EQ(result.number, 0) << name;
      continue;
    }
    EXPECT_EQ(result.number, 61) << name;
    EXPECT_EQ(result.site, Site::ReserveRecords) << name;
    EXPECT_EQ(result.what_failed,
              "nodes.dat: cannot reserve disk space for node " + std::string(test_case.refusal))
        << name;
    EXPECT_EQ(system.calls(Call::Reserve) + system.calls(Call::Write), 0u) << name;
    EXPECT_TRUE(SameBytes(system.file, before)) << name;
  }
}

struct SharedBlocksCase {
  std::string_view name;
  std::vector<testing::ByteRange> shared;
  std::vector<NodeRange> nodes;  // toggled
  std::int64_t free_bytes;
  bool room_to_unshare;
  std::vector<testing::ByteRange> unshared;  // asked for, in order
  std::string_view refusal;  // what failed, after "node "; empty: the change is made
};

// A disk that overwrites in place writes anew only the blocks the file shares with another file
// (a reflinked copy): a change is refused before anything is written unless the free space holds
// those blocks once and the file system gives the file its own copies of them, and needs no room
// for blocks the file has alone.
TEST(NodeFile, SharedBlocksNeedRoomForTheirCopies) {
  const SharedBlocksCase cases[] = {
      {"nothing shared, no room", {}, {{2, 2}}, 0, false, {}, ""},
      {"another block shared, no room", {{4096, 4096}}, {{2, 2}}, 0, false, {}, ""},
      {"the record's block shared", {{0, 4096}}, {{2, 2}}, 4096, true, {{317, 317}}, ""},
      {"the record's block shared, no room",
       {{0, 4096}},
       {{2, 2}},
       4095,
       true,
       {},
       "2 (4 KiB for a copy-on-write change, 3 KiB free)"},
      {"the record's block shared, room told but not given",
       {{0, 4096}},
       {{2, 2}},
       4096,
       false,
       {{317, 317}},
       "2"},
      // Node 13's record lies across a block boundary, its second block alone shared.
      {"a record across a shared block", {{4096, 4096}}, {{13, 13}}, 4096, true, {{4096, 25}}, ""},
      {"a record across two shared blocks, room for one",
       {{0, 8192}},
       {{13, 13}},
       4096,
       true,
       {},
       "13 (8 KiB for a copy-on-write change, 4 KiB free)"},
      {"the rest of the file shared, room for it",
       {{4096, 20 * kRecord - 4096}},
       {{1, 20}},
       2 * 4096,
       true,
       {{4096, 20 * kRecord - 4096}},
       ""},
  };
  for (const SharedBlocksCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(20 * kRecord);
    system.shared = test_case.shared;
    system.no_room_to_unshare = !test_case.room_to_unshare;
    system.disk = {Overwrite::InPlace, 4096, test_case.free_bytes};
    const std::string before = system.file;
    Result result = change(system, test_case.nodes);
    EXPECT_EQ(system.unshared, test_case.unshared) << test_case.name;
    if (test_case.refusal.empty()) {
      EXPECT_EQ(result.number, 0) << test_case.name;
      EXPECT_EQ(system.calls(Call::Reserve), 0u) << test_case.name;
      continue;
    }
    EXPECT_EQ(result.number, 61) << test_case.name;
    EXPECT_EQ(result.what_failed,
              "nodes.dat: cannot reserve disk space for node " + std::string(test_case.refusal))
        << test_case.name;
    EXPECT_EQ(system.calls(Call::Write), 0u) << test_case.name;
    EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
  }
}

struct ModifiedTimeCase {
  std::string_view name;
  std::function<void(FakeSystem&)> arrange;
  int number;
  bool time_as_before;
};

// A change refused once the file was touched, by a reservation or by writes that were put back,
// gives the file its modification time again; one whose put-back failed leaves the file changed,
// and its time moved. A time the system will not set changes nothing else.
TEST(NodeFile, RefusedChangeLeavesTheModificationTimeAsItWas) {
  const ModifiedTimeCase cases[] = {
      {"failed sync", [](FakeSystem& s) { s.refusals[Call::Sync] = {Refusal::IoError}; }, 25, true},
      {"write refused part-way",
       [](FakeSystem& s) {
         s.write_budget = 100;
         s.refusal_past_budget = Refusal::DiskFull;
       },
       61, true},
      // Nodes 2 and 4 lie in holes: the first reservation succeeds, the second is refused.
      {"second reservation refused",
       [](FakeSystem& s) {
         s.holes = {{kRecord, kRecord}, {3 * kRecord, kRecord}};
         s.refusals[Call::Reserve] = {Refusal::None, Refusal::DiskFull, Refusal::DiskFull};
       },
       61, true},
      {"failed sync and failed put-back",
       [](FakeSystem& s) {
         s.refusals[Call::Sync] = {Refusal::IoError, Refusal::IoError};
       },
       25, false},
      {"time that cannot be set",
       [](FakeSystem& s) {
         s.refusals[Call::Sync] = {Refusal::IoError};
         s.refusals[Call::SetTime] = {Refusal::AccessRefused};
       },
       25, false},
  };
  for (const ModifiedTimeCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(5 * kRecord);
    test_case.arrange(system);
    const ModifiedTime before = system.modified;
    Result result = change(system, {{2, 2}, {4, 4}});
    EXPECT_EQ(result.number, test_case.number) << test_case.name;
    EXPECT_EQ(system.modified == before, test_case.time_as_before) << test_case.name;
  }
}

// A change of many records learns what it writes block by block, so at its first write a
// copy-on-write disk must hold twice the blocks of that block's records and of every record after
// it: /ON ALL of 500 records that are all on but one needs room for that one record's blocks
// when it is in the last block, and for the rest of the file when it is in the first.
TEST(NodeFile, ACopyOnWriteChangeCountsFromItsFirstWrite) {
  const std::pair<std::size_t, bool> cases[] = {{450, false}, {2, true}};
  for (const auto& [off_node, refused] : cases) {
    FakeSystem system;
    system.file = testing::node_file(500 * kRecord, std::vector<std::uint8_t>(500, 0x01));
    system.file[(off_node - 1) * kRecord] = '\0';
    system.disk = {Overwrite::CopyOnWrite, 4096, 4 * 4096};
    const std::string before = system.file;
    Result result = change(system, {{1, 500}}, FlagChange::On);
    EXPECT_EQ(result.number, refused ? 61 : 0) << "node " << off_node << " off";
    if (refused)
      EXPECT_TRUE(SameBytes(system.file, before)) << "node " << off_node << " off";
    else
      EXPECT_TRUE(SameBytes(system.file, with_node_flag(before, 450, 0x01)));
  }
}

// A write the system refuses may leave the bytes it was given in the kernel's cache, taken or
// not (exFAT through FUSE on a full disk): the original bytes go back over all of them, so that
// what is read later is what the disk holds.
TEST(NodeFile, RefusedWriteLeavesNoChangedBytesInTheCache) {
  for (std::size_t accepted : {0, 100}) {
    for (auto [refused, number] : {std::pair{Refusal::DiskFull, 61}, {Refusal::IoError, 25}}) {
      FakeSystem system;
      system.file = patterned(793);
      const std::string before = system.file;
      system.refused_writes_stay_cached = true;
      system.write_budget = accepted;
      system.refusal_past_budget = refused;
      Result result = toggle(system, 3);
      EXPECT_EQ(result.number, number) << accepted;
      EXPECT_EQ(result.site, Site::WriteRecord) << accepted;
      EXPECT_TRUE(SameBytes(system.file, before)) << accepted << " bytes accepted, " << number;
    }
  }
}

// A write broken off past the old end of a partial record is undone, the appended bytes cut off.
TEST(NodeFile, BrokenOffWriteOfAPartialRecordIsUndoneToTheOldLength) {
  for (std::size_t accepted : {0, 100, 159, 200, 316}) {
    FakeSystem system;
    system.file = patterned(793);
    const std::string before = system.file;
    system.write_budget = accepted;
    system.refusal_past_budget = Refusal::FileTooLarge;
    Result result = toggle(system, 3);
    EXPECT_EQ(result.number, 61) << accepted;
    EXPECT_FALSE(result.still_open) << accepted;
    EXPECT_TRUE(SameBytes(system.file, before)) << accepted << " bytes accepted";
  }
}

struct PutBackCase {
  std::string_view name;
  std::function<void(FakeSystem&)> arrange;
  int number;
  std::size_t length;  // of the file when the run gives up
};

// When the put-back fails itself, the report names the put-back, with its own error.
TEST(NodeFile, FailedPutBackIsReportedAtItsOwnSite) {
  const PutBackCase cases[] = {
      {"refused write",
       [](FakeSystem& s) {
         s.largest_transfer = 100;
         s.refusals[Call::Write] = {Refusal::None, Refusal::DiskFull, Refusal::IoError};
       },
       25, 793},
      {"write that accepts nothing",
       [](FakeSystem& s) {
         s.write_budget = 400;  // the whole partial record and the first 83 bytes beyond
         s.refusals[Call::Sync] = {Refusal::IoError};
         s.refusal_past_budget = Refusal::None;
       },
       61, 951},
      {"refused truncate",
       [](FakeSystem& s) {
         s.refusals[Call::Sync] = {Refusal::IoError};
         s.refusals[Call::Truncate] = {Refusal::IoError};
       },
       25, 951},
      {"refused sync",
       [](FakeSystem& s) {
         s.refusals[Call::Sync] = {Refusal::IoError, Refusal::DiskFull};
       },
       61, 793},
  };
  for (const PutBackCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(793);
    test_case.arrange(system);
    Result result = toggle(system, 3);
    EXPECT_EQ(result.number, test_case.number) << test_case.name;
    EXPECT_EQ(result.site, Site::PutBackRecord) << test_case.name;
    EXPECT_EQ(system.file.size(), test_case.length) << test_case.name;
  }
}

// Disk full is what the run reports, even when the close that follows the undo is refused too.
TEST(NodeFile, DiskFullStaysTheErrorWhenTheCloseAfterItFails) {
  FakeSystem system;
  system.file = patterned(2 * kRecord);
  const std::string before = system.file;
  system.write_budget = 100;
  system.refusals[Call::Close] = {Refusal::IoError};
  Result result = toggle(system, 1);
  EXPECT_EQ(result.number, 61);
  EXPECT_EQ(result.site, Site::WriteRecord);
  EXPECT_FALSE(result.still_open);
  EXPECT_TRUE(SameBytes(system.file, before));
}

TEST(NodeFile, RefusedCloseOfTheNewFileHasItsOwnSite) {
  FakeSystem system;
  system.exists = false;
  system.refusals[Call::Close] = {Refusal::IoError};
  Result result = toggle(system, 1);
  EXPECT_EQ(result.number, 25);
  EXPECT_EQ(result.site, Site::CloseCreatedFile);
}

// Another process shortened the file between the count and the lock: nothing is written.
TEST(NodeFile, FileShortenedBeforeTheLockLeavesTheNodeOutOfRange) {
  FakeSystem system;
  system.file = patterned(3 * kRecord);
  system.length_after_lock = 2 * kRecord;
  Result result = toggle(system, 3);
  EXPECT_TRUE(result.out_of_range);
  EXPECT_EQ(result.number, 0);
  EXPECT_TRUE(result.still_open);  // the end steps close it, as after any invalid node
  EXPECT_EQ(system.calls(Call::Write), 0u);
  EXPECT_TRUE(SameBytes(system.file, patterned(2 * kRecord)));
}

struct StaleCase {
  std::string_view name;
  std::map<Call, std::vector<Refusal>> refusals;
  int number;  // 0: the toggle is made
  Site site;
  std::size_t opens;
};

// Another machine replaced the file: a handle that turns out stale before anything is read is
// given up once for a fresh open of the name, which is looked up again first. Only once a run,
// and never under the lock, where the records read would belong to a file nobody reads.
TEST(NodeFile, StaleHandleIsGivenUpOnceForAFreshOpen) {
  constexpr Refusal kStale = Refusal::StaleHandle;
  const StaleCase cases[] = {
      {"at the open", {{Call::Open, {kStale}}}, 0, {}, 2},
      {"at the count", {{Call::Length, {kStale}}}, 0, {}, 2},
      {"at the lock", {{Call::Lock, {kStale}}}, 0, {}, 2},
      {"at the open twice", {{Call::Open, {kStale, kStale}}}, 71, Site::OpenNodeFile, 2},
      {"at the lock twice", {{Call::Lock, {kStale, kStale}}}, 71, Site::LockRecord, 2},
      {"at the count, then at the lock",
       {{Call::Length, {kStale}}, {Call::Lock, {kStale}}},
       71,
       Site::LockRecord,
       2},
      {"at the read", {{Call::Read, {kStale}}}, 71, Site::ReadRecord, 1},
  };
  for (const StaleCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.file[kRecord] = '\0';
    const std::string before = system.file;
    system.refusals = test_case.refusals;
    Result result = toggle(system, 2);
    EXPECT_EQ(result.number, test_case.number) << test_case.name;
    EXPECT_EQ(system.calls(Call::Open), test_case.opens) << test_case.name;
    EXPECT_EQ(system.calls(Call::ForgetName), test_case.opens - 1) << test_case.name;
    if (test_case.number != 0) {
      EXPECT_EQ(result.site, test_case.site) << test_case.name;
      EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
    } else {
      EXPECT_TRUE(SameBytes(system.file, with_node_flag(before, 2, 0x01))) << test_case.name;
    }
  }
}

// A client of a network file system may still hold what the file was before another machine
// changed it. Once the records are locked, a shared file's records and its length come from
// the file system.
TEST(NodeFile, SharedFileIsReadAndMeasuredFromTheFileSystemOnceLocked) {
  // Another machine switched node 2 on since this one cached the file.
  FakeSystem changed;
  changed.storage = Storage::Shared;
  changed.file = patterned(3 * kRecord);
  changed.file[kRecord] = '\0';
  changed.stale_cache = changed.file;
  changed.file = with_node_flag(changed.file, 2, 0x01);
  const std::string switched_on = changed.file;
  EXPECT_EQ(toggle(changed, 2).number, 0);
  EXPECT_TRUE(SameBytes(changed.file, with_node_flag(switched_on, 2, 0x00)));

  // Another machine cut node 3 off: the count before the lock still finds it, the length under
  // the lock does not, and nothing is written past the end.
  FakeSystem shortened;
  shortened.storage = Storage::Shared;
  shortened.stale_cache = patterned(3 * kRecord);
  shortened.file = patterned(2 * kRecord);
  Result result = toggle(shortened, 3);
  EXPECT_TRUE(result.out_of_range);
  EXPECT_EQ(shortened.calls(Call::Write), 0u);
  EXPECT_TRUE(SameBytes(shortened.file, patterned(2 * kRecord)));
  // The check that the name names the locked file told the length: no second question.
  EXPECT_EQ(shortened.calls(Call::StoredLength), 0u);

  // Where that check cannot be made, the length is asked of the file system on its own.
  FakeSystem unchecked;
  unchecked.storage = Storage::Shared;
  unchecked.stale_cache = patterned(3 * kRecord);
  unchecked.file = patterned(2 * kRecord);
  unchecked.refusals[Call::SameFile] = {Refusal::Unsupported};
  EXPECT_TRUE(toggle(unchecked, 3).out_of_range);
  EXPECT_EQ(unchecked.calls(Call::StoredLength), 1u);
  EXPECT_TRUE(SameBytes(unchecked.file, patterned(2 * kRecord)));
}

struct LookCase {
  std::string_view name;
  std::function<void(FakeSystem&)> arrange;
  std::size_t state_questions;  // asked of the handle: the time, the block count, or both at once
  std::size_t reservations;
  int number;
};

// On a file system that maps no extents (FUSE, NFS), the look at the name under the lock tells
// the modification time and the block count with the length, and the reservation asks the file
// nothing more; where the look could not tell them, one question of the handle answers both.
// The told time is the one a refused change gives back.
TEST(NodeFile, ChangeAsksTheFileNoMoreThanTheLookUnderTheLockLeftOut) {
  const std::int64_t whole_blocks = 4096;
  const LookCase cases[] = {
      {"blocks hold the length", [](FakeSystem&) {}, 0, 0, 0},
      {"blocks short of the length", [](FakeSystem& s) { s.allocated_bytes = 2 * kRecord; }, 0, 1,
       0},
      {"look tells the length alone", [](FakeSystem& s) { s.look_tells_blocks_and_time = false; },
       1, 0, 0},
      {"no look at the name",
       [](FakeSystem& s) { s.refusals[Call::SameFile] = {Refusal::Unsupported}; }, 1, 0, 0},
      // The put-back's look at the time now, to see whether the writes moved it.
      {"failed sync", [](FakeSystem& s) { s.refusals[Call::Sync] = {Refusal::IoError}; }, 1, 0, 25},
  };
  for (const LookCase& test_case : cases) {
    FakeSystem system;
    system.storage = Storage::Shared;
    system.file = patterned(5 * kRecord);
    system.file[2 * kRecord] = '\0';
    system.refusals[Call::Map] = {Refusal::Unsupported};
    system.allocated_bytes = whole_blocks;
    test_case.arrange(system);
    const std::string before = system.file;
    const ModifiedTime time_before = system.modified;
    EXPECT_EQ(toggle(system, 3).number, test_case.number) << test_case.name;
    EXPECT_EQ(system.calls(Call::State), test_case.state_questions) << test_case.name;
    EXPECT_EQ(system.reservations.size(), test_case.reservations) << test_case.name;
    if (test_case.number == 0) {
      EXPECT_TRUE(SameBytes(system.file, with_node_flag(before, 3, 0x01))) << test_case.name;
    } else {
      EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
      EXPECT_EQ(system.modified, time_before) << test_case.name;
    }
  }
}

// ALL is counted under the lock: a file that another process lengthened meanwhile is changed to
// its new end, and one lengthened past the largest count is error 6 with nothing written.
TEST(NodeFile, AllIsCountedUnderTheLock) {
  struct AllCase {
    std::string_view name;
    std::size_t length_after_lock;
    int number;
    std::size_t flags;
  };
  const AllCase cases[] = {
      {"lengthened", 5 * kRecord, 0, 5},
      {"lengthened to a partial record", 4 * kRecord + 159, 0, 5},
      {"lengthened past 32767 records", 32767 * kRecord + 159, 6, 0},
  };
  for (const AllCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.length_after_lock = test_case.length_after_lock;
    NodeFile node_file(system);
    std::vector<std::uint8_t> flags(3);
    int number = 0;
    try {
      node_file.open();
      ASSERT_EQ(node_file.record_count(), 3) << test_case.name;
      EXPECT_EQ(node_file.change_all_records(FlagChange::Toggle, {}, flags),
                ChangeResult::Committed)
          << test_case.name;
    } catch (const RunTimeError& error) {
      number = error.number();
      EXPECT_EQ(error.site(), Site::RecordCount) << test_case.name;
    }
    EXPECT_EQ(number, test_case.number) << test_case.name;
    if (number != 0) {
      EXPECT_EQ(system.calls(Call::Write), 0u) << test_case.name;
      continue;
    }
    std::string expected = patterned(3 * kRecord);
    expected.resize(test_case.length_after_lock, '\0');
    expected.resize(5 * kRecord, '\0');
    for (std::size_t node = 1; node <= 5; ++node)
      expected = with_node_flag(expected, node, expected[(node - 1) * kRecord] == 0 ? 1 : 0);
    EXPECT_TRUE(SameBytes(system.file, expected)) << test_case.name;
    ASSERT_EQ(flags.size(), test_case.flags) << test_case.name;
    for (std::size_t node = 1; node <= 5; ++node)
      EXPECT_EQ(flags[node - 1], static_cast<std::uint8_t>(expected[(node - 1) * kRecord]))
          << test_case.name << ", node " << node;
  }
}

// Another process renamed a new copy over the file while the run waited for its lock: the run
// opens the name again and changes that file. One that keeps doing so is as busy as one that
// keeps its lock: error 70 once the patience is spent, nothing written.
TEST(NodeFile, FileReplacedWhileWaitingIsOpenedAgain) {
  FakeSystem replaced_once;
  replaced_once.file = std::string(3 * kRecord, '\0');
  replaced_once.replaced_checks = 1;
  EXPECT_EQ(toggle(replaced_once, 2).number, 0);
  EXPECT_EQ(replaced_once.calls(Call::Open), 2u);
  EXPECT_EQ(replaced_once.file[kRecord], '\x01');

  FakeSystem replaced_always;
  replaced_always.file = std::string(3 * kRecord, '\0');
  replaced_always.replaced_checks = SIZE_MAX;
  Result result = toggle(replaced_always, 2);
  EXPECT_EQ(result.number, 70);
  EXPECT_EQ(result.site, Site::LockRecord);
  EXPECT_EQ(replaced_always.calls(Call::Write), 0u);
  EXPECT_GE(replaced_always.clock, 1000);
}

// A change of many records writes only those that change, side by side in one piece, and puts
// back all that it wrote when a later write fails.
TEST(NodeFile, ChangeOfManyRecordsIsAllOrNothing) {
  std::string before = patterned(6 * kRecord);
  for (std::size_t node : {1, 2, 4, 5, 6})
    before[(node - 1) * kRecord] = '\0';
  before[2 * kRecord] = '\x01';  // node 3 is available already

  FakeSystem done;
  done.file = before;
  std::string expected = before;
  for (std::size_t node : {1, 2, 5})
    expected = with_node_flag(expected, node, 0x01);
  EXPECT_EQ(change(done, {{1, 3}, {5, 5}}, FlagChange::On).number, 0);
  EXPECT_TRUE(SameBytes(done.file, expected));
  EXPECT_EQ(done.write_offsets, (std::vector<std::int64_t>{0, 4 * kRecord}));

  FakeSystem refused;
  refused.file = before;
  refused.refusals[Call::Write] = {Refusal::None, Refusal::IoError};
  Result result = change(refused, {{1, 3}, {5, 5}}, FlagChange::On);
  EXPECT_EQ(result.number, 25);
  EXPECT_EQ(result.site, Site::WriteRecord);
  EXPECT_TRUE(SameBytes(refused.file, before));
}

// A sync that fails after many records were written, in several pieces, puts every one back.
TEST(NodeFile, FailedSyncPutsBackEveryRecordOfTheChange) {
  std::string before = patterned(8 * kRecord + 200);
  for (std::size_t node = 1; node <= 9; ++node)
    before[(node - 1) * kRecord] =
        node == 1 || node == 2 || node == 4 || node == 6 || node == 9 ? '\x01' : '\x02';
  for (auto [refused, number] : {std::pair{Refusal::IoError, 25}, {Refusal::DiskFull, 61}}) {
    FakeSystem system;
    system.file = before;
    system.refusals[Call::Sync] = {refused};
    Result result = change(system, {{1, 9}}, FlagChange::Off);
    EXPECT_EQ(result.number, number);
    EXPECT_EQ(result.site, Site::SyncRecord);
    EXPECT_EQ(system.write_offsets.size(), 4u + 4u);  // four pieces written, four put back
    EXPECT_TRUE(SameBytes(system.file, before)) << result.number;
  }
}

struct ReadRecordsCase {
  std::string_view name;
  std::size_t length;        // of the file
  std::int16_t first_node;   // of the read
  std::size_t wanted;        // records asked for
  std::size_t largest_read;  // the most one read call returns
  std::size_t found;
};

// A list reads many records in one piece, carrying on where the system hands back less, and
// counts a partial last record as the record count does, its missing bytes as zeros.
TEST(NodeFile, ReadRecordsFillsWholeRecordsUpToTheEndOfTheFile) {
  const ReadRecordsCase cases[] = {
      {"whole file at once", 5 * kRecord, 1, 5, SIZE_MAX, 5},
      {"reads of a few bytes", 5 * kRecord, 2, 3, 7, 3},
      {"fewer records than asked", 5 * kRecord, 4, 5, SIZE_MAX, 2},
      {"partial last record that counts", 4 * kRecord + 159, 3, 5, 100, 3},
      {"partial last record that does not", 4 * kRecord + 158, 3, 5, SIZE_MAX, 2},
      {"beyond the end", 2 * kRecord, 3, 4, SIZE_MAX, 0},
  };
  for (const ReadRecordsCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(test_case.length);
    system.largest_transfer = test_case.largest_read;
    NodeFile node_file(system);
    node_file.open_to_read();
    std::vector<Record> records(test_case.wanted);
    for (Record& record : records)
      record.fill(0xAA);
    const std::size_t found = node_file.read_records(test_case.first_node, records);
    EXPECT_EQ(found, test_case.found) << test_case.name;
    std::string expected = system.file + std::string(test_case.wanted * kRecord, '\0');
    expected = expected.substr((test_case.first_node - 1) * kRecord, test_case.wanted * kRecord);
    const std::string read(reinterpret_cast<const char*>(records.data()), expected.size());
    EXPECT_TRUE(SameBytes(read, expected)) << test_case.name;
  }
}

// A listing takes no lock, so nothing tells this machine's cache that another machine has
// changed a shared file since: its count and its records are asked of the file system, as is
// every file whose file system cannot say where it keeps it. A local file's cache is the one
// every process here reads, and is left alone.
TEST(NodeFile, ListingOfASharedFileShowsWhatItsFileSystemHolds) {
  struct ListingCase {
    std::string_view name;
    Storage storage;
    std::vector<Refusal> told;  // the file system's answer to where it keeps the file
    bool from_file_system;
  };
  const ListingCase cases[] = {
      {"shared file", Storage::Shared, {}, true},
      {"file system that cannot tell", Storage::Local, {Refusal::Other}, true},
      {"local file", Storage::Local, {}, false},
  };
  // This machine cached three records, node 2 off; another machine has since switched node 2
  // on and added a fourth.
  const std::string cached = with_node_flag(patterned(3 * kRecord), 2, 0x00);
  const std::string stored = with_node_flag(patterned(4 * kRecord), 2, 0x01);
  for (const ListingCase& test_case : cases) {
    FakeSystem system;
    system.storage = test_case.storage;
    system.refusals[Call::Space] = test_case.told;
    system.stale_cache = cached;
    system.file = stored;
    NodeFile node_file(system);
    node_file.open_to_read();
    const std::string& expected = test_case.from_file_system ? stored : cached;
    EXPECT_EQ(node_file.record_count(), static_cast<std::int16_t>(expected.size() / kRecord))
        << test_case.name;
    std::vector<Record> records(2);
    EXPECT_EQ(node_file.read_records(2, records), 2u) << test_case.name;
    const std::string read(reinterpret_cast<const char*>(records.data()), kRecord);
    EXPECT_TRUE(SameBytes(read, expected.substr(kRecord, kRecord))) << test_case.name;
    EXPECT_EQ(system.calls(Call::StoredLength), test_case.from_file_system ? 1u : 0u)
        << test_case.name;
    EXPECT_EQ(system.forgotten.empty(), !test_case.from_file_system) << test_case.name;
  }
}

struct LockedReadCase {
  std::string_view name;
  std::size_t conflicts;  // reads refused by another run's lock before they go through
  int number;             // 0: the records are read
  std::int64_t waited;    // by the fake's clock
};

// Where locks bind reads too (Windows), a list's read of a record that another run holds is
// tried again for as long as a change waits for a lock, a second, and is then error 70 at the
// read, naming the held node.
TEST(NodeFile, ReadRefusedByALockIsTriedAgainForASecond) {
  const LockedReadCase cases[] = {
      {"lock given up at once", 1, 0, 10},
      {"lock given up within the second", 99, 0, 990},
      {"lock held past the second", 101, 70, 1000},
  };
  for (const LockedReadCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(5 * kRecord);
    system.refusals[Call::Read] =
        std::vector<Refusal>(test_case.conflicts, Refusal::SharingConflict);
    system.holder = {3 * kRecord, 0};
    NodeFile node_file(system);
    node_file.open_to_read();
    std::vector<Record> records(5);
    try {
      EXPECT_EQ(node_file.read_records(1, records), 5u) << test_case.name;
      EXPECT_EQ(test_case.number, 0) << test_case.name;
      const std::string read(reinterpret_cast<const char*>(records.data()), 5 * kRecord);
      EXPECT_TRUE(SameBytes(read, system.file)) << test_case.name;
    } catch (const RunTimeError& error) {
      EXPECT_EQ(error.number(), test_case.number) << test_case.name;
      EXPECT_EQ(error.site(), Site::ReadRecord) << test_case.name;
      EXPECT_EQ(error.detail().what_failed(),
                "nodes.dat: node 4 is held by another process (waited 1 s); try again later")
          << test_case.name;
    }
    EXPECT_EQ(system.clock, test_case.waited) << test_case.name;
  }
}

struct PatienceCase {
  std::int64_t patience;
  std::size_t conflicts;  // refusals of the lock before it is granted
  int number;
  std::int64_t waited;
};

// The patience is the caller's, to the millisecond, counted from the first refusal: a lock
// granted at once reads no clock at all.
TEST(NodeFile, LockPatienceIsTheCallersCountedFromTheFirstRefusal) {
  const PatienceCase cases[] = {
      {1000, 0, 0, 0}, {0, 1, 70, 0}, {250, 25, 0, 250}, {250, 26, 70, 250}, {30, 4, 70, 30},
  };
  for (const PatienceCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.refusals[Call::Lock] =
        std::vector<Refusal>(test_case.conflicts, Refusal::SharingConflict);
    system.holder = {kRecord, 0};
    const Result result = change(system, {{2, 2}}, FlagChange::Toggle, {"", test_case.patience});
    const std::string name = std::to_string(test_case.patience) + " ms, " +
                             std::to_string(test_case.conflicts) + " refusals";
    EXPECT_EQ(result.number, test_case.number) << name;
    EXPECT_EQ(system.clock, test_case.waited) << name;
    if (test_case.conflicts == 0) {
      EXPECT_EQ(system.clock_reads, 0u) << name;
    }
    if (test_case.number != 0) {
      EXPECT_EQ(system.calls(Call::Write), 0u) << name;
      EXPECT_TRUE(result.what_failed.starts_with("nodes.dat: node 2 is held by another process"))
          << name << ": " << result.what_failed;
    }
  }
}

struct LateLockCase {
  std::string name;
  std::size_t conflicts;
  std::int64_t second_call_takes;  // milliseconds the second lock call blocks
  nodefile::LockHolder holder;
  std::string what_failed;
};

// A lock refused with no process holding it, or refused by a call that alone outlasted the
// patience, is the file system's doing (a stopped brick, a master that does not answer), and the
// line says so rather than blaming a process.
TEST(NodeFile, LockThatTheFileSystemAnswersLateIsToldAsSuch) {
  const LateLockCase cases[] = {
      {"held",
       200,
       0,
       {kRecord, 4321},
       "nodes.dat: node 2 is held by process 4321 (waited 1 s); try again later"},
      {"no holder",
       200,
       0,
       {},
       "nodes.dat: cannot lock node 2: refused for 1 s with no process holding it (the file "
       "system answers late); try again later"},
      {"slow call",
       2,
       1500,
       {kRecord, 4321},
       "nodes.dat: cannot lock node 2: the file system took 1.5 s to answer; try again later"},
  };
  for (const LateLockCase& test_case : cases) {
    FakeSystem system;
    system.file = patterned(3 * kRecord);
    system.refusals[Call::Lock] =
        std::vector<Refusal>(test_case.conflicts, Refusal::SharingConflict);
    system.holder = test_case.holder;
    system.before_call = [&](Call call) {
      if (call == Call::Lock && system.calls(Call::Lock) == 1)
        system.clock += test_case.second_call_takes;
    };
    const Result result = toggle(system, 2);
    EXPECT_EQ(result.number, 70) << test_case.name;
    EXPECT_EQ(result.site, Site::LockRecord) << test_case.name;
    EXPECT_EQ(result.what_failed, test_case.what_failed) << test_case.name;
    EXPECT_EQ(system.calls(Call::Write), 0u) << test_case.name;
  }
}

// The open of a list asks for reading only, never creates the file and never falls back.
TEST(NodeFile, OpenToReadNeverCreatesTheFile) {
  struct OpenCase {
    std::string_view name;
    bool exists;
    std::vector<Refusal> refusals;
    int number;
  };
  const OpenCase cases[] = {
      {"missing file", false, {}, 53},
      {"refused reading", true, {Refusal::AccessRefused}, 75},
      {"missing medium", true, {Refusal::DeviceNotReady}, 71},
      {"held by another process", true, {Refusal::SharingConflict}, 70},
  };
  for (const OpenCase& test_case : cases) {
    FakeSystem system;
    system.exists = test_case.exists;
    system.refusals[Call::Open] = test_case.refusals;
    NodeFile node_file(system);
    try {
      node_file.open_to_read();
      ADD_FAILURE() << test_case.name << ": opened";
    } catch (const RunTimeError& error) {
      EXPECT_EQ(error.number(), test_case.number) << test_case.name;
      EXPECT_EQ(error.site(), Site::OpenNodeFile) << test_case.name;
    }
    EXPECT_EQ(system.calls(Call::Open), 1u) << test_case.name;
    EXPECT_EQ(system.calls(Call::Create), 0u) << test_case.name;
    EXPECT_EQ(system.exists, test_case.exists) << test_case.name;
    EXPECT_FALSE(system.handles_left()) << test_case.name;
  }

  // What it opens takes no writes.
  FakeSystem system;
  system.file = patterned(kRecord);
  NodeFile node_file(system);
  node_file.open_to_read();
  std::uint8_t flags[1] = {};
  const NodeRange node[] = {{1, 1}};
  EXPECT_THROW(node_file.change_records(FlagChange::Off, node, flags), RunTimeError);
  EXPECT_TRUE(SameBytes(system.file, patterned(kRecord)));
}

struct BlockCase {
  std::string_view name;
  std::function<void(FakeSystem&)> arrange;
  int number;
  Site site;
  bool restored;  // false where the put-back itself is made to fail
};

// A change of 500 records moves them in blocks of 206: a failure in a later block, or at the
// sync, puts back the blocks already written too. Each block is read once, then written; the
// put-back reads back what was written.
TEST(NodeFile, ChangeOfManyBlocksIsAllOrNothing) {
  const BlockCase cases[] = {
      {"write refused in the third block",
       [](FakeSystem& s) {
         s.refusals[Call::Write] = {Refusal::None, Refusal::None, Refusal::IoError};
       },
       25, Site::WriteRecord, true},
      {"full disk part-way through the second block",
       [](FakeSystem& s) { s.write_budget = 206 * kRecord + 1000; }, 61, Site::WriteRecord, true},
      {"second block refused when read",
       [](FakeSystem& s) {
         s.refusals[Call::Read] = {Refusal::None, Refusal::IoError};
       },
       57, Site::ReadRecord, true},
      {"sync refused", [](FakeSystem& s) { s.refusals[Call::Sync] = {Refusal::IoError}; }, 25,
       Site::SyncRecord, true},
      {"put-back refused reading back",
       [](FakeSystem& s) {
         s.refusals[Call::Write] = {Refusal::None, Refusal::None, Refusal::IoError};
         s.refusals[Call::Read] = std::vector<Refusal>(3, Refusal::None);
         s.refusals[Call::Read].push_back(Refusal::IoError);
       },
       25, Site::PutBackRecord, false},
  };
  std::string before = patterned(500 * kRecord);
  for (std::size_t node = 1; node <= 500; ++node)
    before[(node - 1) * kRecord] = '\0';
  const std::vector<NodeRange> nodes = {{1, 500}};
  for (const BlockCase& test_case : cases) {
    FakeSystem system;
    system.file = before;
    test_case.arrange(system);
    Result result = change(system, nodes, FlagChange::On);
    EXPECT_EQ(result.number, test_case.number) << test_case.name;
    EXPECT_EQ(result.site, test_case.site) << test_case.name;
    if (test_case.restored) {
      EXPECT_TRUE(SameBytes(system.file, before)) << test_case.name;
    }
  }

  // Done in pieces of any size, every record is changed once and whole.
  for (std::size_t piece : {SIZE_MAX, std::size_t{1000}, std::size_t{317}}) {
    FakeSystem system;
    system.file = before;
    system.largest_transfer = piece;
    std::string expected = before;
    for (std::size_t node = 1; node <= 500; ++node)
      expected = with_node_flag(expected, node, 0x01);
    EXPECT_EQ(change(system, nodes, FlagChange::On).number, 0) << piece;
    EXPECT_TRUE(SameBytes(system.file, expected)) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace zanth::nodefile
