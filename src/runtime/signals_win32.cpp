// The console control events that end a run, on Windows.
//
// Ctrl-C, Ctrl-Break, closing the console window, and a logoff or shutdown (which reach the
// console programs of a service) end a console program. Windows runs the one control handler on
// a thread of its own while the tool's thread goes on, so the handler puts back what the run
// changed (the speaker, the key prompt's input mode, the display) and then ends the process
// itself, with the exit code an interrupted console program has, rather than letting the
// process's own clean-up run beside a thread that may be in the middle of anything.
// Once a change of the node file has begun to be written, the handler leaves the end to the
// tool's thread: it completes the run and ends the process by its status, or through
// release_ending_signals when nothing was changed.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "runtime/background_thread.h"
#include "runtime/console_input_win32.h"
#include "runtime/restore_actions.h"
#include "runtime/runtime.h"

namespace zanth::runtime {

namespace {

// Left to the system, each of these ends the process at once, in the middle of a change too.
constexpr std::array kEndingEvents = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT,
                                      CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};

std::atomic<DWORD> saved_input_mode{0};
std::atomic<bool> input_mode_changed{false};

// The hold and an event that came meanwhile, shared by the tool's thread and the handler's.
std::mutex hold_mutex;
bool holding = false;
bool event_pending = false;

[[noreturn]] void wait_for_the_end() {
  for (;;)
    ::Sleep(INFINITE);
}

// On whichever thread gets here first; the other waits for the end it makes.
[[noreturn]] void end_by_control_event() noexcept {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    wait_for_the_end();
  restore_actions::silence_speaker();
  if (input_mode_changed.load())
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_input_mode.load());
  restore_actions::restore_display();
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  wait_for_the_end();
}

}  // namespace

namespace win32 {

// Windows gives the handler a few seconds before it ends the process itself (five for a closed
// console); a run completes in a fraction of one.
BOOL WINAPI on_control_event(DWORD event) {
  if (std::find(kEndingEvents.begin(), kEndingEvents.end(), event) == kEndingEvents.end())
    return FALSE;
  bool held = false;
  {
    const std::lock_guard lock(hold_mutex);
    event_pending = true;
    held = holding;
  }
  if (held)
    wait_for_the_end();
  end_by_control_event();
}

void remember_input_mode(DWORD mode) noexcept {
  saved_input_mode.store(mode);
  input_mode_changed.store(true);
}

void forget_input_mode() noexcept {
  input_mode_changed.store(false);
}

}  // namespace win32

// A closed pipe or a full disk on standard output is a failed WriteFile on Windows, never a
// signal, so only the control events need a handler; it is needed from the start, since the
// system's own action would end the process in the middle of a change.
void install_signal_handlers() {
  ::SetConsoleCtrlHandler(win32::on_control_event, TRUE);
}

// The handler is in place from the start.
void restore_actions::prepare_handlers() noexcept {}

// Windows has no signal for a closed pipe that a caller could ignore to ask for a report instead.
bool closed_pipe_ends_the_run() noexcept {
  return true;
}

void hold_ending_signals() noexcept {
  bool pending = false;
  {
    const std::lock_guard lock(hold_mutex);
    pending = event_pending;
    holding = !pending;
  }
  // The handler saw no hold and is ending the process: nothing may be written now.
  if (pending)
    end_by_control_event();
}

void release_ending_signals() noexcept {
  bool end_now = false;
  {
    const std::lock_guard lock(hold_mutex);
    if (!holding)
      return;
    holding = false;
    end_now = event_pending;
  }
  if (end_now)
    end_by_control_event();
}

// The control handler runs on a thread of the system's own, so no thread of the tool needs
// keeping away from it.
std::thread start_background_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace zanth::runtime
