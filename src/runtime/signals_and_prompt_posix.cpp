// Standard output, the key prompt and the signals that end a run, on a POSIX terminal.
//
// A signal that ends the run must not leave the terminal broken: the handler puts back the
// settings the key prompt changed, the display's attributes and cursor, and the speaker, with
// async-signal-safe calls only, and then lets the signal end the process as it would have.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "runtime/runtime.h"

namespace zanth::runtime {

namespace {

constexpr std::array kTerminalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";
// The pause between the prompt and the wait; keys typed until its end are discarded.
constexpr std::chrono::milliseconds kPromptPause{100};
// The bytes of one key (an arrow key, a function key, a UTF-8 character) arrive together; the
// rest of a sequence is taken to have come when the terminal stays quiet this long.
constexpr std::chrono::milliseconds kKeySequenceGap{100};
constexpr int kMostSequenceReads = 10;

// Shared with the signal handler.
termios saved_settings{};
std::atomic<bool> settings_changed{false};
std::atomic<const char*> display_restore_bytes{nullptr};
std::atomic<std::size_t> display_restore_length{0};
std::atomic<void (*)() noexcept> speaker_off_action{nullptr};

// Async-signal-safe.
void write_all(int descriptor, const char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t written = ::write(descriptor, bytes, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Async-signal-safe.
void set_terminal(const termios& settings) noexcept {
  while (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

extern "C" void end_by_signal(int signal_number) {
  if (void (*speaker_off)() noexcept = speaker_off_action.load()) {
    speaker_off();
  }
  if (settings_changed.load()) {
    set_terminal(saved_settings);
  }
  if (const char* bytes = display_restore_bytes.load()) {
    write_all(STDOUT_FILENO, bytes, display_restore_length.load());
  }
  // The handler was installed to reset itself, so the signal now takes its default action as
  // soon as it is no longer blocked.
  ::raise(signal_number);
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  ::sigaddset(&unblocked, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

void pause_for(std::chrono::nanoseconds length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  timespec left{static_cast<std::time_t>(seconds.count()),
                static_cast<long>((length - seconds).count())};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool input_arrives_within(std::chrono::milliseconds timeout) {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

// Reads what is there; false at the end of input or on a hang-up.
bool read_some_input() {
  char buffer[64];
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
      return true;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

void wait_for_one_key() {
  if (!read_some_input()) {
    return;
  }
  for (int reads = 0; reads < kMostSequenceReads && input_arrives_within(kKeySequenceGap);
       ++reads) {
    if (!read_some_input()) {
      return;
    }
  }
  // Whatever is left of the key must not reach the shell.
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace

void write_standard_output(std::string_view bytes) noexcept {
  write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

void open_missing_standard_descriptors() noexcept {
  for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lower descriptors are open by now, so this one is the lowest free.
    const int opened = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      ::dup2(opened, descriptor);
      ::close(opened);
    }
  }
}

void install_signal_handlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction restore {};
  restore.sa_handler = end_by_signal;
  restore.sa_flags = SA_RESETHAND;
  ::sigemptyset(&restore.sa_mask);
  for (int signal_number : kTerminalSignals) {
    ::sigaddset(&restore.sa_mask, signal_number);
  }
  for (int signal_number : kTerminalSignals) {
    struct sigaction inherited {};
    ::sigaction(signal_number, nullptr, &inherited);
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (inherited.sa_handler != SIG_IGN) {
      ::sigaction(signal_number, &restore, nullptr);
    }
  }
}

void set_display_restore(std::string_view bytes) noexcept {
  // The handler sees either no bytes or a matching pointer and length.
  display_restore_bytes.store(nullptr);
  display_restore_length.store(bytes.size());
  display_restore_bytes.store(bytes.data());
}

void set_speaker_off(void (*speaker_off)() noexcept) noexcept {
  speaker_off_action.store(speaker_off);
}

void key_prompt() {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    return;
  }
  write_standard_output(kLineEnd);
  write_standard_output(kPrompt);
  termios original{};
  if (::tcgetattr(STDIN_FILENO, &original) != 0) {
    write_standard_output(kLineEnd);
    return;
  }
  saved_settings = original;
  settings_changed.store(true);

  // Keys typed during the pause are neither shown nor taken as a break; they are discarded.
  termios quiet = original;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | IEXTEN);
  set_terminal(quiet);
  pause_for(kPromptPause);
  ::tcflush(STDIN_FILENO, TCIFLUSH);

  // One key at a time, Ctrl-C included.
  termios single_key = quiet;
  single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  set_terminal(single_key);
  wait_for_one_key();

  set_terminal(original);
  settings_changed.store(false);
  write_standard_output(kLineEnd);
}

}  // namespace zanth::runtime
