// The console's view of the system: whether a descriptor is a terminal, the terminal's size, and
// the environment that says how it may be written to. The POSIX calls live in
// terminal_posix.cpp; choose_setup turns what they found into the console's setup.
#pragma once

#include <optional>
#include <string>

#include "console/console.h"

namespace zanth::console {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

/// True when `descriptor` is a terminal.
bool is_terminal(int descriptor);

struct WindowSize {
  int columns = 0;  ///< 0 when the terminal does not say
  int rows = 0;
};

/// The size that the terminal on `descriptor` reports; zeros when it reports none.
WindowSize window_size(int descriptor);

/// The value of environment variable `name`, or nothing when it is unset.
std::optional<std::string> environment_value(const char* name);

/// What the start-up step finds out about the process.
struct TerminalFacts {
  bool output_is_terminal = false;
  bool input_is_terminal = false;
  WindowSize size;
  std::optional<std::string> term;      ///< TERM
  std::optional<std::string> no_color;  ///< NO_COLOR
};

/// The console's setup for those facts: the screen on a terminal, at its size (80 x 25 for a
/// size of 0), coloured unless TERM is unset, empty or "dumb" or NO_COLOR is set and not empty;
/// otherwise plain redirected bytes at 80 columns.
Setup choose_setup(const TerminalFacts& facts);

}  // namespace zanth::console
