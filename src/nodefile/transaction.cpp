// The change of records as one transaction: lock the records, take the file's length again, then
// a block at a time read them, change them and write those that changed, the disk space of the
// whole change set aside before the first write, and sync; until the sync succeeds, any failure
// puts back every byte written (and the file's old length) before its error is raised. So no
// other process's change is lost and no record is left half written.
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "nodefile/disk_space.h"
#include "nodefile/nodefile.h"
#include "nodefile/open_file.h"
#include "nodefile/put_back.h"
#include "nodefile/record.h"
#include "nodefile/record_locks.h"
#include "nodefile/refusals.h"
#include "nodefile/system.h"
#include "nodefile/transfer.h"

namespace zanth::nodefile {
namespace {

using runtime::Site;

// What a change works in, all of it taken before the first write so that once a record is
// written nothing can fail for want of memory: one block of records, read, changed and written
// in place, the transfers written so far, and the put-back's log; and the file's modification
// time from before the change, which a put-back gives it again.
struct Workspace {
  std::vector<Record> block;
  std::vector<Transfer> transfers;
  PutBackLog log;
  std::optional<ModifiedTime> time_before;

  void put_back(OpenFile& file, std::span<const Transfer> begun, std::int64_t old_length,
                Reach reach) {
    nodefile::put_back(file, begun, log, bytes_of(block), old_length, reach);
    put_back_time(file, time_before);
  }
};

// The file's state under the locks: as the check that the name names the locked file told it,
// or else its length alone. A network file system's client answers the plain length from what
// it cached, for up to a second on GlusterFS: a node that another machine cut off meanwhile
// would be written past the end. A shared file's length is asked of the file system.
FileState state_under_lock(OpenFile& file, const std::optional<FileState>& told, Storage storage) {
  if (told)
    return *told;
  FileState state;
  if (storage == Storage::Local) {
    state.length = file.file_length();
    return state;
  }
  SystemResult length = file.system.stored_file_length(file.handle);
  if (length.failed())
    file.fail_refused(Site::FileLength, length, 0);
  state.length = length.value;
  return state;
}

// Writes transfer `index` from the block read at `block_offset`, continuing a partial write.
// When the write fails, everything written goes back before the error, and the file is closed
// too where the rules say so.
void write_transfer(OpenFile& file, std::size_t index, std::int64_t block_offset, Workspace& work,
                    std::int64_t old_length) {
  Transfer& transfer = work.transfers[index];
  const std::span<const Transfer> begun = std::span(work.transfers).first(index + 1);
  const std::span<const std::uint8_t> bytes =
      bytes_of(std::span(work.block))
          .subspan(static_cast<std::size_t>(transfer.offset - block_offset), transfer.length());
  transfer.tried = bytes.size();
  while (transfer.written < bytes.size()) {
    SystemResult wrote =
        file.system.write_at(file.handle, bytes.subspan(transfer.written),
                             transfer.offset + static_cast<std::int64_t>(transfer.written));
    if (!wrote.failed() && wrote.value > 0) {
      transfer.written += static_cast<std::size_t>(wrote.value);
      file.left_changed = true;
      continue;
    }
    const Failure failure =
        wrote.failed() ? Failure(wrote.refusal) : Failure(Finding::NothingWritten);
    const Verdict decided = verdict(Site::WriteRecord, failure, file.medium());
    const int node = node_at(transfer.offset + static_cast<std::int64_t>(transfer.written));
    if (index > 0 || transfer.written > 0)
      work.put_back(file, begun, old_length, Reach::Accepted);
    work.put_back(file, begun, old_length, Reach::Asked);
    if (decided.response == Response::RaiseClosed)
      file.close_without_raising();
    file.fail(decided, wrote, node);
  }
}

// Makes `change` to the records of `ranges`, which the file as it is under their locks
// (`locked`) holds: reads them, writes those that change, syncs and closes.
ChangeResult change_locked_records(OpenFile& file, FlagChange change,
                                   std::span<const NodeRange> ranges, std::span<std::uint8_t> flags,
                                   const FileState& locked, const FileSystemFacts& file_system) {
  const std::int64_t length = locked.length;
  // A client of a network file system may hold pages of these records from before another
  // machine changed them. Dropping the pages costs a read from the disk where the file is local
  // (a toggle on ext4 4 to 9% slower), so only a shared file's are dropped.
  if (file_system.storage == Storage::Shared) {
    for (const NodeRange& range : ranges)
      file.system.forget_cached_range(file.handle, record_offset(range.first),
                                      static_cast<std::int64_t>(nodes_in(range) * kRecordSize));
  }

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
  work.log.reserve(node_total);

  // Each block is read once, changed in place and its changed records written, the locks
  // keeping it as it was meanwhile. A first pass over every record to find what changes, and a
  // second that read each block again to write it, made /OFF ALL of the largest file 2.3 to 2.5
  // times as long as its /LIST, against 1.5 times now. The disk space is set aside before the
  // first write, for what the first block writes and every record not read yet. From the first
  // write to the end of the run, a signal sent to end it waits, so that a change is never left
  // half made and the exit status tells what became of it.
  std::size_t first_flag = 0;  // of the block's first node
  for (std::size_t range_index = 0; range_index < ranges.size(); ++range_index) {
    const NodeRange& range = ranges[range_index];
    const std::size_t records = nodes_in(range);
    for (std::size_t done = 0; done < records; done += block_records) {
      const std::size_t count = std::min(block_records, records - done);
      const std::int64_t offset =
          record_offset(range.first) + static_cast<std::int64_t>(done * kRecordSize);
      try {
        file.read_block(offset, std::span(work.block).first(count));
      } catch (const runtime::RunTimeError&) {
        if (!work.transfers.empty())
          work.put_back(file, work.transfers, length, Reach::Accepted);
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
        work.log.change(record, *new_flag);
        const std::int64_t record_at = offset + static_cast<std::int64_t>(at * kRecordSize);
        if (work.transfers.size() > first_transfer && work.transfers.back().end() == record_at)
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
        work.time_before =
            make_room(file, block_transfers, unread, {change, locked, file_system, block_records});
        runtime::hold_ending_signals();
      }
      for (std::size_t index = first_transfer; index < work.transfers.size(); ++index)
        write_transfer(file, index, offset, work, length);
    }
  }

  if (!work.transfers.empty()) {
    SystemResult synced = file.system.sync_data(file.handle);
    if (synced.failed()) {
      // Not durable, so not done: the file goes back to what it was, and the run says so.
      work.put_back(file, work.transfers, length, Reach::Accepted);
      file.fail_refused(Site::SyncRecord, synced, node_at(work.transfers.front().offset));
    }
  }
  file.close(Moment::Committed);
  return ChangeResult::Committed;
}

// Whether a node of `ranges` (ascending) lies beyond the records of a file of `length` bytes:
// another process that honours the locks may have shortened it meanwhile.
bool beyond_the_end(std::span<const NodeRange> ranges, std::int64_t length) {
  return !ranges.empty() && ranges.back().last > record_count_of(length);
}

}  // namespace

ChangeResult NodeFile::change_records(FlagChange change, std::span<const NodeRange> ranges,
                                      std::span<std::uint8_t> flags) {
  OpenFile& file = *file_;
  for (const NodeRange& range : ranges) {
    if (range.first < 1)
      raise_before_the_file(range.first);
  }
  const std::optional<FileState> told = lock_records(file, ranges);
  const FileSystemFacts file_system = file.file_system_facts();
  const FileState locked = state_under_lock(file, told, file_system.storage);
  if (beyond_the_end(ranges, locked.length))
    return ChangeResult::NodeOutOfRange;
  return change_locked_records(file, change, ranges, flags, locked, file_system);
}

ChangeResult NodeFile::change_all_records(FlagChange change, std::span<const NodeRange> named,
                                          std::vector<std::uint8_t>& flags) {
  OpenFile& file = *file_;
  // Every record a node file can hold is locked, so that no record appended meanwhile escapes.
  const NodeRange every_node[] = {{1, kLargestRecordCount}};
  const std::optional<FileState> told = lock_records(file, every_node);
  const FileSystemFacts file_system = file.file_system_facts();
  const FileState locked = state_under_lock(file, told, file_system.storage);
  if (record_count_of(locked.length) > kLargestRecordCount)
    file.fail(verdict(Site::RecordCount, Finding::TooManyRecords), {}, 0);
  if (beyond_the_end(named, locked.length))
    return ChangeResult::NodeOutOfRange;
  const auto count = static_cast<std::int16_t>(record_count_of(locked.length));
  flags.resize(static_cast<std::size_t>(count));
  const NodeRange records[] = {{1, count}};
  return change_locked_records(file, change, std::span(records).first(count > 0 ? 1 : 0), flags,
                               locked, file_system);
}

}  // namespace zanth::nodefile
