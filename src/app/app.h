// The tool's run: the command text, the switches, the screens, the conversions that lead from
// the command text to a node number, the toggle and the report line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace zanth::app {

/// The command text of `arguments` (without the program name): joined with single blanks,
/// leading blanks dropped, cut at the first CR or NUL, a-z upper-cased.
std::string command_text(std::span<const char* const> arguments);

/// The value of the number that `text` begins with; raises error 6 (overflow) or 13 (a type
/// mark the number does not satisfy) at `site`. A text with no number gives 0.
double text_to_number(std::string_view text, runtime::Site site);

/// `value` rounded to the nearest integer, halves to even; raises error 6 at `site` when that
/// lies outside -32768..32767.
std::int16_t integer_conversion(double value, runtime::Site site);

/// Runs the tool on `arguments` (without the program name) and returns its exit status.
int run(std::span<const char* const> arguments);

}  // namespace zanth::app
