// The key prompt after an error report: its text, the pause, one key and what that key answers.
#include <chrono>
#include <thread>

#include "runtime/prompt_keys.h"
#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

using prompt_keys::Key;

constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";
// The pause between the prompt and the wait; keys typed until its end are dropped.
constexpr std::chrono::milliseconds kPromptPause{100};

}  // namespace

PromptAnswer key_prompt() {
  if (!prompt_keys::console_present())
    return PromptAnswer::AnyKey;
  write_standard_output(kLineEnd);
  write_standard_output(kPrompt);
  if (!prompt_keys::take_quiet_keys()) {
    write_standard_output(kLineEnd);
    return PromptAnswer::AnyKey;
  }
  std::this_thread::sleep_for(kPromptPause);
  prompt_keys::take_single_keys();
  Key key = prompt_keys::next_key();
  // The suspend key stops the run as a job and answers nothing. Brought back, the prompt is
  // shown again where the shell left the cursor, as a program asking for a password does (the
  // screen may have scrolled or been cleared meanwhile), and waits on for its key.
  while (key == Key::Suspend) {
    if (prompt_keys::stop_as_job())
      write_standard_output(kPrompt);
    key = prompt_keys::next_key();
  }
  prompt_keys::restore_console();
  write_standard_output(kLineEnd);
  // Ctrl-C answers the prompt like any key, and then the run ends as interrupted.
  return key == Key::Interrupt ? PromptAnswer::Interrupt : PromptAnswer::AnyKey;
}

}  // namespace zanth::runtime
