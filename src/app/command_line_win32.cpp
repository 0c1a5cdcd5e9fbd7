// The command tail on Windows, which hands a program its whole command line as one text, as DOS
// did: the tail is what follows the program's name, quotes and all, in the OEM code page that
// DOS programs read.
#include <windows.h>

#include <string_view>

#include "app/app.h"

namespace zanth::app {
namespace {

// The program's name ends at the first blank or tab outside double quotes, the quotes letting a
// path hold blanks: the rule by which the C runtime finds argv[0]. The tail keeps the blank
// after the name, as the DOS tail did.
std::wstring_view after_program_name(std::wstring_view line) {
  bool quoted = false;
  std::size_t end = 0;
  for (; end < line.size(); ++end) {
    if (line[end] == L'"')
      quoted = !quoted;
    else if (!quoted && (line[end] == L' ' || line[end] == L'\t'))
      break;
  }
  return line.substr(end);
}

// Without a best fit: a character the code page lacks becomes '?', rather than a look-alike the
// user never typed (a full-width solidus turned into a switch's "/"). Some code pages (UTF-8
// among them) take no such flag.
std::string in_oem_code_page(std::wstring_view text) {
  if (text.empty())
    return {};
  const int length = static_cast<int>(text.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int size =
      ::WideCharToMultiByte(CP_OEMCP, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size == 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    size =
        ::WideCharToMultiByte(CP_OEMCP, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  }
  if (size <= 0)
    return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_OEMCP, flags, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

}  // namespace

std::string process_command_tail(int, const char* const*) {
  return in_oem_code_page(after_program_name(::GetCommandLineW()));
}

}  // namespace zanth::app
