// The floor for inspectMany (bench/batch.js): what N threads of C make of
// the same system calls an inspect makes (open, fstat, pread of the last 96
// bytes, pread of the first 48, close), each on its share of the files, with
// no JavaScript and no queue. Prints the median files per second over ROUNDS.
//   threads LIST THREADS ROUNDS     (LIST: one path a line)
#define _FILE_OFFSET_BITS 64
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char** paths;
static size_t count;
static size_t threads;

static void* inspectShare(void* argument) {
  const size_t share = (size_t)argument;
  const size_t begin = count * share / threads;
  const size_t end = count * (share + 1) / threads;
  unsigned char trailer[96];
  unsigned char start[48];
  for (size_t i = begin; i < end; ++i) {
    const int fd = open(paths[i], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) abort();
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) abort();
    if (pread(fd, trailer, sizeof trailer, info.st_size - 96) != 96) abort();
    if (pread(fd, start, sizeof start, 0) != 48) abort();
    close(fd);
  }
  return NULL;
}

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time.tv_sec + time.tv_nsec / 1e9;
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: threads LIST THREADS ROUNDS\n");
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (!list) return 2;
  size_t capacity = 1024;
  paths = malloc(capacity * sizeof *paths);
  char* line = NULL;
  size_t length = 0;
  ssize_t read;
  while ((read = getline(&line, &length, list)) > 0) {
    if (line[read - 1] == '\n') line[read - 1] = '\0';
    if (count == capacity) paths = realloc(paths, (capacity *= 2) * sizeof *paths);
    paths[count++] = strdup(line);
  }
  fclose(list);
  threads = (size_t)atol(argv[2]);
  const int rounds = atoi(argv[3]);
  double* samples = malloc(rounds * sizeof *samples);
  pthread_t* ids = malloc(threads * sizeof *ids);
  for (int round = 0; round < rounds; ++round) {
    const double started = now();
    for (size_t t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, inspectShare, (void*)t);
    for (size_t t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
    samples[round] = count / (now() - started);
  }
  qsort(samples, rounds, sizeof *samples, byValue);
  printf("%.0f\n", samples[rounds / 2]);
  return 0;
}
