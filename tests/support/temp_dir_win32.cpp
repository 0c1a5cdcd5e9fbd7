// The temporary folder on Windows, named by the process and a count, as Windows has no
// mkdtemp.
#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace zanth::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> made{0};
  wchar_t base[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH + 1, base) == 0)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "GetTempPathW");
  for (;;) {
    path_ = std::filesystem::path(base) / ("zanth-test-" + std::to_string(::GetCurrentProcessId()) +
                                           "-" + std::to_string(made++));
    if (::CreateDirectoryW(path_.c_str(), nullptr))
      return;
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "CreateDirectoryW");
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave a read-only file behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
    ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zanth::testing
