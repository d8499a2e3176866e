// The floor of the scan client's job, for bench/cli/run: walk the trees
// named on the command line, read every regular file once, and make one
// descriptor round trip per file to the daemon on a single connection (a
// minimal HOP request with the descriptor, a whole answer read back). It
// links nothing of the library and does nothing else, so that it bounds
// from below what any scan client can cost per file.
//
//   floor SOCKET_PATH TREE...
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../floor.h"

namespace {

int sock = -1;
unsigned long files = 0;
char data[1 << 16];

void round_trip(int fd, const std::string& path) {
  floor_send_hop(sock, fd, path.c_str(), "cli", 4);
  // The answer: its length word first, then the rest, whatever its size.
  unsigned char answer[4096];
  size_t have = 0;
  uint32_t want = 8;
  while (have < want) {
    const size_t room = have < 8 ? 8 - have : (want - have < sizeof answer ? want - have : sizeof answer);
    ssize_t n = read(sock, answer + (have < 8 ? have : 0), room);
    if (n <= 0) {
      fprintf(stderr, "daemon closed\n");
      exit(1);
    }
    have += (size_t)n;
    if (have == 8 && want == 8) memcpy(&want, answer, 4);
  }
}

void walk(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      walk(path + "/" + e->d_name);
    }
    closedir(d);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, data, sizeof data) > 0) {
  }
  round_trip(fd, path);
  close(fd);
  ++files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor SOCKET_PATH TREE...\n");
    return 64;
  }
  sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  if (connect(sock, (sockaddr*)&a, sizeof a) != 0) {
    perror(argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) walk(argv[i]);
  printf("%lu\n", files);
  return 0;
}
