// The console's view of the system: whether standard output and input are a terminal, the
// terminal's size, and the environment that says how it may be written to. Each platform finds
// these out in its terminal_<platform>.cpp; choose_setup turns them into the console's setup.
#pragma once

#include <optional>
#include <string>

#include "console/console.h"

namespace zanth::console {

/// What the start-up step finds out about the process.
struct TerminalFacts {
  bool output_is_terminal = false;
  bool input_is_terminal = false;
  /// Standard output is a console that takes its colours as attributes of its cells through
  /// the system, not as sequences in the text (the Windows console); TERM says nothing there.
  bool console_takes_attributes = false;
  int columns = 0;                      ///< the terminal's width; 0 when it does not say
  std::optional<std::string> term;      ///< TERM
  std::optional<std::string> no_color;  ///< NO_COLOR
  bool error_is_terminal = false;       ///< standard error is a terminal too
};

/// What this process's standard output, input and error are, by the platform's own calls; TERM
/// and NO_COLOR are left unset (detect_setup reads them, alike on every platform).
TerminalFacts detect_terminal_facts();

/// The console's setup for those facts: the screen on a terminal, at its width (80 for a width
/// of 0), coloured unless TERM is unset, empty or "dumb" or NO_COLOR is set and not empty (a
/// console that takes attributes only heeds NO_COLOR); otherwise plain redirected bytes at 80
/// columns.
Setup choose_setup(const TerminalFacts& facts);

}  // namespace zanth::console
