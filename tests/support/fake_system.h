// A node file in memory behind the file-system calls, for the refusals that cannot be produced
// on this machine (a failing disk, a full one, a missing medium, a sync that fails).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodefile/system.h"

namespace zanth::testing {

using nodefile::Access;
using nodefile::Disposition;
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
  Write,
  Truncate,
  Sync,
  Close,
  SameFile,
  ForgetName,
};

// One node file in memory. `refusals` gives, call by call, the refusal each call of a kind
// meets (Refusal::None: carry on); the write budget makes a write stop accepting part-way, once.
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
  std::size_t length_after_lock = SIZE_MAX;         // another process shortens the file
  std::int64_t clock = 0;
  std::vector<std::int64_t> write_offsets;
  Storage storage = Storage::Local;
  std::optional<std::string> stale_cache;
  std::vector<std::pair<std::int64_t, std::int64_t>> forgotten;  // offset and length
  std::size_t replaced_checks = 0;  // this many identity checks find the name replaced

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
    if (length_after_lock < file.size())
      file.resize(length_after_lock);
    return {};
  }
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
  SystemResult reserve(int handle, std::int64_t, std::int64_t) override {
    return fail(refusal(Call::Reserve, handle));
  }
  SystemResult write_at(int handle, std::span<const std::uint8_t> bytes,
                        std::int64_t offset) override {
    if (handles_.at(handle) == Access::ReadOnly)
      return fail(Refusal::BadHandle);
    if (Refusal refused = refusal(Call::Write, handle); refused != Refusal::None)
      return fail(refused);
    if (write_budget == 0) {
      // The refusal is momentary: the put-back that follows may write over the same bytes.
      write_budget = SIZE_MAX;
      return refusal_past_budget == Refusal::None ? SystemResult{0} : fail(refusal_past_budget);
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
    return {static_cast<std::int64_t>(count)};
  }
  SystemResult truncate(int handle, std::int64_t length) override {
    if (Refusal refused = refusal(Call::Truncate, handle); refused != Refusal::None)
      return fail(refused);
    file.resize(static_cast<std::size_t>(length));
    return {};
  }
  SystemResult sync_data(int handle) override { return fail(refusal(Call::Sync, handle)); }
  SystemResult close(int handle) override {
    handles_.erase(handle);
    return fail(refusal(Call::Close));
  }
  Storage storage_of(int) override { return storage; }
  void forget_cached_range(int, std::int64_t offset, std::int64_t length) override {
    forgotten.emplace_back(offset, length);
  }
  SystemResult names_open_file(const std::string&, int handle) override {
    if (Refusal refused = refusal(Call::SameFile, handle); refused != Refusal::None)
      return fail(refused);
    if (replaced_checks > 0) {
      --replaced_checks;
      return {0};
    }
    return {1};
  }
  void forget_name(const std::string&) override { ++calls_[Call::ForgetName]; }
  std::vector<std::string> directory_names() override {
    return exists ? std::vector<std::string>{".", "..", "nodes.dat"}
                  : std::vector<std::string>{".", ".."};
  }
  std::int64_t now_milliseconds() override { return clock; }
  void pause_milliseconds(int milliseconds) override { clock += milliseconds; }

  bool handles_left() const { return !handles_.empty(); }
  std::size_t calls(Call call) const {
    auto found = calls_.find(call);
    return found == calls_.end() ? 0 : found->second;
  }

 private:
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
    if (handle != 0 && handles_.count(handle) == 0)
      return Refusal::BadHandle;
    std::size_t& made = calls_[call];
    const std::vector<Refusal>& script = refusals[call];
    return made < script.size() ? script[made++] : (++made, Refusal::None);
  }

  std::map<Call, std::size_t> calls_;
  std::map<int, Access> handles_;
  int next_handle_ = 3;
};

}  // namespace zanth::testing
