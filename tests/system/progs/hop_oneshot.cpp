// The one-shot daemon commands for the object-command system test: AgentGSET,
// AgentHOPM with a platform file handle whose bytes are still in its stream
// buffer (the hand-over must flush them), and AgentHOPF with a descriptor
// owned by the endpoint, with and without accept_if_unreachable. One line of
// results per call on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/commands.h"
#include "agent/loopsocket.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/list.h"

static const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

static bool closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

int main(int argc, char** argv) {
  (void)argc;
  tolva_init(argv[0], 1, 1);

  uint32_t w1 = 7, w2 = 7;
  struct_list* vars = ListInit("gset_list", VariableFree);
  int r = AgentGSET("cli", vars, &w1, &w2, nullptr, nullptr, nullptr, 3);
  printf("gset %d %u %u %zu\n", r, w1, w2, ListSize(vars));
  ListFree(vars);

  char path[1024];
  _qvn_file_t_* file = qvn_get_temp_file_unlinked("spool", path, sizeof path, "/tmp");
  if (!file || qvn_file_write(file, kEicar, strlen(kEicar)) != (ssize_t)strlen(kEicar)) return 2;
  hop_reason reason = HOP_REASON_FORCED;
  hop_action a = AgentHOPM(0, "smtp", "from|to", file, nullptr, &reason);
  printf("hopm %d %d\n", a, reason);
  qvn_file_close(file);

  for (int accept = 0; accept < 2; ++accept) {
    const int fd = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    scan_av_code av = SCAN_AV_CLEAN;
    buffer* log = nullptr;
    a = AgentHOPF(32, "dac", "0", fd | FD_QUEUE_OWNED, nullptr, "/etc/hostname", &av, &log, accept, 42, &reason);
    printf("hopf %d %d %d %s\n", a, av, reason, closed(fd) ? "closed" : "open");
    BufferFree(log);
  }
  return 0;
}
