// Loading a DLL from the system folder alone.
//
// LOAD_LIBRARY_SEARCH_SYSTEM32 says it in one call, but Windows 7 knows the flag only with its
// update KB2533623 and refuses it otherwise with ERROR_INVALID_PARAMETER. There the DLL is named
// by its full path instead; LOAD_WITH_ALTERED_SEARCH_PATH then looks for the DLLs it needs in
// its own folder before the program's. A 32-bit zanth.exe on 64-bit Windows names the 64-bit
// system folder either way, and the system sends it to its 32-bit one (SysWOW64).
#include "console/system_library_win32.h"

namespace zanth::console::win32 {

std::wstring system_folder_path(const wchar_t* file) {
  // With no room the call gives the length the folder's name needs, its terminator included.
  const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
  if (needed == 0)
    return {};
  std::wstring path(needed, L'\0');
  const UINT length = ::GetSystemDirectoryW(path.data(), needed);
  if (length == 0 || length >= needed)
    return {};
  path.resize(length);
  // Only a folder at the root of a drive ends in a backslash.
  if (path.back() != L'\\')
    path += L'\\';
  return path + file;
}

HMODULE load_system_library(const wchar_t* file) {
  const HMODULE module = ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER)
    return module;
  return load_system_library_by_path(file);
}

HMODULE load_system_library_by_path(const wchar_t* file) {
  const std::wstring path = system_folder_path(file);
  if (path.empty())
    return nullptr;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace zanth::console::win32
