// The one table that sorts the Windows error codes into the tool's kinds of refusal, for the
// node file's system calls and for standard output alike.
//
// Windows names the DOS failures themselves (sharing and lock violations, a drive not ready, a
// bad sector), so most rows carry over one to one.
#include <windows.h>

#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

struct ErrorKind {
  DWORD error;
  Refusal refusal;
};

// An error code with no row is Refusal::Other.
constexpr ErrorKind kErrorKinds[] = {
    {ERROR_SUCCESS, Refusal::None},
    {ERROR_FILE_NOT_FOUND, Refusal::NotFound},
    {ERROR_PATH_NOT_FOUND, Refusal::PathNotFound},
    {ERROR_ACCESS_DENIED, Refusal::AccessRefused},
    {ERROR_SHARING_VIOLATION, Refusal::SharingConflict},
    {ERROR_LOCK_VIOLATION, Refusal::SharingConflict},
    {ERROR_WRITE_PROTECT, Refusal::WriteProtected},
    {ERROR_NOT_READY, Refusal::DeviceNotReady},
    {ERROR_BAD_UNIT, Refusal::DeviceUnavailable},
    {ERROR_CRC, Refusal::MediaError},
    {ERROR_SECTOR_NOT_FOUND, Refusal::MediaError},
    {ERROR_NOT_DOS_DISK, Refusal::MediaError},
    {ERROR_WRITE_FAULT, Refusal::WriteFault},
    {ERROR_READ_FAULT, Refusal::DeviceError},
    {ERROR_GEN_FAILURE, Refusal::DeviceError},
    {ERROR_HANDLE_DISK_FULL, Refusal::DiskFull},
    {ERROR_DISK_FULL, Refusal::DiskFull},
    {ERROR_TOO_MANY_OPEN_FILES, Refusal::TooManyFiles},
    {ERROR_NOT_ENOUGH_MEMORY, Refusal::OutOfMemory},
    {ERROR_OUTOFMEMORY, Refusal::OutOfMemory},
    // A create that finds the file: another run made it a moment earlier.
    {ERROR_FILE_EXISTS, Refusal::AlreadyExists},
    {ERROR_ALREADY_EXISTS, Refusal::AlreadyExists},
    // A file system that does not offer the call, such as byte-range locks.
    {ERROR_NOT_SUPPORTED, Refusal::Unsupported},
    {ERROR_INVALID_FUNCTION, Refusal::Unsupported},
    // The reading end of a pipe has been closed (wine says that nothing is connected).
    {ERROR_NO_DATA, Refusal::ClosedPipe},
    {ERROR_BROKEN_PIPE, Refusal::ClosedPipe},
    {ERROR_PIPE_NOT_CONNECTED, Refusal::ClosedPipe},
};

constexpr Refusal kind_of(DWORD error) {
  for (const ErrorKind& row : kErrorKinds) {
    if (row.error == error)
      return row.refusal;
  }
  return Refusal::Other;
}

static_assert(kind_of(ERROR_LOCK_VIOLATION) == Refusal::SharingConflict &&
              kind_of(ERROR_INVALID_PARAMETER) == Refusal::Other);

}  // namespace

Refusal refusal_of(int code) noexcept {
  return kind_of(static_cast<DWORD>(code));
}

}  // namespace zanth::runtime
