// Ctrl-C, Ctrl-Break, a logoff, a shutdown and the key prompt on a Windows console: programs
// with a console of their own, the test attached to it to raise the events there and to type
// keys.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <thread>

#include "runtime/console_input_win32.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "windows/console_process_win32.h"
#include "windows/zanth_process_win32.h"

namespace zanth {
namespace {

using testing::ConsoleProcess;
using testing::TempDir;

constexpr DWORD kInterrupted = STATUS_CONTROL_C_EXIT;

// This test program, run again with this variable set, takes the part of a run that receives
// a control event (receive_control_event below) and ends before any test starts; the second
// variable names the event.
constexpr std::wstring_view kRunVariable = L"ZANTH_TEST_CTRL_C_RUN";
constexpr std::wstring_view kEventVariable = L"ZANTH_TEST_CONTROL_EVENT";
// The exit code that run ends with by itself.
constexpr DWORD kRunsOwnStatus = 5;
// The system starts the handler on a thread of its own soon after the event; this is ample.
constexpr DWORD kHandlerMilliseconds = 1000;

struct NamedEvent {
  std::wstring_view name;
  DWORD event;
};

// Ctrl-C is raised on the console; a logoff and a shutdown, which no program can raise and which
// reach only a service's console programs, are handed to the installed handler on a thread of
// their own, as the system hands them.
constexpr NamedEvent kEvents[] = {
    {L"Ctrl-C", CTRL_C_EVENT},
    {L"logoff", CTRL_LOGOFF_EVENT},
    {L"shutdown", CTRL_SHUTDOWN_EVENT},
};

std::wstring environment_value(std::wstring_view name) {
  wchar_t value[32];
  const DWORD length = ::GetEnvironmentVariableW(std::wstring(name).c_str(), value, 32);
  return length > 0 && length < 32 ? std::wstring(value, length) : std::wstring();
}

// `event_name` while the ending events are held back as `hold` says ("none": not held at all;
// "released": released, as by a run that left the node file unchanged; "kept": never released,
// as by a run that changed it), then the run's own end. The restore actions and the run's end
// say on standard error that they ran.
[[noreturn]] void receive_control_event(std::wstring_view hold, std::wstring_view event_name) {
  runtime::install_signal_handlers();
  runtime::set_speaker_off(+[]() noexcept { runtime::write_standard_error("speaker off;"); });
  runtime::set_display_restore(+[]() noexcept { runtime::write_standard_error("display back;"); });
  if (hold != L"none")
    runtime::hold_ending_signals();
  for (const NamedEvent& named : kEvents) {
    if (named.name != event_name)
      continue;
    if (named.event == CTRL_C_EVENT)
      ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    else
      std::thread([event = named.event] { runtime::win32::on_control_event(event); }).detach();
  }
  ::Sleep(kHandlerMilliseconds);
  if (hold == L"released")
    runtime::release_ending_signals();
  runtime::write_standard_error("the run's end;");
  ::ExitProcess(kRunsOwnStatus);
}

[[maybe_unused]] const bool run_part_taken = [] {
  const std::wstring hold = environment_value(kRunVariable);
  if (!hold.empty())
    receive_control_event(hold, environment_value(kEventVariable));
  return false;
}();

struct HoldCase {
  std::wstring hold;
  DWORD exit_code;
  std::string errors;
};

// The one handler puts back what the console and the speaker registered, in that order, and
// ends the process as an interrupted program ends; once a change has begun to be written, it
// leaves the end to the run, which ends by the event only when it changed nothing. A logoff and
// a shutdown end it alike, under the same hold.
TEST(ControlEvents, AnEndingEventEndsTheRunUnlessItsChangeWasMade) {
  const HoldCase cases[] = {
      {L"none", kInterrupted, "speaker off;display back;"},
      {L"released", kInterrupted, "speaker off;display back;"},
      {L"kept", kRunsOwnStatus, "the run's end;"},
  };
  for (const NamedEvent& named : kEvents) {
    for (const HoldCase& test_case : cases) {
      SCOPED_TRACE(std::string(named.name.begin(), named.name.end()) + ", " +
                   std::string(test_case.hold.begin(), test_case.hold.end()));
      TempDir folder;
      testing::ConsoleOptions options;
      options.environment = {std::wstring(kRunVariable) + L"=" + test_case.hold,
                             std::wstring(kEventVariable) + L"=" + std::wstring(named.name)};
      options.errors_file = folder.file("errors");
      {
        ConsoleProcess run(testing::test_program(), folder.path(), L"", options);
        EXPECT_EQ(run.wait(), test_case.exit_code);
      }
      EXPECT_EQ(folder.read_file("errors"), test_case.errors);
    }
  }
}

enum class Answer { AnyKey, CtrlCKey, ControlEvent };

struct PromptCase {
  const char* name;
  Answer answer;
  DWORD exit_code;
};

// The prompt of zanth.exe after an error report, answered by a key, by Ctrl-C (a key there) or
// ended by a control event (Ctrl-Break, or another program's; wine raises Ctrl-C events only,
// which the handler takes alike): each time the console's input mode, colours and cursor are
// back as the run found them.
TEST(ControlEvents, TheKeyPromptLeavesTheConsoleAsItWasFound) {
  constexpr DWORD kPromptTakesKeys = ENABLE_PROCESSED_INPUT;
  const PromptCase cases[] = {
      {"any key", Answer::AnyKey, 63},
      {"Ctrl-C", Answer::CtrlCKey, kInterrupted},
      {"a control event", Answer::ControlEvent, kInterrupted},
  };
  for (const PromptCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir folder;
    folder.write_file("nodes.dat", std::string(5 * 317, '\0'));
    ConsoleProcess run(testing::zanth_exe(), folder.path(), L" 0");
    ASSERT_NE(run.state_at_start().input_mode & kPromptTakesKeys, 0u);
    // The prompt reads single keys, its input mode changed, once its text is out.
    ASSERT_TRUE(run.wait_until([&] { return (run.state().input_mode & kPromptTakesKeys) == 0; }));
    EXPECT_NE(run.screen().find("Hit any key to return to system"), std::string::npos);
    EXPECT_FALSE(run.state().cursor_visible);
    // Keys typed during the prompt's pause are dropped, so the key is typed until it is taken.
    if (test_case.answer == Answer::ControlEvent)
      run.raise(CTRL_C_EVENT);
    else
      ASSERT_TRUE(run.wait_until([&] {
        if (test_case.answer == Answer::CtrlCKey)
          run.type(L'\x03', 'C', LEFT_CTRL_PRESSED);
        else
          run.type(L'x', 'X');
        return run.wait_until([&] { return run.exit_code().has_value(); },
                              std::chrono::milliseconds(200));
      }));
    EXPECT_EQ(run.wait(), test_case.exit_code);
    EXPECT_EQ(run.state(), run.state_at_start());
  }
}

}  // namespace
}  // namespace zanth
