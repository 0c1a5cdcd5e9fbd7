// A node file in memory behind the file-system calls, for the refusals that cannot be produced
// on this machine (a failing disk, a full one, a missing medium, a sync that fails).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodefile/system.h"

namespace zanth::testing {

using nodefile::Access;
using nodefile::Disposition;
using nodefile::Extent;
using nodefile::FileSystemFacts;
using nodefile::Overwrite;
using nodefile::Refusal;
using nodefile::Storage;
using nodefile::SystemResult;

enum class Call {
  Open,
  Create,
  Length,
  StoredLength,
  Lock,
  Read,
  Reserve,
  Unshare,
  Write,
  Truncate,
  Extent,
  Map,
  Space,
  State,
  SetTime,
  Sync,
  Close,
  SameFile,
  ForgetName,  // the last: kCallKinds counts up to it
};
inline constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::ForgetName) + 1;

// A range of bytes of the file: its offset and its length.
using ByteRange = std::pair<std::int64_t, std::int64_t>;

// One node file in memory. `refusals` gives, call by call, the refusal each call of a kind
// meets (Refusal::None: carry on); the write budget makes a write stop accepting part-way, once.
// `before_call` sees each call as it comes; from the sync on the fake takes no memory of its own,
// so that a test may refuse every allocation there.
// A shared file may have a stale cache: an older copy that reads and the plain length are
// answered from, except for the ranges forgotten since, as a network file system's client does.
class FakeSystem final : public nodefile::System {
 public:
  std::string file;
  bool exists = true;
  std::map<Call, std::vector<Refusal>> refusals;
  std::size_t largest_transfer = SIZE_MAX;
  std::size_t write_budget = SIZE_MAX;
  Refusal refusal_past_budget = Refusal::DiskFull;  // None: accept nothing more, no refusal
  std::size_t length_after_lock = SIZE_MAX;  // another process shortens or lengthens the file
  std::int64_t clock = 0;
  std::size_t clock_reads = 0;
  std::vector<std::int64_t> write_offsets;
  std::vector<ByteRange> holes;   // the file's bytes that hold no disk blocks, in order
  std::vector<ByteRange> shared;  // written bytes whose blocks another file shares, in order
  // The file's modification time, in ticks that every write, reservation and truncation moves on.
  nodefile::ModifiedTime modified{1000, 0};
  // The bytes the file's blocks hold, as its state tells them; none where the system does not
  // count them.
  std::optional<std::int64_t> allocated_bytes;
  // The look at the name tells the block count and the modification time with the length, as
  // a forced statx does on Linux; else only the length.
  bool look_tells_blocks_and_time = true;
  FileSystemFacts disk{Overwrite::InPlace, 4096, INT64_MAX};
  // Every reservation is refused for want of space, as XFS refuses one on a full disk even
  // over blocks the file has.
  bool disk_full = false;
  // A refused write leaves its bytes in the file as read, as the kernel's cache of a FUSE file
  // system kept them, although it took none.
  bool refused_writes_stay_cached = false;
  std::vector<ByteRange> reservations;
  std::vector<ByteRange> unshared;  // what was asked, in order
  // Every unsharing is refused for want of space, as XFS refuses one on a full disk.
  bool no_room_to_unshare = false;
  std::function<void(Call)> before_call;
  Storage storage = Storage::Local;  // told with `disk`, where the file is kept
  std::optional<std::string> stale_cache;
  std::vector<ByteRange> forgotten;
  std::size_t replaced_checks = 0;  // this many identity checks find the name replaced
  nodefile::LockHolder holder;      // what the lock that refuses a range says of itself
  std::string folder = "/srv/bbs";  // the current folder's absolute path

  SystemResult open(const std::string&, Access access, Disposition disposition) override {
    if (disposition == Disposition::CreateNew) {
      if (Refusal refused = refusal(Call::Create); refused != Refusal::None)
        return fail(refused);
      if (exists)
        return fail(Refusal::AlreadyExists);
      exists = true;
    } else {
      if (Refusal refused = refusal(Call::Open); refused != Refusal::None)
        return fail(refused);
      if (!exists)
        return fail(Refusal::NotFound);
    }
    const int handle = next_handle_++;
    handles_[handle] = access;
    return {handle};
  }
  SystemResult file_length(int handle) override {
    if (Refusal refused = refusal(Call::Length, handle); refused != Refusal::None)
      return fail(refused);
    return {static_cast<std::int64_t>(stale_cache ? stale_cache->size() : file.size())};
  }
  SystemResult stored_file_length(int handle) override {
    if (Refusal refused = refusal(Call::StoredLength, handle); refused != Refusal::None)
      return fail(refused);
    return {static_cast<std::int64_t>(file.size())};
  }
  SystemResult lock_range(int handle, std::int64_t, std::int64_t) override {
    if (handles_.at(handle) == Access::ReadOnly)
      return fail(Refusal::BadHandle);
    if (Refusal refused = refusal(Call::Lock, handle); refused != Refusal::None)
      return fail(refused);
    if (length_after_lock != SIZE_MAX)
      file.resize(length_after_lock, '\0');
    return {};
  }
  nodefile::LockHolder lock_holder(int, std::int64_t, std::int64_t) override { return holder; }
  SystemResult read_at(int handle, std::span<std::uint8_t> bytes, std::int64_t offset) override {
    if (handles_.at(handle) == Access::WriteOnly)
      return fail(Refusal::BadHandle);
    if (Refusal refused = refusal(Call::Read, handle); refused != Refusal::None)
      return fail(refused);
    const std::string& source =
        stale_cache && !forgotten_range(offset, bytes.size()) ? *stale_cache : file;
    const std::size_t start = static_cast<std::size_t>(offset);
    if (start >= source.size())
      return {0};
    const std::size_t count = std::min({bytes.size(), largest_transfer, source.size() - start});
    std::memcpy(bytes.data(), source.data() + start, count);
    return {static_cast<std::int64_t>(count)};
  }
  SystemResult reserve(int handle, std::int64_t offset, std::int64_t length) override {
    reservations.emplace_back(offset, length);
    ++modified.seconds;
    if (Refusal refused = refusal(Call::Reserve, handle); refused != Refusal::None)
      return fail(refused);
    return fail(disk_full ? Refusal::DiskFull : Refusal::None);
  }
  SystemResult unshare(int handle, std::int64_t offset, std::int64_t length) override {
    unshared.emplace_back(offset, length);
    ++modified.seconds;
    if (Refusal refused = refusal(Call::Unshare, handle); refused != Refusal::None)
      return fail(refused);
    if (no_room_to_unshare)
      return fail(Refusal::DiskFull);
    return {};
  }
  // The file's bytes outside the holes are written, and so is the rest of its last block where
  // that block's last byte of the file is.
  SystemResult written_extents(int handle, std::int64_t offset, std::int64_t end,
                               std::vector<nodefile::WrittenExtent>& extents) override {
    extents.clear();
    if (Refusal refused = refusal(Call::Map, handle); refused != Refusal::None)
      return fail(refused);
    const auto inside = [](const std::vector<ByteRange>& ranges, std::int64_t at) {
      return std::any_of(ranges.begin(), ranges.end(), [at](const ByteRange& range) {
        return range.first <= at && at < range.first + range.second;
      });
    };
    const auto length = static_cast<std::int64_t>(file.size());
    const std::int64_t block = disk.block_size;
    std::int64_t blocks_end = length;
    if (block > 0 && length % block != 0 && !inside(holes, length - 1))
      blocks_end = (length / block + 1) * block;
    const std::int64_t stop = std::min(end, blocks_end);
    std::vector<std::int64_t> cuts = {offset, stop};
    for (const std::vector<ByteRange>* ranges : {&holes, &shared}) {
      for (const auto& [start, length] : *ranges) {
        for (std::int64_t cut : {start, start + length}) {
          if (offset < cut && cut < stop)
            cuts.push_back(cut);
        }
      }
    }
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t index = 0; index + 1 < cuts.size(); ++index) {
      const std::int64_t from = cuts[index];
      const std::int64_t to = cuts[index + 1];
      if (from >= to || inside(holes, from))
        continue;
      const bool is_shared = inside(shared, from);
      if (!extents.empty() && extents.back().end == from && extents.back().shared == is_shared)
        extents.back().end = to;
      else
        extents.push_back({from, to, is_shared});
    }
    return {};
  }
  SystemResult file_state(int handle, nodefile::FileState& state) override {
    if (Refusal refused = refusal(Call::State, handle); refused != Refusal::None)
      return fail(refused);
    state = current_state();
    return {};
  }
  SystemResult set_modified_time(int handle, const nodefile::ModifiedTime& time) override {
    if (Refusal refused = refusal(Call::SetTime, handle); refused != Refusal::None)
      return fail(refused);
    modified = time;
    return {};
  }
  SystemResult next_extent(int handle, Extent kind, std::int64_t offset) override {
    if (Refusal refused = refusal(Call::Extent, handle); refused != Refusal::None)
      return fail(refused);
    const auto length = static_cast<std::int64_t>(file.size());
    std::int64_t at = offset;
    for (const auto& [hole, hole_length] : holes) {
      const std::int64_t end = std::min(hole + hole_length, length);
      if (end <= at)
        continue;
      if (kind == Extent::Hole)
        return {std::max(hole, at)};
      if (hole > at)
        return {at};
      at = end;
    }
    return {kind == Extent::Hole ? length : std::min(at, length)};
  }
  SystemResult file_system(int handle, FileSystemFacts& facts) override {
    if (Refusal refused = refusal(Call::Space, handle); refused != Refusal::None)
      return fail(refused);
    facts = disk;
    facts.storage = storage;
    return {};
  }
  SystemResult write_at(int handle, std::span<const std::uint8_t> bytes,
                        std::int64_t offset) override {
    if (handles_.at(handle) == Access::ReadOnly)
      return fail(Refusal::BadHandle);
    if (Refusal refused = refusal(Call::Write, handle); refused != Refusal::None)
      return refuse_write(bytes, offset, refused);
    if (write_budget == 0) {
      // The refusal is momentary: the put-back that follows may write over the same bytes.
      write_budget = SIZE_MAX;
      return refusal_past_budget == Refusal::None
                 ? SystemResult{0}
                 : refuse_write(bytes, offset, refusal_past_budget);
    }
    const std::size_t count = std::min({bytes.size(), largest_transfer, write_budget});
    write_budget -= write_budget == SIZE_MAX ? 0 : count;
    const std::size_t start = static_cast<std::size_t>(offset);
    if (file.size() < start + count)
      file.resize(start + count, '\0');
    std::memcpy(file.data() + start, bytes.data(), count);
    // Writes pass through the cache, which keeps what was written.
    if (stale_cache) {
      if (stale_cache->size() < start + count)
        stale_cache->resize(start + count, '\0');
      std::memcpy(stale_cache->data() + start, bytes.data(), count);
    }
    write_offsets.push_back(offset);
    ++modified.seconds;
    return {static_cast<std::int64_t>(count)};
  }
  SystemResult truncate(int handle, std::int64_t length) override {
    if (Refusal refused = refusal(Call::Truncate, handle); refused != Refusal::None)
      return fail(refused);
    file.resize(static_cast<std::size_t>(length));
    ++modified.seconds;
    return {};
  }
  SystemResult sync_data(int handle) override { return fail(refusal(Call::Sync, handle)); }
  SystemResult close(int handle) override {
    handles_.erase(handle);
    return fail(refusal(Call::Close));
  }
  void forget_cached_range(int, std::int64_t offset, std::int64_t length) override {
    forgotten.emplace_back(offset, length);
  }
  SystemResult names_open_file(const std::string&, const nodefile::FileIdentity&,
                               nodefile::NamedFile& named) override {
    named = {};
    if (Refusal refused = refusal(Call::SameFile); refused != Refusal::None)
      return fail(refused);
    if (replaced_checks > 0) {
      --replaced_checks;
      return {};
    }
    named.is_open_file = true;
    named.state = current_state();
    if (!look_tells_blocks_and_time)
      named.state = {named.state.length, std::nullopt, std::nullopt};
    return {};
  }
  void forget_name(const std::string&) override {
    ++calls_[static_cast<std::size_t>(Call::ForgetName)];
  }
  std::vector<std::string> directory_names() override {
    return exists ? std::vector<std::string>{".", "..", "nodes.dat"}
                  : std::vector<std::string>{".", ".."};
  }
  std::string current_folder() override { return folder; }
  std::int64_t now_milliseconds() override {
    ++clock_reads;
    return clock;
  }
  void pause_milliseconds(int milliseconds) override { clock += milliseconds; }

  bool handles_left() const { return !handles_.empty(); }
  std::size_t calls(Call call) const { return calls_[static_cast<std::size_t>(call)]; }

 private:
  nodefile::FileState current_state() const {
    return {static_cast<std::int64_t>(file.size()), allocated_bytes, modified};
  }
  SystemResult refuse_write(std::span<const std::uint8_t> bytes, std::int64_t offset,
                            Refusal refused) {
    // Only bytes within the file: the cache keeps no length the file system refused.
    const auto start = static_cast<std::size_t>(offset);
    if (refused_writes_stay_cached && start < file.size())
      std::memcpy(file.data() + start, bytes.data(), std::min(bytes.size(), file.size() - start));
    return fail(refused);
  }
  static SystemResult fail(Refusal refused) {
    return {refused == Refusal::None ? 0 : -1, refused, 0};
  }
  bool forgotten_range(std::int64_t offset, std::size_t length) const {
    return std::any_of(forgotten.begin(), forgotten.end(), [&](const auto& range) {
      return range.first <= offset &&
             offset + static_cast<std::int64_t>(length) <= range.first + range.second;
    });
  }
  Refusal refusal(Call call, int handle = 0) {
    if (before_call)
      before_call(call);
    if (handle != 0 && handles_.count(handle) == 0)
      return Refusal::BadHandle;
    const std::size_t made = calls_[static_cast<std::size_t>(call)]++;
    const auto script = refusals.find(call);
    if (script == refusals.end() || made >= script->second.size())
      return Refusal::None;
    return script->second[made];
  }

  std::array<std::size_t, kCallKinds> calls_{};
  std::map<int, Access> handles_;
  int next_handle_ = 3;
};

}  // namespace zanth::testing
