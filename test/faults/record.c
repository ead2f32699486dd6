// An LD_PRELOAD recorder for the crash tests: logs every call made on one
// file, with the bytes of each write, and can kill the process at one of
// them. It watches the descriptors opened on SIGNER_RECORD_PATH and counts
// their calls from 1 over the whole process.
//
//   SIGNER_RECORD_LOG=FILE   appends one line a call, once the call returns:
//                              N open CREATED RESULT ERRNO   (CREATED: 1 when the path was missing
//                                                             and the flags hold O_CREAT)
//                              N pwrite OFFSET HEX RESULT ERRNO
//                              N write OFFSET HEX RESULT ERRNO  (OFFSET: where the bytes
//                                                                landed, as O_APPEND or
//                                                                pwritev2's RWF_APPEND put them)
//                              N ftruncate LENGTH RESULT ERRNO
//                              N fstat|flock|fcntl|pread|fdatasync|fsync|close RESULT ERRNO
//   SIGNER_KILL=N:before     SIGKILL at the Nth call, before it is made
//   SIGNER_KILL=N:after      ... or once it has returned (and been logged)
//
// Preloaded after the fault interposer (LD_PRELOAD=interpose.so:record.so),
// it sees the calls that the faults let through, as the kernel sees them: a
// call failed there never reaches it, a short one reaches it short.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static int watched[16];  // descriptors open on the path, -1 when free
static int calls;        // calls on the path so far
static int logFd = -1;
static int killAt;       // 0: never
static int killAfter;    // at killAt: after the call rather than before

__attribute__((constructor)) static void setUp(void) {
  for (int i = 0; i < 16; i++) watched[i] = -1;
  const char* log = getenv("SIGNER_RECORD_LOG");
  // The raw system call: open64 here is our own, and the fault interposer's.
  if (log) logFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* kill = getenv("SIGNER_KILL");
  char when[16] = "";
  if (kill && sscanf(kill, "%d:%15s", &killAt, when) == 2) killAfter = strcmp(when, "after") == 0;
}

static int isWatched(int fd) {
  if (fd < 0) return 0;
  for (int i = 0; i < 16; i++) if (watched[i] == fd) return 1;
  return 0;
}

static void watch(int fd, int on) {
  for (int i = 0; i < 16; i++) {
    if (on ? watched[i] == -1 : watched[i] == fd) {
      watched[i] = on ? fd : -1;
      return;
    }
  }
}

// Counts a call about to be made; dies here when it is the one to die before.
static int begin(void) {
  const int n = ++calls;
  if (n == killAt && !killAfter) raise(SIGKILL);
  return n;
}

// Logs a call made ("N NAME DETAIL RESULT ERRNO"); dies here when it is the one to die after.
static void end(int n, const char* name, const char* detail, long result, int error) {
  if (logFd >= 0) {
    char line[1200];
    const int length = snprintf(line, sizeof line, "%d %s %s%s%ld %d\n", n, name, detail, *detail ? " " : "", result, result < 0 ? error : 0);
    if (length > 0) (void)!write(logFd, line, (size_t)length);
  }
  if (n == killAt && killAfter) raise(SIGKILL);
}

#define REAL(name) static __typeof__(name)* real; if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int openWatched(const char* path, int flags, mode_t mode, __typeof__(open64)* real) {
  const char* path_watched = getenv("SIGNER_RECORD_PATH");
  if (!path_watched || strcmp(path, path_watched) != 0) return real(path, flags, mode);
  const int n = begin();
  struct stat info;
  const int created = (flags & O_CREAT) && syscall(SYS_newfstatat, AT_FDCWD, path, &info, 0) != 0;
  const int fd = real(path, flags, mode);
  const int error = errno;
  if (fd >= 0) watch(fd, 1);
  end(n, "open", created && fd >= 0 ? "1" : "0", fd, error);
  errno = error;
  return fd;
}

// open and open64 alike: the mode is there only with O_CREAT.
#define WATCHED_OPEN(name)                                                \
  int name(const char* path, int flags, ...) {                            \
    REAL(name);                                                           \
    va_list args;                                                         \
    va_start(args, flags);                                                \
    const mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(args, int) : 0; \
    va_end(args);                                                         \
    return openWatched(path, flags, mode, real);                          \
  }
WATCHED_OPEN(open64)
WATCHED_OPEN(open)

// A call on a watched descriptor with no bytes to log.
#define PLAIN_CALL(name, call)                          \
  if (!isWatched(fd)) return call;                      \
  const int n = begin();                                \
  const long result = (long)(call);                     \
  const int error = errno;                              \
  end(n, name, "", result, error);                      \
  errno = error;                                        \
  return result

int fstat64(int fd, struct stat64* info) {
  REAL(fstat64);
  PLAIN_CALL("fstat", real(fd, info));
}

int flock(int fd, int operation) {
  REAL(flock);
  PLAIN_CALL("flock", real(fd, operation));
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  REAL(pread64);
  PLAIN_CALL("pread", real(fd, buffer, count, offset));
}

int fdatasync(int fd) {
  REAL(fdatasync);
  PLAIN_CALL("fdatasync", real(fd));
}

int fsync(int fd) {
  REAL(fsync);
  PLAIN_CALL("fsync", real(fd));
}

// "OFFSET HEX": the bytes that reached the file, all of them or the first `put`.
static void describeWrite(char* detail, size_t size, long long offset, const void* buffer, ssize_t put) {
  int at = snprintf(detail, size, "%lld ", offset);
  const unsigned char* bytes = buffer;
  for (ssize_t i = 0; i < put && at + 3 < (int)size; i++) at += snprintf(detail + at, size - at, "%02x", bytes[i]);
  if (put <= 0) snprintf(detail + at, size - at, "-");
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  REAL(pwrite64);
  if (!isWatched(fd)) return real(fd, buffer, count, offset);
  const int n = begin();
  const ssize_t put = real(fd, buffer, count, offset);
  const int error = errno;
  char detail[1024];  // room for the 96-byte trailer and more
  describeWrite(detail, sizeof detail, (long long)offset, buffer, put);
  end(n, "pwrite", detail, put, error);
  errno = error;
  return put;
}

// The library's appends: the descriptor's position after the write is the
// end of the bytes it put (the raw lseek: nothing here counts it).
ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  if (!isWatched(fd)) return real(fd, buffer, count);
  const int n = begin();
  const ssize_t put = real(fd, buffer, count);
  const int error = errno;
  const long long after = (long long)syscall(SYS_lseek, fd, 0L, SEEK_CUR);
  char detail[1024];
  describeWrite(detail, sizeof detail, put > 0 ? after - put : after, buffer, put);
  end(n, "write", detail, put, error);
  errno = error;
  return put;
}

// The library's appends through pwritev2 (RWF_APPEND, one buffer, at the
// file's position, which the append moves): logged as writes.
#define RECORDED_PWRITEV2(name)                                                                       \
  ssize_t name(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {  \
    REAL(name);                                                                                       \
    if (!isWatched(fd)) return real(fd, iov, count, offset, flags);                                   \
    const int n = begin();                                                                            \
    const ssize_t put = real(fd, iov, count, offset, flags);                                          \
    const int error = errno;                                                                          \
    const long long after = (long long)syscall(SYS_lseek, fd, 0L, SEEK_CUR);                          \
    char detail[1024];                                                                                \
    describeWrite(detail, sizeof detail, put > 0 ? after - put : after, count > 0 ? iov[0].iov_base : NULL, put); \
    end(n, "write", detail, put, error);                                                              \
    errno = error;                                                                                    \
    return put;                                                                                       \
  }
RECORDED_PWRITEV2(pwritev2)
RECORDED_PWRITEV2(pwritev64v2)

// fcntl64 is what glibc calls fcntl with 64-bit offsets.
#define RECORDED_FCNTL(name)                   \
  int name(int fd, int command, ...) {         \
    REAL(name);                                \
    va_list args;                              \
    va_start(args, command);                   \
    void* argument = va_arg(args, void*);      \
    va_end(args);                              \
    PLAIN_CALL("fcntl", real(fd, command, argument)); \
  }
RECORDED_FCNTL(fcntl)
RECORDED_FCNTL(fcntl64)

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  if (!isWatched(fd)) return real(fd, length);
  const int n = begin();
  const int result = real(fd, length);
  const int error = errno;
  char detail[32];
  snprintf(detail, sizeof detail, "%lld", (long long)length);
  end(n, "ftruncate", detail, result, error);
  errno = error;
  return result;
}

int close(int fd) {
  REAL(close);
  if (!isWatched(fd)) return real(fd);
  watch(fd, 0);
  const int n = begin();
  const int result = real(fd);
  const int error = errno;
  end(n, "close", "", result, error);
  errno = error;
  return result;
}
