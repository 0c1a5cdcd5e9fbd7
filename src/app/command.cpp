// From the command line to the command: the tail, the command text and the action it asks for.
#include <algorithm>
#include <array>

#include "app/actions.h"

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

// True when `pattern` occurs anywhere in `text`, byte for byte.
bool contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

struct ActionWord {
  std::string_view word;
  Action action;
};

// Every text that begins with one of these (and a blank or nothing after it) holds no number,
// so as a toggle it would name node 0 and end in error 63: giving them a meaning of their own
// changes nothing that worked before.
constexpr std::array kActionWords = {
    ActionWord{"ON", Action::NodesOn},
    ActionWord{"OFF", Action::NodesOff},
    ActionWord{"LIST", Action::ListNodes},
};

constexpr std::array<std::string_view, 3> kOptionLeads = {"/", "-", "--"};

// A command of `action` read from `text`, with no node list until one is read.
Command command_for(Action action, std::string text) {
  Command command;
  command.action = action;
  command.text = std::move(text);
  return command;
}

}  // namespace

bool is_option(std::string_view word, std::string_view name) {
  return std::any_of(kOptionLeads.begin(), kOptionLeads.end(), [&](std::string_view lead) {
    return word.size() == lead.size() + name.size() && word.starts_with(lead) &&
           word.ends_with(name);
  });
}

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
    if (contains(text, entry.text))
      return command_for(entry.action, std::move(text));
  }
  const std::size_t first_word_length = std::min(text.find(' '), text.size());
  for (const ActionWord& entry : kActionWords) {
    if (is_option(std::string_view(text).substr(0, first_word_length), entry.word)) {
      Command command = command_for(entry.action, std::move(text));
      read_node_list(std::string_view(command.text).substr(first_word_length), command);
      return command;
    }
  }
  if (text.empty())
    return command_for(Action::EmptyText, std::move(text));
  return command_for(Action::Toggle, std::move(text));
}

}  // namespace zanth::app
