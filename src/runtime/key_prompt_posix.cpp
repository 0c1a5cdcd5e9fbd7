// The key prompt after an error report, on a POSIX terminal.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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

// The key is the interrupt key when it is the character the terminal itself would have taken
// as one, were it not reading single keys.
PromptAnswer answer_of(std::optional<char> key, const termios& original) {
  const cc_t interrupt = original.c_cc[VINTR];
  const bool enabled = (original.c_lflag & ISIG) != 0 && interrupt != _POSIX_VDISABLE;
  return key && enabled && static_cast<cc_t>(*key) == interrupt ? PromptAnswer::Interrupt
                                                                : PromptAnswer::AnyKey;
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
  posix::use_terminal_settings(quiet);
  std::this_thread::sleep_for(kPromptPause);
  ::tcflush(STDIN_FILENO, TCIFLUSH);

  // One key at a time, Ctrl-C included: it answers the prompt and then ends the run.
  termios single_key = quiet;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  posix::use_terminal_settings(single_key);
  const std::optional<char> key = wait_for_one_key();

  posix::set_terminal(original);
  posix::forget_terminal_settings();
  write_standard_output(kLineEnd);
  return answer_of(key, original);
}

}  // namespace zanth::runtime
