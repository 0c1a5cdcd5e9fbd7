#include "windows/console_process_win32.h"

#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "windows/zanth_process_win32.h"

namespace zanth::testing {
namespace {

constexpr DWORD kTimeoutMilliseconds = 60'000;

// The test program, run with this variable set, only makes a console for the test to take over
// and waits to be ended.
constexpr wchar_t kConsoleMakerVariable[] = L"ZANTH_TEST_CONSOLE_MAKER";

[[maybe_unused]] const bool console_maker_waits = [] {
  if (::GetEnvironmentVariableW(kConsoleMakerVariable, nullptr, 0) > 0)
    ::Sleep(INFINITE);
  return false;
}();

[[noreturn]] void fail(const char* call) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), call);
}

// The test lets the events it raises pass; the program's own handlers decide for it.
BOOL WINAPI let_pass(DWORD) {
  return TRUE;
}

// This process's environment with `added` entries, as CreateProcessW takes it.
std::wstring environment_with(const std::vector<std::wstring>& added) {
  std::wstring block;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1)
      block.append(entry).push_back(L'\0');
    ::FreeEnvironmentStringsW(strings);
  }
  for (const std::wstring& entry : added)
    block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Makes a hidden console and attaches this process to it: a program started then shares it.
// The console comes from a process of its own that makes it and is ended once the test is
// attached; the console stays as long as a process is.
void take_a_console_of_its_own() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION maker{};
  std::wstring command_line = L"\"" + test_program().wstring() + L"\"";
  std::wstring environment = environment_with({std::wstring(kConsoleMakerVariable) + L"=1"});
  if (!::CreateProcessW(test_program().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                        &startup, &maker))
    fail("CreateProcessW");
  ::FreeConsole();
  // The console is the maker's only once it has begun to run.
  bool attached = false;
  for (int attempt = 0; attempt < 1000 && !attached; ++attempt) {
    attached = ::AttachConsole(maker.dwProcessId) != FALSE;
    if (!attached)
      ::Sleep(5);
  }
  const DWORD error = ::GetLastError();
  ::TerminateProcess(maker.hProcess, 0);
  ::WaitForSingleObject(maker.hProcess, kTimeoutMilliseconds);
  ::CloseHandle(maker.hThread);
  ::CloseHandle(maker.hProcess);
  if (!attached) {
    ::SetLastError(error);
    fail("AttachConsole");
  }
}

HANDLE console_handle(const wchar_t* name) {
  const HANDLE handle =
      ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    fail("CreateFileW on the console");
  return handle;
}

}  // namespace

ConsoleProcess::ConsoleProcess(const std::filesystem::path& program,
                               const std::filesystem::path& directory, std::wstring_view tail,
                               const ConsoleOptions& options) {
  std::wstring command_line = L"\"" + program.wstring() + L"\"" + std::wstring(tail);
  std::wstring environment = environment_with(options.environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE errors = INVALID_HANDLE_VALUE;
  if (options.errors_file) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    errors = ::CreateFileW(options.errors_file->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (errors == INVALID_HANDLE_VALUE)
      fail("CreateFileW");
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = errors;
  }
  take_a_console_of_its_own();
  if (!::SetConsoleCtrlHandler(let_pass, TRUE))
    fail("SetConsoleCtrlHandler");
  input_ = console_handle(L"CONIN$");
  output_ = console_handle(L"CONOUT$");
  state_at_start_ = state();
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                        options.errors_file.has_value(), CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), directory.c_str(), &startup, &process_);
  if (errors != INVALID_HANDLE_VALUE)
    ::CloseHandle(errors);
  if (!started)
    fail("CreateProcessW");
}

ConsoleProcess::~ConsoleProcess() {
  if (!exit_code()) {
    ::TerminateProcess(process_.hProcess, 1);
    ::WaitForSingleObject(process_.hProcess, kTimeoutMilliseconds);
  }
  ::CloseHandle(input_);
  ::CloseHandle(output_);
  ::SetConsoleCtrlHandler(let_pass, FALSE);
  ::FreeConsole();
  ::CloseHandle(process_.hThread);
  ::CloseHandle(process_.hProcess);
}

ConsoleState ConsoleProcess::state() const {
  ConsoleState state;
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  CONSOLE_CURSOR_INFO cursor{};
  if (!::GetConsoleMode(input_, &state.input_mode) ||
      !::GetConsoleScreenBufferInfo(output_, &screen) || !::GetConsoleCursorInfo(output_, &cursor))
    fail("reading the console's state");
  state.attributes = screen.wAttributes;
  state.cursor_visible = cursor.bVisible != FALSE;
  return state;
}

std::string ConsoleProcess::screen() const {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!::GetConsoleScreenBufferInfo(output_, &screen))
    fail("GetConsoleScreenBufferInfo");
  std::string characters(static_cast<std::size_t>(screen.dwSize.X) * screen.dwSize.Y, ' ');
  DWORD read = 0;
  if (!::ReadConsoleOutputCharacterA(output_, characters.data(),
                                     static_cast<DWORD>(characters.size()), {0, 0}, &read))
    fail("ReadConsoleOutputCharacterA");
  characters.resize(read);
  return characters;
}

void ConsoleProcess::raise(DWORD event) {
  if (!::GenerateConsoleCtrlEvent(event, 0))
    fail("GenerateConsoleCtrlEvent");
}

void ConsoleProcess::type(wchar_t character, WORD key, DWORD control_keys) {
  INPUT_RECORD records[2]{};
  for (INPUT_RECORD& record : records) {
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = key;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    record.Event.KeyEvent.dwControlKeyState = control_keys;
  }
  records[0].Event.KeyEvent.bKeyDown = TRUE;
  DWORD written = 0;
  if (!::WriteConsoleInputW(input_, records, 2, &written))
    fail("WriteConsoleInputW");
}

std::optional<DWORD> ConsoleProcess::exit_code() const {
  if (::WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.hProcess, &code))
    fail("GetExitCodeProcess");
  return code;
}

DWORD ConsoleProcess::wait() {
  if (::WaitForSingleObject(process_.hProcess, kTimeoutMilliseconds) != WAIT_OBJECT_0)
    throw std::runtime_error("the program did not end within a minute");
  return *exit_code();
}

}  // namespace zanth::testing
