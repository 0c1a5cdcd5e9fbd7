// The system calls the node file makes, behind an interface so that tests can stand in faults
// that cannot be produced for real (a failing disk, a full one, a missing medium).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zanth::nodefile {

/// How a handle may be used; the open tries them in this order.
enum class Access { ReadWrite, WriteOnly, ReadOnly };

/// Whether an open must find an existing file or create a new one (never truncating).
enum class Disposition { Existing, CreateNew };

/// What a system call gave: a value (descriptor, byte count, length), or the errno that refused it.
struct SystemResult {
  std::int64_t value = 0;
  int error = 0;  ///< 0 on success
  bool failed() const { return error != 0; }
};

/// The system calls of the node file. Every call retries EINTR itself.
class System {
 public:
  virtual ~System() = default;
  /// Opens `name` in the current directory; a created file gets mode 0666 less the umask.
  virtual SystemResult open(const std::string& name, Access access, Disposition disposition) = 0;
  /// The file's length in bytes.
  virtual SystemResult file_length(int descriptor) = 0;
  /// Takes an open-file-description write lock on `length` bytes at `offset` without waiting;
  /// a conflicting lock refuses with EAGAIN or EACCES.
  virtual SystemResult lock_range(int descriptor, std::int64_t offset, std::int64_t length) = 0;
  /// One read at `offset`; it may return fewer bytes than asked, 0 at the end of the file.
  virtual SystemResult read_at(int descriptor, std::span<std::uint8_t> bytes,
                               std::int64_t offset) = 0;
  /// One write at `offset`; it may accept fewer bytes than given.
  virtual SystemResult write_at(int descriptor, std::span<const std::uint8_t> bytes,
                                std::int64_t offset) = 0;
  virtual SystemResult truncate(int descriptor, std::int64_t length) = 0;
  /// Commits the file's data to the disk.
  virtual SystemResult sync_data(int descriptor) = 0;
  /// Releases the descriptor, whatever the result.
  virtual SystemResult close(int descriptor) = 0;
  /// The names in the current directory; none when it cannot be listed.
  virtual std::vector<std::string> directory_names() = 0;
  /// A monotonic clock and a pause, for waiting on another process's lock.
  virtual std::int64_t now_milliseconds() = 0;
  virtual void pause_milliseconds(int milliseconds) = 0;
};

/// The real system calls.
System& posix_system();

}  // namespace zanth::nodefile
