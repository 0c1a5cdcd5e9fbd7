// The key prompt after an error report, on a POSIX terminal.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/system_calls_posix.h"
#include "runtime/terminal_settings_posix.h"

namespace zanth::runtime {

namespace {

constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";
// The pause between the prompt and the wait; keys typed until its end are discarded.
constexpr std::chrono::milliseconds kPromptPause{100};
// The bytes of one key (an arrow key, a function key, a UTF-8 character) arrive together; the
// rest of a sequence is taken to have come when the terminal stays quiet this long.
constexpr std::chrono::milliseconds kKeySequenceGap{100};
constexpr int kMostSequenceReads = 10;

bool input_arrives_within(std::chrono::milliseconds timeout) {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  const int ready = posix::retry_interrupted(
      [&] { return ::poll(&entry, 1, static_cast<int>(timeout.count())); });
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

// Reads what is there; false at the end of input or on a hang-up.
bool read_some_input() {
  char buffer[64];
  return posix::retry_interrupted([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); }) > 0;
}

void wait_for_one_key() {
  if (!read_some_input())
    return;
  for (int reads = 0; reads < kMostSequenceReads && input_arrives_within(kKeySequenceGap);
       ++reads) {
    if (!read_some_input())
      return;
  }
  // Whatever is left of the key must not reach the shell.
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace

PromptAnswer key_prompt() {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0)
    return PromptAnswer::AnyKey;
  write_standard_output(kLineEnd);
  write_standard_output(kPrompt);
  termios original{};
  if (::tcgetattr(STDIN_FILENO, &original) != 0) {
    write_standard_output(kLineEnd);
    return PromptAnswer::AnyKey;
  }
  posix::remember_terminal_settings(original);

  // Keys typed during the pause are neither shown nor taken as a break; they are discarded.
  termios quiet = original;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | IEXTEN);
  posix::set_terminal(quiet);
  std::this_thread::sleep_for(kPromptPause);
  ::tcflush(STDIN_FILENO, TCIFLUSH);

  // One key at a time, Ctrl-C included.
  termios single_key = quiet;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  posix::set_terminal(single_key);
  wait_for_one_key();

  posix::set_terminal(original);
  posix::forget_terminal_settings();
  write_standard_output(kLineEnd);
  return PromptAnswer::AnyKey;
}

}  // namespace zanth::runtime
