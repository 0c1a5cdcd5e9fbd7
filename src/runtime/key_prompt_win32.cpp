// The key prompt after an error report, on a Windows console.
#include <windows.h>

#include <algorithm>
#include <array>

#include "runtime/console_input_win32.h"
#include "runtime/runtime.h"

namespace zanth::runtime {

namespace {

constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";
// The pause between the prompt and the wait; keys typed until its end are discarded.
constexpr DWORD kPromptPauseMilliseconds = 100;
// Ctrl-C read as a character, with processed input off.
constexpr wchar_t kInterruptCharacter = 0x03;

// Keys that only change the next key: on the PC they never reached the keyboard buffer that the
// prompt waits on, so pressing Ctrl on the way to Ctrl-C answers nothing yet.
constexpr std::array<WORD, 8> kShiftKeys = {VK_SHIFT,   VK_CONTROL, VK_MENU, VK_CAPITAL,
                                            VK_NUMLOCK, VK_SCROLL,  VK_LWIN, VK_RWIN};

bool is_console(HANDLE handle, DWORD& mode) {
  return ::GetConsoleMode(handle, &mode) != 0;
}

// The first key pressed, or AnyKey when the console can no longer be read.
PromptAnswer wait_for_one_key(HANDLE input) {
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &read) || read == 0)
      return PromptAnswer::AnyKey;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
      continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (std::find(kShiftKeys.begin(), kShiftKeys.end(), key.wVirtualKeyCode) != kShiftKeys.end())
      continue;
    return key.uChar.UnicodeChar == kInterruptCharacter ? PromptAnswer::Interrupt
                                                        : PromptAnswer::AnyKey;
  }
}

}  // namespace

PromptAnswer key_prompt() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD original = 0;
  DWORD output_mode = 0;
  if (!is_console(input, original) || !is_console(::GetStdHandle(STD_OUTPUT_HANDLE), output_mode))
    return PromptAnswer::AnyKey;
  write_standard_output(kLineEnd);
  write_standard_output(kPrompt);
  win32::remember_input_mode(original);

  // Keys are neither echoed nor taken as a break: Ctrl-C arrives as a key of its own.
  ::SetConsoleMode(input, original & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT |
                                                         ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  ::Sleep(kPromptPauseMilliseconds);
  ::FlushConsoleInputBuffer(input);
  const PromptAnswer answer = wait_for_one_key(input);

  ::SetConsoleMode(input, original);
  win32::forget_input_mode();
  write_standard_output(kLineEnd);
  return answer;
}

}  // namespace zanth::runtime
