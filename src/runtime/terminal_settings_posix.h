// The terminal settings the key prompt changes, shared with the signal handlers that must put
// them back when a signal ends or stops the run in the middle of the prompt.
#pragma once

#include <termios.h>

namespace zanth::runtime::posix {

/// Applies `settings` to standard input now, retrying an interrupted call. Async-signal-safe.
void set_terminal(const termios& settings) noexcept;

/// From now on a signal that ends or stops the run puts `original` back first.
void remember_terminal_settings(const termios& original) noexcept;

/// Applies `settings` now and again whenever the process is continued after a stop, while it
/// is in the terminal's foreground.
void use_terminal_settings(const termios& settings) noexcept;

/// The settings are back as they were: the handlers leave the terminal alone again.
void forget_terminal_settings() noexcept;

/// How many times the process has been continued after a stop so far. Async-signal-safe.
unsigned continued_count() noexcept;

}  // namespace zanth::runtime::posix
