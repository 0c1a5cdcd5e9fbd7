// Standard output and the standard descriptors of the process on POSIX.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"
#include "runtime/system_calls_posix.h"

namespace zanth::runtime {

void write_standard_output(std::string_view bytes) noexcept {
  posix::write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

void open_missing_standard_descriptors() noexcept {
  for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lower descriptors are open by now, so this one is the lowest free.
    const int opened = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      ::dup2(opened, descriptor);
      ::close(opened);
    }
  }
}

}  // namespace zanth::runtime
