/* The least a C program needs to list every node of nodes.dat, as the yardstick for the whole
 * process cost of `zanth /LIST`: the tool's start calls, open for reading, the length, the file
 * read in 64 KiB blocks, and the banner and one report line per record written through one
 * output buffer, with none of the tool's checks, fallbacks or screens.
 *
 * Usage: reference_list ANYTHING   (in the folder that holds nodes.dat; the argument is
 * ignored, so that the process timer can hand it one as it does to zanth) */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/stat.h>

#include "reference.h"

enum { kBlockSize = 65536, kOutputSize = 65536, kLongestLine = 32 };

static unsigned char block[kBlockSize];
static char output[kOutputSize];
static size_t output_used;

static int flush_output(void) {
  int result = write_all(output, output_used);
  output_used = 0;
  return result;
}

int main(void) {
  start_as_the_tool();
  int descriptor = open("nodes.dat", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0)
    return fail("open");
  struct stat status;
  if (fstat(descriptor, &status) != 0)
    return fail("fstat");
  long long record_count = (status.st_size + kRecordSize / 2) / kRecordSize;
  memcpy(output, kBanner, sizeof kBanner - 1);
  output_used = sizeof kBanner - 1;
  long long node = 1;
  long long next_record = 0; /* file offset of node's record */
  long long block_offset = 0;
  while (node <= record_count) {
    ssize_t count = pread(descriptor, block, sizeof block, (off_t)block_offset);
    if (count < 0)
      return fail("pread");
    long long block_end = block_offset + count;
    /* The flag of each record that starts in this block; a missing partial record reads 0. */
    while (node <= record_count && (next_record < block_end || count == 0)) {
      unsigned char flag = next_record < block_end ? block[next_record - block_offset] : 0;
      if (output_used + kLongestLine > sizeof output && flush_output() != 0)
        return 2;
      output_used += node_line(output + output_used, (long)node, flag);
      ++node;
      next_record += kRecordSize;
    }
    block_offset = block_end;
  }
  if (flush_output() != 0)
    return 2;
  return close(descriptor) == 0 ? 0 : 2;
}
