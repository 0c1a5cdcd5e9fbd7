// The signals that end a run, on POSIX.
//
// A signal that ends the run must not leave the terminal broken: the handler puts back the
// settings the key prompt changed, the display's attributes and cursor, and the speaker, with
// async-signal-safe calls only, and then lets the signal end the process as it would have.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "runtime/runtime.h"
#include "runtime/system_calls_posix.h"
#include "runtime/terminal_settings_posix.h"

namespace zanth::runtime {

namespace {

constexpr std::array kTerminalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Shared with the signal handler.
termios saved_settings{};
std::atomic<bool> settings_changed{false};
std::atomic<const char*> display_restore_bytes{nullptr};
std::atomic<std::size_t> display_restore_length{0};
std::atomic<void (*)() noexcept> speaker_off_action{nullptr};

sigset_t terminal_signal_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal_number : kTerminalSignals)
    ::sigaddset(&set, signal_number);
  return set;
}

extern "C" void end_by_signal(int signal_number) {
  if (void (*speaker_off)() noexcept = speaker_off_action.load())
    speaker_off();
  if (settings_changed.load())
    posix::set_terminal(saved_settings);
  if (const char* bytes = display_restore_bytes.load())
    posix::write_all(STDOUT_FILENO, bytes, display_restore_length.load());
  // The handler was installed to reset itself, so the signal now takes its default action as
  // soon as it is no longer blocked.
  ::raise(signal_number);
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  ::sigaddset(&unblocked, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

// Blocks the terminal signals on the calling thread for as long as it lives, so that a thread
// started meanwhile inherits the mask.
class TerminalSignalsBlocked {
 public:
  TerminalSignalsBlocked() {
    const sigset_t blocked = terminal_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~TerminalSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminalSignalsBlocked(const TerminalSignalsBlocked&) = delete;
  TerminalSignalsBlocked& operator=(const TerminalSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

namespace posix {

void set_terminal(const termios& settings) noexcept {
  retry_interrupted([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &settings); });
}

void remember_terminal_settings(const termios& original) noexcept {
  saved_settings = original;
  settings_changed.store(true);
}

void forget_terminal_settings() noexcept {
  settings_changed.store(false);
}

}  // namespace posix

void install_signal_handlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction restore {};
  restore.sa_handler = end_by_signal;
  restore.sa_flags = SA_RESETHAND;
  restore.sa_mask = terminal_signal_set();
  for (int signal_number : kTerminalSignals) {
    struct sigaction inherited {};
    ::sigaction(signal_number, nullptr, &inherited);
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (inherited.sa_handler != SIG_IGN)
      ::sigaction(signal_number, &restore, nullptr);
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

std::thread start_background_thread(std::function<void()> body) {
  TerminalSignalsBlocked blocked;
  return std::thread(std::move(body));
}

}  // namespace zanth::runtime
