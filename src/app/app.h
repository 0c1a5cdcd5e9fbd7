// The tool's run: the command text and what it asks for, the conversions that lead from it to a
// node number, and the entry that runs the command and ends every run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace zanth::app {

/// The command tail of a system that hands a program separate arguments (without the program
/// name): the arguments joined with single blanks.
std::string command_tail(std::span<const char* const> arguments);

/// The command tail this process was started with, as the platform hands it over.
std::string process_command_tail(int argc, const char* const* argv);

/// The command text of `tail`: leading blanks dropped, cut at the first CR or NUL, a-z
/// upper-cased.
std::string command_text(std::string_view tail);

/// What a command text asks for.
enum class Action {
  UsageScreen,    ///< a help switch: the usage screen alone
  VersionScreen,  ///< a version switch: the version screen alone
  EmptyText,      ///< nothing at all: the banner, a tone and the usage screen
  Toggle,         ///< a node number: the banner and the toggle of that node
};

/// A command text read once: the action and the text it came from.
struct Command {
  Action action = Action::EmptyText;
  std::string text;  ///< the command text
};

/// Reads `text` (a command text): a switch anywhere in it decides first, in the order of the
/// switch table; then an empty text; anything else names a node to toggle.
Command parse_command(std::string text);

/// The value of the number that `text` begins with; raises error 6 (overflow) or 13 (a type
/// mark the number does not satisfy) at `site`. A text with no number gives 0.
double text_to_number(std::string_view text, runtime::Site site);

/// `value` rounded to the nearest integer, halves to even; raises error 6 at `site` when that
/// lies outside -32768..32767.
std::int16_t integer_conversion(double value, runtime::Site site);

/// Runs the tool on the command tail `tail` and returns its exit status.
int run(std::string_view tail);

}  // namespace zanth::app
