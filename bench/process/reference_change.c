/* The least a C program needs for `zanth "/ON ALL"` and `zanth "/OFF ALL"`, as their yardstick:
 * the tool's start calls and banner, open read/write, the file's type and length, one write lock
 * over every record, one look at the name under the lock for its file's identity, length, blocks
 * and time, the file system's kind and free space, the ending signals held; then the file read a
 * block of 206 records at a time, the same 18 changeable bytes of each record that changes set by
 * the same flag rule, the records from the block's first changed one to its last written back, each
 * record's flag kept; one fdatasync, close, and the report line of every node from the kept flags
 * through one 64 KiB output buffer.
 *
 * Disk space is set aside only where the records do not lie in written blocks.
 *
 * Usage: reference_change "/ON ALL" | "/OFF ALL"   (in the folder that holds nodes.dat, which
 * must hold whole records) */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "reference.h"

enum { kBlockRecords = 206, kMostRecords = 32767, kOutputSize = 65536, kLongestLine = 32 };

static unsigned char block[kBlockRecords * kRecordSize];
static unsigned char flags[kMostRecords];
static char output[kOutputSize];

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "/ON ALL") != 0 && strcmp(argv[1], "/OFF ALL") != 0)) {
    fputs("usage: reference_change \"/ON ALL\" | \"/OFF ALL\"\n", stderr);
    return 2;
  }
  start_as_the_tool();
  enum change change = strcmp(argv[1], "/ON ALL") == 0 ? kOn : kOff;
  if (write_all(kBanner, sizeof kBanner - 1) != 0)
    return 2;
  int descriptor = open("nodes.dat", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0)
    return fail("open");
  struct stat status;
  if (fstat(descriptor, &status) != 0)
    return fail("fstat");
  if (!S_ISREG(status.st_mode) || status.st_size % kRecordSize != 0 ||
      status.st_size / kRecordSize > kMostRecords) {
    fputs("nodes.dat is not a file of at most 32767 whole records\n", stderr);
    return 2;
  }
  const off_t length = status.st_size;
  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = length};
  if (fcntl(descriptor, F_OFD_SETLK, &lock) != 0)
    return fail("fcntl");
  struct statx named;
  const int looked = look_at_name(&status, &named);
  if (looked != 0)
    return looked;
  if ((off_t)named.stx_size != length) {
    fputs("nodes.dat changed its length\n", stderr);
    return 2;
  }
  struct statfs file_system;
  if (fstatfs(descriptor, &file_system) != 0)
    return fail("fstatfs");
  if (!written_in_place(descriptor, 0, length, &named) &&
      fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, length) != 0)
    return fail("fallocate");
  sigset_t held;
  sigfillset(&held);
  sigprocmask(SIG_BLOCK, &held, NULL);

  const long records = (long)(length / kRecordSize);
  for (long first = 0; first < records; first += kBlockRecords) {
    const long count = records - first < kBlockRecords ? records - first : kBlockRecords;
    const off_t offset = (off_t)first * kRecordSize;
    const size_t size = (size_t)count * kRecordSize;
    if (pread(descriptor, block, size, offset) != (ssize_t)size)
      return fail("pread");
    long first_changed = -1, last_changed = -1;
    for (long index = 0; index < count; ++index) {
      unsigned char* record = block + index * kRecordSize;
      const int flag = flag_after(change, record[0]);
      if (flag >= 0) {
        set_availability(record, (unsigned char)flag);
        if (first_changed < 0)
          first_changed = index;
        last_changed = index;
      }
      flags[first + index] = record[0];
    }
    if (first_changed >= 0) {
      const size_t written = (size_t)(last_changed - first_changed + 1) * kRecordSize;
      const off_t at = offset + (off_t)first_changed * kRecordSize;
      if (pwrite(descriptor, block + first_changed * kRecordSize, written, at) != (ssize_t)written)
        return fail("pwrite");
    }
  }
  if (fdatasync(descriptor) != 0)
    return fail("fdatasync");
  if (close(descriptor) != 0)
    return fail("close");
  size_t output_used = 0;
  for (long node = 1; node <= records; ++node) {
    if (output_used + kLongestLine > sizeof output) {
      if (write_all(output, output_used) != 0)
        return 2;
      output_used = 0;
    }
    output_used += node_line(output + output_used, node, flags[node - 1]);
  }
  return write_all(output, output_used) == 0 ? 0 : 2;
}
