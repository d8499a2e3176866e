// One opening process of bench/dac: makes its ready file, waits until the
// start file exists, then opens, reads and closes one file n times (or, when
// the name holds "%d", n files: the name with 0 to n-1), timing each round,
// and writes "start end cpu" (CLOCK_MONOTONIC, and the CPU time the process
// spent in between, user and kernel) and every round's nanoseconds to a
// file.
// Usage: opener <file> <n> <ready file> <start file> <result file>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static long long clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long now_ns() { return clock_ns(CLOCK_MONOTONIC); }

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int n = atoi(argv[2]);
  const int ready = open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready < 0) return 1;
  close(ready);
  struct stat st;
  while (stat(argv[4], &st) != 0) {
    timespec pause = {0, 200000};
    nanosleep(&pause, nullptr);
  }
  std::vector<long long> rounds((size_t)n);
  char buf[256];
  const std::string pattern = argv[1];
  const size_t at = pattern.find("%d");
  const bool many = at != std::string::npos;
  std::vector<std::string> names;
  for (int i = 0; many && i < n; i++) names.push_back(std::string(pattern).replace(at, 2, std::to_string(i)));
  const long long cpu_start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  const long long start = now_ns();
  for (int i = 0; i < n; i++) {
    const long long t = now_ns();
    const char* name = many ? names[(size_t)i].c_str() : argv[1];
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(name);
      return 1;
    }
    if (read(fd, buf, sizeof buf) < 0) return 1;
    close(fd);
    rounds[(size_t)i] = now_ns() - t;
  }
  const long long end = now_ns();
  const long long cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  FILE* out = fopen(argv[5], "w");
  if (!out) return 1;
  fprintf(out, "%lld %lld %lld\n", start, end, cpu);
  for (long long r : rounds) fprintf(out, "%lld\n", r);
  return fclose(out) == 0 ? 0 : 1;
}
