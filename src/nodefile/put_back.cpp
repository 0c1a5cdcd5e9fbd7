// The put-back: a change that fails before it is durable leaves the file byte for byte as it
// found it, its length too, before its error is raised.
#include "nodefile/put_back.h"

#include <algorithm>
#include <utility>

#include "nodefile/refusals.h"
#include "nodefile/system.h"

namespace zanth::nodefile {

using runtime::Site;

void PutBackLog::reserve(std::size_t records) {
  const std::size_t wanted = used_ + records * kLongestEntry;
  if (wanted <= capacity_)
    return;
  // Not value-initialised: the pages of the room are touched only as the entries fill them.
  std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[wanted]);
  std::copy_n(entries_.get(), used_, larger.get());
  entries_ = std::move(larger);
  capacity_ = wanted;
}

namespace {

// Gives byte `Index` of the changeable bytes its value after the change; keeps its old value in
// `entry` and its bit in `altered` when that differs. Unrolled over the table, every offset and
// value is known to the compiler: a record takes 102 instructions, where a loop over the table
// took 286 (/OFF ALL of 32767 records: 17.4 million instructions against 23.9).
template <std::size_t Index>
void alter(Record& record, std::uint8_t flag, std::uint8_t* entry, std::size_t& length,
           std::uint32_t& altered) {
  constexpr ChangeableByte kChangeable = kChangeableBytes[Index];
  std::uint8_t& byte = record[kChangeable.offset];
  const std::uint8_t after = byte_after(kChangeable.becomes, flag);
  if (byte != after) {
    altered |= std::uint32_t{1} << Index;
    entry[length++] = byte;
    byte = after;
  }
}

template <std::size_t... Index>
void alter_all(Record& record, std::uint8_t flag, std::uint8_t* entry, std::size_t& length,
               std::uint32_t& altered, std::index_sequence<Index...>) {
  (alter<Index>(record, flag, entry, length, altered), ...);
}

}  // namespace

// The entry is written straight into the room taken (/OFF ALL of 32767 records: 12.9 million
// instructions, against 13.3 through an entry of its own appended to a vector).
void PutBackLog::change(Record& record, std::uint8_t flag) {
  if (capacity_ - used_ < kLongestEntry)
    reserve(std::max<std::size_t>(capacity_ / kLongestEntry, 1));
  std::uint8_t* const entry = entries_.get() + used_;
  std::size_t length = kMaskBytes;
  std::uint32_t altered = 0;
  alter_all(record, flag, entry, length, altered, std::make_index_sequence<kChangeableCount>());
  for (std::size_t byte = 0; byte < kMaskBytes; ++byte)
    entry[byte] = static_cast<std::uint8_t>(altered >> (8 * byte));
  used_ += length;
}

std::size_t PutBackLog::set_back(std::size_t entry, std::span<std::uint8_t> bytes,
                                 std::size_t record) const {
  std::uint32_t altered = 0;
  for (std::size_t byte = 0; byte < kMaskBytes; ++byte)
    altered |= std::uint32_t{entries_[entry++]} << (8 * byte);
  for (std::size_t index = 0; index < kChangeableCount; ++index) {
    if (((altered >> index) & 1) == 0)
      continue;
    const std::size_t at = record * kRecordSize + kChangeableBytes[index].offset;
    if (at < bytes.size())
      bytes[at] = entries_[entry];
    ++entry;
  }
  return entry;
}

// A refused write may leave the bytes it was given in the kernel's cache although the system
// took none of them (exFAT through FUSE on a full disk): later reads see them, and the disk does
// not, so a run that sets the node again would find nothing to write. Putting back all that the
// writes were asked to take, after what they accepted, sets the cache right; the refusal rules
// say what a refusal of that costs.
void put_back(OpenFile& file, std::span<const Transfer> transfers, const PutBackLog& log,
              std::span<std::uint8_t> buffer, std::int64_t old_length, Reach reach) {
  const Moment moment = reach == Reach::Asked ? Moment::UntakenBytes : Moment::Midway;
  // A refusal raises its error, unless the rules let it go: the put-back then ends there.
  const auto refused = [&](Failure failure, const SystemResult& result, int node) {
    file.fail_unless_going_on(verdict(Site::PutBackRecord, failure, file.medium(), moment), result,
                              node);
  };
  bool appended = false;
  std::size_t entry = 0;  // the log entry of the transfer's first record
  for (const Transfer& transfer : transfers) {
    const auto reached =
        static_cast<std::int64_t>(reach == Reach::Accepted ? transfer.written : transfer.tried);
    appended = appended || transfer.offset + reached > old_length;
    const std::size_t replaced = static_cast<std::size_t>(
        std::clamp<std::int64_t>(old_length - transfer.offset, 0, reached));
    const int node = node_at(transfer.offset);
    const std::span<std::uint8_t> block = buffer.first(replaced);
    std::size_t filled = 0;
    const SystemResult read = file.read_on(transfer.offset, block, filled);
    if (read.failed()) {
      refused(read.refusal, read, node);
      return;
    }
    for (std::size_t record = 0; record < transfer.count; ++record)
      entry = log.set_back(entry, block.first(filled), record);
    std::size_t restored = 0;
    while (restored < filled) {
      SystemResult wrote =
          file.system.write_at(file.handle, block.subspan(restored, filled - restored),
                               transfer.offset + static_cast<std::int64_t>(restored));
      if (wrote.failed()) {
        refused(wrote.refusal, wrote, node);
        return;
      }
      if (wrote.value == 0) {
        refused(Finding::NothingWritten, wrote, node);
        return;
      }
      restored += static_cast<std::size_t>(wrote.value);
    }
  }
  const int first_node = node_at(transfers.front().offset);
  if (appended) {
    SystemResult truncated = file.system.truncate(file.handle, old_length);
    if (truncated.failed()) {
      refused(truncated.refusal, truncated, first_node);
      return;
    }
  }
  SystemResult synced = file.system.sync_data(file.handle);
  if (synced.failed()) {
    refused(synced.refusal, synced, first_node);
    return;
  }
  file.left_changed = false;
}

}  // namespace zanth::nodefile
