// The node file's system calls on Windows. Their error codes are sorted into the tool's kinds of
// refusal by the platform's one table of them, in runtime/refusal_kinds_win32.cpp.
//
// The interface's handles are ints: a kernel handle fits in 32 bits (Windows keeps them so for
// 32-bit processes), and a real one is never negative.
#include <windows.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "nodefile/system.h"
#include "runtime/runtime.h"

namespace zanth::nodefile {
namespace {

SystemResult refused(DWORD error) {
  return {-1, runtime::refusal_of(static_cast<int>(error)), static_cast<int>(error)};
}

SystemResult refused() {
  return refused(::GetLastError());
}

// A refusal of what is not a regular file, naming what it is.
SystemResult not_a_file(FileKind kind, int code) {
  return {-1, Refusal::NotAFile, code, kind};
}

SystemResult done(std::int64_t value = 0) {
  return {value, Refusal::None, 0};
}

constexpr std::int64_t kTicksPerSecond = 10'000'000;

HANDLE handle_of(int handle) {
  return LongToHandle(handle);
}

// A 64-bit offset or length as the two 32-bit halves that the calls take it in.
struct Halves {
  DWORD low;
  DWORD high;
};

constexpr Halves halves(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return {static_cast<DWORD>(bits & 0xFFFFFFFF), static_cast<DWORD>(bits >> 32)};
}

// The position of a transfer, for ReadFile, WriteFile and LockFileEx on a synchronous handle.
OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED position{};
  const Halves split = halves(offset);
  position.Offset = split.low;
  position.OffsetHigh = split.high;
  return position;
}

DWORD transfer_length(std::size_t length) {
  return static_cast<DWORD>(std::min<std::size_t>(length, std::numeric_limits<DWORD>::max()));
}

std::wstring wide(const std::string& name) {
  const int length = static_cast<int>(name.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), length, nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.data(), length, converted.data(), size);
  return converted;
}

std::string narrow(const wchar_t* name) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1)
    return {};
  std::string converted(static_cast<std::size_t>(size - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, name, -1, converted.data(), size, nullptr, nullptr);
  return converted;
}

// A folder refuses to be opened as a file with "access denied", as a read-only file does; it is
// named for what it is.
SystemResult refused_open(const std::string& name) {
  const SystemResult result = refused();
  if (result.code != ERROR_ACCESS_DENIED)
    return result;
  const DWORD attributes = ::GetFileAttributesW(wide(name).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return not_a_file(FileKind::Directory, result.code);
  return result;
}

constexpr DWORD access_rights(Access access) {
  switch (access) {
    case Access::ReadWrite:
      return GENERIC_READ | GENERIC_WRITE;
    case Access::WriteOnly:
      return GENERIC_WRITE;
    case Access::ReadOnly:
      return GENERIC_READ;
  }
  return GENERIC_READ;
}

// The last-write time as the file's 100-nanosecond ticks since 1601.
ModifiedTime time_of(const FILETIME& written) {
  const auto ticks = static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) |
                                               written.dwLowDateTime);
  return {ticks / kTicksPerSecond, ticks % kTicksPerSecond * 100};
}

// What the file information tells of a file's state. It gives no allocation size, which
// nothing here needs: nothing is reserved on Windows (below).
FileState state_of(const BY_HANDLE_FILE_INFORMATION& file) {
  FileState state;
  state.length =
      static_cast<std::int64_t>((std::uint64_t{file.nFileSizeHigh} << 32) | file.nFileSizeLow);
  state.modified = time_of(file.ftLastWriteTime);
  return state;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& file) {
  return {file.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow};
}

struct LockedRange {
  int handle;
  std::int64_t offset;
  std::int64_t length;
};

class WindowsSystem final : public System {
 public:
  SystemResult open(const std::string& name, Access access, Disposition disposition) override {
    // Shared for reading and writing, as DOS programs expect who open the same file; the
    // record locks keep the writers apart.
    const HANDLE handle =
        ::CreateFileW(wide(name).c_str(), access_rights(access), FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, disposition == Disposition::CreateNew ? CREATE_NEW : OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      return refused_open(name);
    // A device or a pipe holds no records.
    if (const DWORD type = ::GetFileType(handle); type != FILE_TYPE_DISK) {
      ::CloseHandle(handle);
      return not_a_file(type == FILE_TYPE_PIPE ? FileKind::Fifo : FileKind::Device, 0);
    }
    // A handle's file never changes, so what the open sees of it serves every later check of
    // whether a name still names it.
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(handle, &opened)) {
      const SystemResult result = refused();
      ::CloseHandle(handle);
      return result;
    }
    SystemResult result = done(HandleToLong(handle));
    result.identity = identity_of(opened);
    return result;
  }

  SystemResult file_length(int handle) override {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(handle_of(handle), &length))
      return refused();
    return done(length.QuadPart);
  }

  SystemResult lock_range(int handle, std::int64_t offset, std::int64_t length) override {
    OVERLAPPED position = at(offset);
    const Halves size = halves(length);
    if (!::LockFileEx(handle_of(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      size.low, size.high, &position))
      return refused();
    locks_.push_back({handle, offset, length});
    return done();
  }

  // Windows tells neither where a lock lies nor whose it is; a range that this handle can lock
  // at once (and then gives up) holds none. Halving the range that holds one comes down to its
  // lowest byte in some two dozen tries for the largest file.
  LockHolder lock_holder(int handle, std::int64_t offset, std::int64_t length) override {
    if (lockable(handle, offset, length))
      return {};
    std::int64_t low = offset;
    std::int64_t high = offset + length;  // a held byte lies in [low, high)
    while (high - low > 1) {
      const std::int64_t middle = low + (high - low) / 2;
      if (lockable(handle, low, middle - low))
        low = middle;
      else
        high = middle;
    }
    return {low, 0};
  }

  SystemResult read_at(int handle, std::span<std::uint8_t> bytes, std::int64_t offset) override {
    OVERLAPPED position = at(offset);
    DWORD read = 0;
    if (::ReadFile(handle_of(handle), bytes.data(), transfer_length(bytes.size()), &read,
                   &position))
      return done(read);
    if (::GetLastError() == ERROR_HANDLE_EOF)
      return done(0);
    return refused();
  }

  SystemResult write_at(int handle, std::span<const std::uint8_t> bytes,
                        std::int64_t offset) override {
    OVERLAPPED position = at(offset);
    DWORD written = 0;
    if (::WriteFile(handle_of(handle), bytes.data(), transfer_length(bytes.size()), &written,
                    &position))
      return done(written);
    return refused();
  }

  SystemResult truncate(int handle, std::int64_t length) override {
    LARGE_INTEGER end{};
    end.QuadPart = length;
    if (!::SetFilePointerEx(handle_of(handle), end, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle_of(handle)))
      return refused();
    return done();
  }

  // The one call that sets clusters aside, a larger allocation size, cuts the file off at that
  // size when another program has lengthened it meanwhile; so nothing is set aside. Only the
  // partial last record needs new space, and a full disk then refuses its write, after which
  // the put-back cuts the file back to its old length.
  SystemResult reserve(int, std::int64_t, std::int64_t) override {
    return {-1, Refusal::Unsupported, ERROR_NOT_SUPPORTED};
  }

  // No Windows file system shares a file's blocks with another's.
  SystemResult unshare(int, std::int64_t, std::int64_t) override {
    return {-1, Refusal::Unsupported, ERROR_NOT_SUPPORTED};
  }

  // Nothing is reserved here (above), so the holes a reservation would fill are not sought.
  SystemResult next_extent(int, Extent, std::int64_t) override {
    return {-1, Refusal::Unsupported, ERROR_NOT_SUPPORTED};
  }

  // Nothing is reserved here either, so what is written is not asked at all: the file system
  // cannot tell, and the reservation of what it cannot tell sets nothing aside.
  SystemResult written_extents(int, std::int64_t, std::int64_t,
                               std::vector<WrittenExtent>& extents) override {
    extents.clear();
    return done();
  }

  SystemResult file_state(int handle, FileState& state) override {
    BY_HANDLE_FILE_INFORMATION file{};
    if (!::GetFileInformationByHandle(handle_of(handle), &file))
      return refused();
    state = state_of(file);
    return done();
  }

  SystemResult set_modified_time(int handle, const ModifiedTime& time) override {
    const Halves ticks = halves(time.seconds * kTicksPerSecond + time.nanoseconds / 100);
    const FILETIME written{ticks.low, ticks.high};
    if (!::SetFileTime(handle_of(handle), nullptr, nullptr, &written))
      return refused();
    return done();
  }

  // NTFS, FAT and exFAT write a change over the clusters it changes; a full disk meets the
  // write, which is put back. A file reached over the network answers the remote-protocol
  // query; a local one refuses it.
  SystemResult file_system(int handle, FileSystemFacts& facts) override {
    FILE_REMOTE_PROTOCOL_INFO protocol{};
    facts = FileSystemFacts{};
    facts.storage = ::GetFileInformationByHandleEx(handle_of(handle), FileRemoteProtocolInfo,
                                                   &protocol, sizeof protocol)
                        ? Storage::Shared
                        : Storage::Local;
    return done();
  }

  SystemResult sync_data(int handle) override {
    if (!::FlushFileBuffers(handle_of(handle)))
      return refused();
    return done();
  }

  SystemResult close(int handle) override {
    // Windows releases the locks of a closed handle in its own time; the next run that waits
    // for them must not wait for that.
    for (const LockedRange& range : locks_) {
      if (range.handle != handle)
        continue;
      OVERLAPPED position = at(range.offset);
      const Halves size = halves(range.length);
      ::UnlockFileEx(handle_of(handle), 0, size.low, size.high, &position);
    }
    std::erase_if(locks_, [&](const LockedRange& range) { return range.handle == handle; });
    if (!::CloseHandle(handle_of(handle)))
      return refused();
    return done();
  }

  // The SMB client keeps a file's data and length cached only under a lease or oplock, which
  // the server breaks before another client's write or lock goes through: what it answers is
  // the server's.
  SystemResult stored_file_length(int handle) override { return file_length(handle); }
  void forget_cached_range(int, std::int64_t, std::int64_t) override {}

  SystemResult names_open_file(const std::string& name, const FileIdentity& opened,
                               NamedFile& named) override {
    named = {};
    // Asking for no access at all opens the name whoever holds it and however they share it.
    const HANDLE found =
        ::CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (found == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND)
        return done();
      return refused(error);
    }
    BY_HANDLE_FILE_INFORMATION found_file{};
    const bool known = ::GetFileInformationByHandle(found, &found_file);
    const DWORD error = ::GetLastError();
    ::CloseHandle(found);
    if (!known)
      return refused(error);
    if (identity_of(found_file) == opened)
      named = {true, state_of(found_file)};
    return done();
  }

  // Every open asks the file system for the name afresh; nothing remembered can be stale.
  void forget_name(const std::string&) override {}

  // Names on Windows match without regard to case already, so this finds only what the open
  // has found; it serves a folder that a user made case-sensitive.
  std::vector<std::string> directory_names() override {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW(L"*", &entry);
    if (search == INVALID_HANDLE_VALUE)
      return names;
    do {
      names.push_back(narrow(entry.cFileName));
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return names;
  }

  std::string current_folder() override {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0)
      return {};
    std::wstring path(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, path.data());
    if (length == 0 || length >= size)
      return {};
    path.resize(length);
    return narrow(path.c_str());
  }

 private:
  // True when `length` bytes at `offset` can be locked at once; the lock is given up again.
  static bool lockable(int handle, std::int64_t offset, std::int64_t length) {
    OVERLAPPED position = at(offset);
    const Halves size = halves(length);
    if (!::LockFileEx(handle_of(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      size.low, size.high, &position))
      return false;
    ::UnlockFileEx(handle_of(handle), 0, size.low, size.high, &position);
    return true;
  }

  std::vector<LockedRange> locks_;
};

}  // namespace

System& platform_system() {
  static WindowsSystem system;
  return system;
}

}  // namespace zanth::nodefile
