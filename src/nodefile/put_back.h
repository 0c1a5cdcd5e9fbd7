// Inside the node file: the put-back of a change that failed before it was durable, and the log
// of the bytes the change altered that it sets back from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nodefile/nodefile.h"
#include "nodefile/open_file.h"
#include "nodefile/record.h"
#include "nodefile/transfer.h"

namespace zanth::nodefile {

/// For each record a change wrote, in order, which of its changeable bytes the change altered
/// (one bit each, in the order of kChangeableBytes) and their old values.
///
/// A change of records that differ from the wanted state in their flags alone, as /OFF ALL
/// after /ON ALL, so keeps 5 bytes of each record rather than all 18 changeable ones: the
/// largest file's /OFF ALL then peaked at 1.13 times the memory of its /LIST, against 1.61
/// times with every changeable byte kept (bench/process/actions.sh).
class PutBackLog {
 public:
  /// Takes room for the longest entries of `records` records at the start, so that nothing
  /// needs memory once a record is written; it is touched only as far as it is used.
  void reserve(std::size_t records);
  /// Gives the changeable bytes of `record` what a change to flag `flag` makes of them, and
  /// appends the record's entry.
  void change(Record& record, std::uint8_t flag);
  /// Sets back the record at `record` of `bytes` from the entry at `entry`, as far as `bytes`
  /// reaches; returns where the next entry starts.
  std::size_t set_back(std::size_t entry, std::span<std::uint8_t> bytes, std::size_t record) const;

 private:
  static constexpr std::size_t kMaskBytes = 3;
  static_assert(kChangeableCount <= 8 * kMaskBytes);
  static constexpr std::size_t kLongestEntry = kMaskBytes + kChangeableCount;

  // Room taken for a number of longest entries, used from the start; untouched past `used_`.
  std::unique_ptr<std::uint8_t[]> entries_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

/// How much of each transfer a put-back sets back: what the system accepted, or all it was
/// asked to take.
enum class Reach { Accepted, Asked };

/// Puts back the bytes the transfers replaced and cuts off what they appended, so the file is
/// byte for byte what it was at `old_length` bytes before the change, and makes that durable.
/// What each transfer wrote is read back into `buffer`, which holds the longest, and its
/// altered bytes set back from `log`. A refusal raises its error, unless the rules find that it
/// loses nothing: then the put-back ends there.
void put_back(OpenFile& file, std::span<const Transfer> transfers, const PutBackLog& log,
              std::span<std::uint8_t> buffer, std::int64_t old_length, Reach reach);

}  // namespace zanth::nodefile
