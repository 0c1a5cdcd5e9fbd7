/* The least a C program needs to toggle one node of nodes.dat, as the yardstick for the whole
 * process cost of zanth: the same system calls in the same order (open read/write, the file's
 * type and length, a write lock on the record's bytes, the length again under the lock, the
 * name's file checked to be the one locked, asked of the file system as a shared file needs,
 * pread, the toggle, the file system's kind and free space asked, the record's blocks reserved,
 * the ending signals held to the end of the run, pwrite, fdatasync, close) and the same bytes
 * on standard output, with none of the tool's checks, fallbacks or screens.
 *
 * Usage: reference_toggle NODE   (in the folder that holds nodes.dat) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <unistd.h>

enum { kRecordSize = 317 };

static const char kBanner[] = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";

static int fail(const char* what) {
  perror(what);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: reference_toggle NODE\n", stderr);
    return 2;
  }
  long node = strtol(argv[1], NULL, 10);
  int descriptor = open("nodes.dat", O_RDWR);
  if (descriptor < 0)
    return fail("open");
  struct stat status;
  if (fstat(descriptor, &status) != 0)
    return fail("fstat");
  if (!S_ISREG(status.st_mode)) {
    fputs("nodes.dat is not a file\n", stderr);
    return 2;
  }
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
  if (fstat(descriptor, &status) != 0 || node > (status.st_size + kRecordSize / 2) / kRecordSize)
    return fail("fstat");
  struct statx named;
  if (statx(AT_FDCWD, "nodes.dat", AT_STATX_FORCE_SYNC, STATX_INO | STATX_NLINK, &named) != 0)
    return fail("statx");
  if (makedev(named.stx_dev_major, named.stx_dev_minor) != status.st_dev ||
      named.stx_ino != status.st_ino) {
    fputs("nodes.dat was replaced\n", stderr);
    return 2;
  }

  unsigned char record[kRecordSize];
  memset(record, 0, sizeof record);
  if (pread(descriptor, record, sizeof record, offset) < 0)
    return fail("pread");
  unsigned char flag = record[0] == 0x00 ? 0x01 : 0x00;
  record[0] = flag;
  record[225] = flag;
  record[116] = record[153] = record[190] = record[226] = 0x00;
  memset(record + 221, 0x00, 4);
  memset(record + 263, 0x00, 4);
  memset(record + 267, 0xFF, 4);
  struct statfs file_system;
  if (fstatfs(descriptor, &file_system) != 0)
    return fail("fstatfs");
  if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, kRecordSize) != 0)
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

  char output[128];
  int length = snprintf(output, sizeof output, "%sNode %ld %s\r\n", kBanner, node,
                        flag == 0x01 ? "Availible" : "UnAvalible");
  if (write(STDOUT_FILENO, output, (size_t)length) != length)
    return 2;
  return 0;
}
