// Test program of the daemon client's system tests: links the library and
// runs one exchange with the daemon named by its arguments, printing what it
// got as key=value lines so that the tests can compare it from outside.
//   connect TRIES [TIMEOUT [BOUND]]  AgentInit alone (with agent_timeout TIMEOUT,
//                            agent_scan_timeout BOUND)
//   gset SECTION MODE [N]    a GSET request, N responses read (MODE blocking
//                            or select: agent_wait_response or a select loop)
//   hop FILE [BOUND]         a HOP request passing FILE's descriptor (the
//                            wait bounded by BOUND seconds)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/daemon.h"
#include "misc/startup.h"
#include "platform/catalogue.h"
#include "platform/socket.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void print_response(const DaemonRespRaw* r) {
  printf("length=%u\ncode=%u\n", r->length, r->code);
  printf("hex=");
  for (uint32_t i = 0; i < r->length; ++i) printf("%02x", reinterpret_cast<const unsigned char*>(r)[i]);
  printf("\n");
  if (r->code == 0) printf("text=%s\n", get_err_msg(r));
}

DaemonRespRaw* select_response(SLoopSocket* s) {
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  DaemonRespRaw* r = nullptr;
  int passes = 0;
  while (!r) {
    qvn_fdsets_zero(sets);
    s->SetIO(sets);
    if (qvn_select(sets, 10000) <= 0) break;
    ++passes;
    r = AgentCheckResponse(s, sets);
  }
  qvn_fdsets_destroy(sets);
  printf("passes=%d\n", passes);
  return r;
}

int usage() {
  fprintf(stderr,
          "usage: daemon_probe connect TRIES [TIMEOUT [BOUND]] | gset SECTION blocking|select [N] | hop FILE [BOUND]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  tolva_init(argv[0], 1, 1);
  std::string cmd = argv[1];
  double start = now();
  if (cmd == "connect" && argc >= 3 && argc <= 5) {
    if (argc >= 4) agent_timeout = atoi(argv[3]);
    if (argc == 5) agent_scan_timeout = atoi(argv[4]);
    int fd = AgentInit(atoi(argv[2]));
    printf("connected=%d\nelapsed_ms=%d\nlanguage=%s\n", fd != -1, (int)((now() - start) * 1000), get_language());
    if (fd != -1) {
      struct timeval tv = {};
      socklen_t len = sizeof tv;
      getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
      int fl = fcntl(fd, F_GETFL);
      printf("rcvtimeo=%ld\nnonblocking=%d\n", (long)tv.tv_sec, (fl & O_NONBLOCK) != 0);
    }
    if (fd != -1) close(fd);
    return fd != -1 ? 0 : 1;
  }
  if (cmd == "gset" && (argc == 4 || argc == 5)) {
    SLoopSocket* s = AgentCONNECT(3);
    if (!s) return 1;
    printf("language=%s\n", get_language());
    agent_send_command(s, 2, argv[2], nullptr, nullptr, -1);
    int n = argc == 5 ? atoi(argv[4]) : 1;
    for (int i = 0; i < n; ++i) {
      DaemonRespRaw* r = std::string(argv[3]) == "select" ? select_response(s) : agent_wait_response(s);
      if (!r) {
        printf("no response\n");
        break;
      }
      print_response(r);
      free(r);
    }
    s->Release();
    return 0;
  }
  if (cmd == "hop" && (argc == 3 || argc == 4)) {
    if (argc == 4) agent_scan_timeout = atoi(argv[3]);
    int f = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (f < 0) return 1;
    SLoopSocket* s = AgentCONNECT(3);
    if (!s) return 1;
    agent_header h;
    agent_header_init(&h, 52, 5);
    buffer* payload = BufferInit(0);
    agent_put32(h.bytes, 24, AgentPutBuf(52, payload, "shown", 6));
    agent_put32(h.bytes, 32, 4242);
    agent_put64(h.bytes, 36, 0x0102030405060708ull);
    agent_send_command(s, 0, "cli", &h, payload, f | FD_QUEUE_OWNED);
    DaemonRespRaw* r = agent_wait_response(s);
    print_response(r);
    printf("timed_out=%d\nclosed=%d\nelapsed_ms=%d\n", agent_response_timed_out(r), s->IsClosed(),
           (int)((now() - start) * 1000));
    free(r);
    s->Release();
    return 0;
  }
  return usage();
}
