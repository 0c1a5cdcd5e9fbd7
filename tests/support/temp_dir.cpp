// The temporary folder's files, the same on both platforms; making and removing the folder is
// each platform's own (temp_dir_posix.cpp, temp_dir_win32.cpp).
#include "support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zanth::testing {

void TempDir::write_file(std::string_view name, std::string_view bytes) const {
  std::ofstream stream(file(name), std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream) {
    throw std::runtime_error("cannot write " + file(name).string());
  }
}

std::string TempDir::read_file(std::string_view name) const {
  std::ifstream stream(file(name), std::ios::binary);
  if (!stream) {
    throw std::runtime_error("cannot read " + file(name).string());
  }
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

bool TempDir::exists(std::string_view name) const {
  return std::filesystem::exists(file(name));
}

}  // namespace zanth::testing
