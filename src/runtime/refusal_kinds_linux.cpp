// The one table that sorts Linux's errno values into the tool's kinds of refusal, for the node
// file's system calls and for standard output alike.
#include <cerrno>

#include "runtime/runtime.h"

namespace zanth::runtime {
namespace {

struct ErrnoKind {
  int error;
  Refusal refusal;
};

// EWOULDBLOCK needs no row of its own.
static_assert(EWOULDBLOCK == EAGAIN);

// An errno with no row is Refusal::Other.
constexpr ErrnoKind kErrnoKinds[] = {
    {0, Refusal::None},
    {ENOENT, Refusal::NotFound},
    {ENOTDIR, Refusal::PathNotFound},
    {EACCES, Refusal::AccessRefused},
    {EPERM, Refusal::AccessRefused},
    {EROFS, Refusal::WriteProtected},
    {EEXIST, Refusal::AlreadyExists},
    {EAGAIN, Refusal::SharingConflict},
    {EBUSY, Refusal::SharingConflict},
    // A program being run refuses to be written, not to be read.
    {ETXTBSY, Refusal::AccessRefused},
    {EISDIR, Refusal::NotAFile},
    {ENOLCK, Refusal::Unsupported},
    {EOPNOTSUPP, Refusal::Unsupported},
    // A FUSE file system, or a GlusterFS brick without its locks layer, that has no lock call.
    {ENOSYS, Refusal::Unsupported},
    {EMFILE, Refusal::TooManyFiles},
    {ENFILE, Refusal::TooManyFiles},
    {EMLINK, Refusal::DirectoryFull},
    {ENOSPC, Refusal::DiskFull},
    {EDQUOT, Refusal::DiskFull},
    {EFBIG, Refusal::FileTooLarge},
    {ENXIO, Refusal::DeviceUnavailable},
    {ENODEV, Refusal::DeviceUnavailable},
    {ENOMEDIUM, Refusal::DeviceNotReady},
    // A network file system that cannot be reached is a drive that is not ready.
    {ETIMEDOUT, Refusal::DeviceNotReady},
    {ESTALE, Refusal::StaleHandle},
    {EHOSTDOWN, Refusal::DeviceNotReady},
    {EHOSTUNREACH, Refusal::DeviceNotReady},
    {ENETDOWN, Refusal::DeviceNotReady},
    {ENETUNREACH, Refusal::DeviceNotReady},
    {ENOTCONN, Refusal::DeviceNotReady},
    {EMEDIUMTYPE, Refusal::MediaError},
    {EIO, Refusal::IoError},
    {EINVAL, Refusal::BadPosition},
    {EOVERFLOW, Refusal::BadPosition},
    {ESPIPE, Refusal::BadPosition},
    {EBADF, Refusal::BadHandle},
    {ENOMEM, Refusal::OutOfMemory},
    {EPIPE, Refusal::ClosedPipe},
};

constexpr Refusal kind_of(int error) {
  for (const ErrnoKind& row : kErrnoKinds) {
    if (row.error == error)
      return row.refusal;
  }
  return Refusal::Other;
}

static_assert(kind_of(EIO) == Refusal::IoError && kind_of(EBADMSG) == Refusal::Other);

}  // namespace

Refusal refusal_of(int code) noexcept {
  return kind_of(code);
}

}  // namespace zanth::runtime
