// The record lock on POSIX: an open-file-description lock, the kind the tool takes.
#include <fcntl.h>
#include <unistd.h>

#include "support/node_file_bytes.h"
#include "support/record_lock.h"

namespace zanth::testing {

namespace {

bool set_record_lock(std::intptr_t descriptor, int node, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>((node - 1) * kRecord);
  lock.l_len = kRecord;
  return ::fcntl(static_cast<int>(descriptor), F_OFD_SETLK, &lock) == 0;
}

}  // namespace

RecordLock::RecordLock(const std::filesystem::path& file, int node)
    : handle_(::open(file.c_str(), O_RDWR | O_CLOEXEC)), node_(node) {
  locked_ = handle_ >= 0 && set_record_lock(handle_, node_, F_WRLCK);
}

RecordLock::~RecordLock() {
  release();
}

void RecordLock::release() {
  if (handle_ < 0)
    return;
  if (locked_)
    set_record_lock(handle_, node_, F_UNLCK);
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace zanth::testing
