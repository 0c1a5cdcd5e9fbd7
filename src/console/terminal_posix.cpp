// The POSIX calls behind the console: isatty, TIOCGWINSZ and getenv.
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

}  // namespace zanth::console
