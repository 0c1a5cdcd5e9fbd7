// The keys of the key prompt on a Windows console.
#include <windows.h>

#include <algorithm>
#include <array>

#include "runtime/console_input_win32.h"
#include "runtime/prompt_keys.h"

namespace zanth::runtime::prompt_keys {
namespace {

// Ctrl-C read as a character, with processed input off.
constexpr wchar_t kInterruptCharacter = 0x03;

// Keys that only change the next key: on the PC they never reached the keyboard buffer that the
// prompt waits on, so pressing Ctrl on the way to Ctrl-C answers nothing yet.
constexpr std::array<WORD, 8> kShiftKeys = {VK_SHIFT,   VK_CONTROL, VK_MENU, VK_CAPITAL,
                                            VK_NUMLOCK, VK_SCROLL,  VK_LWIN, VK_RWIN};

// The input mode found by take_quiet_keys, which restore_console puts back.
DWORD original_mode = 0;

HANDLE input() {
  return ::GetStdHandle(STD_INPUT_HANDLE);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool console_present() {
  return is_console(input()) && is_console(::GetStdHandle(STD_OUTPUT_HANDLE));
}

// Keys are neither echoed nor taken as a break: Ctrl-C arrives as a key of its own. The console
// has no line mode to leave for single keys, so this mode serves the whole prompt.
bool take_quiet_keys() {
  if (!::GetConsoleMode(input(), &original_mode))
    return false;
  win32::remember_input_mode(original_mode);
  ::SetConsoleMode(input(),
                   original_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                                       ENABLE_ECHO_INPUT));
  return true;
}

void take_single_keys() {
  ::FlushConsoleInputBuffer(input());
}

Key next_key() {
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input(), &record, 1, &read) || read == 0)
      return Key::NoMore;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
      continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (std::find(kShiftKeys.begin(), kShiftKeys.end(), key.wVirtualKeyCode) != kShiftKeys.end())
      continue;
    return key.uChar.UnicodeChar == kInterruptCharacter ? Key::Interrupt : Key::Ordinary;
  }
}

// A Windows console has no jobs to stop; no key is the suspend key there.
bool stop_as_job() {
  return false;
}

void restore_console() {
  ::SetConsoleMode(input(), original_mode);
  win32::forget_input_mode();
}

}  // namespace zanth::runtime::prompt_keys
