// What every POSIX file of the tool shares: the retry of a call that a signal interrupted and
// the write loop, both async-signal-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zanth::runtime::posix {

/// Calls `call` again for as long as a signal interrupts it (it fails with EINTR); returns its
/// last result, errno set as the call left it. Not for close(2), which must never be repeated.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR))
      return result;
  }
}

/// Writes all `length` bytes to `descriptor`, or what the system takes before it refuses or
/// accepts nothing; the rest is lost. Returns 0 when every byte went out, otherwise the errno
/// of the refusal, or ENOSPC when the system accepted nothing (as a full disk does).
inline int write_all(int descriptor, const char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t written = retry_interrupted([&] { return ::write(descriptor, bytes, length); });
    if (written < 0)
      return errno;
    if (written == 0)
      return ENOSPC;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace zanth::runtime::posix
