// The change of records as one transaction: lock the records, take the file's length again, then
// a block at a time read them, change them and write those that changed, the disk space of the
// whole change set aside before the first write, and sync; until the sync succeeds, any failure
// puts back every byte written (and the file's old length) before its error is raised. So no
// other process's change is lost and no record is left half written.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "nodefile/nodefile.h"
#include "nodefile/record.h"
#include "nodefile/refusals.h"
#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::Site;

std::size_t nodes_in(const NodeRange& range) {
  return static_cast<std::size_t>(range.last) - static_cast<std::size_t>(range.first) + 1;
}

}  // namespace

// Changed records that lie side by side within one block: written, and if need be put back,
// together.
struct NodeFile::Transfer {
  std::int64_t offset;
  std::size_t count;        // records
  std::size_t written = 0;  // bytes the system accepted
  std::size_t tried = 0;    // bytes it was asked to take, the accepted ones among them
  std::size_t length() const { return count * kRecordSize; }
};

// What a change works in, all of it taken before the first write so that once a record is
// written nothing can fail for want of memory: one block of records, read, changed and written
// in place, the transfers written so far, and the put-back's log.
//
// The log holds, for each record written in order, which of its changeable bytes the change
// altered (three bytes, one bit each) and their old values. A change of records that differ
// from the wanted state in their flags alone, as /OFF ALL after /ON ALL, so keeps 5 bytes of
// each record rather than all 18 changeable ones: the largest file's /OFF ALL then peaked at
// 1.13 times the memory of its /LIST, against 1.61 times with every changeable byte kept
// (bench/process/actions.sh). Room for the longest entries is taken at the start but touched
// only as far as it is used.
struct NodeFile::Workspace {
  std::vector<Record> block;
  std::vector<Transfer> transfers;
  std::vector<std::uint8_t> log;
  // Records read ahead to learn which of them change, on a disk without room for all of them.
  std::vector<Record> ahead;
};

// The records of a change not read yet when its first block with records to write is: the rest
// of the range being read, from `offset` to `end`, and the ranges after it.
struct NodeFile::Unread {
  std::int64_t offset;
  std::int64_t end;
  std::span<const NodeRange> later;

  template <typename Piece>
  void for_each(Piece piece) const {
    if (offset < end)
      piece(offset, end);
    for (const NodeRange& range : later)
      piece(record_offset(range.first), record_offset(range.last) + std::int64_t{kRecordSize});
  }
};

namespace {

constexpr std::size_t kMaskBytes = 3;
static_assert(kChangeableCount <= 8 * kMaskBytes);
constexpr std::size_t kLongestLogEntry = kMaskBytes + kChangeableCount;

using ChangeableBytes = std::array<std::uint8_t, kChangeableCount>;

// Sets the changeable bytes of `record` to `after` and appends its log entry: which of them
// changed, one bit each, and their old values.
void change_and_log(Record& record, const ChangeableBytes& after, std::vector<std::uint8_t>& log) {
  std::array<std::uint8_t, kLongestLogEntry> entry;
  std::size_t length = kMaskBytes;
  std::uint32_t altered = 0;
  for (std::size_t index = 0; index < kChangeableCount; ++index) {
    std::uint8_t& byte = record[kChangeable[index]];
    if (byte != after[index]) {
      altered |= std::uint32_t{1} << index;
      entry[length++] = byte;
      byte = after[index];
    }
  }
  for (std::size_t byte = 0; byte < kMaskBytes; ++byte)
    entry[byte] = static_cast<std::uint8_t>(altered >> (8 * byte));
  log.insert(log.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(length));
}

// Sets back the record at `record` of `bytes` from the log entry at `cursor`, as far as `bytes`
// reaches; returns where the next entry starts.
std::size_t undo_change(std::span<const std::uint8_t> log, std::size_t cursor,
                        std::span<std::uint8_t> bytes, std::size_t record) {
  std::uint32_t altered = 0;
  for (std::size_t byte = 0; byte < kMaskBytes; ++byte)
    altered |= std::uint32_t{log[cursor++]} << (8 * byte);
  for (std::size_t index = 0; index < kChangeableCount; ++index) {
    if (((altered >> index) & 1) == 0)
      continue;
    const std::size_t at = record * kRecordSize + kChangeable[index];
    if (at < bytes.size())
      bytes[at] = log[cursor];
    ++cursor;
  }
  return cursor;
}

}  // namespace

ChangeResult NodeFile::change_records(FlagChange change, std::span<const NodeRange> ranges,
                                      std::span<std::uint8_t> flags) {
  for (const NodeRange& range : ranges) {
    if (range.first < 1)
      raise_before_the_file(range.first);
  }
  hold_records(ranges);

  // A client of a network file system may hold pages of these records, and the length, from
  // before another machine changed them. Dropping the pages costs a read from the disk where
  // the file is local (a toggle on ext4 4 to 9% slower), so only a shared file's are dropped.
  const FileSystemFacts file_system = file_system_facts();
  if (file_system.storage == Storage::Shared) {
    for (const NodeRange& range : ranges)
      system_.forget_cached_range(handle_, record_offset(range.first),
                                  static_cast<std::int64_t>(nodes_in(range) * kRecordSize));
  }
  // Another process that honours the locks may have shortened the file meanwhile.
  const std::int64_t length = length_under_lock(file_system.storage);
  if (std::any_of(ranges.begin(), ranges.end(),
                  [&](const NodeRange& range) { return range.last > record_count_of(length); }))
    return ChangeResult::NodeOutOfRange;

  std::size_t node_total = 0;
  std::size_t block_total = 0;
  for (const NodeRange& range : ranges) {
    node_total += nodes_in(range);
    block_total += (nodes_in(range) + kRecordsPerBlock - 1) / kRecordsPerBlock;
  }
  Workspace work;
  const std::size_t block_records = std::min(kRecordsPerBlock, node_total);
  work.block.resize(block_records);
  // At most every other record starts a transfer, and every block may start one more.
  work.transfers.reserve(node_total / 2 + block_total);
  work.log.reserve(node_total * kLongestLogEntry);

  // Each block is read once, changed in place and its changed records written, the locks
  // keeping it as it was meanwhile. A first pass over every record to find what changes, and a
  // second that read each block again to write it, made /OFF ALL of the largest file 2.3 to 2.5
  // times as long as its /LIST, against 1.5 times now. The disk space is set aside before the
  // first write, for what the first block writes and every record not read yet. From the first
  // write to the end of the run, a signal sent to end it waits, so that a change is never left
  // half made and the exit status tells what became of it.
  const ChangeableBytes to_available = changeable_bytes_after(kAvailable);
  const ChangeableBytes to_unavailable = changeable_bytes_after(kUnavailable);
  std::size_t first_flag = 0;  // of the block's first node
  for (std::size_t range_index = 0; range_index < ranges.size(); ++range_index) {
    const NodeRange& range = ranges[range_index];
    const std::size_t records = nodes_in(range);
    for (std::size_t done = 0; done < records; done += block_records) {
      const std::size_t count = std::min(block_records, records - done);
      const std::int64_t offset =
          record_offset(range.first) + static_cast<std::int64_t>(done * kRecordSize);
      try {
        read_block(offset, std::span(work.block).first(count));
      } catch (const runtime::RunTimeError&) {
        if (!work.transfers.empty())
          put_back(work.transfers, work, length, Reach::Accepted);
        throw;
      }
      const std::size_t first_transfer = work.transfers.size();
      for (std::size_t at = 0; at < count; ++at) {
        Record& record = work.block[at];
        const std::uint8_t flag = record[field::kAvailability];
        const std::optional<std::uint8_t> new_flag = flag_after(change, flag);
        flags[first_flag + at] = new_flag.value_or(flag);
        if (!new_flag)
          continue;
        change_and_log(record, *new_flag == kAvailable ? to_available : to_unavailable, work.log);
        const std::int64_t record_at = offset + static_cast<std::int64_t>(at * kRecordSize);
        if (work.transfers.size() > first_transfer &&
            work.transfers.back().offset +
                    static_cast<std::int64_t>(work.transfers.back().length()) ==
                record_at)
          ++work.transfers.back().count;
        else
          work.transfers.push_back({record_at, 1});
      }
      first_flag += count;
      if (work.transfers.size() == first_transfer)
        continue;
      const std::span<const Transfer> block_transfers =
          std::span(work.transfers).subspan(first_transfer);
      if (first_transfer == 0) {
        // The first block with records to write: nothing is written yet, and nothing will be
        // unless the disk can take the whole change.
        const Unread unread{offset + static_cast<std::int64_t>(count * kRecordSize),
                            record_offset(range.last) + std::int64_t{kRecordSize},
                            ranges.subspan(range_index + 1)};
        make_room(block_transfers, unread, change, length, file_system, work);
        runtime::hold_ending_signals();
      }
      for (std::size_t index = first_transfer; index < work.transfers.size(); ++index)
        write_transfer(index, offset, work, length);
    }
  }

  if (!work.transfers.empty()) {
    SystemResult synced = system_.sync_data(handle_);
    if (synced.failed()) {
      // Not durable, so not done: the file goes back to what it was, and the run says so.
      put_back(work.transfers, work, length, Reach::Accepted);
      fail_refused(Site::SyncRecord, synced, node_at(work.transfers.front().offset));
    }
  }
  // The change is durable now: a close the system refuses says nothing about data that is
  // already on the disk, so it is no failure of the change.
  close_without_raising();
  return ChangeResult::Committed;
}

// Locks the records in the file that the name names once they are held. Another process may
// replace the file while this run waits, by renaming a new copy over it (or remove it): the old
// file is then one nobody reads again, so the name's file is opened and locked in turn. A
// handle that went stale at the lock is given up once for a fresh one.
void NodeFile::hold_records(std::span<const NodeRange> ranges) {
  const std::int64_t deadline = system_.now_milliseconds() + kLockPatienceMilliseconds;
  for (int replaced = 0;; ++replaced) {
    const Locking locking = lock(ranges, deadline);
    if (locking == Locking::Unguarded)
      return;
    if (locking == Locking::Held) {
      // When the system cannot tell, the file as opened is all there is to go on with.
      const SystemResult named = system_.names_open_file(name_, handle_);
      if (named.failed() || named.value == 1)
        return;
      // A file replaced again and again is looked at once per retry of a lock.
      if (replaced > 0) {
        if (system_.now_milliseconds() >= deadline) {
          const Verdict decided = verdict(Site::LockRecord, Finding::KeptReplaced);
          runtime::raise(decided.number, decided.site, replaced_detail(name_));
        }
        system_.pause_milliseconds(kLockRetryMilliseconds);
      }
    } else {
      fresh_open_tried_ = true;
    }
    open_afresh();
  }
}

// Held from before the read until the close, so that two runs changing the same node one after
// the other each see the other's result. A read-only handle cannot write, so it needs no lock.
NodeFile::Locking NodeFile::lock(std::span<const NodeRange> ranges, std::int64_t deadline) {
  if (!writable_handle_)
    return Locking::Unguarded;
  for (const NodeRange& range : ranges) {
    for (;;) {
      SystemResult locked =
          system_.lock_range(handle_, record_offset(range.first),
                             static_cast<std::int64_t>(nodes_in(range) * kRecordSize));
      if (!locked.failed())
        break;
      const Verdict decided = verdict(Site::LockRecord, locked.refusal);
      if (decided.response == Response::GoOnUnlocked) {
        // The file system offers no locks at all (NFS without a lock manager); the change must
        // still be possible there, but not without saying that it is unguarded.
        runtime::write_warning(failure_detail(name_, Site::LockRecord, range.first, locked.code),
                               "going on without a lock");
        return Locking::Unguarded;
      }
      if (decided.response == Response::OpenAfresh && !fresh_open_tried_)
        return Locking::Stale;
      if (decided.response != Response::WaitForLock)
        fail(decided, locked, range.first);
      if (system_.now_milliseconds() >= deadline)
        fail_locked(decided, record_offset(range.first),
                    static_cast<std::int64_t>(nodes_in(range) * kRecordSize));
      system_.pause_milliseconds(kLockRetryMilliseconds);
    }
  }
  return Locking::Held;
}

// A network file system's client answers the plain length from what it cached, for up to a
// second on GlusterFS: a node that another machine cut off meanwhile would be written past the
// end. A shared file's length is asked of the file system.
std::int64_t NodeFile::length_under_lock(Storage storage) {
  if (storage == Storage::Local)
    return file_length();
  SystemResult length = system_.stored_file_length(handle_);
  if (length.failed())
    fail_refused(Site::FileLength, length, 0);
  return length.value;
}

// What the file system under the file tells of itself, asked once for the whole change. One
// that cannot tell is taken to overwrite in place, and to keep the file where this machine's
// caches of it cannot be trusted.
FileSystemFacts NodeFile::file_system_facts() {
  FileSystemFacts facts;
  if (system_.file_system(handle_, facts).failed()) {
    facts = FileSystemFacts{};
    facts.storage = Storage::Shared;
  }
  return facts;
}

// The disk space of the change is set aside before its first write, so that a full disk
// refuses the change while the file is still untouched rather than in the middle of it, where a
// power cut or a kill leaves it half made and the put-back could be cut short as well. What a
// change of many records writes is known only as it reads them, a block at a time, so the space
// is taken for what the first block with records to write writes (`transfers`) and for every
// record not read yet (`unread`): for /OFF ALL of a file that is all on, exactly what it writes.
// Taking it only once a record is to be written keeps a change that alters nothing from touching
// the file, whose modification time a reservation moves.
void NodeFile::make_room(std::span<const Transfer> transfers, const Unread& unread,
                         FlagChange change, std::int64_t length, const FileSystemFacts& disk,
                         Workspace& work) {
  if (!writable_handle_)
    return;
  if (disk.overwrite == Overwrite::CopyOnWrite)
    refuse_unless_room_to_copy(transfers, unread, disk);
  for (const Transfer& transfer : transfers) {
    const std::int64_t end = transfer.offset + static_cast<std::int64_t>(transfer.length());
    if (!reserve(transfer.offset, end))
      reserve_without_blocks(transfer.offset, end, length, disk.block_size);
  }
  unread.for_each([&](std::int64_t offset, std::int64_t end) {
    if (!reserve(offset, end))
      reserve_changing(offset, end, change, length, disk, work);
  });
}

// Sets aside the disk space of the bytes from `offset` to `end`; false when the disk has not
// that much room.
//
// XFS asks for free space to reserve even over blocks the file has, so on a full disk it refused
// a fully written file that overwriting needs none for. Only bytes without blocks, holes and
// what lies past the end, need the space; they are sought only after such a refusal, since
// finding a hole on tmpfs walks the file's pages up to it (50 us from a record at the start of
// the largest file, against 0.7 us for the reservation).
bool NodeFile::reserve(std::int64_t offset, std::int64_t end) {
  SystemResult reserved = system_.reserve(handle_, offset, end - offset);
  return !reserved.failed() ||
         verdict(Site::ReserveRecords, reserved.refusal).response == Response::GoOn;
}

// On a disk without room for every record from `offset` to `end`, only those the change alters
// need space where they have no blocks: they are read ahead to learn which, so that a change of
// a sparse file that leaves its holes' records as they are is not refused for their sake (as
// /OFF ALL of a mostly empty file on a full disk was). A full disk is the one case in which a
// record is read twice.
void NodeFile::reserve_changing(std::int64_t offset, std::int64_t end, FlagChange change,
                                std::int64_t length, const FileSystemFacts& disk, Workspace& work) {
  if (work.ahead.empty())
    work.ahead.resize(work.block.size());
  std::int64_t run = -1;  // where the records that change, side by side, begin
  for (std::int64_t at = offset; at < end;) {
    const std::size_t count =
        std::min(work.ahead.size(), static_cast<std::size_t>(end - at) / std::size_t{kRecordSize});
    read_block(at, std::span(work.ahead).first(count));
    for (std::size_t index = 0; index < count; ++index) {
      const std::int64_t record_at = at + static_cast<std::int64_t>(index * kRecordSize);
      const bool changes = flag_after(change, work.ahead[index][field::kAvailability]).has_value();
      if (changes && run < 0) {
        run = record_at;
      } else if (!changes && run >= 0) {
        reserve_without_blocks(run, record_at, length, disk.block_size);
        run = -1;
      }
    }
    at += static_cast<std::int64_t>(count * kRecordSize);
  }
  if (run >= 0)
    reserve_without_blocks(run, end, length, disk.block_size);
}

// A copy-on-write file system (btrfs) writes every changed block anew and frees the old one only
// once the change is committed, so a change needs free space for each block it writes, and its
// put-back, should a later write or the sync fail, for each again. Without that much, the change
// is refused before anything is written: with 1 to 9 MB free, /OFF ALL of the largest file used
// to run out of space part-way, and its put-back did too. Measured on btrfs: a toggle whose sync
// failed after its block was written back needed a second block to be put back; /OFF ALL,
// 2,536 blocks, needed 2,537 for the change and its put-back together. The blocks are counted
// as the space is taken: the first block's transfers and every record not read yet.
void NodeFile::refuse_unless_room_to_copy(std::span<const Transfer> transfers, const Unread& unread,
                                          const FileSystemFacts& disk) {
  const std::int64_t block = std::max<std::int64_t>(disk.block_size, 1);
  std::int64_t blocks = 0;
  const auto count_blocks = [&](std::int64_t offset, std::int64_t end) {
    blocks += (end + block - 1) / block - offset / block;
  };
  for (const Transfer& transfer : transfers)
    count_blocks(transfer.offset, transfer.offset + static_cast<std::int64_t>(transfer.length()));
  unread.for_each(count_blocks);
  const std::int64_t needed = 2 * blocks * block;
  if (disk.free_bytes >= needed)
    return;
  const Verdict decided = verdict(Site::ReserveRecords, Finding::NoRoomToCopy);
  runtime::raise(
      decided.number, decided.site,
      no_room_to_copy_detail(name_, node_at(transfers.front().offset), needed, disk.free_bytes));
}

// Reserves the bytes from `offset` to `end` of a file of `length` bytes that have no blocks yet,
// each part on its own, so that a refusal names the node where such bytes begin.
void NodeFile::reserve_without_blocks(std::int64_t offset, std::int64_t end, std::int64_t length,
                                      std::int64_t block_size) {
  const std::int64_t past_end = first_new_block_past_end(end, length, block_size);
  for (std::int64_t at = offset; at < end;) {
    std::int64_t hole_end = end;
    const std::int64_t hole = next_without_blocks(at, length, past_end, hole_end);
    if (hole >= end)
      return;
    hole_end = std::min(hole_end, end);
    SystemResult reserved = system_.reserve(handle_, hole, hole_end - hole);
    if (reserved.failed()) {
      const Verdict decided = verdict(Site::ReserveRecords, reserved.refusal);
      if (decided.response != Response::GoOn)
        fail(decided, reserved, node_at(hole));
    }
    at = hole_end;
  }
}

// Where the bytes past the end of the file begin to need new blocks, for a write that ends at
// `end`: at the end itself, or, when the file's last byte lies in a block it has, at the next
// block boundary (XFS refuses to reserve the rest of that block on a full disk, where writing it
// succeeds).
std::int64_t NodeFile::first_new_block_past_end(std::int64_t end, std::int64_t length,
                                                std::int64_t block_size) {
  if (end <= length || block_size <= 0 || length % block_size == 0)
    return length;
  SystemResult hole = system_.next_extent(handle_, Extent::Hole, length - 1);
  if (hole.failed() || hole.value < length)
    return length;
  return (length / block_size + 1) * block_size;
}

// The first byte at or after `offset` that needs a new block, and in `hole_end` where those
// bytes end; where the file system cannot tell, the rest is taken for a hole.
std::int64_t NodeFile::next_without_blocks(std::int64_t offset, std::int64_t length,
                                           std::int64_t past_end, std::int64_t& hole_end) {
  if (offset >= length)
    return std::max(offset, past_end);
  SystemResult hole = system_.next_extent(handle_, Extent::Hole, offset);
  if (hole.failed())
    return offset;
  if (hole.value >= length)
    return std::max(offset, past_end);
  SystemResult data = system_.next_extent(handle_, Extent::Data, hole.value);
  // A hole that runs to the end of the file goes on past it.
  if (!data.failed() && data.value < length)
    hole_end = data.value;
  return hole.value;
}

// Writes transfer `index` from the block read at `block_offset`, continuing a partial write.
// When the write fails, everything written goes back before the error, and the file is closed
// too where the rules say so.
void NodeFile::write_transfer(std::size_t index, std::int64_t block_offset, Workspace& work,
                              std::int64_t old_length) {
  Transfer& transfer = work.transfers[index];
  const std::span<const Transfer> begun = std::span(work.transfers).first(index + 1);
  const std::span<const std::uint8_t> bytes =
      bytes_of(std::span(work.block))
          .subspan(static_cast<std::size_t>(transfer.offset - block_offset), transfer.length());
  transfer.tried = bytes.size();
  while (transfer.written < bytes.size()) {
    SystemResult wrote =
        system_.write_at(handle_, bytes.subspan(transfer.written),
                         transfer.offset + static_cast<std::int64_t>(transfer.written));
    if (!wrote.failed() && wrote.value > 0) {
      transfer.written += static_cast<std::size_t>(wrote.value);
      left_changed_ = true;
      continue;
    }
    const Failure failure =
        wrote.failed() ? Failure(wrote.refusal) : Failure(Finding::NothingWritten);
    const Verdict decided = verdict(Site::WriteRecord, failure, medium());
    const int node = node_at(transfer.offset + static_cast<std::int64_t>(transfer.written));
    if (index > 0 || transfer.written > 0)
      put_back(begun, work, old_length, Reach::Accepted);
    put_back_asked(begun, work, old_length);
    if (decided.response == Response::RaiseClosed)
      close_without_raising();
    fail(decided, wrote, node);
  }
}

// A refused write may leave the bytes it was given in the kernel's cache although the system
// took none of them (exFAT through FUSE on a full disk): later reads see them, and the disk does
// not, so a run that sets the node again finds nothing to write. Writing the original bytes back
// over everything the writes were asked to take sets the cache right. The disk holds none of
// the bytes not taken, so a refusal of this put-back (a handle that cannot write, a size limit)
// changes nothing of the run's error.
void NodeFile::put_back_asked(std::span<const Transfer> transfers, Workspace& work,
                              std::int64_t old_length) {
  try {
    put_back(transfers, work, old_length, Reach::Asked);
  } catch (const runtime::RunTimeError&) {
  }
}

// Puts back the bytes the transfers replaced and cuts off what they appended, so the file is
// byte for byte what it was before the change, and makes that durable. What each transfer wrote
// is read back and its altered bytes set back from the log.
void NodeFile::put_back(std::span<const Transfer> transfers, Workspace& work,
                        std::int64_t old_length, Reach reach) {
  const std::span<std::uint8_t> buffer = bytes_of(work.block);
  bool appended = false;
  std::size_t cursor = 0;  // the log entry of the transfer's first record
  for (const Transfer& transfer : transfers) {
    const auto reached =
        static_cast<std::int64_t>(reach == Reach::Accepted ? transfer.written : transfer.tried);
    appended = appended || transfer.offset + reached > old_length;
    const std::size_t replaced = static_cast<std::size_t>(
        std::clamp<std::int64_t>(old_length - transfer.offset, 0, reached));
    const int node = node_at(transfer.offset);
    const std::span<std::uint8_t> block = buffer.first(replaced);
    const std::size_t filled = read_bytes(transfer.offset, block, Site::RestoreRecord);
    for (std::size_t record = 0; record < transfer.count; ++record)
      cursor = undo_change(work.log, cursor, block.first(filled), record);
    std::size_t restored = 0;
    while (restored < filled) {
      SystemResult wrote = system_.write_at(handle_, block.subspan(restored, filled - restored),
                                            transfer.offset + static_cast<std::int64_t>(restored));
      if (wrote.failed())
        fail_refused(Site::RestoreRecord, wrote, node);
      if (wrote.value == 0)
        fail(verdict(Site::RestoreRecord, Finding::NothingWritten), wrote, node);
      restored += static_cast<std::size_t>(wrote.value);
    }
  }
  if (appended) {
    SystemResult truncated = system_.truncate(handle_, old_length);
    if (truncated.failed())
      fail_refused(Site::RestoreRecord, truncated, node_at(transfers.front().offset));
  }
  SystemResult synced = system_.sync_data(handle_);
  if (synced.failed())
    fail_refused(Site::RestoreRecord, synced, node_at(transfers.front().offset));
  left_changed_ = false;
}

}  // namespace zanth::nodefile
