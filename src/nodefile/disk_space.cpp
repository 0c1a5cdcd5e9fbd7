// The disk space of a change is set aside before its first write, so that a full disk refuses
// the change while the file is still untouched rather than in the middle of it, where a power cut
// or a kill leaves it half made and the put-back could be cut short as well. What a change of
// many records writes is known only as it reads them, a block at a time, so the space is taken
// for what the first block with records to write writes and for every record not read yet: for
// /OFF ALL of a file that is all on, exactly what it writes. Taking it only once a record is to
// be written keeps a change that alters nothing from touching the file, whose modification time
// a reservation moves.
//
// Only bytes without written blocks need the space, and the file system is asked for it only
// there: a record already on the disk is overwritten in place. On ext4 a reservation over blocks
// the file has set nothing aside and yet started a journal transaction of its own, so that every
// toggle ended in a journal commit (100 toggles of a written record: 100 commits, against none
// without the reservation; a toggle 1024 us against 771 us), and on tmpfs it walked every page
// of the range.
#include "nodefile/disk_space.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "nodefile/refusals.h"

namespace zanth::nodefile {
namespace {

using runtime::Site;

class Reservation {
 public:
  Reservation(OpenFile& file, const ChangeOnDisk& change) : file_(file), change_(change) {}

  void map_written(std::span<const Transfer> first_writes, const Unread& unread);
  bool written(std::int64_t offset, std::int64_t end) const;
  bool reserve(std::int64_t offset, std::int64_t end);
  void reserve_changing(std::int64_t offset, std::int64_t end);
  void refuse_unless_room_to_copy(std::span<const Transfer> first_writes, const Unread& unread);
  void reserve_without_blocks(std::int64_t offset, std::int64_t end);
  void unshare_blocks(std::int64_t offset, std::int64_t end);
  // Whether the file system has been asked for space, which moves the file's modification time
  // even when it refuses.
  bool asked() const { return asked_; }
  template <typename Field>
  const std::optional<Field>& told(std::optional<Field> FileState::*wanted);

 private:
  std::int64_t block_size() const { return std::max<std::int64_t>(change_.disk.block_size, 1); }
  std::int64_t shared_blocks(std::int64_t offset, std::int64_t end) const;
  SystemResult ask(std::int64_t offset, std::int64_t end);
  std::int64_t first_new_block_past_end(std::int64_t end);
  std::int64_t next_without_blocks(std::int64_t offset, std::int64_t past_end,
                                   std::int64_t& hole_end);

  OpenFile& file_;
  const ChangeOnDisk& change_;
  FileState state_ = change_.file;
  bool handle_asked_ = false;
  // The written extents of the bytes the change may write, asked once.
  std::vector<WrittenExtent> written_;
  // Records read ahead to learn which of them change, on a disk without room for all of them.
  std::vector<Record> ahead_;
  bool asked_ = false;
};

// What the look at the name under the lock told of the file where its file system could, the
// rest asked of the handle: a change then asks the file system one question about the file
// under the lock, a round trip on a network file system. The handle is asked once at most, and
// its answer replaces the look's, so that a block count is always weighed against the length
// told with it.
template <typename Field>
const std::optional<Field>& Reservation::told(std::optional<Field> FileState::*wanted) {
  if (!(state_.*wanted) && !handle_asked_) {
    handle_asked_ = true;
    if (FileState asked; !file_.system.file_state(file_.handle, asked).failed())
      state_ = asked;
  }
  return state_.*wanted;
}

// One question for every byte the change may write, from the lowest to the highest: a file
// system that maps its extents answers for a whole file in one call.
//
// Where the file system maps no extents (tmpfs, FUSE, NFS), a file whose blocks hold at least
// its length has no holes: every byte up to its end is written.
void Reservation::map_written(std::span<const Transfer> first_writes, const Unread& unread) {
  std::int64_t lowest = first_writes.front().offset;
  std::int64_t highest = first_writes.back().end();
  unread.for_each([&](std::int64_t offset, std::int64_t end) {
    lowest = std::min(lowest, offset);
    highest = std::max(highest, end);
  });
  const SystemResult mapped = file_.system.written_extents(file_.handle, lowest, highest, written_);
  if (!mapped.failed())
    return;
  written_.clear();
  if (mapped.refusal != Refusal::Unsupported)
    return;
  const std::optional<std::int64_t> allocated = told(&FileState::allocated_bytes);
  const std::int64_t length = state_.length;
  if (allocated && *allocated >= length && lowest < length)
    written_.push_back({lowest, std::min(highest, length), false});
}

// Whether every byte from `offset` to `end` lies in blocks the file has written, so that a
// write there needs no new block unless they are shared.
bool Reservation::written(std::int64_t offset, std::int64_t end) const {
  std::int64_t at = offset;
  for (const WrittenExtent& extent : written_) {
    if (at >= end)
      break;
    if (extent.end <= at)
      continue;
    if (extent.offset > at)
      return false;
    at = extent.end;
  }
  return at >= end;
}

// The blocks from `offset` to `end` that lie in extents shared with another file, each counted
// once.
std::int64_t Reservation::shared_blocks(std::int64_t offset, std::int64_t end) const {
  const std::int64_t block = block_size();
  std::int64_t blocks = 0;
  std::int64_t counted_to = -1;  // the last block counted
  for (const WrittenExtent& extent : written_) {
    const std::int64_t from = std::max(extent.offset, offset);
    const std::int64_t to = std::min(extent.end, end);
    if (!extent.shared || from >= to)
      continue;
    const std::int64_t first = std::max(from / block, counted_to + 1);
    const std::int64_t last = (to - 1) / block;
    if (first <= last) {
      blocks += last - first + 1;
      counted_to = last;
    }
  }
  return blocks;
}

SystemResult Reservation::ask(std::int64_t offset, std::int64_t end) {
  asked_ = true;
  return file_.system.reserve(file_.handle, offset, end - offset);
}

// Sets aside the disk space of the bytes from `offset` to `end`, which are not all written;
// false when the disk has not that much room.
//
// XFS asks for free space to reserve even over blocks the file has, so on a full disk it refuses
// a range with a hole that overwriting the rest needs none for. Only bytes without blocks, holes
// and what lies past the end, need the space; they are sought only after such a refusal, since
// finding a hole on tmpfs walks the file's pages up to it (50 us from a record at the start of
// the largest file, against 0.7 us for the reservation).
bool Reservation::reserve(std::int64_t offset, std::int64_t end) {
  SystemResult reserved = ask(offset, end);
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
//
// A file overwritten in place needs new blocks only where it shares its blocks with another
// file (a reflinked copy on XFS, a snapshot or a nodatacow file's reflink on btrfs): each such
// block is copied on the first write, and the copy, the file's own, takes the put-back in place.
// A full XFS used to meet that part-way through the change.
void Reservation::refuse_unless_room_to_copy(std::span<const Transfer> first_writes,
                                             const Unread& unread) {
  const std::int64_t block = block_size();
  const bool copy_on_write = change_.disk.overwrite == Overwrite::CopyOnWrite;
  std::int64_t blocks = 0;
  const auto count_blocks = [&](std::int64_t offset, std::int64_t end) {
    blocks += copy_on_write ? 2 * ((end + block - 1) / block - offset / block)
                            : shared_blocks(offset, end);
  };
  for (const Transfer& transfer : first_writes)
    count_blocks(transfer.offset, transfer.end());
  unread.for_each(count_blocks);
  const std::int64_t needed = blocks * block;
  if (change_.disk.free_bytes >= needed)
    return;
  const Verdict decided = verdict(Site::ReserveRecords, Finding::NoRoomToCopy);
  runtime::raise(decided.number, decided.site,
                 no_room_to_copy_detail(file_.name, node_at(first_writes.front().offset), needed,
                                        change_.disk.free_bytes));
}

// Gives the file its own blocks where those from `offset` to `end` are shared, on a disk that
// otherwise overwrites in place. The file system finds the room for the copies itself, where
// counting them against the free space it tells falls short: a full XFS told of 4 free blocks
// that it would not give, and a write over a shared block needs some for its mapping too.
void Reservation::unshare_blocks(std::int64_t offset, std::int64_t end) {
  for (const WrittenExtent& extent : written_) {
    const std::int64_t from = std::max(extent.offset, offset);
    const std::int64_t to = std::min(extent.end, end);
    if (!extent.shared || from >= to)
      continue;
    asked_ = true;
    SystemResult unshared = file_.system.unshare(file_.handle, from, to - from);
    if (unshared.failed())
      file_.fail_unless_going_on(verdict(Site::ReserveRecords, unshared.refusal), unshared,
                                 node_at(from));
  }
}

// Reserves the bytes from `offset` to `end` that have no blocks yet, each part on its own, so
// that a refusal names the node where such bytes begin.
void Reservation::reserve_without_blocks(std::int64_t offset, std::int64_t end) {
  if (written(offset, end))
    return;
  const std::int64_t past_end = first_new_block_past_end(end);
  for (std::int64_t at = offset; at < end;) {
    std::int64_t hole_end = end;
    const std::int64_t hole = next_without_blocks(at, past_end, hole_end);
    if (hole >= end)
      return;
    hole_end = std::min(hole_end, end);
    SystemResult reserved = ask(hole, hole_end);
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
  const std::int64_t length = change_.file.length;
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
  const std::int64_t length = change_.file.length;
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

std::optional<ModifiedTime> make_room(OpenFile& file, std::span<const Transfer> first_writes,
                                      const Unread& unread, const ChangeOnDisk& change) {
  if (!file.writable)
    return std::nullopt;
  Reservation reservation(file, change);
  const std::optional<ModifiedTime> before = reservation.told(&FileState::modified);
  try {
    reservation.map_written(first_writes, unread);
    reservation.refuse_unless_room_to_copy(first_writes, unread);
    const bool in_place = change.disk.overwrite == Overwrite::InPlace;
    for (const Transfer& transfer : first_writes) {
      if (in_place)
        reservation.unshare_blocks(transfer.offset, transfer.end());
      if (!reservation.written(transfer.offset, transfer.end()) &&
          !reservation.reserve(transfer.offset, transfer.end()))
        reservation.reserve_without_blocks(transfer.offset, transfer.end());
    }
    unread.for_each([&](std::int64_t offset, std::int64_t end) {
      if (in_place)
        reservation.unshare_blocks(offset, end);
      if (!reservation.written(offset, end) && !reservation.reserve(offset, end))
        reservation.reserve_changing(offset, end);
    });
  } catch (const runtime::RunTimeError&) {
    if (reservation.asked())
      put_back_time(file, before);
    throw;
  }
  return before;
}

void put_back_time(OpenFile& file, const std::optional<ModifiedTime>& before) {
  FileState now;
  if (!before || file.left_changed || file.handle < 0 ||
      file.system.file_state(file.handle, now).failed() || !now.modified ||
      *now.modified == *before)
    return;
  // Only the file's owner may set a time of its choosing; for anyone else the time stays moved.
  file.system.set_modified_time(file.handle, *before);
}

}  // namespace zanth::nodefile
