// An LD_PRELOAD interposer for the fault tests: makes chosen calls on one
// file fail, come back short, or wait first. It acts only on the descriptor
// opened on SIGNER_FAULT_PATH while SIGNER_FAULT is set (the first, while
// it is open). Calls are counted
// from the first open under a new SIGNER_FAULT; an open of the path without
// it (the test writing the next fixture) ends the count.
//
//   SIGNER_FAULT=CALL:NTH:ACTION[,CALL:NTH:ACTION...]
//     CALL    open fstat flock pread pwrite write fcntl fdatasync ftruncate close
//             (write: write, and pwritev2 too, sign's append with RWF_APPEND)
//     NTH     which call of that kind since the open, from 1: "N", "N-M"
//             (the Nth to the Mth) or "N+" (the Nth and every one after)
//     ACTION  an errno name or number (fails with it; close still closes),
//             "short" (pread, pwrite or write of 1 byte), or "delayMS" (waits,
//             then calls; says so on stderr first)
//
//   SIGNER_NO_FLOCK (set when the process starts): every flock on any file
//   fails with ENOLCK, as on a file system without locks, from any thread.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { OPEN, FSTAT, FLOCK, PREAD, PWRITE, WRITE, FCNTL, FDATASYNC, FTRUNCATE, CLOSE, CALLS };
static const char* const kCalls[CALLS] = {"open",  "fstat",     "flock",     "pread",    "pwrite",
                                          "write", "fcntl",     "fdatasync", "ftruncate", "close"};

enum { NONE, FAIL, SHORT, DELAY };
struct Fault {
  int call, first, last, action, value;
};

static struct Fault faults[16];
static int faultCount;
static int counts[CALLS];
static int target = -1;
static char active[512];  // the SIGNER_FAULT being counted, "" when none

static const struct {
  const char* name;
  int value;
} kErrnos[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EACCES", EACCES},
               {"EFBIG", EFBIG}, {"EAGAIN", EAGAIN}, {"EROFS", EROFS}};

static void parse(const char* plan) {
  faultCount = 0;
  memset(counts, 0, sizeof counts);
  char copy[512];
  snprintf(copy, sizeof copy, "%s", plan);
  for (char* item = strtok(copy, ","); item && faultCount < 16; item = strtok(NULL, ",")) {
    char call[32], nth[32], action[32];
    struct Fault f = {-1, 0, 0, NONE, 0};
    if (sscanf(item, "%31[^:]:%31[^:]:%31s", call, nth, action) != 3) continue;
    for (int i = 0; i < CALLS; i++) if (strcmp(call, kCalls[i]) == 0) f.call = i;
    char* end;
    f.first = f.last = (int)strtol(nth, &end, 10);
    if (*end == '+') f.last = INT_MAX;
    else if (*end == '-') f.last = atoi(end + 1);
    if (strcmp(action, "short") == 0) f.action = SHORT;
    else if (strncmp(action, "delay", 5) == 0) { f.action = DELAY; f.value = atoi(action + 5); }
    else if (action[0] >= '0' && action[0] <= '9') { f.action = FAIL; f.value = atoi(action); }
    else for (size_t i = 0; i < sizeof kErrnos / sizeof kErrnos[0]; i++) {
      if (strcmp(action, kErrnos[i].name) == 0) { f.action = FAIL; f.value = kErrnos[i].value; }
    }
    if (f.call >= 0 && f.action != NONE) faults[faultCount++] = f;
  }
}

// The action for this call of `call` on `fd`, counting it.
static struct Fault next(int call, int fd) {
  struct Fault none = {call, 0, 0, NONE, 0};
  if (fd != target || target == -1) return none;
  const int nth = ++counts[call];
  for (int i = 0; i < faultCount; i++) {
    if (faults[i].call == call && faults[i].first <= nth && nth <= faults[i].last) {
      if (faults[i].action == DELAY) {
        dprintf(2, "signer-fault: delaying %s %d\n", kCalls[call], nth);
        struct timespec span = {faults[i].value / 1000, (faults[i].value % 1000) * 1000000L};
        nanosleep(&span, NULL);
      }
      return faults[i];
    }
  }
  return none;
}

#define REAL(name) static __typeof__(name)* real; if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)
#define FAIL_IF(f) if ((f).action == FAIL) { errno = (f).value; return -1; }

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  const char* watched = getenv("SIGNER_FAULT_PATH");
  const char* plan = getenv("SIGNER_FAULT");
  if (!watched || strcmp(path, watched) != 0) return real(path, flags, mode);
  if (!plan) {
    active[0] = '\0';
    return real(path, flags, mode);
  }
  if (strcmp(plan, active) != 0) {
    snprintf(active, sizeof active, "%s", plan);
    parse(plan);
  }
  // While a descriptor of the path is open, it stays the one whose calls
  // count: a second open (sign's append through a descriptor of its own,
  // where RWF_APPEND is refused) is counted as an open, its calls are not.
  const int held = target;
  target = -2;  // counts this open; no descriptor yet
  const struct Fault f = next(OPEN, target);
  target = held >= 0 ? held : -1;
  FAIL_IF(f);
  const int fd = real(path, flags, mode);
  if (fd >= 0 && held < 0) target = fd;
  return fd;
}

int fstat64(int fd, struct stat64* info) {
  REAL(fstat64);
  const struct Fault f = next(FSTAT, fd);
  FAIL_IF(f);
  return real(fd, info);
}

int flock(int fd, int operation) {
  REAL(flock);
  static int refused = -1;
  if (refused < 0) refused = getenv("SIGNER_NO_FLOCK") != NULL;
  if (refused) {
    errno = ENOLCK;
    return -1;
  }
  const struct Fault f = next(FLOCK, fd);
  FAIL_IF(f);
  return real(fd, operation);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  REAL(pread64);
  const struct Fault f = next(PREAD, fd);
  FAIL_IF(f);
  return real(fd, buffer, f.action == SHORT && count > 1 ? 1 : count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  REAL(pwrite64);
  const struct Fault f = next(PWRITE, fd);
  FAIL_IF(f);
  return real(fd, buffer, f.action == SHORT && count > 1 ? 1 : count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  const struct Fault f = next(WRITE, fd);
  FAIL_IF(f);
  return real(fd, buffer, f.action == SHORT && count > 1 ? 1 : count);
}

// An append, one buffer at the end: counted with write, alike in every way.
#define FAULTY_PWRITEV2(name)                                                                  \
  ssize_t name(int fd, const struct iovec* iov, int count, off64_t offset, int flags) { \
    REAL(name);                                                                                \
    const struct Fault f = next(WRITE, fd);                                                    \
    FAIL_IF(f);                                                                                \
    struct iovec first = count > 0 ? iov[0] : (struct iovec){0};                               \
    if (f.action == SHORT && count > 0 && first.iov_len > 1) {                                 \
      first.iov_len = 1;                                                                       \
      return real(fd, &first, 1, offset, flags);                                               \
    }                                                                                          \
    return real(fd, iov, count, offset, flags);                                                \
  }
FAULTY_PWRITEV2(pwritev2)
FAULTY_PWRITEV2(pwritev64v2)

// fcntl64 is what glibc calls fcntl with 64-bit offsets; both take one
// argument after the command for every command the library uses.
#define FAULTY_FCNTL(name)                        \
  int name(int fd, int command, ...) {            \
    REAL(name);                                   \
    va_list args;                                 \
    va_start(args, command);                      \
    void* argument = va_arg(args, void*);         \
    va_end(args);                                 \
    const struct Fault f = next(FCNTL, fd);       \
    FAIL_IF(f);                                   \
    return real(fd, command, argument);           \
  }
FAULTY_FCNTL(fcntl)
FAULTY_FCNTL(fcntl64)

int fdatasync(int fd) {
  REAL(fdatasync);
  const struct Fault f = next(FDATASYNC, fd);
  FAIL_IF(f);
  return real(fd);
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  const struct Fault f = next(FTRUNCATE, fd);
  FAIL_IF(f);
  return real(fd, length);
}

// As on Linux, the descriptor is gone even when close reports a failure.
int close(int fd) {
  REAL(close);
  const struct Fault f = next(CLOSE, fd);
  if (fd == target) target = -1;
  const int closed = real(fd);
  FAIL_IF(f);
  return closed;
}
