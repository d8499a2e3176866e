// Test program of the administrative commands' system test: connects to the
// daemon's socket, runs one synchronous form named by its first argument and
// prints what it read, one line per record, so that the test can compare it
// with the canned answer it gave the daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/admin.h"
#include "agent/loopsocket.h"

namespace {

SLoopSocket* connect_to(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    return nullptr;
  }
  return new SLoopSocket(static_cast<unsigned long>(fd), LOOPSOCKET_STREAM);
}

std::string S(const char* s) { return s ? s : "(null)"; }

void print_event(void*, const eventlog_record* r) {
  printf("event %u %u %u %u", r->words[0], r->words[1], r->words[2], r->words[3]);
  for (const char* s : r->strings) printf(" [%s]", S(s).c_str());
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: adminprobe SOCKET formateventlog|excluded PATH\n");
    return 2;
  }
  SLoopSocket* s = connect_to(argv[1]);
  if (!s) return 1;
  std::string what = argv[2];
  int rc = 0;
  if (what == "formateventlog") {
    printf("records %d\n", AgentCommandFORMATEVENTLOG(s, "cli", print_event, nullptr));
  } else if (what == "excluded" && argc > 3) {
    bool excluded = false;
    int r = AgentCommandIS_PATH_EXCLUDED_F(s, "cli", argv[3], &excluded);
    printf("result %d %s\n", r, excluded ? "excluded" : "not excluded");
  } else {
    rc = 2;
  }
  s->Release();
  return rc;
}
