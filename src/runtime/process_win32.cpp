// Standard output and error, the system's reasons, the standard handles and the end as
// interrupted, on Windows.
#include <windows.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

constexpr std::array kStandardHandles = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// WriteFile on the handle itself: the C runtime's text mode would make every CR LF CR CR LF.
// Returns 0 when every byte went out, otherwise the refusal's error code, or ERROR_DISK_FULL
// when the system accepted nothing (as a full disk does).
DWORD write_all(DWORD standard_handle, std::string_view bytes) noexcept {
  const HANDLE handle = ::GetStdHandle(standard_handle);
  while (!bytes.empty()) {
    const DWORD length =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), length, &written, nullptr))
      return ::GetLastError();
    if (written == 0)
      return ERROR_DISK_FULL;
    bytes.remove_prefix(written);
  }
  return 0;
}

// What Windows ends a process with whose pipe broke; it has no signal for it.
constexpr DWORD kStatusPipeBroken = 0xC000014B;

// A handle value a parent left in the process's table without giving the handle itself names
// nothing, until the node file's handle may happen to get that value.
bool names_a_handle(HANDLE handle) {
  DWORD flags = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetHandleInformation(handle, &flags) != 0;
}

// The process was started without standard output, and the null device stands in for it: what
// is written there is lost as surely as on a handle that refuses it.
bool output_stand_in = false;

}  // namespace

OutputResult write_standard_output(std::string_view bytes) noexcept {
  if (output_stand_in)
    return {refusal_of(ERROR_INVALID_HANDLE), ERROR_INVALID_HANDLE};
  const auto error = static_cast<int>(write_all(STD_OUTPUT_HANDLE, bytes));
  return {refusal_of(error), error};
}

void write_standard_error(std::string_view bytes) noexcept {
  write_all(STD_ERROR_HANDLE, bytes);
}

// Standard output's lines end in CR LF here, and a log that gathers both streams (2>&1) keeps
// one kind of line end.
std::string_view error_line_end() noexcept {
  return "\r\n";
}

std::string system_reason(int code) {
  if (code <= 0)
    return {};
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr)
    return {};
  // In the OEM code page, as the console shows it and as the command text is read.
  std::string reason;
  const int size = ::WideCharToMultiByte(CP_OEMCP, 0, message, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  if (size > 0) {
    reason.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_OEMCP, 0, message, static_cast<int>(length), reason.data(), size,
                          nullptr, nullptr);
  }
  ::LocalFree(message);
  // The system's sentence ends in a period and a line end; the diagnostic line goes on after it.
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason;
}

// In UTF-8, as the node file's calls take a name: a path named there reaches every character a
// Windows path may hold, whatever the code pages.
std::string environment_value(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0)
    return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length == 0 || length >= size)
    return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(length), converted.data(), bytes,
                        nullptr, nullptr);
  return converted;
}

void open_missing_standard_descriptors() noexcept {
  for (DWORD standard_handle : kStandardHandles) {
    if (names_a_handle(::GetStdHandle(standard_handle)))
      continue;
    const DWORD access = standard_handle == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    const HANDLE null_device =
        ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device != INVALID_HANDLE_VALUE)
      ::SetStdHandle(standard_handle, null_device);
    if (standard_handle == STD_OUTPUT_HANDLE)
      output_stand_in = true;
  }
}

void end_as_interrupted() {
  // The exit code Windows gives a console program that Ctrl-C ended.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

void end_as_closed_pipe() {
  ::ExitProcess(kStatusPipeBroken);
}

}  // namespace zanth::runtime
