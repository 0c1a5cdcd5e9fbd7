/* Times whole processes against one another on a machine that may be busy with other work.
 *
 * Every round runs each command once, in an order shuffled afresh for the round, and divides
 * the wall times of the pairs asked for: a load that comes and goes then slows both sides of a
 * ratio alike, and no command always runs just after another (a fixed order moved figures by
 * up to 8% here). The rounds form REPETITIONS groups of ROUNDS each; a ratio's figure is the
 * median of its per-round ratios in each group, reported as the median of the groups' figures
 * and their lowest and highest, so the spread shows how far one group can be trusted.
 *
 * Commands that share a folder run in the order given within every round, since one may leave
 * the node file for the next (/OFF ALL for /ON ALL); give the others folders of their own.
 *
 * Usage: process_timer ROUNDS WARMUP REPETITIONS SEED  NAME DIR PROGRAM ARGUMENT ...
 *                      -- NUMERATOR DENOMINATOR ...
 *   WARMUP rounds run first and are not timed. SEED 0 takes the seed from the clock.
 *
 * Prints, for each command,
 *   command NAME median_us=... min_us=... peak_kib=... peak_max_kib=... minor_faults=...
 * (the median wall time over every timed round and the fastest, the median and the largest peak
 * resident size, the median count of minor page faults), then for each pair
 *   ratio NUMERATOR/DENOMINATOR median=... low=... high=... groups=R1,R2,...
 *   peak_ratio NUMERATOR/DENOMINATOR median=...   (the ratio of the median peak sizes)
 * and last "seed=..." so that a run's order can be repeated.
 *
 * Wall time runs from before the fork to the end of wait4, by CLOCK_MONOTONIC in nanoseconds
 * and printed in microseconds; each child's standard output goes to /dev/null, and a child that
 * does not exit with status 0 ends the measurement. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 16, kMaxRatios = 16 };

struct command {
  const char* name;
  const char* folder;
  const char* program;
  const char* argument;
  double* times_us;
  double* peaks_kib;
  double* minor_faults;
};

struct ratio {
  int numerator;
  int denominator;
  double* per_round;
  double* per_group;
};

struct sample {
  double time_us;
  double peak_kib;
  double minor_faults;
};

static double now_us(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec * 1e6 + (double)time.tv_nsec / 1e3;
}

static struct sample run_once(const struct command* command) {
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
  struct sample sample = {now_us() - start, (double)usage.ru_maxrss, (double)usage.ru_minflt};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: %s %s in %s did not succeed (wait status %d)\n", command->name,
            command->program, command->argument, command->folder, status);
    exit(2);
  }
  return sample;
}

/* splitmix64: a small generator of good quality, so that a seed repeats a run's order. */
static uint64_t next_random(uint64_t* state) {
  uint64_t value = (*state += 0x9E3779B97F4A7C15u);
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

/* A uniformly shuffled order, then the commands of each folder put back into their given order
 * on the places the shuffle gave that folder. */
static void shuffle_order(int* order, const struct command* commands, int count, uint64_t* state) {
  for (int index = count - 1; index > 0; --index) {
    int other = (int)(next_random(state) % (uint64_t)(index + 1));
    int kept = order[index];
    order[index] = order[other];
    order[other] = kept;
  }
  for (int place = 0; place < count; ++place) {
    for (int later = place + 1; later < count; ++later) {
      if (strcmp(commands[order[place]].folder, commands[order[later]].folder) == 0 &&
          order[later] < order[place]) {
        int kept = order[place];
        order[place] = order[later];
        order[later] = kept;
      }
    }
  }
}

static int compare(const void* left, const void* right) {
  double a = *(const double*)left;
  double b = *(const double*)right;
  return (a > b) - (a < b);
}

/* The median of COUNT values; sorts a copy, so the values keep their order. */
static double median(const double* values, int count) {
  double* sorted = malloc((size_t)count * sizeof *sorted);
  if (!sorted)
    exit(2);
  memcpy(sorted, values, (size_t)count * sizeof *sorted);
  qsort(sorted, (size_t)count, sizeof *sorted, compare);
  double middle = count % 2 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
  free(sorted);
  return middle;
}

static double lowest(const double* values, int count) {
  double low = values[0];
  for (int index = 1; index < count; ++index)
    low = values[index] < low ? values[index] : low;
  return low;
}

static double highest(const double* values, int count) {
  double high = values[0];
  for (int index = 1; index < count; ++index)
    high = values[index] > high ? values[index] : high;
  return high;
}

static int find_command(const struct command* commands, int count, const char* name) {
  for (int index = 0; index < count; ++index)
    if (strcmp(commands[index].name, name) == 0)
      return index;
  fprintf(stderr, "process_timer: no command named %s\n", name);
  exit(2);
}

static double* new_values(int count) {
  double* values = calloc((size_t)count, sizeof(double));
  if (!values)
    exit(2);
  return values;
}

static int usage(void) {
  fputs(
      "usage: process_timer ROUNDS WARMUP REPETITIONS SEED NAME DIR PROGRAM ARGUMENT ... "
      "-- NUMERATOR DENOMINATOR ...\n",
      stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 5)
    return usage();
  int rounds = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  int groups = atoi(argv[3]);
  uint64_t seed = strtoull(argv[4], NULL, 10);
  if (rounds < 1 || warmup < 0 || groups < 1)
    return usage();
  if (seed == 0)
    seed = (uint64_t)now_us();
  int total = rounds * groups;

  struct command commands[kMaxCommands];
  int command_count = 0;
  int argument = 5;
  while (argument < argc && strcmp(argv[argument], "--") != 0) {
    if (argument + 4 > argc || command_count == kMaxCommands)
      return usage();
    commands[command_count++] = (struct command){
        argv[argument],    argv[argument + 1], argv[argument + 2], argv[argument + 3],
        new_values(total), new_values(total),  new_values(total)};
    argument += 4;
  }
  if (command_count < 2 || argument == argc || (argc - argument - 1) % 2 != 0)
    return usage();
  struct ratio ratios[kMaxRatios];
  int ratio_count = 0;
  for (++argument; argument < argc; argument += 2) {
    if (ratio_count == kMaxRatios)
      return usage();
    ratios[ratio_count++] =
        (struct ratio){find_command(commands, command_count, argv[argument]),
                       find_command(commands, command_count, argv[argument + 1]), new_values(total),
                       new_values(groups)};
  }

  uint64_t state = seed;
  int order[kMaxCommands];
  for (int round = -warmup; round < total; ++round) {
    for (int index = 0; index < command_count; ++index)
      order[index] = index;
    shuffle_order(order, commands, command_count, &state);
    for (int place = 0; place < command_count; ++place) {
      struct command* command = &commands[order[place]];
      struct sample sample = run_once(command);
      if (round >= 0) {
        command->times_us[round] = sample.time_us;
        command->peaks_kib[round] = sample.peak_kib;
        command->minor_faults[round] = sample.minor_faults;
      }
    }
    if (round >= 0)
      for (int index = 0; index < ratio_count; ++index)
        ratios[index].per_round[round] = commands[ratios[index].numerator].times_us[round] /
                                         commands[ratios[index].denominator].times_us[round];
  }

  for (int index = 0; index < command_count; ++index) {
    const struct command* command = &commands[index];
    printf(
        "command %s median_us=%.1f min_us=%.1f peak_kib=%.0f peak_max_kib=%.0f "
        "minor_faults=%.0f\n",
        command->name, median(command->times_us, total), lowest(command->times_us, total),
        median(command->peaks_kib, total), highest(command->peaks_kib, total),
        median(command->minor_faults, total));
  }
  for (int index = 0; index < ratio_count; ++index) {
    struct ratio* ratio = &ratios[index];
    for (int group = 0; group < groups; ++group)
      ratio->per_group[group] = median(ratio->per_round + group * rounds, rounds);
    const char* numerator = commands[ratio->numerator].name;
    const char* denominator = commands[ratio->denominator].name;
    printf("ratio %s/%s median=%.3f low=%.3f high=%.3f groups=", numerator, denominator,
           median(ratio->per_group, groups), lowest(ratio->per_group, groups),
           highest(ratio->per_group, groups));
    for (int group = 0; group < groups; ++group)
      printf("%s%.3f", group ? "," : "", ratio->per_group[group]);
    printf("\npeak_ratio %s/%s median=%.3f\n", numerator, denominator,
           median(commands[ratio->numerator].peaks_kib, total) /
               median(commands[ratio->denominator].peaks_kib, total));
  }
  printf("seed=%llu\n", (unsigned long long)seed);
  return 0;
}
