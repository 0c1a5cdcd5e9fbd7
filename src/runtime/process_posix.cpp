// Standard output and error, the system's reasons, and the standard descriptors of the process
// on POSIX.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/system_calls_posix.h"

namespace zanth::runtime {
namespace {

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* text_of(const char* result, const char*) {
  return result;
}
[[maybe_unused]] const char* text_of(int result, const char* buffer) {
  return result == 0 ? buffer : "";
}

// Standard output was closed when the run started, and the null device stands in for it: what
// is written there is lost as surely as on a descriptor that refuses it.
bool output_stand_in = false;

}  // namespace

OutputResult write_standard_output(std::string_view bytes) noexcept {
  if (output_stand_in)
    return {refusal_of(EBADF), EBADF};
  const int error = posix::write_all(STDOUT_FILENO, bytes.data(), bytes.size());
  return {refusal_of(error), error};
}

void write_standard_error(std::string_view bytes) noexcept {
  posix::write_all(STDERR_FILENO, bytes.data(), bytes.size());
}

std::string_view error_line_end() noexcept {
  return "\n";
}

std::string system_reason(int code) {
  if (code <= 0)
    return {};
#if defined(__GLIBC__)
  // glibc words an unknown number as "Unknown error N", which names no reason.
  if (::strerrorname_np(code) == nullptr)
    return {};
#endif
  char buffer[256] = {};
  return text_of(::strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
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
    if (descriptor == STDOUT_FILENO)
      output_stand_in = true;
  }
}

}  // namespace zanth::runtime
