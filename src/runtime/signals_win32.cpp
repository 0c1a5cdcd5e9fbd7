// The console control events that end a run, on Windows.
//
// Ctrl-C, Ctrl-Break and closing the console window end a console program. Windows runs the
// handler on a thread of its own while the tool's thread goes on, so the handler waits while a
// change of the node file is being written, puts back what it must (the key prompt's input
// mode, the display, the speaker) and then ends the process itself, with the exit code an
// interrupted console program has, rather than letting the process's own clean-up run beside a
// thread that may be in the middle of anything.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "runtime/console_input_win32.h"
#include "runtime/runtime.h"

namespace zanth::runtime {

namespace {

constexpr std::array kEndingEvents = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT};

std::atomic<DWORD> saved_input_mode{0};
std::atomic<bool> input_mode_changed{false};
std::atomic<const char*> display_restore_bytes{nullptr};
std::atomic<std::size_t> display_restore_length{0};
std::atomic<void (*)() noexcept> speaker_off_action{nullptr};

// Set while nothing is held back: a manual-reset event, so that the handler passes at once then
// and otherwise waits for the release. Windows gives the handler of a closed console five
// seconds; a change is written in a fraction of one.
HANDLE nothing_held() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return event;
}

BOOL WINAPI end_by_control_event(DWORD event) {
  if (std::find(kEndingEvents.begin(), kEndingEvents.end(), event) == kEndingEvents.end())
    return FALSE;
  if (const HANDLE released = nothing_held())
    ::WaitForSingleObject(released, INFINITE);
  if (void (*speaker_off)() noexcept = speaker_off_action.load())
    speaker_off();
  if (input_mode_changed.load())
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_input_mode.load());
  if (const char* bytes = display_restore_bytes.load())
    write_standard_output(std::string_view(bytes, display_restore_length.load()));
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

namespace win32 {

void remember_input_mode(DWORD mode) noexcept {
  saved_input_mode.store(mode);
  input_mode_changed.store(true);
}

void forget_input_mode() noexcept {
  input_mode_changed.store(false);
}

}  // namespace win32

// A closed pipe or a full disk on standard output is a failed WriteFile on Windows, never a
// signal, so only the control events need a handler.
void install_signal_handlers() {
  nothing_held();
  ::SetConsoleCtrlHandler(end_by_control_event, TRUE);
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

void hold_ending_signals() noexcept {
  if (const HANDLE released = nothing_held())
    ::ResetEvent(released);
}

void release_ending_signals() noexcept {
  if (const HANDLE released = nothing_held())
    ::SetEvent(released);
}

// The control handler runs on a thread of the system's own, so no thread of the tool needs
// keeping away from it.
std::thread start_background_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace zanth::runtime
