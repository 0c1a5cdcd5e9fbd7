// The POSIX calls behind the console: isatty, TIOCGWINSZ, getenv and write(2).
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "console/terminal.h"

namespace zanth::console {

bool is_terminal(int descriptor) {
  return ::isatty(descriptor) == 1;
}

WindowSize window_size(int descriptor) {
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0) {
    return {};
  }
  return {size.ws_col, size.ws_row};
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void write_all(int descriptor, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace zanth::console
