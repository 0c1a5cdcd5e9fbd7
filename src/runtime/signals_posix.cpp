// The signals that end or stop a run, on POSIX.
//
// A signal that ends the run must not leave the terminal broken: the handler puts back the
// settings the key prompt changed, the display's attributes and cursor, and the speaker, with
// async-signal-safe calls only, and then lets the signal end the process as it would have. A
// stop signal puts the settings and the display back before the process stops; when it is
// continued, the prompt's settings are taken again.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "runtime/background_thread.h"
#include "runtime/restore_actions.h"
#include "runtime/runtime.h"
#include "runtime/system_calls_posix.h"
#include "runtime/terminal_settings_posix.h"

namespace zanth::runtime {

namespace {

// The signals whose default action ends the process that arrive from outside it (a key, kill,
// a timer, a resource limit); the real-time signals join them. Blocked on background threads,
// so that their handler runs on the main thread. SIGPIPE and SIGXFSZ are write results instead.
constexpr std::array kSentEndingSignals = {
    SIGINT,    SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGIO,   SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals of a fault of the thread that runs (and of abort), which only that thread can
// take: never blocked, their handler runs where the fault happened.
constexpr std::array kFaultSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Shared with the signal handlers. The settings in use are written to the slot the handlers do
// not read and then published, so that a handler never sees half of them.
termios saved_settings{};
std::array<termios, 2> settings_in_use{};
std::atomic<int> settings_in_use_slot{-1};
std::atomic<bool> settings_changed{false};
// Counted by the handler of SIGCONT, so that the key prompt can tell a stop from a stop request
// that the system discarded.
std::atomic<unsigned> times_continued{0};
// Set by install_signal_handlers; the handlers follow when there is first something to put back.
std::atomic<bool> handlers_due{false};
// Set by install_signal_handlers for good: the process is a run, whose changes hold signals.
std::atomic<bool> signal_handling_set_up{false};
std::atomic<bool> pipe_signal_ignored_at_start{false};

template <typename Visit>
void for_each_ending_signal(Visit visit) {
  for (int signal_number : kSentEndingSignals)
    visit(signal_number);
  for (int signal_number : kFaultSignals)
    visit(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    visit(signal_number);
}

// The signals sent to end the process: those a change of the node file holds back.
sigset_t ending_signal_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal_number : kSentEndingSignals)
    ::sigaddset(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    ::sigaddset(&set, signal_number);
  return set;
}

// The signals handled on the main thread only.
sigset_t sent_signal_set() {
  sigset_t set = ending_signal_set();
  ::sigaddset(&set, SIGTSTP);
  ::sigaddset(&set, SIGCONT);
  return set;
}

// Every signal with a handler here: none of them interrupts another's handler.
sigset_t handled_signal_set() {
  sigset_t set = sent_signal_set();
  for (int signal_number : kFaultSignals)
    ::sigaddset(&set, signal_number);
  return set;
}

void put_terminal_back() noexcept {
  if (settings_changed.load())
    posix::set_terminal(saved_settings);
  restore_actions::restore_display();
}

// Sends `signal_number` to this thread again and lets it through: with its default action in
// place, it ends or stops the process here.
void take_default_action(int signal_number) noexcept {
  ::raise(signal_number);
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  ::sigaddset(&unblocked, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

// Only a process in the terminal's foreground may set it; one continued in the background takes
// the settings when it is brought back, and is continued again then.
void take_prompt_settings_again() noexcept {
  const int slot = settings_in_use_slot.load();
  if (settings_changed.load() && slot >= 0 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp())
    posix::set_terminal(settings_in_use[static_cast<std::size_t>(slot)]);
}

extern "C" void end_by_signal(int signal_number) {
  restore_actions::silence_speaker();
  put_terminal_back();
  // The handler was installed to reset itself, so the signal now takes its default action.
  take_default_action(signal_number);
}

extern "C" void stop_by_signal(int signal_number) {
  const int saved_errno = errno;
  put_terminal_back();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  ::sigemptyset(&stop.sa_mask);
  struct sigaction handler {};
  ::sigaction(signal_number, &stop, &handler);
  // Here once continued, or at once where the system discards the stop (a process group that
  // no shell controls); either way the prompt goes on in its own settings.
  take_default_action(signal_number);
  ::sigaction(signal_number, &handler, nullptr);
  take_prompt_settings_again();
  errno = saved_errno;
}

// Also after a stop that no handler saw (SIGSTOP).
extern "C" void continue_by_signal(int) {
  const int saved_errno = errno;
  times_continued.fetch_add(1);
  take_prompt_settings_again();
  errno = saved_errno;
}

// A signal the caller chose to ignore (nohup, a background job) stays ignored. Installed first
// and put back when it was ignored: one call for each of some fifty signals, not two.
void install_unless_ignored(int signal_number, const struct sigaction& action) {
  struct sigaction inherited {};
  if (::sigaction(signal_number, &action, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
    ::sigaction(signal_number, &inherited, nullptr);
}

// Blocks the signals sent to the process on the calling thread for as long as it lives, so
// that a thread started meanwhile inherits the mask.
class SentSignalsBlocked {
 public:
  SentSignalsBlocked() {
    const sigset_t blocked = sent_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~SentSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SentSignalsBlocked(const SentSignalsBlocked&) = delete;
  SentSignalsBlocked& operator=(const SentSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Until the terminal, the display or the speaker has been changed, a signal's own default action
// leaves nothing behind, so the handlers wait until then: a run with redirected output, as
// from a script, makes none of these fifty-odd calls (about 4% of a toggle's time measured
// by bench/process).
void install_handlers_when_due() noexcept {
  if (!handlers_due.exchange(false))
    return;
  const sigset_t handled = handled_signal_set();
  struct sigaction end {};
  end.sa_handler = end_by_signal;
  end.sa_flags = SA_RESETHAND;
  end.sa_mask = handled;
  for_each_ending_signal([&](int signal_number) { install_unless_ignored(signal_number, end); });

  struct sigaction stop {};
  stop.sa_handler = stop_by_signal;
  stop.sa_mask = handled;
  install_unless_ignored(SIGTSTP, stop);

  struct sigaction resume {};
  resume.sa_handler = continue_by_signal;
  resume.sa_mask = handled;
  install_unless_ignored(SIGCONT, resume);
}

}  // namespace

namespace posix {

void set_terminal(const termios& settings) noexcept {
  retry_interrupted([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &settings); });
}

void remember_terminal_settings(const termios& original) noexcept {
  install_handlers_when_due();
  saved_settings = original;
  settings_changed.store(true);
}

void use_terminal_settings(const termios& settings) noexcept {
  const int slot = settings_in_use_slot.load() == 0 ? 1 : 0;
  settings_in_use[static_cast<std::size_t>(slot)] = settings;
  settings_in_use_slot.store(slot);
  set_terminal(settings);
}

void forget_terminal_settings() noexcept {
  settings_changed.store(false);
  settings_in_use_slot.store(-1);
}

unsigned continued_count() noexcept {
  return times_continued.load();
}

}  // namespace posix

void restore_actions::prepare_handlers() noexcept {
  install_handlers_when_due();
}

void install_signal_handlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  struct sigaction inherited {};
  if (::sigaction(SIGPIPE, &ignore, &inherited) == 0)
    pipe_signal_ignored_at_start.store(inherited.sa_handler == SIG_IGN);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  handlers_due.store(true);
  signal_handling_set_up.store(true);
}

bool closed_pipe_ends_the_run() noexcept {
  return !pipe_signal_ignored_at_start.load();
}

namespace {
// The main thread's alone, like the hold.
sigset_t mask_before_hold;
bool holding = false;
}  // namespace

void hold_ending_signals() noexcept {
  if (holding || !signal_handling_set_up.load())
    return;
  const sigset_t held = ending_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &held, &mask_before_hold);
  holding = true;
}

void release_ending_signals() noexcept {
  if (!holding)
    return;
  holding = false;
  ::pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

std::thread start_background_thread(std::function<void()> body) {
  SentSignalsBlocked blocked;
  return std::thread(std::move(body));
}

namespace {

// Ends the process by `signal_number` with its default action; not reached after that, but
// should it be, with the status a shell gives that signal.
[[noreturn]] void end_by_default_action(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  take_default_action(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace

void end_as_interrupted() {
  end_by_default_action(SIGINT);
}

void end_as_closed_pipe() {
  end_by_default_action(SIGPIPE);
}

}  // namespace zanth::runtime
