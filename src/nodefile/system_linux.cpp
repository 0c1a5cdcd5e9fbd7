// The node file's system calls on Linux. Their errno values are sorted into the tool's kinds of
// refusal by the platform's one table of them, in runtime/refusal_kinds_linux.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "nodefile/system.h"
#include "runtime/runtime.h"
#include "runtime/system_calls_posix.h"

namespace zanth::nodefile {
namespace {

using runtime::posix::retry_interrupted;

SystemResult result_of(std::int64_t value) {
  if (value >= 0)
    return {value, Refusal::None, 0};
  return {value, runtime::refusal_of(errno), errno};
}

// The file systems whose files other machines reach too, by statfs's f_type (linux/magic.h;
// FUSE's is its own). Every FUSE file system counts: whether one serves a local disk (exFAT,
// NTFS) or a network (GlusterFS, sshfs) cannot be told from here.
constexpr std::uint32_t kSharedFileSystems[] = {
    0x65735546,  // FUSE
    0x6969,      // NFS
    0x517B,      // SMB
    0xFE534D42,  // SMB2
    0xFF534D42,  // CIFS
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // 9P
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
    0x20030528,  // OrangeFS
};

// Reads the current folder's entries to the end. A FUSE or NFS client lists them together with
// their files (readdirplus) and so replaces every name it remembered for a file that another
// machine has since replaced.
void read_folder() {
  DIR* folder = ::opendir(".");
  if (folder == nullptr)
    return;
  while (::readdir(folder) != nullptr) {
  }
  ::closedir(folder);
}

struct ModeKind {
  mode_t type;
  FileKind kind;
};

constexpr ModeKind kModeKinds[] = {
    {S_IFREG, FileKind::Regular}, {S_IFDIR, FileKind::Directory}, {S_IFIFO, FileKind::Fifo},
    {S_IFCHR, FileKind::Device},  {S_IFBLK, FileKind::Device},    {S_IFSOCK, FileKind::Socket},
};

FileKind kind_of(mode_t mode) {
  for (const ModeKind& row : kModeKinds) {
    if ((mode & S_IFMT) == row.type)
      return row.kind;
  }
  return FileKind::Other;
}

// A refusal of what is not a regular file, naming what it is.
SystemResult not_a_file(FileKind kind, int code) {
  return {-1, Refusal::NotAFile, code, kind};
}

bool current_directory_removed() {
  struct stat status {};
  return ::stat(".", &status) == 0 && status.st_nlink == 0;
}

// The file systems that write every change of a file's data to new blocks, so that overwriting
// needs as much free space as writing anew, and the old blocks come free only once the change
// is committed.
constexpr decltype(statfs::f_type) kCopyOnWriteFileSystems[] = {BTRFS_SUPER_MAGIC};

Storage storage_of(decltype(statfs::f_type) type) {
  for (std::uint32_t shared : kSharedFileSystems) {
    if (static_cast<std::uint32_t>(type) == shared)
      return Storage::Shared;
  }
  return Storage::Local;
}

constexpr Overwrite overwrite_of(decltype(statfs::f_type) type) {
  for (auto copy_on_write : kCopyOnWriteFileSystems) {
    if (copy_on_write == type)
      return Overwrite::CopyOnWrite;
  }
  return Overwrite::InPlace;
}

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

// What the system's own facts add to a refused open: a current directory that has been removed
// holds no file and takes none (its path is gone), and what refuses the open as a device that
// is not there (a FIFO without a reader, a socket) is named for what it is.
SystemResult sorted_open_refusal(const std::string& name, Disposition disposition,
                                 SystemResult refused) {
  if (refused.refusal == Refusal::NotFound && disposition == Disposition::CreateNew &&
      current_directory_removed())
    refused.refusal = Refusal::PathNotFound;
  if (refused.code == ENXIO) {
    struct stat status {};
    if (::stat(name.c_str(), &status) == 0 && kind_of(status.st_mode) != FileKind::Regular)
      return not_a_file(kind_of(status.st_mode), ENXIO);
  }
  if (refused.code == EISDIR)
    refused.kind = FileKind::Directory;
  return refused;
}

class LinuxSystem final : public System {
 public:
  SystemResult open(const std::string& name, Access access, Disposition disposition) override {
    // O_NONBLOCK: a FIFO in the node file's place would otherwise block the open until a
    // process opened its other end. Regular files do not notice it.
    int flags = access_flags(access) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (disposition == Disposition::CreateNew)
      flags |= O_CREAT | O_EXCL;
    SystemResult opened =
        result_of(retry_interrupted([&] { return ::open(name.c_str(), flags, 0666); }));
    if (opened.failed())
      return sorted_open_refusal(name, disposition, opened);
    // A directory opened for reading, a FIFO or a device holds no records.
    struct stat status {};
    const int handle = static_cast<int>(opened.value);
    SystemResult refused;
    if (::fstat(handle, &status) != 0)
      refused = result_of(-1);
    else if (kind_of(status.st_mode) != FileKind::Regular)
      refused = not_a_file(kind_of(status.st_mode), 0);
    if (!refused.failed())
      return opened;
    ::close(handle);
    return refused;
  }

  SystemResult file_length(int handle) override {
    // Transfers name their own offsets, so the file position moved here is never used again.
    return result_of(retry_interrupted([&] { return ::lseek(handle, 0, SEEK_END); }));
  }

  SystemResult lock_range(int handle, std::int64_t offset, std::int64_t length) override {
    // An open-file-description lock belongs to this handle alone, so that nothing else in the
    // process can release it, and it is released by the close.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    return result_of(retry_interrupted([&] { return ::fcntl(handle, F_OFD_SETLK, &lock); }));
  }

  // F_OFD_GETLK reports one lock that conflicts, not necessarily the lowest; asking again about
  // what lies below each one found comes down to the lowest. A classic lock tells its process,
  // an open-file-description lock belongs to none (-1).
  LockHolder lock_holder(int handle, std::int64_t offset, std::int64_t length) override {
    LockHolder holder;
    std::int64_t end = offset + length;
    while (end > offset) {
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = offset;
      probe.l_len = end - offset;
      if (retry_interrupted([&] { return ::fcntl(handle, F_OFD_GETLK, &probe); }) != 0 ||
          probe.l_type == F_UNLCK)
        break;
      holder.offset = std::max<std::int64_t>(probe.l_start, offset);
      holder.process = probe.l_pid > 0 ? probe.l_pid : 0;
      end = holder.offset;
    }
    return holder;
  }

  SystemResult read_at(int handle, std::span<std::uint8_t> bytes, std::int64_t offset) override {
    return result_of(
        retry_interrupted([&] { return ::pread(handle, bytes.data(), bytes.size(), offset); }));
  }

  SystemResult write_at(int handle, std::span<const std::uint8_t> bytes,
                        std::int64_t offset) override {
    return result_of(
        retry_interrupted([&] { return ::pwrite(handle, bytes.data(), bytes.size(), offset); }));
  }

  SystemResult truncate(int handle, std::int64_t length) override {
    return result_of(retry_interrupted([&] { return ::ftruncate(handle, length); }));
  }

  SystemResult reserve(int handle, std::int64_t offset, std::int64_t length) override {
    return result_of(retry_interrupted(
        [&] { return ::fallocate(handle, FALLOC_FL_KEEP_SIZE, offset, length); }));
  }

  SystemResult next_extent(int handle, Extent kind, std::int64_t offset) override {
    const int whence = kind == Extent::Data ? SEEK_DATA : SEEK_HOLE;
    SystemResult found =
        result_of(retry_interrupted([&] { return ::lseek(handle, offset, whence); }));
    // ENXIO: no data from `offset` to the end.
    if (found.code == ENXIO)
      return file_length(handle);
    return found;
  }

  SystemResult file_system(int handle, FileSystemFacts& facts) override {
    struct statfs told {};
    SystemResult asked = result_of(retry_interrupted([&] { return ::fstatfs(handle, &told); }));
    if (asked.failed())
      return asked;
    // The block counts are in units of the fragment size.
    const auto unit = static_cast<std::uint64_t>(told.f_frsize);
    const std::uint64_t most =
        static_cast<std::uint64_t>(INT64_MAX) / std::max<std::uint64_t>(unit, 1);
    facts.overwrite = overwrite_of(told.f_type);
    facts.block_size = static_cast<std::int64_t>(unit);
    facts.free_bytes =
        static_cast<std::int64_t>(std::min<std::uint64_t>(told.f_bavail, most) * unit);
    facts.storage = storage_of(told.f_type);
    return asked;
  }

  SystemResult sync_data(int handle) override {
    return result_of(retry_interrupted([&] { return ::fdatasync(handle); }));
  }

  SystemResult close(int handle) override {
    // Linux releases the descriptor even when close is interrupted; a second close could
    // release a descriptor opened since, so EINTR counts as done.
    if (::close(handle) == 0 || errno == EINTR)
      return {};
    return result_of(-1);
  }

  SystemResult stored_file_length(int handle) override {
    // A network file system's client answers lseek and plain stat from attributes it cached
    // for up to a second (FUSE's attribute timeout); a forced sync asks the server.
    struct statx status {};
    SystemResult asked = result_of(retry_interrupted([&] {
      return ::statx(handle, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &status);
    }));
    if (asked.failed())
      return asked;
    return {static_cast<std::int64_t>(status.stx_size)};
  }

  void forget_cached_range(int handle, std::int64_t offset, std::int64_t length) override {
    // The kernel drops only the pages that lie wholly within the range, and a record seldom
    // fills one, so the range grows to whole pages; dropping a clean neighbour costs one read.
    static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    const std::int64_t start = offset / page * page;
    const std::int64_t end = (offset + length + page - 1) / page * page;
    ::posix_fadvise(handle, start, end - start, POSIX_FADV_DONTNEED);
  }

  SystemResult names_open_file(const std::string& name, int handle) override {
    struct stat open_file {};
    if (retry_interrupted([&] { return ::fstat(handle, &open_file); }) != 0)
      return errno == ESTALE ? SystemResult{0} : result_of(-1);
    // Forced, so that the file system rather than this machine's memory answers. A name whose
    // remembered file the server no longer has is then looked up again; but GlusterFS's client
    // goes on taking a name for the file that a rename replaced, which still exists while open,
    // for up to a second. That file has lost its last link, and reading the folder makes the
    // client look the name up again.
    struct statx named {};
    auto look = [&] {
      return retry_interrupted([&] {
        return ::statx(AT_FDCWD, name.c_str(), AT_STATX_FORCE_SYNC, STATX_INO | STATX_NLINK,
                       &named);
      });
    };
    int looked = look();
    if (looked == 0 && named.stx_nlink == 0) {
      read_folder();
      looked = look();
    }
    if (looked != 0)
      return errno == ENOENT ? SystemResult{0} : result_of(-1);
    const bool same = makedev(named.stx_dev_major, named.stx_dev_minor) == open_file.st_dev &&
                      named.stx_ino == open_file.st_ino;
    return {same ? 1 : 0};
  }

  void forget_name(const std::string& name) override {
    read_folder();
    // A forced look at a name whose remembered file is gone from the server fails as stale, and
    // the kernel then looks the name up afresh.
    struct statx named {};
    retry_interrupted(
        [&] { return ::statx(AT_FDCWD, name.c_str(), AT_STATX_FORCE_SYNC, STATX_INO, &named); });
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
};

}  // namespace

System& platform_system() {
  static LinuxSystem system;
  return system;
}

}  // namespace zanth::nodefile
