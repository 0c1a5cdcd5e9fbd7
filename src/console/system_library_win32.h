// Where the speaker's DLL comes from: the system folder, never the current folder, which is the
// node file's and may hold anybody's files, nor the program's own.
#pragma once

#include <windows.h>

#include <string>

namespace zanth::console::win32 {

/// `file` in the system folder, as a full path; empty when the system cannot name the folder.
std::wstring system_folder_path(const wchar_t* file);

/// The DLL `file` from the system folder, or nullptr with the reason in GetLastError.
HMODULE load_system_library(const wchar_t* file);

/// The same through the full path of the system folder, for the Windows versions that do not
/// know the flag that restricts the search to that folder.
HMODULE load_system_library_by_path(const wchar_t* file);

}  // namespace zanth::console::win32
