// Inside the node file: the disk space of a change, set aside before its first write.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// What the reservation of a change works from: the change, the file's length under the lock,
/// what its file system tells of itself, and how many records a read ahead takes at a time.
struct ChangeOnDisk {
  FlagChange change;
  std::int64_t length;
  const FileSystemFacts& disk;
  std::size_t block_records;
};

/// Sets aside the disk space for what the first block with records to write writes
/// (`first_writes`) and for every record not read yet (`unread`), raising the error of a disk
/// without room for the change while the file is still untouched.
void make_room(OpenFile& file, std::span<const Transfer> first_writes, const Unread& unread,
               const ChangeOnDisk& change);

}  // namespace zanth::nodefile
