// What the caller's environment sets for a run that uses the node file: where the file is and
// how long a change waits for another process's locks.
#include <string>

#include "app/app.h"

namespace zanth::app {
namespace {

constexpr const char* kNodeFileVariable = "ZANTH_NODE_FILE";
constexpr const char* kLockWaitVariable = "ZANTH_LOCK_WAIT";

constexpr bool is_digit(char character) {
  return character >= '0' && character <= '9';
}

}  // namespace

// An hour is longer than any maintenance window a sysop's cron job would hold a record through,
// and a value above it is most likely a unit mistake (milliseconds written as seconds: 1000 for
// one second reads as 17 minutes, 5000 as 83). Refusing it says so at once, where waiting would
// hang the job.
std::optional<std::int64_t> lock_wait_milliseconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view digits) {
    for (char character : digits) {
      if (!is_digit(character))
        return false;
    }
    return true;
  };
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) ||
      (point != std::string_view::npos && fraction.empty()))
    return std::nullopt;
  // Leading zeros are no more than zeros; seven digits are enough to tell 3600 from what is more.
  const std::size_t first = whole.find_first_not_of('0');
  const std::string_view significant =
      first == std::string_view::npos ? std::string_view() : whole.substr(first);
  if (significant.size() > 7)
    return std::nullopt;
  std::int64_t milliseconds = 0;
  for (char character : significant)
    milliseconds = milliseconds * 10 + (character - '0');
  milliseconds *= 1000;
  // The fraction to the millisecond, the digit after it rounding half up.
  std::int64_t thousandths = 0;
  for (std::size_t index = 0; index < 3; ++index)
    thousandths = thousandths * 10 + (index < fraction.size() ? fraction[index] - '0' : 0);
  const bool beyond_the_millisecond =
      fraction.size() > 3 && fraction.find_first_not_of('0', 3) != std::string_view::npos;
  milliseconds += thousandths;
  if (milliseconds > kLongestLockWaitMilliseconds ||
      (milliseconds == kLongestLockWaitMilliseconds && beyond_the_millisecond))
    return std::nullopt;
  return milliseconds + (fraction.size() > 3 && fraction[3] >= '5' ? 1 : 0);
}

std::optional<nodefile::Options> options_from_environment(runtime::FailureDetail& refused) {
  nodefile::Options options;
  options.path = runtime::environment_value(kNodeFileVariable);
  const std::string wait = runtime::environment_value(kLockWaitVariable);
  if (wait.empty())
    return options;
  const std::optional<std::int64_t> patience = lock_wait_milliseconds(wait);
  if (!patience) {
    refused = runtime::FailureDetail(
        {kLockWaitVariable, ": \"", wait, "\" is not a number of seconds from 0 to 3600"}, 0);
    return std::nullopt;
  }
  options.lock_patience_milliseconds = *patience;
  return options;
}

}  // namespace zanth::app
