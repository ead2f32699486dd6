// The floor for `signer info -r --json` (bench/batch.js): one C thread that
// walks a tree as the command line does (each folder's entries sorted by
// name, names starting with a dot skipped, symlinks not followed), makes
// inspect's system calls on each regular file (open, fstat, pread of the
// last 96 bytes, pread of the first 48, close) and writes a line a file.
//   walk FOLDER
#define _FILE_OFFSET_BITS 64
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int byName(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

static int notHidden(const struct dirent* entry) { return entry->d_name[0] != '.'; }

static void inspectFile(const char* path) {
  unsigned char trailer[96];
  unsigned char start[48];
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    printf("{\"file\":\"%s\",\"ok\":false}\n", path);
    return;
  }
  struct stat info;
  int wee = 0;
  if (fstat(fd, &info) == 0 && info.st_size >= 96 && pread(fd, trailer, sizeof trailer, info.st_size - 96) == 96) {
    wee = memcmp(trailer, "Z0B", 3) == 0;
  }
  if (info.st_size >= 48 && pread(fd, start, sizeof start, 0) != 48) wee = -1;
  close(fd);
  printf("{\"file\":\"%s\",\"wee\":%d,\"ok\":true}\n", path, wee);
}

static void walk(const char* dir) {
  struct dirent** entries;
  const int count = scandir(dir, &entries, notHidden, byName);
  if (count < 0) return;
  for (int i = 0; i < count; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, entries[i]->d_name);
    if (entries[i]->d_type == DT_DIR) walk(path);
    else if (entries[i]->d_type == DT_REG) inspectFile(path);
    free(entries[i]);
  }
  free(entries);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: walk FOLDER\n");
    return 2;
  }
  walk(argv[1]);
  return 0;
}
