// Inside the node file: the one flag rule of the toggle, /ON and /OFF, what a change makes of
// each changeable byte, and where a node's record lies in the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nodefile/nodefile.h"

namespace zanth::nodefile {

/// How many bytes of a record a change may alter: the two flags and the reset fields.
inline constexpr std::size_t kChangeableCount = kChangeableBytes.size();

/// The availability flag that `change` gives a record whose flag is `flag`, or nothing when the
/// record is to stay exactly as it is and not be written.
std::optional<std::uint8_t> flag_after(FlagChange change, std::uint8_t flag);

/// The value a changeable byte that `becomes` so takes in a record given flag `flag`: a change
/// sets every changeable byte, whatever it held.
constexpr std::uint8_t byte_after(Becomes becomes, std::uint8_t flag) {
  switch (becomes) {
    case Becomes::NewFlag:
      return flag;
    case Becomes::Zero:
      return 0x00;
    case Becomes::AllOnes:
      return 0xFF;
  }
  return flag;
}

/// The most records a node file holds: nodes are numbered 1 to 32767.
inline constexpr std::int16_t kLargestRecordCount = 32767;

/// Node n's record starts (n - 1) x 317 bytes into the file.
constexpr std::int64_t record_offset(std::int16_t node) {
  return (std::int64_t{node} - 1) * std::int64_t{kRecordSize};
}

/// How many nodes `range` holds.
constexpr std::size_t nodes_in(const NodeRange& range) {
  return static_cast<std::size_t>(range.last) - static_cast<std::size_t>(range.first) + 1;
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
