// The change of records as one transaction: lock the records, take the file's length again,
// find what changes, set disk space aside, write, sync; until the sync succeeds, any failure
// puts back every byte written (and the file's old length) before its error is raised. So no
// other process's change is lost and no record is left half written.
#include <algorithm>
#include <optional>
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

// Changed records that lie side by side: written, and if need be put back, together.
struct NodeFile::Transfer {
  std::int64_t offset;
  std::size_t count;        // records
  std::size_t written = 0;  // bytes the system accepted
  std::size_t tried = 0;    // bytes it was asked to take, the accepted ones among them
  std::size_t length() const { return count * kRecordSize; }
};

// What a change works in, all of it taken before the first write so that once a record is
// written nothing can fail for want of memory: a block of records as read, the same block as
// changed, and the changeable bytes that each record written held before, in the order written.
//
// A change moves a block at a time and keeps of each record it writes only its changeable
// bytes, so that a change of every record of the largest file needs little more memory than a
// change of one. Holding the file's records whole, as read and as changed, took 20 MB; fresh
// memory cost about 1 ms per MB to touch on the machine measured, which made changing every
// record 4.5 times as slow as listing them (now 2.1 to 2.3 times).
struct NodeFile::Workspace {
  std::vector<Record> read;
  std::vector<Record> changed;
  std::vector<std::uint8_t> undo;
  // The offset of read's first record while read still holds every record of the change, as
  // when the change touches no more than one block; -1 otherwise.
  std::int64_t resident_offset = -1;
};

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
  const Storage storage = system_.storage_of(handle_);
  if (storage == Storage::Shared) {
    for (const NodeRange& range : ranges)
      system_.forget_cached_range(handle_, record_offset(range.first),
                                  static_cast<std::int64_t>(nodes_in(range) * kRecordSize));
  }
  // Another process that honours the locks may have shortened the file meanwhile.
  const std::int64_t length = length_under_lock(storage);
  if (std::any_of(ranges.begin(), ranges.end(),
                  [&](const NodeRange& range) { return range.last > record_count_of(length); }))
    return ChangeResult::NodeOutOfRange;

  // Which records the change alters, and their flags after it. Each of them is changed when it
  // is written, read again first unless the whole change is one block that is still at hand;
  // the locks keep it as it was meanwhile. Everything the change needs is taken before the
  // first write.
  std::size_t node_total = 0;
  for (const NodeRange& range : ranges)
    node_total += nodes_in(range);
  Workspace work;
  const std::size_t block_records = std::min(kRecordsPerBlock, node_total);
  work.read.resize(block_records);
  work.changed.resize(block_records);
  std::vector<Transfer> transfers;
  std::size_t records_written = 0;
  std::size_t first_flag = 0;  // of the range's first node
  for (const NodeRange& range : ranges) {
    const std::size_t records = nodes_in(range);
    for (std::size_t done = 0; done < records; done += block_records) {
      const std::size_t count = std::min(block_records, records - done);
      const std::int64_t offset =
          record_offset(range.first) + static_cast<std::int64_t>(done * kRecordSize);
      read_block(offset, std::span(work.read).first(count));
      for (std::size_t at = 0; at < count; ++at) {
        const std::uint8_t flag = work.read[at][field::kAvailability];
        const std::optional<std::uint8_t> new_flag = flag_after(change, flag);
        flags[first_flag + done + at] = new_flag.value_or(flag);
        if (!new_flag)
          continue;
        ++records_written;
        const std::int64_t record_at = offset + static_cast<std::int64_t>(at * kRecordSize);
        if (!transfers.empty() &&
            transfers.back().offset + static_cast<std::int64_t>(transfers.back().length()) ==
                record_at)
          ++transfers.back().count;
        else
          transfers.push_back({record_at, 1});
      }
    }
    first_flag += records;
  }

  if (ranges.size() == 1 && node_total <= block_records)
    work.resident_offset = record_offset(ranges.front().first);
  if (!transfers.empty()) {
    work.undo.reserve(records_written * kChangeable.size());
    reserve(transfers, length);
    // From the first write to the end of the run, a signal sent to end it waits, so that a
    // change is never left half made and the exit status tells what became of it.
    runtime::hold_ending_signals();
    write_transfers(transfers, change, work, length);
    SystemResult synced = system_.sync_data(handle_);
    if (synced.failed()) {
      // Not durable, so not done: the file goes back to what it was, and the run says so.
      put_back(transfers, work, length, Reach::Accepted);
      fail_refused(Site::SyncRecord, synced, node_at(transfers.front().offset));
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

// The disk space of the records is set aside before the first byte is written, so that a full
// disk refuses the change while the file is still untouched rather than in the middle of it,
// where the put-back could be cut short as well.
void NodeFile::reserve(std::span<const Transfer> transfers, std::int64_t length) {
  if (!writable_handle_)
    return;
  DiskSpace disk;
  if (system_.disk_space(handle_, disk).failed())
    disk = DiskSpace{};
  if (disk.overwrite == Overwrite::CopyOnWrite)
    refuse_unless_room_to_copy(transfers, disk);
  for (const Transfer& transfer : transfers) {
    const std::int64_t end = transfer.offset + static_cast<std::int64_t>(transfer.length());
    SystemResult reserved = system_.reserve(handle_, transfer.offset, end - transfer.offset);
    // XFS asks for free space to reserve even over blocks the file has, so on a full disk it
    // refused a fully written file that overwriting needs none for. Only bytes without blocks,
    // holes and what lies past the end, need the space; they are sought only now, since finding
    // a hole on tmpfs walks the file's pages up to it (50 us from a record at the start of the
    // largest file, against 0.7 us for the reservation).
    if (reserved.failed() &&
        verdict(Site::ReserveRecords, reserved.refusal).response != Response::GoOn)
      reserve_without_blocks(transfer.offset, end, length, disk.block_size);
  }
}

// A copy-on-write file system (btrfs) writes every changed block anew and frees the old one only
// once the change is committed, so a change needs free space for each block it writes, and its
// put-back, should a later write or the sync fail, for each again. Without that much, the change
// is refused before anything is written: with 1 to 9 MB free, /OFF ALL of the largest file used
// to run out of space part-way, and its put-back did too. Measured on btrfs: a toggle whose sync
// failed after its block was written back needed a second block to be put back; /OFF ALL,
// 2,536 blocks, needed 2,537 for the change and its put-back together.
void NodeFile::refuse_unless_room_to_copy(std::span<const Transfer> transfers,
                                          const DiskSpace& disk) {
  const std::int64_t block = std::max<std::int64_t>(disk.block_size, 1);
  std::int64_t blocks = 0;
  for (const Transfer& transfer : transfers) {
    const std::int64_t end = transfer.offset + static_cast<std::int64_t>(transfer.length());
    blocks += (end + block - 1) / block - transfer.offset / block;
  }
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

// Writes the transfers one after another, a block at a time, each block read again, changed
// and its old changeable bytes kept, continuing a partial write. When the write fails,
// everything written goes back before the error, and the file is closed too where the rules
// say so.
void NodeFile::write_transfers(std::span<Transfer> transfers, FlagChange change, Workspace& work,
                               std::int64_t old_length) {
  const std::size_t block_length = work.read.size() * kRecordSize;
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    Transfer& transfer = transfers[index];
    const std::span<const Transfer> begun = transfers.first(index + 1);
    for (std::size_t start = 0; start < transfer.length(); start += block_length) {
      const std::size_t count = std::min(block_length, transfer.length() - start) / kRecordSize;
      const std::int64_t block_offset = transfer.offset + static_cast<std::int64_t>(start);
      std::span<const Record> source;
      if (work.resident_offset >= 0) {
        // The first pass read the whole change as one block, and the locks have kept it so.
        source = std::span(work.read).subspan(
            static_cast<std::size_t>((block_offset - work.resident_offset) / kRecordSize), count);
      } else {
        try {
          read_block(block_offset, std::span(work.read).first(count));
        } catch (const runtime::RunTimeError&) {
          if (index > 0 || transfer.written > 0)
            put_back(begun, work, old_length, Reach::Accepted);
          throw;
        }
        source = std::span(work.read).first(count);
      }
      for (std::size_t at = 0; at < count; ++at) {
        work.changed[at] = source[at];
        change_record(change, work.changed[at]);
        for (std::size_t position : kChangeable)
          work.undo.push_back(source[at][position]);
      }
      const std::span<const std::uint8_t> block = bytes_of(std::span(work.changed).first(count));
      transfer.tried = start + block.size();
      while (transfer.written < start + block.size()) {
        SystemResult wrote =
            system_.write_at(handle_, block.subspan(transfer.written - start),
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
// byte for byte what it was before the change, and makes that durable. What was written is read
// back a block at a time and its changeable bytes set back to what they held.
void NodeFile::put_back(std::span<const Transfer> transfers, Workspace& work,
                        std::int64_t old_length, Reach reach) {
  const std::span<std::uint8_t> buffer = bytes_of(work.read);
  bool appended = false;
  std::size_t first_record = 0;  // the transfer's first record among those written
  for (const Transfer& transfer : transfers) {
    const auto reached =
        static_cast<std::int64_t>(reach == Reach::Accepted ? transfer.written : transfer.tried);
    appended = appended || transfer.offset + reached > old_length;
    const std::size_t replaced = static_cast<std::size_t>(
        std::clamp<std::int64_t>(old_length - transfer.offset, 0, reached));
    for (std::size_t start = 0; start < replaced; start += buffer.size()) {
      const std::span<std::uint8_t> block = buffer.first(std::min(buffer.size(), replaced - start));
      const std::int64_t block_offset = transfer.offset + static_cast<std::int64_t>(start);
      const int node = node_at(block_offset);
      const std::size_t filled = read_bytes(block_offset, block, Site::RestoreRecord);
      for (std::size_t record = 0; record * kRecordSize < block.size(); ++record) {
        const std::size_t undo = (first_record + start / kRecordSize + record) * kChangeable.size();
        for (std::size_t byte = 0; byte < kChangeable.size(); ++byte) {
          const std::size_t at = record * kRecordSize + kChangeable[byte];
          if (at < filled)
            block[at] = work.undo[undo + byte];
        }
      }
      std::size_t restored = 0;
      while (restored < filled) {
        SystemResult wrote = system_.write_at(handle_, block.subspan(restored, filled - restored),
                                              block_offset + static_cast<std::int64_t>(restored));
        if (wrote.failed())
          fail_refused(Site::RestoreRecord, wrote, node);
        if (wrote.value == 0)
          fail(verdict(Site::RestoreRecord, Finding::NothingWritten), wrote, node);
        restored += static_cast<std::size_t>(wrote.value);
      }
    }
    first_record += transfer.count;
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
