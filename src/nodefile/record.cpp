// The node record's changeable bytes and the flag rule: a toggle inverts the availability flag,
// /ON and /OFF set it, and all three set the mirror flag with it and apply the same resets.
#include "nodefile/record.h"

#include <cstdlib>

namespace zanth::nodefile {
namespace {

void store_word(Record& record, std::size_t offset, std::uint16_t value) {
  record[offset] = static_cast<std::uint8_t>(value & 0xFF);
  record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void set_availability(Record& record, std::uint8_t flag) {
  record[field::kMirror] = flag;
  record[field::kAvailability] = flag;
  for (std::size_t offset : field::kClearedBytesBefore)
    record[offset] = 0x00;
  for (std::size_t offset : field::kClearedWordsBefore)
    store_word(record, offset, 0);
  record[field::kClearedByteAfter] = 0x00;
  for (std::size_t offset : field::kClearedWordsAfter)
    store_word(record, offset, 0);
  for (std::size_t offset : field::kFilledWords)
    store_word(record, offset, 0xFFFF);
}

}  // namespace

// Every byte that set_availability stores, each once, ascending: the put-back sets back exactly
// these.
constexpr std::array<std::size_t, kChangeableCount> kChangeable = [] {
  std::array<std::size_t, kChangeableCount> positions{};
  std::size_t next = 0;
  auto add_word = [&](std::size_t offset) {
    positions[next++] = offset;
    positions[next++] = offset + 1;
  };
  positions[next++] = field::kAvailability;
  for (std::size_t offset : field::kClearedBytesBefore)
    positions[next++] = offset;
  for (std::size_t offset : field::kClearedWordsBefore)
    add_word(offset);
  positions[next++] = field::kMirror;
  positions[next++] = field::kClearedByteAfter;
  for (std::size_t offset : field::kClearedWordsAfter)
    add_word(offset);
  for (std::size_t offset : field::kFilledWords)
    add_word(offset);
  for (std::size_t index = 1; index < positions.size(); ++index) {
    if (positions[index] <= positions[index - 1])
      throw "the changeable bytes ascend, each listed once";
  }
  if (next != positions.size())
    throw "every changeable byte is listed";
  return positions;
}();

// A record is on when its flag is 0x01, as its status text says. One already in the wanted state
// is left exactly as it is, its reset fields included.
std::optional<std::uint8_t> flag_after(FlagChange change, std::uint8_t flag) {
  switch (change) {
    case FlagChange::Toggle:
      return flag == kUnavailable ? kAvailable : kUnavailable;
    case FlagChange::On:
      return flag == kAvailable ? std::nullopt : std::optional(kAvailable);
    case FlagChange::Off:
      return flag == kAvailable ? std::optional(kUnavailable) : std::nullopt;
  }
  std::abort();  // every change has its case
}

std::array<std::uint8_t, kChangeableCount> changeable_bytes_after(std::uint8_t flag) {
  Record record{};
  set_availability(record, flag);
  std::array<std::uint8_t, kChangeableCount> bytes{};
  for (std::size_t index = 0; index < kChangeableCount; ++index)
    bytes[index] = record[kChangeable[index]];
  return bytes;
}

std::string_view status_text(std::uint8_t flag) {
  return flag == kAvailable ? "Availible" : "UnAvalible";
}

}  // namespace zanth::nodefile
