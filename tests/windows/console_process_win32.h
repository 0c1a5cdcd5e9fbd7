// Test support on Windows: a program started with a console of its own, hidden as the tests'
// other runs are, and the test attached to that console to raise control events there, type
// keys and read back the console's state.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanth::testing {

struct ConsoleOptions {
  /// NAME=VALUE entries added to the program's environment.
  std::vector<std::wstring> environment;
  /// Standard error goes to this file when given; otherwise every standard handle is the
  /// console.
  std::optional<std::filesystem::path> errors_file;
};

/// What a console shows and how it reads its input.
struct ConsoleState {
  DWORD input_mode = 0;
  WORD attributes = 0;
  bool cursor_visible = false;

  bool operator==(const ConsoleState&) const = default;
};

/// One such program. The test process takes the console first and stays attached to it until
/// the end of the test, letting the control events raised there pass.
class ConsoleProcess {
 public:
  ConsoleProcess(const std::filesystem::path& program, const std::filesystem::path& directory,
                 std::wstring_view tail, const ConsoleOptions& options = {});
  ~ConsoleProcess();
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  /// The console's state as the program found it, read before it began.
  const ConsoleState& state_at_start() const { return state_at_start_; }
  /// The console's state now.
  ConsoleState state() const;
  /// Everything on the console's screen buffer, row after row.
  std::string screen() const;

  /// Raises `event` (CTRL_C_EVENT, CTRL_BREAK_EVENT) on the console.
  void raise(DWORD event);
  /// Types one key: `character` with virtual key `key`, and `control_keys` held (as in
  /// LEFT_CTRL_PRESSED).
  void type(wchar_t character, WORD key, DWORD control_keys = 0);

  /// Waits until `done` holds, at most `timeout`; says whether it did.
  template <typename Condition>
  bool wait_until(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      ::Sleep(5);
    }
    return true;
  }
  /// The program's exit code once it has ended, nothing before.
  std::optional<DWORD> exit_code() const;
  /// Waits for the program to end (at most a minute) and returns its exit code.
  DWORD wait();

 private:
  PROCESS_INFORMATION process_{};
  HANDLE input_ = INVALID_HANDLE_VALUE;
  HANDLE output_ = INVALID_HANDLE_VALUE;
  ConsoleState state_at_start_;
};

}  // namespace zanth::testing
