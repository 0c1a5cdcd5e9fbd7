// The record lock on Windows: a byte-range lock of a handle that shares reading and writing, so
// that the tool may still open the file.
#include <windows.h>

#include "support/node_file_bytes.h"
#include "support/record_lock.h"

namespace zanth::testing {

namespace {

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

OVERLAPPED record_of(int node) {
  OVERLAPPED record{};
  record.Offset = static_cast<DWORD>((node - 1) * kRecord);
  return record;
}

}  // namespace

RecordLock::RecordLock(const std::filesystem::path& file, int node)
    : handle_(reinterpret_cast<std::intptr_t>(
          ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr))),
      node_(node) {
  OVERLAPPED record = record_of(node_);
  locked_ = as_handle(handle_) != INVALID_HANDLE_VALUE &&
            ::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         kRecord, 0, &record);
}

RecordLock::~RecordLock() {
  release();
}

void RecordLock::release() {
  if (as_handle(handle_) == INVALID_HANDLE_VALUE)
    return;
  // Unlocked before the close: a close leaves the unlocking to the system, in its own time.
  if (locked_) {
    OVERLAPPED record = record_of(node_);
    ::UnlockFileEx(as_handle(handle_), 0, kRecord, 0, &record);
  }
  ::CloseHandle(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

}  // namespace zanth::testing
