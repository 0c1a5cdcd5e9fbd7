/* The least a C program needs to list every node of nodes.dat, as the yardstick for the whole
 * process cost of `zanth /LIST`: open for reading, the length, the file read in 64 KiB blocks,
 * and the banner and one report line per record written through one output buffer, with none
 * of the tool's checks, fallbacks or screens.
 *
 * Usage: reference_list ANYTHING   (in the folder that holds nodes.dat; the argument is
 * ignored, so that the process timer can hand it one as it does to zanth) */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kRecordSize = 317, kBlockSize = 65536, kOutputSize = 65536 };

static const char kBanner[] = "\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\n";

static unsigned char block[kBlockSize];
static char output[kOutputSize];
static size_t output_used;

static int flush_output(void) {
  size_t written = 0;
  while (written < output_used) {
    ssize_t count = write(STDOUT_FILENO, output + written, output_used - written);
    if (count <= 0)
      return -1;
    written += (size_t)count;
  }
  output_used = 0;
  return 0;
}

static int append(const char* text, size_t length) {
  if (output_used + length > sizeof output && flush_output() != 0)
    return -1;
  memcpy(output + output_used, text, length);
  output_used += length;
  return 0;
}

int main(void) {
  int descriptor = open("nodes.dat", O_RDONLY);
  if (descriptor < 0) {
    perror("open");
    return 2;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    perror("fstat");
    return 2;
  }
  long long record_count = (status.st_size + kRecordSize / 2) / kRecordSize;
  if (append(kBanner, sizeof kBanner - 1) != 0)
    return 2;
  long long node = 1;
  long long next_record = 0; /* file offset of node's record */
  long long block_offset = 0;
  while (node <= record_count) {
    ssize_t count = pread(descriptor, block, sizeof block, (off_t)block_offset);
    if (count < 0) {
      perror("pread");
      return 2;
    }
    long long block_end = block_offset + count;
    /* The flag of each record that starts in this block; a missing partial record reads 0. */
    while (node <= record_count && (next_record < block_end || count == 0)) {
      unsigned char flag = next_record < block_end ? block[next_record - block_offset] : 0;
      char line[64];
      int length = snprintf(line, sizeof line, "Node %lld %s\r\n", node,
                            flag == 0x01 ? "Availible" : "UnAvalible");
      if (append(line, (size_t)length) != 0)
        return 2;
      ++node;
      next_record += kRecordSize;
    }
    block_offset = block_end;
  }
  if (flush_output() != 0)
    return 2;
  return close(descriptor) == 0 ? 0 : 2;
}
