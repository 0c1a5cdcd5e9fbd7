// Inside the node file: the bytes of a record that a change may alter, the one flag rule of
// the toggle, /ON and /OFF, and where a node's record lies in the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nodefile/nodefile.h"

namespace zanth::nodefile {

/// How many bytes of a record a change may alter: the two flags and the reset fields.
inline constexpr std::size_t kChangeableCount = 18;

/// Their offsets within the record, ascending.
extern const std::array<std::size_t, kChangeableCount> kChangeable;

/// The availability flag that `change` gives a record whose flag is `flag`, or nothing when the
/// record is to stay exactly as it is and not be written.
std::optional<std::uint8_t> flag_after(FlagChange change, std::uint8_t flag);

/// The changeable bytes of every record after a change that gives it flag `flag`, in the order
/// of kChangeable: a change sets them all, whatever they held.
std::array<std::uint8_t, kChangeableCount> changeable_bytes_after(std::uint8_t flag);

/// Node n's record starts (n - 1) x 317 bytes into the file.
constexpr std::int64_t record_offset(std::int16_t node) {
  return (std::int64_t{node} - 1) * std::int64_t{kRecordSize};
}

/// The node whose record holds the byte at `offset`.
constexpr int node_at(std::int64_t offset) {
  return static_cast<int>(offset / std::int64_t{kRecordSize} + 1);
}

/// The records of a file of `length` bytes: a partial last record counts once it holds more
/// than half a record, 159 bytes or more.
constexpr std::int64_t record_count_of(std::int64_t length) {
  // The rounded quotient length / 317, in integers: 317 is odd, so no quotient is a tie.
  return (length + std::int64_t{kRecordSize / 2}) / std::int64_t{kRecordSize};
}

static_assert(sizeof(Record) == kRecordSize, "records lie side by side in a vector as in the file");

/// The bytes of `records`, as they lie in the file.
inline std::span<std::uint8_t> bytes_of(std::span<Record> records) {
  return {reinterpret_cast<std::uint8_t*>(records.data()), records.size() * kRecordSize};
}

}  // namespace zanth::nodefile
