// From the command line to the command: the tail, the command text and the action it asks for.
#include <algorithm>
#include <array>

#include "app/app.h"

namespace zanth::app {
namespace {

struct Switch {
  std::string_view text;
  Action action;
};

// Tested in this order: the first row found anywhere in the text decides.
constexpr std::array kSwitches = {
    Switch{"/?", Action::UsageScreen},     Switch{"/H", Action::UsageScreen},
    Switch{"/VER", Action::VersionScreen}, Switch{"-?", Action::UsageScreen},
    Switch{"-H", Action::UsageScreen},     Switch{"-VER", Action::VersionScreen},
};

// The 1-based position of the first `pattern` in `text`, or 0 when there is none.
std::size_t contains(std::string_view text, std::string_view pattern) {
  const std::size_t found = text.find(pattern);
  return found == std::string_view::npos ? 0 : found + 1;
}

}  // namespace

std::string command_tail(std::span<const char* const> arguments) {
  std::string tail;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0)
      tail += ' ';
    tail += arguments[index];
  }
  return tail;
}

std::string command_text(std::string_view tail) {
  const std::size_t start = tail.find_first_not_of(' ');
  tail.remove_prefix(start == std::string_view::npos ? tail.size() : start);
  tail = tail.substr(0, tail.find_first_of(std::string_view("\r\0", 2)));
  std::string text(tail);
  std::transform(text.begin(), text.end(), text.begin(), runtime::ascii_upper);
  return text;
}

Command parse_command(std::string text) {
  for (const Switch& entry : kSwitches) {
    if (contains(text, entry.text) != 0)
      return {entry.action, std::move(text)};
  }
  if (text.empty())
    return {Action::EmptyText, std::move(text)};
  return {Action::Toggle, std::move(text)};
}

}  // namespace zanth::app
