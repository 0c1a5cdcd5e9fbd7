// The command tail on POSIX, where the shell hands over separate arguments.
#include "app/app.h"

namespace zanth::app {

std::string process_command_tail(int argc, const char* const* argv) {
  return command_tail(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
}

}  // namespace zanth::app
