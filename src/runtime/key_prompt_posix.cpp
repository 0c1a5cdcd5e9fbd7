// The keys of the key prompt on a POSIX terminal.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "runtime/prompt_keys.h"
#include "runtime/system_calls_posix.h"
#include "runtime/terminal_settings_posix.h"

namespace zanth::runtime::prompt_keys {
namespace {

// The bytes of one key (an arrow key, a function key, a UTF-8 character) arrive together; the
// rest of a sequence is taken to have come when the terminal stays quiet this long.
constexpr std::chrono::milliseconds kKeySequenceGap{100};
constexpr int kMostSequenceReads = 10;

// The settings found by take_quiet_keys, which restore_console puts back.
termios original{};

bool input_arrives_within(std::chrono::milliseconds timeout) {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  const int ready = posix::retry_interrupted(
      [&] { return ::poll(&entry, 1, static_cast<int>(timeout.count())); });
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

// Reads what is there into `buffer`; the byte count, 0 at the end of input or on a hang-up.
ssize_t read_some_input(char (&buffer)[64]) {
  return posix::retry_interrupted([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
}

// Waits for one key and returns its first byte, or nothing at the end of input.
std::optional<char> wait_for_one_key() {
  char buffer[64];
  if (read_some_input(buffer) <= 0)
    return std::nullopt;
  const char first = buffer[0];
  for (int reads = 0; reads < kMostSequenceReads && input_arrives_within(kKeySequenceGap);
       ++reads) {
    if (read_some_input(buffer) <= 0)
      return first;
  }
  // Whatever is left of the key must not reach the shell.
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  return first;
}

// Whether `key` is the character `control` that the terminal itself would have taken as a
// signal, were it not reading single keys.
bool is_signal_key(char key, cc_t control) {
  return (original.c_lflag & ISIG) != 0 && control != _POSIX_VDISABLE &&
         static_cast<cc_t>(key) == control;
}

}  // namespace

bool console_present() {
  return ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
}

bool take_quiet_keys() {
  if (::tcgetattr(STDIN_FILENO, &original) != 0)
    return false;
  posix::remember_terminal_settings(original);
  termios quiet = original;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | IEXTEN);
  posix::use_terminal_settings(quiet);
  return true;
}

void take_single_keys() {
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  termios single_key = original;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | IEXTEN | ICANON);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  posix::use_terminal_settings(single_key);
}

Key next_key() {
  const std::optional<char> key = wait_for_one_key();
  if (!key)
    return Key::NoMore;
  if (is_signal_key(*key, original.c_cc[VINTR]))
    return Key::Interrupt;
  if (is_signal_key(*key, original.c_cc[VSUSP]))
    return Key::Suspend;
  return Key::Ordinary;
}

// To the whole process group, as the terminal sends its suspend key's signal: a script that ran
// the tool stops with it, and its shell sees the job stopped. The handler of the stop puts the
// terminal back, and takes the prompt's settings again once continued. The signal reaches this
// thread before kill returns (the others block it), and so does the SIGCONT that continues it;
// in a process group that no shell controls the system discards the stop and nothing counts.
bool stop_as_job() {
  const unsigned continued_before = posix::continued_count();
  ::kill(0, SIGTSTP);
  return posix::continued_count() != continued_before;
}

void restore_console() {
  posix::set_terminal(original);
  posix::forget_terminal_settings();
}

}  // namespace zanth::runtime::prompt_keys
