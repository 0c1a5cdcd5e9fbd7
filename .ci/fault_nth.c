/* Preloaded with libfiu's preloads by the fault matrix for its rows in the style of SQLite's
 * I/O-error tests: the fault point FAULT_POINT fails at its FAULT_CALL-th call only (FAULT_MODE
 * "once", a transient fault) or at that call and every later one ("persistent"). FAULT_CALL 0
 * fails nothing and, at exit, writes the number of calls the point saw to FAULT_COUNT_FILE, so
 * that the matrix knows how far to count. libfiu's own commands can only fail a point always or
 * at random; its external-callback mode gives the count. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int external_callback(const char* name, int* failnum, void** failinfo, unsigned int* flags);

static long target_call;
static int persistent;
static volatile long calls;

static int decide(const char* name, int* failnum, void** failinfo, unsigned int* flags) {
  (void)name;
  (void)failnum;
  (void)failinfo;
  (void)flags;
  long call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (target_call == 0)
    return 0;
  return persistent ? call >= target_call : call == target_call;
}

__attribute__((constructor)) static void enable_point(void) {
  const char* point = getenv("FAULT_POINT");
  const char* call = getenv("FAULT_CALL");
  const char* mode = getenv("FAULT_MODE");
  if (point == NULL || call == NULL)
    return;
  target_call = strtol(call, NULL, 10);
  persistent = mode != NULL && strcmp(mode, "persistent") == 0;
  int (*init)(unsigned int) = (int (*)(unsigned int))dlsym(RTLD_DEFAULT, "fiu_init");
  int (*enable)(const char*, int, void*, unsigned int, external_callback*) =
      (int (*)(const char*, int, void*, unsigned int, external_callback*))dlsym(
          RTLD_DEFAULT, "fiu_enable_external");
  if (init == NULL || enable == NULL || init(0) != 0 || enable(point, 1, NULL, 0, decide) != 0) {
    static const char message[] = "fault_nth: cannot reach libfiu\n";
    syscall(SYS_write, 2, message, sizeof message - 1);
    _exit(125);
  }
}

/* Raw system calls, so that the count is written past the preloaded wrappers. */
__attribute__((destructor)) static void write_count(void) {
  const char* path = getenv("FAULT_COUNT_FILE");
  if (target_call != 0 || path == NULL)
    return;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", calls);
  long descriptor = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (descriptor < 0)
    return;
  syscall(SYS_write, descriptor, text, (size_t)length);
  syscall(SYS_close, descriptor);
}
