/* bench/read_floor.c: the least that reading the message files costs. For
 * every file named on standard input (one path per line, empty lines
 * skipped) it opens the file, reads it whole into one buffer and closes it,
 * with nothing else: no parsing, no allocation, no output per file. Plain C
 * linked with nothing but the C library, so that its start is that of the
 * smallest program; whatever a filter adds on top of this is its own cost.
 * Prints the files read, their bytes and the mean time of open, read and
 * close per file; exits 1 when a file cannot be read or a path is too long.
 * Usage: read_floor < paths */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char gBuffer[1 << 17];

static double NanosecondsBetween(const struct timespec* start, const struct timespec* end) {
  return (double)(end->tv_sec - start->tv_sec) * 1e9 + (double)(end->tv_nsec - start->tv_nsec);
}

/* Reads the file whole; returns its size, or -1 when it cannot be read. */
static long long ReadWhole(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long long total = 0;
  for (;;) {
    ssize_t got = read(fd, gBuffer, sizeof gBuffer);
    if (got > 0) {
      total += got;
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      total = -1;
      break;
    }
  }
  close(fd);
  return total;
}

int main(void) {
  char path[4096];
  unsigned long files = 0, failed = 0;
  unsigned long long bytes = 0;
  double nanoseconds = 0;
  while (fgets(path, sizeof path, stdin) != NULL) {
    size_t length = strcspn(path, "\r\n");
    if (path[length] == '\0' && length == sizeof path - 1) {
      /* A path longer than the buffer: skip the rest of its line. */
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
      printf("read_floor: a path longer than %zu bytes is skipped\n", sizeof path - 1);
      failed++;
      continue;
    }
    path[length] = '\0';
    if (length == 0) continue;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long long size = ReadWhole(path);
    clock_gettime(CLOCK_MONOTONIC, &end);
    nanoseconds += NanosecondsBetween(&start, &end);
    if (size < 0) {
      printf("read_floor: %s cannot be read\n", path);
      failed++;
      continue;
    }
    files++;
    bytes += (unsigned long long)size;
  }
  printf("files: %lu\n", files);
  printf("bytes: %llu\n", bytes);
  printf("read: %.2f us per file (open, read whole, close)\n", files > 0 ? nanoseconds / 1000.0 / (double)files : 0.0);
  if (failed > 0) {
    printf("read_floor: %lu files could not be read\n", failed);
    return 1;
  }
  return 0;
}
