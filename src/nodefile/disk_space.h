// Inside the node file: the disk space of a change, set aside before its first write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nodefile/nodefile.h"
#include "nodefile/open_file.h"
#include "nodefile/record.h"
#include "nodefile/system.h"
#include "nodefile/transfer.h"

namespace zanth::nodefile {

/// The records of a change not read yet when its first block with records to write is: the rest
/// of the range being read, from `offset` to `end`, and the ranges after it.
struct Unread {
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

/// What the reservation of a change works from: the change, the file as it is under the lock
/// (its length, and its block count and modification time where the look told them), what its
/// file system tells of itself, and how many records a read ahead takes at a time.
struct ChangeOnDisk {
  FlagChange change;
  const FileState& file;
  const FileSystemFacts& disk;
  std::size_t block_records;
};

/// Sets aside the disk space for what the first block with records to write writes
/// (`first_writes`) and for every record not read yet (`unread`), raising the error of a disk
/// without room for the change while the file is left as it was. Returns the file's
/// modification time from before, for put_back_time; none when it cannot be read.
std::optional<ModifiedTime> make_room(OpenFile& file, std::span<const Transfer> first_writes,
                                      const Unread& unread, const ChangeOnDisk& change);

/// Once a refused change has been put back, gives the file the modification time it had before
/// it (`before`, from make_room), which a reservation and the writes moved: a file left as it was
/// then looks so to whatever goes by the time. Nothing is done while some of the change is still
/// in the file, and a time the system will not set is left as it is.
void put_back_time(OpenFile& file, const std::optional<ModifiedTime>& before);

}  // namespace zanth::nodefile
