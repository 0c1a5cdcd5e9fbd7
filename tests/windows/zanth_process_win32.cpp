#include "windows/zanth_process_win32.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

namespace zanth::testing {
namespace {

constexpr DWORD kTimeoutMilliseconds = 60'000;

[[noreturn]] void fail(const char* call) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), call);
}

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
      ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  const HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    fail("CreateFileW");
  return handle;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

// Start-up information that hands the child these three as its standard handles.
STARTUPINFOW standard_handles(HANDLE input, HANDLE output, HANDLE errors) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  return startup;
}

// Starts zanth.exe with `startup` and waits for it; returns the exit code and the time taken.
std::pair<DWORD, std::chrono::milliseconds> start_and_wait(const std::filesystem::path& directory,
                                                           std::wstring_view tail, ProgramName name,
                                                           STARTUPINFOW& startup,
                                                           BOOL inherit_handles) {
  const std::filesystem::path program = zanth_exe();
  std::wstring command_line;
  switch (name) {
    case ProgramName::QuotedPath:
      command_line = L"\"" + program.wstring() + L"\"";
      break;
    case ProgramName::QuotedFolder:
      command_line = L"\"" + program.parent_path().wstring() + L"\"\\zanth.exe";
      break;
    case ProgramName::Bare:
      command_line = L"zanth.exe";
      break;
  }
  command_line += tail;
  PROCESS_INFORMATION process{};
  const auto started = std::chrono::steady_clock::now();
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit_handles,
                        CREATE_NO_WINDOW, nullptr, directory.c_str(), &startup, &process))
    fail("CreateProcessW");
  const Handle process_handle(process.hProcess);
  const Handle thread_handle(process.hThread);
  if (::WaitForSingleObject(process.hProcess, kTimeoutMilliseconds) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    throw std::runtime_error("zanth.exe did not end within a minute");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &exit_code))
    fail("GetExitCodeProcess");
  return {exit_code, elapsed};
}

}  // namespace

std::filesystem::path test_program() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH)
    fail("GetModuleFileNameW");
  return path;
}

// zanth.exe lies beside the test program.
std::filesystem::path zanth_exe() {
  return test_program().parent_path() / "zanth.exe";
}

WindowsRun run_zanth_exe(const std::filesystem::path& directory, std::wstring_view tail,
                         ProgramName name) {
  // Beside the folder the run works in, so that they are no files of its own.
  const std::filesystem::path output_path = directory.string() + ".out";
  const std::filesystem::path errors_path = directory.string() + ".err";
  WindowsRun run;
  {
    const Handle input(inheritable("NUL", GENERIC_READ, OPEN_EXISTING));
    const Handle output(inheritable(output_path, GENERIC_WRITE, CREATE_ALWAYS));
    const Handle errors(inheritable(errors_path, GENERIC_WRITE, CREATE_ALWAYS));
    STARTUPINFOW startup = standard_handles(input.get(), output.get(), errors.get());
    std::tie(run.exit_code, run.elapsed) = start_and_wait(directory, tail, name, startup, TRUE);
  }
  run.output = contents(output_path);
  run.errors = contents(errors_path);
  std::error_code ignored;
  std::filesystem::remove(output_path, ignored);
  std::filesystem::remove(errors_path, ignored);
  return run;
}

namespace {

// A run whose standard output is `output`, standard input NUL and standard error a file that is
// read back.
WindowsRun run_with_output(const std::filesystem::path& directory, std::wstring_view tail,
                           HANDLE output) {
  const std::filesystem::path errors_path = directory.string() + ".err";
  WindowsRun run;
  {
    const Handle input(inheritable("NUL", GENERIC_READ, OPEN_EXISTING));
    const Handle errors(inheritable(errors_path, GENERIC_WRITE, CREATE_ALWAYS));
    STARTUPINFOW startup = standard_handles(input.get(), output, errors.get());
    std::tie(run.exit_code, run.elapsed) =
        start_and_wait(directory, tail, ProgramName::QuotedPath, startup, TRUE);
  }
  run.errors = contents(errors_path);
  std::error_code ignored;
  std::filesystem::remove(errors_path, ignored);
  return run;
}

}  // namespace

WindowsRun run_zanth_exe_into_closed_pipe(const std::filesystem::path& directory,
                                          std::wstring_view tail) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  if (!::CreatePipe(&reading, &writing, &attributes, 0))
    fail("CreatePipe");
  ::CloseHandle(reading);
  const Handle output(writing);
  return run_with_output(directory, tail, output.get());
}

WindowsRun run_zanth_exe_without_standard_output(const std::filesystem::path& directory,
                                                 std::wstring_view tail) {
  // A child given NULL finds a standard output of wine's own; INVALID_HANDLE_VALUE is none.
  return run_with_output(directory, tail, INVALID_HANDLE_VALUE);
}

DWORD run_zanth_exe_without_standard_handles(const std::filesystem::path& directory,
                                             std::wstring_view tail) {
  STARTUPINFOW startup = standard_handles(nullptr, nullptr, nullptr);
  return start_and_wait(directory, tail, ProgramName::QuotedPath, startup, FALSE).first;
}

}  // namespace zanth::testing
