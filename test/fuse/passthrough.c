// A FUSE pass-through for the mount tests: serves the files of one folder
// as they are, opening each backing file the way the mode says.
//
//   passthrough [--flock] FOLDER caller-flags|no-append MOUNTPOINT [fuse options]
//
// caller-flags: the backing file is opened with the caller's flags, O_APPEND
//   included, as simple pass-through daemons (and sshfs's server) do; every
//   write through such a descriptor lands at the end, whatever its offset.
// no-append: the same without O_APPEND; writes land at their offsets.
//
// --flock: the daemon takes flock itself, on the backing file, as daemons
//   that share locks with the programs using the backing folder do; the
//   kernel then hands every flock, a blocking one too, to the daemon, and a
//   signal does not end the wait (libfuse ignores interrupts unless mounted
//   with -o intr). Run it multi-threaded: a blocked flock holds its thread.
// Without it, locks are the kernel's own.
//
// Attributes are never cached, so a length is always the backing file's.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* folder;
static int keepAppend;

static void backing(char* out, const char* path) { snprintf(out, PATH_MAX, "%s%s", folder, path); }

static void* init(struct fuse_conn_info* connection, struct fuse_config* config) {
  (void)connection;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return NULL;
}

static int getattr(const char* path, struct stat* info, struct fuse_file_info* file) {
  if (file) return fstat((int)file->fh, info) == 0 ? 0 : -errno;
  char real[PATH_MAX];
  backing(real, path);
  return lstat(real, info) == 0 ? 0 : -errno;
}

static int openFile(const char* path, struct fuse_file_info* file) {
  char real[PATH_MAX];
  backing(real, path);
  const int flags = keepAppend ? file->flags : file->flags & ~O_APPEND;
  const int fd = open(real, flags);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  return 0;
}

static int readFile(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  (void)path;
  const ssize_t got = pread((int)file->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int writeFile(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  (void)path;
  const ssize_t put = pwrite((int)file->fh, buffer, size, offset);
  return put < 0 ? -errno : (int)put;
}

static int truncateFile(const char* path, off_t length, struct fuse_file_info* file) {
  if (file) return ftruncate((int)file->fh, length) == 0 ? 0 : -errno;
  char real[PATH_MAX];
  backing(real, path);
  return truncate(real, length) == 0 ? 0 : -errno;
}

static int syncFile(const char* path, int dataOnly, struct fuse_file_info* file) {
  (void)path;
  return (dataOnly ? fdatasync((int)file->fh) : fsync((int)file->fh)) == 0 ? 0 : -errno;
}

static int releaseFile(const char* path, struct fuse_file_info* file) {
  (void)path;
  close((int)file->fh);
  return 0;
}

static off_t seekFile(const char* path, off_t offset, int whence, struct fuse_file_info* file) {
  (void)path;
  const off_t at = lseek((int)file->fh, offset, whence);
  return at < 0 ? -errno : at;
}

static int lockFile(const char* path, struct fuse_file_info* file, int operation) {
  (void)path;
  return flock((int)file->fh, operation) == 0 ? 0 : -errno;
}

static struct fuse_operations operations = {
    .init = init,
    .getattr = getattr,
    .open = openFile,
    .read = readFile,
    .write = writeFile,
    .truncate = truncateFile,
    .fsync = syncFile,
    .release = releaseFile,
    .lseek = seekFile,
};

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--flock") == 0) {
    operations.flock = lockFile;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 4 || (strcmp(argv[2], "caller-flags") != 0 && strcmp(argv[2], "no-append") != 0)) {
    fprintf(stderr, "usage: %s [--flock] FOLDER caller-flags|no-append MOUNTPOINT [fuse options]\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  keepAppend = strcmp(argv[2], "caller-flags") == 0;
  // fuse_main sees the program's name, then the mountpoint and the options.
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &operations, NULL);
}
