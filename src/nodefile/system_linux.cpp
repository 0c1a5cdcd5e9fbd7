// The node file's system calls on Linux. Their errno values are sorted into the tool's kinds of
// refusal by the platform's one table of them, in runtime/refusal_kinds_linux.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// The folder that `name` lies in: "." for a bare name.
std::string folder_of(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Reads the entries of the folder that `name` lies in to the end. A FUSE or NFS client lists them
// together with their files (readdirplus) and so replaces every name it remembered for a file
// that another machine has since replaced.
void read_folder(const std::string& name) {
  DIR* folder = ::opendir(folder_of(name).c_str());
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

// A folder that has been removed while it is current holds no file and takes none: its path is
// gone. So is a folder that is not there at all.
bool folder_gone(const std::string& name) {
  struct stat status {};
  if (::stat(folder_of(name).c_str(), &status) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  return status.st_nlink == 0;
}

bool dangling_link(const std::string& name) {
  struct stat status {};
  return ::lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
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

// A btrfs file with copy-on-write switched off (chattr +C, or a file system mounted nodatacow)
// is overwritten in place, except where its blocks are shared with another file.
bool written_in_place(int handle) {
  int flags = 0;
  return ::ioctl(handle, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

// One decimal number from a sysfs file, as btrfs writes its quota groups' figures.
std::optional<std::int64_t> number_in(const std::string& path) {
  const int file = retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (file < 0)
    return std::nullopt;
  std::array<char, 32> text{};
  const ssize_t got = retry_interrupted([&] { return ::read(file, text.data(), text.size()); });
  ::close(file);
  std::int64_t number = 0;
  if (got <= 0 || std::from_chars(text.data(), text.data() + got, number).ec != std::errc{})
    return std::nullopt;
  return number;
}

// The folder in sysfs of the btrfs quota group of the subvolume that holds the file. Both
// questions are open to every user, as the group's figures are.
std::optional<std::string> quota_group_folder(int handle) {
  btrfs_ioctl_fs_info_args file_system{};
  if (::ioctl(handle, BTRFS_IOC_FS_INFO, &file_system) != 0)
    return std::nullopt;
  btrfs_ioctl_ino_lookup_args subvolume{};
  subvolume.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(handle, BTRFS_IOC_INO_LOOKUP, &subvolume) != 0)
    return std::nullopt;
  std::string folder = "/sys/fs/btrfs/";
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::size_t index = 0; index < std::size(file_system.fsid); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10)
      folder += '-';
    folder += kDigits[file_system.fsid[index] >> 4];
    folder += kDigits[file_system.fsid[index] & 0xF];
  }
  return folder + "/qgroups/0_" + std::to_string(subvolume.treeid) + "/";
}

// What a btrfs quota group with a limit still lets the file's subvolume take: its limit less
// what it holds and what writes not yet committed have reserved, as btrfs reckons before it
// refuses one with EDQUOT. statfs shows the disk's free space whatever the group's limit. None
// where quotas are off or the group has no limit.
std::optional<std::int64_t> quota_group_room(int handle) {
  const std::optional<std::string> folder = quota_group_folder(handle);
  if (!folder)
    return std::nullopt;
  const std::optional<std::int64_t> limits = number_in(*folder + "limit_flags");
  if (!limits || *limits == 0)
    return std::nullopt;
  std::int64_t reserved = 0;
  for (const char* kind : {"rsv_data", "rsv_meta_pertrans", "rsv_meta_prealloc"})
    reserved += number_in(*folder + kind).value_or(0);
  struct Limit {
    std::uint64_t flag;
    const char* most;
    const char* used;
  };
  constexpr Limit kLimits[] = {{BTRFS_QGROUP_LIMIT_MAX_RFER, "max_referenced", "referenced"},
                               {BTRFS_QGROUP_LIMIT_MAX_EXCL, "max_exclusive", "exclusive"}};
  std::optional<std::int64_t> room;
  for (const Limit& limit : kLimits) {
    if ((static_cast<std::uint64_t>(*limits) & limit.flag) == 0)
      continue;
    const std::optional<std::int64_t> most = number_in(*folder + limit.most);
    const std::optional<std::int64_t> used = number_in(*folder + limit.used);
    if (!most || !used)
      continue;
    const std::int64_t left = std::max<std::int64_t>(*most - *used - reserved, 0);
    room = std::min(room.value_or(left), left);
  }
  return room;
}

// stat's and statx's block counts are in units of 512 bytes, whatever the file system's block.
constexpr std::int64_t kBlockCountUnit = 512;

// The extent flags under which a write may not simply land on blocks the file has written:
// blocks not placed yet or set aside unwritten, a location the file system does not give, and
// data kept packed, encoded or among metadata.
constexpr std::uint32_t kNotWrittenInPlace = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                             FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_NOT_ALIGNED |
                                             FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL |
                                             FIEMAP_EXTENT_UNWRITTEN;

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

// What the system's own facts add to a refused open: a file missing because its folder is gone
// or was never there is a path not found, as on DOS; a name that is there but leads nowhere is a
// link whose target is missing; and what refuses the open as a device that is not there (a FIFO
// without a reader, a socket) is named for what it is.
SystemResult sorted_open_refusal(const std::string& name, Disposition disposition,
                                 SystemResult refused) {
  if (refused.refusal == Refusal::NotFound && folder_gone(name)) {
    // A bare name of a removed current folder only when creating, as ever: opening an existing
    // file there is simply not finding it.
    if (disposition == Disposition::CreateNew || folder_of(name) != ".")
      refused.refusal = Refusal::PathNotFound;
  } else if (refused.refusal == Refusal::NotFound && dangling_link(name)) {
    refused.kind = FileKind::DanglingLink;
  }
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
    if (!refused.failed()) {
      // A handle's file never changes, so what the open saw of it serves every later check
      // of whether a name still names it.
      opened.identity = {status.st_dev, status.st_ino};
      return opened;
    }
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

  SystemResult unshare(int handle, std::int64_t offset, std::int64_t length) override {
    return result_of(retry_interrupted([&] {
      return ::fallocate(handle, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, offset, length);
    }));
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

  SystemResult written_extents(int handle, std::int64_t offset, std::int64_t end,
                               std::vector<WrittenExtent>& extents) override {
    extents.clear();
    constexpr std::size_t kBatch = 32;
    alignas(fiemap) std::array<std::byte, sizeof(fiemap) + kBatch * sizeof(fiemap_extent)> space;
    auto* map = reinterpret_cast<fiemap*>(space.data());
    for (std::int64_t at = offset; at < end;) {
      *map = fiemap{};
      map->fm_start = static_cast<std::uint64_t>(at);
      map->fm_length = static_cast<std::uint64_t>(end - at);
      map->fm_extent_count = kBatch;
      SystemResult mapped =
          result_of(retry_interrupted([&] { return ::ioctl(handle, FS_IOC_FIEMAP, map); }));
      if (mapped.failed())
        return mapped;
      if (map->fm_mapped_extents == 0)
        break;
      for (std::uint32_t index = 0; index < map->fm_mapped_extents; ++index) {
        const fiemap_extent& extent = map->fm_extents[index];
        const auto start = static_cast<std::int64_t>(extent.fe_logical);
        at = start + static_cast<std::int64_t>(extent.fe_length);
        if ((extent.fe_flags & kNotWrittenInPlace) == 0)
          extents.push_back({std::max(start, offset), std::min(at, end),
                             (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0});
        if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0)
          return {};
      }
    }
    return {};
  }

  SystemResult file_state(int handle, FileState& state) override {
    struct stat status {};
    SystemResult asked = result_of(retry_interrupted([&] { return ::fstat(handle, &status); }));
    if (!asked.failed())
      state = {status.st_size, status.st_blocks * kBlockCountUnit,
               ModifiedTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec}};
    return asked;
  }

  SystemResult set_modified_time(int handle, const ModifiedTime& time) override {
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)}};
    return result_of(retry_interrupted([&] { return ::futimens(handle, times); }));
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
    if (told.f_type == BTRFS_SUPER_MAGIC) {
      if (written_in_place(handle))
        facts.overwrite = Overwrite::InPlace;
      if (const std::optional<std::int64_t> room = quota_group_room(handle))
        facts.free_bytes = std::min(facts.free_bytes, *room);
    }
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

  SystemResult names_open_file(const std::string& name, const FileIdentity& opened,
                               NamedFile& named) override {
    // Forced, so that the file system rather than this machine's memory answers: under the
    // record locks this one request tells whether the name's file is the one locked and its
    // length, block count and modification time as the server has them (a client of a network
    // file system answers lseek and plain stat from attributes it cached for up to a second,
    // FUSE's attribute timeout), so that the change asks nothing more of the file. A
    // name whose remembered file the server no longer has is then looked up again; but
    // GlusterFS's client goes on taking a name for the file that a rename replaced, which
    // still exists while open, for up to a second. That file has lost its last link, and
    // reading the folder makes the client look the name up again.
    struct statx status {};
    auto look = [&] {
      return retry_interrupted([&] {
        return ::statx(AT_FDCWD, name.c_str(), AT_STATX_FORCE_SYNC,
                       STATX_INO | STATX_NLINK | STATX_SIZE | STATX_BLOCKS | STATX_MTIME, &status);
      });
    };
    int looked = look();
    if (looked == 0 && status.stx_nlink == 0) {
      read_folder(name);
      looked = look();
    }
    named = {};
    if (looked != 0)
      return errno == ENOENT ? SystemResult{} : result_of(-1);
    const FileIdentity found{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
    if (found != opened)
      return {};
    named.is_open_file = true;
    named.state.length = static_cast<std::int64_t>(status.stx_size);
    // A file system may leave out what it cannot tell, and says so in the mask.
    if ((status.stx_mask & STATX_BLOCKS) != 0)
      named.state.allocated_bytes = static_cast<std::int64_t>(status.stx_blocks) * kBlockCountUnit;
    if ((status.stx_mask & STATX_MTIME) != 0)
      named.state.modified = ModifiedTime{status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
    return {};
  }

  void forget_name(const std::string& name) override {
    read_folder(name);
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

  std::string current_folder() override {
    std::string path(256, '\0');
    while (::getcwd(path.data(), path.size()) == nullptr) {
      if (errno != ERANGE)
        return {};
      path.resize(path.size() * 2);
    }
    path.resize(std::char_traits<char>::length(path.c_str()));
    return path;
  }
};

}  // namespace

System& platform_system() {
  static LinuxSystem system;
  return system;
}

}  // namespace zanth::nodefile
