// The console's keys as the key prompt reads them: the few calls its steps need from each
// platform (key_prompt_posix.cpp, key_prompt_win32.cpp). key_prompt.cpp holds the steps.
#pragma once

namespace zanth::runtime::prompt_keys {

/// What a key typed at the prompt is.
enum class Key {
  Ordinary,   ///< any key but the two below
  Interrupt,  ///< the interrupt key (Ctrl-C)
  Suspend,    ///< the terminal's suspend key (Ctrl-Z on POSIX; Windows has none)
  NoMore,     ///< the input ended or can no longer be read: no key will come
};

/// True when standard input and standard output are both the console.
bool console_present();

/// From now on keys are neither shown nor taken as a break, until restore_console; a signal (on
/// Windows, a control event) that ends or stops the run meanwhile puts the console back first.
/// False, with nothing changed, when the console's settings cannot be read.
bool take_quiet_keys();

/// Drops the keys typed so far and reads one key at a time from now on.
void take_single_keys();

/// Waits for the next key; whatever else it sent (the rest of an arrow key's sequence) is
/// dropped with it.
Key next_key();

/// Stops the run as a job, as the suspend key stops a program that reads lines, the console as
/// it was found while stopped; returns true once the run is continued, the prompt's settings
/// taken again. Where nothing can continue a stopped run it returns false at once, not stopped.
bool stop_as_job();

/// Puts the console's settings back exactly as take_quiet_keys found them.
void restore_console();

}  // namespace zanth::runtime::prompt_keys
