// Test support on Windows: zanth.exe started with CreateProcessW, as a command prompt or a batch
// file starts it, its standard output and error going to files, in a temporary folder.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace zanth::testing {

struct WindowsRun {
  std::string output;  ///< everything written to standard output
  std::string errors;  ///< everything written to standard error
  DWORD exit_code = 0;
  std::chrono::milliseconds elapsed{0};  ///< from the start of the process to its end
};

/// The test program itself.
std::filesystem::path test_program();
/// zanth.exe, beside the test program.
std::filesystem::path zanth_exe();

/// How the command line names zanth.exe before the command tail: its whole path in quotes, its
/// folder in quotes and then "\zanth.exe", or the bare "zanth.exe".
enum class ProgramName { QuotedPath, QuotedFolder, Bare };

/// Runs zanth.exe in `directory` with the command line's tail `tail` (what follows the
/// program's name, its leading blank included), standard input on NUL.
WindowsRun run_zanth_exe(const std::filesystem::path& directory, std::wstring_view tail,
                         ProgramName name = ProgramName::QuotedPath);

/// The same with standard output a pipe whose reading end is closed before the run starts, as
/// when the program reading the output has gone; what it writes there is lost.
WindowsRun run_zanth_exe_into_closed_pipe(const std::filesystem::path& directory,
                                          std::wstring_view tail);

/// The same with no standard output (INVALID_HANDLE_VALUE in its place), as a parent that has
/// none passes it on; standard error is captured.
WindowsRun run_zanth_exe_without_standard_output(const std::filesystem::path& directory,
                                                 std::wstring_view tail);

/// The same with no standard handles at all, as a program started without a console and
/// without redirection has; returns the exit code.
DWORD run_zanth_exe_without_standard_handles(const std::filesystem::path& directory,
                                             std::wstring_view tail);

}  // namespace zanth::testing
