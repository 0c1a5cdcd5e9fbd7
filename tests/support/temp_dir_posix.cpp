// The temporary folder on POSIX: made by mkdtemp, so only this user may enter it.
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace zanth::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zanth-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave a folder without write or search permission; open it up before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zanth::testing
