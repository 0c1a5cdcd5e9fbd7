// The flag rule: a toggle inverts the availability flag, /ON and /OFF set it; what each of them
// then makes of the changeable bytes is the record layout's table.
#include "nodefile/record.h"

#include <cstdlib>

namespace zanth::nodefile {
namespace {

// The put-back sets back a record's changeable bytes by their place in the table, so each byte
// is listed once, in the order of the record.
constexpr bool ascending_once(std::span<const ChangeableByte> bytes) {
  for (std::size_t index = 1; index < bytes.size(); ++index) {
    if (bytes[index].offset <= bytes[index - 1].offset)
      return false;
  }
  return bytes.back().offset < kRecordSize;
}
static_assert(ascending_once(kChangeableBytes));

}  // namespace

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

std::string_view status_text(std::uint8_t flag) {
  return flag == kAvailable ? "Availible" : "UnAvalible";
}

}  // namespace zanth::nodefile
