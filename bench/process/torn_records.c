/* How often SIGKILL in the middle of /OFF ALL leaves a record half written.
 *
 *   torn_records ZANTH FOLDER RUNS [SEED]
 *
 * In FOLDER, RUNS times: writes a node file of 32767 records, every one available, starts
 * `ZANTH /OFF ALL` there and kills it with SIGKILL at a moment drawn evenly from the length of
 * a whole run (measured first, from five runs that are not killed). Then every record is
 * looked at: each byte that /OFF changes is either still as it was or as /OFF leaves it, and a
 * record with some of each is half written. Prints how many runs left a half-written record,
 * how many left the change part made (some records off, some still on: what a kill may do),
 * and how many of the half-written records have a 4 KiB page boundary among the bytes /OFF
 * changes (the kernel stops a write that a kill interrupts between two pages). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kRecordSize = 317, kRecords = 32767, kPage = 4096 };
#define FILE_SIZE ((size_t)kRecordSize * kRecords)

/* The bytes of a record that /OFF changes, and what it leaves in them. */
static const struct {
  int offset;
  uint8_t after;
} kChanged[] = {
    {0, 0x00},   {116, 0x00}, {153, 0x00}, {190, 0x00}, {221, 0x00}, {222, 0x00},
    {223, 0x00}, {224, 0x00}, {225, 0x00}, {226, 0x00}, {263, 0x00}, {264, 0x00},
    {265, 0x00}, {266, 0x00}, {267, 0xFF}, {268, 0xFF}, {269, 0xFF}, {270, 0xFF},
};
enum { kChangedCount = sizeof kChanged / sizeof kChanged[0] };

static uint8_t before[FILE_SIZE];
static uint8_t after[FILE_SIZE];

static void fail(const char* what) {
  perror(what);
  exit(1);
}

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

/* Every record available, its changeable bytes other than what /OFF leaves, the rest a
 * pattern. */
static void make_before(void) {
  for (size_t at = 0; at < FILE_SIZE; ++at)
    before[at] = (uint8_t)(at * 7 % 251 + 1);
  for (size_t record = 0; record < kRecords; ++record) {
    uint8_t* bytes = before + record * kRecordSize;
    for (int index = 0; index < kChangedCount; ++index)
      bytes[kChanged[index].offset] = (uint8_t)(kChanged[index].after ^ 0x5A);
    bytes[0] = 0x01;
    bytes[225] = 0x01;
  }
}

static void write_node_file(const char* path) {
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0 || write(file, before, FILE_SIZE) != (ssize_t)FILE_SIZE || close(file) != 0)
    fail(path);
}

/* Starts /OFF ALL in `folder`; kills it after `delay` seconds unless `delay` is negative.
 * Returns the seconds the run lasted. */
static double run_once(const char* zanth, const char* folder, double delay) {
  const double started = now();
  const pid_t child = fork();
  if (child < 0)
    fail("fork");
  if (child == 0) {
    if (chdir(folder) != 0)
      _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(zanth, zanth, "/OFF", "ALL", (char*)NULL);
    _exit(127);
  }
  if (delay >= 0) {
    struct timespec pause = {(time_t)delay, (long)((delay - (double)(time_t)delay) * 1e9)};
    nanosleep(&pause, NULL);
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return now() - started;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: torn_records ZANTH FOLDER RUNS [SEED]\n");
    return 2;
  }
  const char* zanth = argv[1];
  const char* folder = argv[2];
  const long runs = strtol(argv[3], NULL, 10);
  srand(argc > 4 ? (unsigned)strtoul(argv[4], NULL, 10) : 1U);
  char path[4096];
  snprintf(path, sizeof path, "%s/nodes.dat", folder);
  make_before();

  double longest = 0;
  for (int index = 0; index < 5; ++index) {
    write_node_file(path);
    const double lasted = run_once(zanth, folder, -1);
    if (lasted > longest)
      longest = lasted;
  }

  long torn_runs = 0, part_made = 0, torn_records = 0, torn_at_page = 0;
  for (long run = 0; run < runs; ++run) {
    write_node_file(path);
    run_once(zanth, folder, longest * rand() / RAND_MAX);
    const int file = open(path, O_RDONLY);
    if (file < 0 || pread(file, after, FILE_SIZE, 0) != (ssize_t)FILE_SIZE || close(file) != 0)
      fail("read back");
    long off = 0, on = 0, torn = 0;
    for (size_t record = 0; record < kRecords; ++record) {
      const uint8_t* old_bytes = before + record * kRecordSize;
      const uint8_t* bytes = after + record * kRecordSize;
      int changed = 0;
      for (int index = 0; index < kChangedCount; ++index)
        changed += bytes[kChanged[index].offset] != old_bytes[kChanged[index].offset];
      if (changed == kChangedCount) {
        ++off;
      } else if (changed == 0) {
        ++on;
      } else {
        ++torn;
        const size_t start = record * kRecordSize;
        const size_t boundary = (start / kPage + 1) * kPage;
        torn_at_page += boundary > start && boundary <= start + kChanged[kChangedCount - 1].offset;
      }
    }
    torn_runs += torn > 0;
    torn_records += torn;
    part_made += off > 0 && on > 0;
  }
  printf("runs: %ld, each killed within the %.1f ms of a whole run\n", runs, longest * 1e3);
  printf("runs that left a record half written: %ld (%ld records)\n", torn_runs, torn_records);
  printf("runs that left the change part made: %ld\n", part_made);
  printf("half-written records with a page boundary among their changed bytes: %ld of %ld\n",
         torn_at_page, torn_records);
  return 0;
}
