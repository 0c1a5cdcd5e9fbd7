// The node file's system calls on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

constexpr int access_flags(Access access) {
  switch (access) {
    case Access::ReadWrite:
      return O_RDWR;
    case Access::WriteOnly:
      return O_WRONLY;
    case Access::ReadOnly:
      return O_RDONLY;
  }
  return O_RDONLY;
}

// Calls `call` until it is not interrupted by a signal.
template <typename Call>
SystemResult retrying(Call call) {
  for (;;) {
    std::int64_t value = call();
    if (value >= 0)
      return {value, 0};
    if (errno != EINTR)
      return {value, errno};
  }
}

class PosixSystem final : public System {
 public:
  SystemResult open(const std::string& name, Access access, Disposition disposition) override {
    // O_NONBLOCK: a FIFO in the node file's place would otherwise block the open until a
    // process opened its other end. Regular files do not notice it.
    int flags = access_flags(access) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (disposition == Disposition::CreateNew)
      flags |= O_CREAT | O_EXCL;
    return retrying([&] { return ::open(name.c_str(), flags, 0666); });
  }

  SystemResult file_length(int descriptor) override {
    // Transfers name their own offsets, so the file position moved here is never used again.
    return retrying([&] { return ::lseek(descriptor, 0, SEEK_END); });
  }

  SystemResult lock_range(int descriptor, std::int64_t offset, std::int64_t length) override {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    return retrying([&] { return ::fcntl(descriptor, F_OFD_SETLK, &lock); });
  }

  SystemResult read_at(int descriptor, std::span<std::uint8_t> bytes,
                       std::int64_t offset) override {
    return retrying([&] { return ::pread(descriptor, bytes.data(), bytes.size(), offset); });
  }

  SystemResult write_at(int descriptor, std::span<const std::uint8_t> bytes,
                        std::int64_t offset) override {
    return retrying([&] { return ::pwrite(descriptor, bytes.data(), bytes.size(), offset); });
  }

  SystemResult truncate(int descriptor, std::int64_t length) override {
    return retrying([&] { return ::ftruncate(descriptor, length); });
  }

  SystemResult sync_data(int descriptor) override {
    return retrying([&] { return ::fdatasync(descriptor); });
  }

  SystemResult close(int descriptor) override {
    // Linux releases the descriptor even when close is interrupted; a second close could
    // release a descriptor opened since, so EINTR counts as done.
    if (::close(descriptor) == 0 || errno == EINTR)
      return {0, 0};
    return {-1, errno};
  }

  std::vector<std::string> directory_names() override {
    std::vector<std::string> names;
    DIR* directory = ::opendir(".");
    if (directory == nullptr)
      return names;
    while (const dirent* entry = ::readdir(directory))
      names.emplace_back(entry->d_name);
    ::closedir(directory);
    return names;
  }

  std::int64_t now_milliseconds() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  }

  void pause_milliseconds(int milliseconds) override {
    timespec pause{milliseconds / 1000, std::int64_t{milliseconds % 1000} * 1'000'000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

System& posix_system() {
  static PosixSystem system;
  return system;
}

}  // namespace zanth::nodefile
