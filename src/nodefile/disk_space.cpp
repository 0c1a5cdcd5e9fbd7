// The disk space of a change is set aside before its first write, so that a full disk refuses
// the change while the file is still untouched rather than in the middle of it, where a power cut
// or a kill leaves it half made and the put-back could be cut short as well. What a change of
// many records writes is known only as it reads them, a block at a time, so the space is taken
// for what the first block with records to write writes and for every record not read yet: for
// /OFF ALL of a file that is all on, exactly what it writes. Taking it only once a record is to
// be written keeps a change that alters nothing from touching the file, whose modification time
// a reservation moves.
#include "nodefile/disk_space.h"

#include <algorithm>
#include <vector>

#include "nodefile/refusals.h"

namespace zanth::nodefile {
namespace {

using runtime::Site;

class Reservation {
 public:
  Reservation(OpenFile& file, const ChangeOnDisk& change) : file_(file), change_(change) {}

  bool reserve(std::int64_t offset, std::int64_t end);
  void reserve_changing(std::int64_t offset, std::int64_t end);
  void refuse_unless_room_to_copy(std::span<const Transfer> first_writes, const Unread& unread);
  void reserve_without_blocks(std::int64_t offset, std::int64_t end);

 private:
  std::int64_t first_new_block_past_end(std::int64_t end);
  std::int64_t next_without_blocks(std::int64_t offset, std::int64_t past_end,
                                   std::int64_t& hole_end);

  OpenFile& file_;
  const ChangeOnDisk& change_;
  // Records read ahead to learn which of them change, on a disk without room for all of them.
  std::vector<Record> ahead_;
};

// Sets aside the disk space of the bytes from `offset` to `end`; false when the disk has not
// that much room.
//
// XFS asks for free space to reserve even over blocks the file has, so on a full disk it refused
// a fully written file that overwriting needs none for. Only bytes without blocks, holes and
// what lies past the end, need the space; they are sought only after such a refusal, since
// finding a hole on tmpfs walks the file's pages up to it (50 us from a record at the start of
// the largest file, against 0.7 us for the reservation).
bool Reservation::reserve(std::int64_t offset, std::int64_t end) {
  SystemResult reserved = file_.system.reserve(file_.handle, offset, end - offset);
  return !reserved.failed() ||
         verdict(Site::ReserveRecords, reserved.refusal).response == Response::GoOn;
}

// On a disk without room for every record from `offset` to `end`, only those the change alters
// need space where they have no blocks: they are read ahead to learn which, so that a change of
// a sparse file that leaves its holes' records as they are is not refused for their sake (as
// /OFF ALL of a mostly empty file on a full disk was). A full disk is the one case in which a
// record is read twice.
void Reservation::reserve_changing(std::int64_t offset, std::int64_t end) {
  if (ahead_.empty())
    ahead_.resize(change_.block_records);
  std::int64_t run = -1;  // where the records that change, side by side, begin
  for (std::int64_t at = offset; at < end;) {
    const std::size_t count =
        std::min(ahead_.size(), static_cast<std::size_t>(end - at) / std::size_t{kRecordSize});
    file_.read_block(at, std::span(ahead_).first(count));
    for (std::size_t index = 0; index < count; ++index) {
      const std::int64_t record_at = at + static_cast<std::int64_t>(index * kRecordSize);
      const bool changes =
          flag_after(change_.change, ahead_[index][field::kAvailability]).has_value();
      if (changes && run < 0) {
        run = record_at;
      } else if (!changes && run >= 0) {
        reserve_without_blocks(run, record_at);
        run = -1;
      }
    }
    at += static_cast<std::int64_t>(count * kRecordSize);
  }
  if (run >= 0)
    reserve_without_blocks(run, end);
}

// A copy-on-write file system (btrfs) writes every changed block anew and frees the old one only
// once the change is committed, so a change needs free space for each block it writes, and its
// put-back, should a later write or the sync fail, for each again. Without that much, the change
// is refused before anything is written: with 1 to 9 MB free, /OFF ALL of the largest file used
// to run out of space part-way, and its put-back did too. Measured on btrfs: a toggle whose sync
// failed after its block was written back needed a second block to be put back; /OFF ALL,
// 2,536 blocks, needed 2,537 for the change and its put-back together. The blocks are counted
// as the space is taken: the first block's transfers and every record not read yet.
void Reservation::refuse_unless_room_to_copy(std::span<const Transfer> first_writes,
                                             const Unread& unread) {
  const std::int64_t block = std::max<std::int64_t>(change_.disk.block_size, 1);
  std::int64_t blocks = 0;
  const auto count_blocks = [&](std::int64_t offset, std::int64_t end) {
    blocks += (end + block - 1) / block - offset / block;
  };
  for (const Transfer& transfer : first_writes)
    count_blocks(transfer.offset, transfer.end());
  unread.for_each(count_blocks);
  const std::int64_t needed = 2 * blocks * block;
  if (change_.disk.free_bytes >= needed)
    return;
  const Verdict decided = verdict(Site::ReserveRecords, Finding::NoRoomToCopy);
  runtime::raise(decided.number, decided.site,
                 no_room_to_copy_detail(file_.name, node_at(first_writes.front().offset), needed,
                                        change_.disk.free_bytes));
}

// Reserves the bytes from `offset` to `end` that have no blocks yet, each part on its own, so
// that a refusal names the node where such bytes begin.
void Reservation::reserve_without_blocks(std::int64_t offset, std::int64_t end) {
  const std::int64_t past_end = first_new_block_past_end(end);
  for (std::int64_t at = offset; at < end;) {
    std::int64_t hole_end = end;
    const std::int64_t hole = next_without_blocks(at, past_end, hole_end);
    if (hole >= end)
      return;
    hole_end = std::min(hole_end, end);
    SystemResult reserved = file_.system.reserve(file_.handle, hole, hole_end - hole);
    if (reserved.failed())
      file_.fail_unless_going_on(verdict(Site::ReserveRecords, reserved.refusal), reserved,
                                 node_at(hole));
    at = hole_end;
  }
}

// Where the bytes past the end of the file begin to need new blocks, for a write that ends at
// `end`: at the end itself, or, when the file's last byte lies in a block it has, at the next
// block boundary (XFS refuses to reserve the rest of that block on a full disk, where writing it
// succeeds).
std::int64_t Reservation::first_new_block_past_end(std::int64_t end) {
  const std::int64_t length = change_.length;
  const std::int64_t block_size = change_.disk.block_size;
  if (end <= length || block_size <= 0 || length % block_size == 0)
    return length;
  SystemResult hole = file_.system.next_extent(file_.handle, Extent::Hole, length - 1);
  if (hole.failed() || hole.value < length)
    return length;
  return (length / block_size + 1) * block_size;
}

// The first byte at or after `offset` that needs a new block, and in `hole_end` where those
// bytes end; where the file system cannot tell, the rest is taken for a hole.
std::int64_t Reservation::next_without_blocks(std::int64_t offset, std::int64_t past_end,
                                              std::int64_t& hole_end) {
  const std::int64_t length = change_.length;
  if (offset >= length)
    return std::max(offset, past_end);
  SystemResult hole = file_.system.next_extent(file_.handle, Extent::Hole, offset);
  if (hole.failed())
    return offset;
  if (hole.value >= length)
    return std::max(offset, past_end);
  SystemResult data = file_.system.next_extent(file_.handle, Extent::Data, hole.value);
  // A hole that runs to the end of the file goes on past it.
  if (!data.failed() && data.value < length)
    hole_end = data.value;
  return hole.value;
}

}  // namespace

void make_room(OpenFile& file, std::span<const Transfer> first_writes, const Unread& unread,
               const ChangeOnDisk& change) {
  if (!file.writable)
    return;
  Reservation reservation(file, change);
  if (change.disk.overwrite == Overwrite::CopyOnWrite)
    reservation.refuse_unless_room_to_copy(first_writes, unread);
  for (const Transfer& transfer : first_writes) {
    if (!reservation.reserve(transfer.offset, transfer.end()))
      reservation.reserve_without_blocks(transfer.offset, transfer.end());
  }
  unread.for_each([&](std::int64_t offset, std::int64_t end) {
    if (!reservation.reserve(offset, end))
      reservation.reserve_changing(offset, end);
  });
}

}  // namespace zanth::nodefile
