/* Preloaded in front of libfiu's POSIX preload by the fault matrix. That preload seeds random()
 * from the clock, which then picks the errno of a failed call and the length a "/reduce" point
 * cuts a transfer to, so the same row would fail differently from run to run. Here every
 * srandom() takes FIU_PRNG_SEED instead, the seed that libfiu's own choices already use, and a
 * row is the same run each time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

void srandom(unsigned int seed) {
  const char* fixed = getenv("FIU_PRNG_SEED");
  void (*next)(unsigned int) = (void (*)(unsigned int))dlsym(RTLD_NEXT, "srandom");
  if (fixed != NULL)
    seed = (unsigned int)strtoul(fixed, NULL, 10);
  if (next != NULL)
    next(seed);
}
