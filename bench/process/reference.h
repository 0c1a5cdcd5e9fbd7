/* What the C yardsticks of the whole-process benchmarks share: the record layout's changeable
 * bytes and the flag rule, the report line of a node, the calls the tool makes at its start
 * before it looks at the node file and those that tell whether a change needs disk space, so that a
 * ratio shows what the tool's own code costs and not a difference in the work asked of the kernel.
 */
#ifndef ZANTH_BENCH_REFERENCE_H
#define ZANTH_BENCH_REFERENCE_H

/* Each program defines _GNU_SOURCE before its first include. */
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

enum { kRecordSize = 317, kAvailable = 0x01, kUnavailable = 0x00 };

static const char kBanner[] = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";

/* The start of every run: the three standard handles checked to be open, SIGPIPE and SIGXFSZ
 * ignored (a lost output or a file-size limit is told, not a silent death), and each handle
 * asked whether it is a terminal. */
static inline void start_as_the_tool(void) {
  for (int handle = 0; handle < 3; ++handle)
    (void)fcntl(handle, F_GETFD);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  static const int kAsked[] = {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO};
  for (int index = 0; index < 3; ++index) {
    struct termios settings;
    (void)ioctl(kAsked[index], TCGETS, &settings);
  }
}

/* A failed call: its error on standard error, and the status of every failure here. */
static inline int fail(const char* what) {
  perror(what);
  return 2;
}

/* The one look at the name under the lock, as the tool makes it: whether "nodes.dat" still names
 * the file `opened`, with its length now, its blocks and its modification time in `named`. 0 when
 * it does; otherwise status 2, with the failed statx or the replaced file told. */
static inline int look_at_name(const struct stat* opened, struct statx* named) {
  if (statx(AT_FDCWD, "nodes.dat", AT_STATX_FORCE_SYNC,
            STATX_INO | STATX_NLINK | STATX_SIZE | STATX_BLOCKS | STATX_MTIME, named) != 0)
    return fail("statx");
  if (makedev(named->stx_dev_major, named->stx_dev_minor) != opened->st_dev ||
      named->stx_ino != opened->st_ino || named->stx_nlink == 0) {
    fputs("nodes.dat was replaced\n", stderr);
    return 2;
  }
  return 0;
}

/* Whether the bytes from `offset` for `length` lie in blocks the file has written, so that no
 * disk space need be set aside for them, asked as the tool asks: the file system's map of the
 * range, and where it keeps none (tmpfs) the blocks counted against the length, both as the
 * look at the name under the lock (`named`) told them. A reservation over written blocks
 * reserves nothing, and costs ext4 a journal commit and tmpfs a walk over every page. */
static inline int written_in_place(int descriptor, off_t offset, off_t length,
                                   const struct statx* named) {
  enum { kBatch = 32 };
  static const unsigned kNotInPlace = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                      FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_NOT_ALIGNED |
                                      FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL |
                                      FIEMAP_EXTENT_UNWRITTEN;
  union {
    struct fiemap map;
    char space[sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)];
  } request;
  const unsigned long long end = (unsigned long long)(offset + length);
  unsigned long long at = (unsigned long long)offset;
  while (at < end) {
    memset(&request, 0, sizeof request);
    request.map.fm_start = at;
    request.map.fm_length = end - at;
    request.map.fm_extent_count = kBatch;
    if (ioctl(descriptor, FS_IOC_FIEMAP, &request.map) != 0)
      return at == (unsigned long long)offset && errno == EOPNOTSUPP &&
             named->stx_blocks * 512 >= named->stx_size;
    if (request.map.fm_mapped_extents == 0)
      return 0;
    for (unsigned index = 0; index < request.map.fm_mapped_extents; ++index) {
      const struct fiemap_extent* extent = &request.map.fm_extents[index];
      if (extent->fe_logical > at || (extent->fe_flags & kNotInPlace) != 0)
        return 0;
      at = extent->fe_logical + extent->fe_length;
      if (at >= end)
        return 1;
      if ((extent->fe_flags & FIEMAP_EXTENT_LAST) != 0)
        return 0;
    }
  }
  return 1;
}

/* The one flag rule: a toggle inverts the availability flag, "on" and "off" set it. Returns the
 * flag after the change, or -1 when the record stays as it is. */
enum change { kToggle, kOn, kOff };
static inline int flag_after(enum change change, unsigned char flag) {
  switch (change) {
    case kToggle:
      return flag == kUnavailable ? kAvailable : kUnavailable;
    case kOn:
      return flag == kAvailable ? -1 : kAvailable;
    case kOff:
      return flag == kAvailable ? kUnavailable : -1;
  }
  return -1;
}

/* The 18 bytes a change stores: the flag and its mirror, and the fields reset with them. */
static inline void set_availability(unsigned char* record, unsigned char flag) {
  record[0] = flag;
  record[225] = flag;
  record[116] = record[153] = record[190] = record[226] = 0x00;
  memset(record + 221, 0x00, 4);
  memset(record + 263, 0x00, 4);
  memset(record + 267, 0xFF, 4);
}

/* "Node N Availible\r\n" or "Node N UnAvalible\r\n" at `out`; returns its length (at most 30). */
static inline size_t node_line(char* out, long node, unsigned char flag) {
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + node % 10);
    node /= 10;
  } while (node > 0);
  char* at = out;
  memcpy(at, "Node ", 5);
  at += 5;
  while (count > 0)
    *at++ = digits[--count];
  static const char kOn[] = " Availible\r\n";
  static const char kOff[] = " UnAvalible\r\n";
  if (flag == kAvailable) {
    memcpy(at, kOn, sizeof kOn - 1);
    at += sizeof kOn - 1;
  } else {
    memcpy(at, kOff, sizeof kOff - 1);
    at += sizeof kOff - 1;
  }
  return (size_t)(at - out);
}

/* Writes all `length` bytes to standard output; 0 on success. */
static inline int write_all(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t count = write(STDOUT_FILENO, bytes, length);
    if (count <= 0)
      return -1;
    bytes += count;
    length -= (size_t)count;
  }
  return 0;
}

#endif
