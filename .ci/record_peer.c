/* Another program that shares nodes.dat with zanth and keeps its rules: it takes the same
 * open-file-description write lock on a record's 317 bytes before it touches them, and once the
 * lock is held drops the cached pages of the range, so that what it reads is the server's.
 *
 *   record_peer add NODE[,NODE...] COUNT [STOP_FILE [PAUSE_MS]]
 *       COUNT times, for each node in turn: lock its record, add 1 to the little-endian 32-bit
 *       number in bytes 1-4, write it, sync, unlock. A lost update of either side shows as a
 *       count short of what was added. With STOP_FILE, it stops early once that file exists,
 *       and says on standard output how many rounds it made ("added N"), also when a call
 *       fails; the round that failed is not counted. PAUSE_MS between rounds leaves the records
 *       unlocked for a while, as a program that has other work does.
 *   record_peer hold NODE [cut RECORDS | replace NEWFILE]
 *       Locks the record, writes "locked" on standard output, waits for a line (or the end) on
 *       standard input, then optionally cuts the file to RECORDS records or renames NEWFILE
 *       over nodes.dat, and exits, which releases the lock.
 * The node file is the one in the current directory. Exit status 0, or 1 with a line on
 * standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kRecordSize = 317 };

/* The rounds of additions made whole, for a caller that stops them part-way; -1 outside them. */
static long rounds = -1;

static void fail(const char* what) {
  fprintf(stderr, "record_peer: %s: %s\n", what, strerror(errno));
  if (rounds >= 0)
    printf("added %ld\n", rounds);
  exit(1);
}

static void lock_record(int file, long node, short type) {
  struct flock lock = {0};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = (node - 1) * kRecordSize;
  lock.l_len = kRecordSize;
  while (fcntl(file, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR)
      fail(type == F_UNLCK ? "unlock" : "lock");
  }
  /* The kernel drops only whole pages within the range given. */
  if (type != F_UNLCK) {
    const long page = sysconf(_SC_PAGESIZE);
    const off_t start = lock.l_start / page * page;
    const off_t end = (lock.l_start + kRecordSize + page - 1) / page * page;
    posix_fadvise(file, start, end - start, POSIX_FADV_DONTNEED);
  }
}

static void add_one(int file, long node) {
  const off_t at = (node - 1) * kRecordSize + 1;
  uint8_t bytes[4];
  lock_record(file, node, F_WRLCK);
  if (pread(file, bytes, sizeof bytes, at) != (ssize_t)sizeof bytes)
    fail("read");
  uint32_t value = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                   (uint32_t)bytes[3] << 24;
  ++value;
  for (int index = 0; index < 4; ++index)
    bytes[index] = (uint8_t)(value >> (8 * index));
  if (pwrite(file, bytes, sizeof bytes, at) != (ssize_t)sizeof bytes)
    fail("write");
  if (fdatasync(file) != 0)
    fail("sync");
  lock_record(file, node, F_UNLCK);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: record_peer add NODE[,NODE...] COUNT | hold NODE "
            "[cut RECORDS | replace NEWFILE]\n");
    return 2;
  }
  const int file = open("nodes.dat", O_RDWR | O_CLOEXEC);
  if (file < 0)
    fail("open nodes.dat");
  if (strcmp(argv[1], "add") == 0 && argc >= 4) {
    long nodes[16];
    int node_count = 0;
    for (char* item = strtok(argv[2], ","); item != NULL && node_count < 16;
         item = strtok(NULL, ","))
      nodes[node_count++] = strtol(item, NULL, 10);
    const long count = strtol(argv[3], NULL, 10);
    const char* stop_file = argc >= 5 ? argv[4] : NULL;
    const long pause_ms = argc >= 6 ? strtol(argv[5], NULL, 10) : 0;
    const struct timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000000L};
    struct stat stop;
    for (rounds = 0; rounds < count; ++rounds) {
      if (stop_file != NULL && stat(stop_file, &stop) == 0)
        break;
      for (int index = 0; index < node_count; ++index)
        add_one(file, nodes[index]);
      if (pause_ms > 0)
        nanosleep(&pause, NULL);
    }
    if (stop_file != NULL)
      printf("added %ld\n", rounds);
    return 0;
  }
  if (strcmp(argv[1], "hold") == 0) {
    lock_record(file, strtol(argv[2], NULL, 10), F_WRLCK);
    printf("locked\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL && ferror(stdin))
      fail("wait");
    if (argc >= 5 && strcmp(argv[3], "cut") == 0) {
      if (ftruncate(file, strtol(argv[4], NULL, 10) * kRecordSize) != 0)
        fail("cut");
    } else if (argc >= 5 && strcmp(argv[3], "replace") == 0) {
      if (rename(argv[4], "nodes.dat") != 0)
        fail("replace");
    }
    return 0;
  }
  fprintf(stderr, "record_peer: no such mode: %s\n", argv[1]);
  return 2;
}
