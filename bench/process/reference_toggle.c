/* The least a C program needs to toggle one node of nodes.dat, as the yardstick for the whole
 * process cost of zanth: the calls the tool makes, in its order (the start's checks of the
 * standard handles, the banner, open read/write, the file's type and length, a write lock on the
 * record's bytes, one look at the name under the lock for its file's identity, length, blocks and
 * time, asked of the file system as a shared file needs, the file system's kind and free space,
 * pread, the toggle, whether the record lies in written blocks (disk space set aside only where it
 * does not), the ending signals held to the end of the run, pwrite, fdatasync, close, the report
 * line), with none of the tool's checks, fallbacks or screens.
 *
 * Usage: reference_toggle NODE   (in the folder that holds nodes.dat) */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "reference.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: reference_toggle NODE\n", stderr);
    return 2;
  }
  start_as_the_tool();
  long node = strtol(argv[1], NULL, 10);
  if (write_all(kBanner, sizeof kBanner - 1) != 0)
    return 2;
  int descriptor = open("nodes.dat", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0)
    return fail("open");
  struct stat status;
  if (fstat(descriptor, &status) != 0)
    return fail("fstat");
  if (!S_ISREG(status.st_mode)) {
    fputs("nodes.dat is not a file\n", stderr);
    return 2;
  }
  /* The tool asks the length by seeking to the end as well. */
  (void)lseek(descriptor, 0, SEEK_END);
  long record_count = (long)((status.st_size + kRecordSize / 2) / kRecordSize);
  if (node < 1 || node > record_count) {
    fputs("node out of range\n", stderr);
    return 2;
  }
  off_t offset = (off_t)(node - 1) * kRecordSize;
  struct flock lock = {
      .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = offset, .l_len = kRecordSize};
  if (fcntl(descriptor, F_OFD_SETLK, &lock) != 0)
    return fail("fcntl");
  struct statx named;
  const int looked = look_at_name(&status, &named);
  if (looked != 0)
    return looked;
  if (node > ((long long)named.stx_size + kRecordSize / 2) / kRecordSize) {
    fputs("nodes.dat changed its length\n", stderr);
    return 2;
  }
  struct statfs file_system;
  if (fstatfs(descriptor, &file_system) != 0)
    return fail("fstatfs");

  unsigned char record[kRecordSize];
  memset(record, 0, sizeof record);
  if (pread(descriptor, record, sizeof record, offset) < 0)
    return fail("pread");
  unsigned char flag = (unsigned char)flag_after(kToggle, record[0]);
  set_availability(record, flag);
  if (!written_in_place(descriptor, offset, kRecordSize, &named) &&
      fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, kRecordSize) != 0)
    return fail("fallocate");
  sigset_t held;
  sigfillset(&held);
  sigprocmask(SIG_BLOCK, &held, NULL);
  if (pwrite(descriptor, record, sizeof record, offset) != (ssize_t)sizeof record)
    return fail("pwrite");
  if (fdatasync(descriptor) != 0)
    return fail("fdatasync");
  if (close(descriptor) != 0)
    return fail("close");

  char line[32];
  return write_all(line, node_line(line, node, flag)) == 0 ? 0 : 2;
}
