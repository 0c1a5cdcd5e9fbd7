// The file-system calls the node file makes, behind an interface: each platform implements it
// once (system_linux.cpp, system_win32.cpp), and tests stand in faults that cannot be produced
// for real (a failing disk, a full one, a missing medium).
//
// A refusal crosses this seam as one of the tool's own kinds, never as a platform's error code;
// each platform sorts its codes into the kinds in one table (runtime::refusal_of), and
// refusals.cpp chooses the run-time error from the kind and the call site.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace zanth::nodefile {

/// How a handle may be used; the open tries them in this order.
enum class Access { ReadWrite, WriteOnly, ReadOnly };

/// Whether an open must find an existing file or create a new one (never truncating).
enum class Disposition { Existing, CreateNew };

/// Where a file is kept, which decides what this machine's caches of it can be trusted with.
enum class Storage : std::uint8_t {
  Local,   ///< on this machine: every process here sees the same cached bytes and length
  Shared,  ///< where other machines reach it too (a network or cluster file system, FUSE): what
           ///< this machine has cached of it may be older than what another machine wrote
};

/// Why the system refused a call, in the kinds that standard output's writes are sorted into too.
using runtime::Refusal;

/// Bytes of a file that hold disk blocks, or bytes that hold none yet (a hole).
enum class Extent { Data, Hole };

/// Whether the file system writes a change over the blocks it changes or into new ones.
enum class Overwrite { InPlace, CopyOnWrite };

/// What the file system under a handle tells of itself: how it writes a change, its space, and
/// where it keeps the file.
struct FileSystemFacts {
  Overwrite overwrite = Overwrite::InPlace;
  std::int64_t block_size = 0;  ///< its unit of allocation; 0 when it does not say
  std::int64_t free_bytes = 0;  ///< what an unprivileged writer may still take
  Storage storage = Storage::Local;
};

/// What a name in the directory is, for a NotAFile refusal to name it.
enum class FileKind : std::uint8_t { Regular, Directory, Fifo, Device, Socket, Other };

/// What a system call gave: a value (handle, byte count, length), or why it was refused.
struct SystemResult {
  std::int64_t value = 0;
  Refusal refusal = Refusal::None;
  int code = 0;  ///< the platform's own error code, for naming the reason to a person
  FileKind kind = FileKind::Regular;  ///< what the name is, for a NotAFile refusal
  bool failed() const { return refusal != Refusal::None; }
};

/// Where a lock held through another handle keeps a range from being locked.
struct LockHolder {
  std::int64_t offset = -1;  ///< the lowest byte of the range that it holds; -1 when none is found
  std::int64_t process = 0;  ///< the process that holds it; 0 when the lock does not tell
};

/// The file-system calls of the node file. Every call retries an interrupted call itself.
class System {
 public:
  virtual ~System() = default;
  /// Opens `name` in the current directory; a created file gets the default permissions. A name
  /// that is not a regular file is refused as NotAFile, whatever the access asked for, and
  /// holds no handle.
  virtual SystemResult open(const std::string& name, Access access, Disposition disposition) = 0;
  /// The file's length in bytes.
  virtual SystemResult file_length(int handle) = 0;
  /// Takes a write lock on `length` bytes at `offset` that the handle holds until it is closed,
  /// without waiting: a conflicting lock refuses with SharingConflict.
  virtual SystemResult lock_range(int handle, std::int64_t offset, std::int64_t length) = 0;
  /// Finds the lowest byte of `length` bytes at `offset` that a lock held through another handle
  /// covers, and its holder where the system says, taking no lock itself.
  virtual LockHolder lock_holder(int handle, std::int64_t offset, std::int64_t length) = 0;
  /// One read at `offset`; it may return fewer bytes than asked, 0 at the end of the file.
  virtual SystemResult read_at(int handle, std::span<std::uint8_t> bytes, std::int64_t offset) = 0;
  /// One write at `offset`; it may accept fewer bytes than given.
  virtual SystemResult write_at(int handle, std::span<const std::uint8_t> bytes,
                                std::int64_t offset) = 0;
  virtual SystemResult truncate(int handle, std::int64_t length) = 0;
  /// Sets aside the disk blocks for `length` bytes at `offset` without changing the file's
  /// length, so that writing them later cannot fail for want of space.
  virtual SystemResult reserve(int handle, std::int64_t offset, std::int64_t length) = 0;
  /// Where the first bytes of `kind` begin at or after `offset`, which lies before the end of
  /// the file; the end of the file begins a hole, and the file's length stands for no data after
  /// `offset`. A file system that cannot tell reports everything before the end as data.
  virtual SystemResult next_extent(int handle, Extent kind, std::int64_t offset) = 0;
  /// How the file system under the handle writes a change, the space it has left and where it
  /// keeps the file, in one question.
  virtual SystemResult file_system(int handle, FileSystemFacts& facts) = 0;
  /// Commits the file's data to the disk.
  virtual SystemResult sync_data(int handle) = 0;
  /// Releases the handle, whatever the result.
  virtual SystemResult close(int handle) = 0;
  /// The file's length as its file system has it now, not as this machine has cached it.
  virtual SystemResult stored_file_length(int handle) = 0;
  /// Forgets what this machine has cached of `length` bytes at `offset`, so that the next read
  /// of them comes from the file system. Nothing is lost by it: a cache that cannot be dropped
  /// is left as it is.
  virtual void forget_cached_range(int handle, std::int64_t offset, std::int64_t length) = 0;
  /// Whether `name` still names the file the handle has open, asked of the file system rather
  /// than of what this machine remembers of the name: value 1 when it does, 0 when the name
  /// names another file or none.
  virtual SystemResult names_open_file(const std::string& name, int handle) = 0;
  /// Makes the next open of `name` look the name up in its file system again, for when a
  /// handle opened by it has turned out stale.
  virtual void forget_name(const std::string& name) = 0;
  /// The names in the current directory; none when it cannot be listed.
  virtual std::vector<std::string> directory_names() = 0;
  /// A monotonic clock and a pause, for waiting on another process's lock; the steady clock
  /// and a sleep of this thread unless a test stands in time of its own.
  virtual std::int64_t now_milliseconds();
  virtual void pause_milliseconds(int milliseconds);
};

/// The real file-system calls of this platform.
System& platform_system();

}  // namespace zanth::nodefile
