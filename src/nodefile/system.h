// The file-system calls the node file makes, behind an interface: each platform implements it
// once (system_linux.cpp, system_win32.cpp), and tests stand in faults that cannot be produced
// for real (a failing disk, a full one, a missing medium).
//
// A refusal crosses this seam as one of the tool's own kinds, never as a platform's error code;
// each platform sorts its codes into the kinds in one table (runtime::refusal_of), and
// refusals.cpp chooses the run-time error from the kind and the call site.
#pragma once

#include <cstdint>
#include <optional>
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

/// Bytes of a file that lie in disk blocks the file has and has written.
struct WrittenExtent {
  std::int64_t offset = 0;
  std::int64_t end = 0;
  /// The blocks are shared with another file (a reflinked copy, a snapshot): a write puts its
  /// bytes into new blocks, as on a copy-on-write disk, whatever the file system.
  bool shared = false;
  friend bool operator==(const WrittenExtent&, const WrittenExtent&) = default;
};

/// When a file's data last changed, in the platform's own reckoning.
struct ModifiedTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const ModifiedTime&, const ModifiedTime&) = default;
};

/// What the file system under a handle tells of itself: how it writes a change of this file, its
/// space, and where it keeps the file.
struct FileSystemFacts {
  Overwrite overwrite = Overwrite::InPlace;
  std::int64_t block_size = 0;  ///< its unit of allocation; 0 when it does not say
  /// What an unprivileged writer may still take: the disk's free space, or less where a limit
  /// on the file's part of the disk (a btrfs quota group) leaves less
  std::int64_t free_bytes = 0;
  Storage storage = Storage::Local;
};

/// What a name in the directory is, for a NotAFile refusal to name it, or a NotFound refusal
/// of a symbolic link whose target is missing (DanglingLink).
enum class FileKind : std::uint8_t {
  Regular,
  Directory,
  Fifo,
  Device,
  Socket,
  Other,
  DanglingLink
};

/// Which file a handle has open, in the numbers its file system gives it: the same through every
/// handle and every name of that file, and another for any other file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// What a system call gave: a value (handle, byte count, length), or why it was refused.
struct SystemResult {
  std::int64_t value = 0;
  Refusal refusal = Refusal::None;
  int code = 0;  ///< the platform's own error code, for naming the reason to a person
  FileKind kind = FileKind::Regular;  ///< what the name is, for a NotAFile or NotFound refusal
  FileIdentity identity{};            ///< which file an open opened
  bool failed() const { return refusal != Refusal::None; }
};

/// What one look at a file tells of it: its length and, where its file system tells them, the
/// bytes its disk blocks hold and when its data last changed.
struct FileState {
  std::int64_t length = 0;
  std::optional<std::int64_t> allocated_bytes;
  std::optional<ModifiedTime> modified;
};

/// What a name names now, as its file system has it.
struct NamedFile {
  bool is_open_file = false;  ///< it is the file that a handle has open
  FileState state;            ///< that file's, when it is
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
  /// Opens `name`, a path relative to the current directory or absolute; a created file gets
  /// the default permissions. A name that is not a regular file is refused as NotAFile,
  /// whatever the access asked for, and holds no handle; a name in a folder that is not there
  /// is refused as PathNotFound. The result tells the handle and which file it opened.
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
  /// Gives the file blocks of its own for `length` bytes at `offset` where it shares them with
  /// another file, copying their bytes, so that writing them later needs no new blocks.
  virtual SystemResult unshare(int handle, std::int64_t offset, std::int64_t length) = 0;
  /// Where the first bytes of `kind` begin at or after `offset`, which lies before the end of
  /// the file; the end of the file begins a hole, and the file's length stands for no data after
  /// `offset`. A file system that cannot tell reports everything before the end as data.
  virtual SystemResult next_extent(int handle, Extent kind, std::int64_t offset) = 0;
  /// The written extents among the file's bytes from `offset` to `end`, in order, cut to that
  /// range, into `extents`. Bytes that none covers have no blocks, or blocks set aside but not
  /// written or not placed yet (preallocated, awaiting allocation), or lie where the file system
  /// cannot tell. A file system that maps no extents at all refuses as Unsupported.
  virtual SystemResult written_extents(int handle, std::int64_t offset, std::int64_t end,
                                       std::vector<WrittenExtent>& extents) = 0;
  /// The file's length, the bytes its blocks hold and its modification time, as this machine
  /// has them, in one question.
  virtual SystemResult file_state(int handle, FileState& state) = 0;
  /// Sets the file's modification time, leaving its access time as it is.
  virtual SystemResult set_modified_time(int handle, const ModifiedTime& time) = 0;
  /// How the file system under the handle writes a change of the file, the space it has left
  /// and where it keeps the file, in one question.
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
  /// Whether `name` still names the file that an open told as `opened`, and then its state,
  /// asked of the file system rather than of what this machine remembers of the name or of the
  /// file, in one question; a name that names another file or none is no refusal.
  virtual SystemResult names_open_file(const std::string& name, const FileIdentity& opened,
                                       NamedFile& named) = 0;
  /// Makes the next open of `name` look the name up in its file system again, for when a
  /// handle opened by it has turned out stale.
  virtual void forget_name(const std::string& name) = 0;
  /// The names in the current directory; none when it cannot be listed.
  virtual std::vector<std::string> directory_names() = 0;
  /// The current directory's absolute path, for a line that says where a file was looked for;
  /// empty when the system cannot tell (it has been removed).
  virtual std::string current_folder() = 0;
  /// A monotonic clock and a pause, for waiting on another process's lock; the steady clock
  /// and a sleep of this thread unless a test stands in time of its own.
  virtual std::int64_t now_milliseconds();
  virtual void pause_milliseconds(int milliseconds);
};

/// The real file-system calls of this platform.
System& platform_system();

}  // namespace zanth::nodefile
