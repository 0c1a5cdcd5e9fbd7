/* Times two commands run after one another, run by run, so that both see the same machine: the
 * wall time from fork to the end of wait4 for each run, and the peak resident memory that the
 * kernel reports for each child. Standard output goes to /dev/null.
 *
 * Usage: process_timer RUNS WARMUP DIR_A PROGRAM_A ARGUMENT_A DIR_B PROGRAM_B ARGUMENT_B
 *
 * Prints one line per command, "A|B median_us=... min_us=... peak_kib=... peak_max_kib=..."
 * (medians over the runs, the fastest run, the median and the largest peak), and then
 * "ratio_median=..." (the median of the per-pair ratios A/B). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
  const char* folder;
  const char* program;
  const char* argument;
};

static double now_us(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec * 1e6 + (double)time.tv_nsec / 1e3;
}

/* Runs the command once; returns its wall time in microseconds and its peak memory in KiB. */
static double run_once(const struct command* command, double* peak_kib) {
  double start = now_us();
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    exit(2);
  }
  if (child == 0) {
    int null_output = open("/dev/null", O_WRONLY);
    if (null_output < 0 || dup2(null_output, STDOUT_FILENO) < 0 || chdir(command->folder) != 0)
      _exit(126);
    close(null_output);
    execl(command->program, command->program, command->argument, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("wait4");
    exit(2);
  }
  double elapsed = now_us() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s %s in %s did not succeed (wait status %d)\n", command->program,
            command->argument, command->folder, status);
    exit(2);
  }
  *peak_kib = (double)usage.ru_maxrss;
  return elapsed;
}

static int compare(const void* left, const void* right) {
  double a = *(const double*)left;
  double b = *(const double*)right;
  return (a > b) - (a < b);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, compare);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc != 9) {
    fputs(
        "usage: process_timer RUNS WARMUP DIR_A PROGRAM_A ARGUMENT_A DIR_B PROGRAM_B ARGUMENT_B\n",
        stderr);
    return 2;
  }
  int runs = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  if (runs < 1 || warmup < 0)
    return 2;
  struct command commands[2] = {{argv[3], argv[4], argv[5]}, {argv[6], argv[7], argv[8]}};
  double* times[2] = {calloc((size_t)runs, sizeof(double)), calloc((size_t)runs, sizeof(double))};
  double* peaks[2] = {calloc((size_t)runs, sizeof(double)), calloc((size_t)runs, sizeof(double))};
  double* ratios = calloc((size_t)runs, sizeof(double));
  if (!times[0] || !times[1] || !peaks[0] || !peaks[1] || !ratios)
    return 2;

  double ignored;
  for (int run = 0; run < warmup; ++run) {
    run_once(&commands[0], &ignored);
    run_once(&commands[1], &ignored);
  }
  for (int run = 0; run < runs; ++run) {
    /* Alternate which command goes first, so neither always follows the other's cache effects. */
    int first = run % 2;
    times[first][run] = run_once(&commands[first], &peaks[first][run]);
    times[1 - first][run] = run_once(&commands[1 - first], &peaks[1 - first][run]);
    ratios[run] = times[0][run] / times[1][run];
  }
  for (int index = 0; index < 2; ++index) {
    double fastest = times[index][0];
    double largest = peaks[index][0];
    for (int run = 1; run < runs; ++run) {
      if (times[index][run] < fastest)
        fastest = times[index][run];
      if (peaks[index][run] > largest)
        largest = peaks[index][run];
    }
    printf("%c median_us=%.1f min_us=%.1f peak_kib=%.0f peak_max_kib=%.0f\n", "AB"[index],
           median(times[index], runs), fastest, median(peaks[index], runs), largest);
  }
  printf("ratio_median=%.3f\n", median(ratios, runs));
  return 0;
}
