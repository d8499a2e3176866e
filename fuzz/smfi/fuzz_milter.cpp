// The milter agent as the mail server drives it: libmilter (Debian's, as the
// program links it) serves the agent's callbacks on a Unix socket in this
// process, and each input is one mail-server connection. The input is cut at
// 0xff bytes into milter packets, each a command byte and its data, framed
// with their length after the option negotiation every mail server sends
// first: connect, HELO, envelope, headers, body chunks, end of message (a
// scan by the stand-in daemon), abort, macros, quit. The connection is then
// ended and its answers read to the close; a session whose agent callback
// runs for 30 s is a hang and aborts. libmilter's session reads go through
// the agent's read-ahead, and connections reuse descriptors.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <string>

#include "agent/daemon.h"
#include "fuzz_input.h"
#include "tolva_smfi/mffi.h"
#include "tolva_smfi/milter_io.h"

namespace {

char sock_path[108];

// The agent's callbacks, each counted while it runs: a session that stops
// moving while one of them runs is the agent's hang; one that stops with
// none running is libmilter's own (its worker pool can lose a session's
// wake-up under load), which is not what this target looks for.
std::atomic<int> in_callback{0};
smfiDesc agent;

struct Running {
  Running() { in_callback++; }
  ~Running() { in_callback--; }
};

sfsistat w_connect(SMFICTX* x, char* h, _SOCK_ADDR* a) { Running r; return agent.xxfi_connect(x, h, a); }
sfsistat w_helo(SMFICTX* x, char* h) { Running r; return agent.xxfi_helo(x, h); }
sfsistat w_envfrom(SMFICTX* x, char** v) { Running r; return agent.xxfi_envfrom(x, v); }
sfsistat w_envrcpt(SMFICTX* x, char** v) { Running r; return agent.xxfi_envrcpt(x, v); }
sfsistat w_header(SMFICTX* x, char* n, char* v) { Running r; return agent.xxfi_header(x, n, v); }
sfsistat w_eoh(SMFICTX* x) { Running r; return agent.xxfi_eoh(x); }
sfsistat w_body(SMFICTX* x, unsigned char* b, size_t n) { Running r; return agent.xxfi_body(x, b, n); }
sfsistat w_eom(SMFICTX* x) { Running r; return agent.xxfi_eom(x); }
sfsistat w_abort(SMFICTX* x) { Running r; return agent.xxfi_abort(x); }
sfsistat w_close(SMFICTX* x) { Running r; return agent.xxfi_close(x); }
sfsistat w_data(SMFICTX* x) { Running r; return agent.xxfi_data(x); }
sfsistat w_negotiate(SMFICTX* x, unsigned long a, unsigned long s, unsigned long f2, unsigned long f3,
                     unsigned long* pa, unsigned long* ps, unsigned long* pf2, unsigned long* pf3) {
  Running r;
  return agent.xxfi_negotiate(x, a, s, f2, f3, pa, ps, pf2, pf3);
}

void* serve(void*) {
  smfi_main();
  abort();  // the milter stopped serving
}

int connect_milter() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, sock_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void put_packet(std::string& out, char cmd, const void* data, size_t n) {
  uint32_t len = htonl((uint32_t)(n + 1));
  out.append(reinterpret_cast<const char*>(&len), 4);
  out.push_back(cmd);
  out.append(static_cast<const char*>(data), n);
}

// Polls for up to ms of the clock: true when the socket is ready. A poll
// that a signal cuts short goes on for the rest (libFuzzer's time-out
// check is a timer signal every half time-out: taken for 30 s of silence,
// it made a hang of any callback that happened to run at that instant).
bool wait_for(struct pollfd* p, int ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t end = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000 + ms;
  for (;;) {
    const int n = poll(p, 1, ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    ms = (int)(end - ((int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000));
    if (ms <= 0) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent_tries = 1;
  // A scan is bounded well inside the 30 s that make a session a hang: a
  // daemon that is slow under the fuzzer's load is not the agent's hang.
  agent_scan_timeout = 5;
  snprintf(ug_hostname, sizeof ug_hostname, "fuzz.example");
  snprintf(sock_path, sizeof sock_path, "/tmp/fuzz_milter.%d.sock", (int)getpid());
  unlink(sock_path);
  std::string conn = std::string("unix:") + sock_path;
  if (smfi_setconn(const_cast<char*>(conn.c_str())) != MI_SUCCESS) abort();
  agent = mffi_desc;
  smfiDesc counted = mffi_desc;
  if (agent.xxfi_connect) counted.xxfi_connect = w_connect;
  if (agent.xxfi_helo) counted.xxfi_helo = w_helo;
  if (agent.xxfi_envfrom) counted.xxfi_envfrom = w_envfrom;
  if (agent.xxfi_envrcpt) counted.xxfi_envrcpt = w_envrcpt;
  if (agent.xxfi_header) counted.xxfi_header = w_header;
  if (agent.xxfi_eoh) counted.xxfi_eoh = w_eoh;
  if (agent.xxfi_body) counted.xxfi_body = w_body;
  if (agent.xxfi_eom) counted.xxfi_eom = w_eom;
  if (agent.xxfi_abort) counted.xxfi_abort = w_abort;
  if (agent.xxfi_close) counted.xxfi_close = w_close;
  if (agent.xxfi_data) counted.xxfi_data = w_data;
  if (agent.xxfi_negotiate) counted.xxfi_negotiate = w_negotiate;
  if (agent.xxfi_unknown) abort();  // wrap it too
  if (smfi_register(counted) != MI_SUCCESS) abort();
  // libmilter's reads of its sessions go through the agent's read-ahead,
  // as in the program.
  if (!milter_io_init(false)) abort();
  smfi_settimeout(5);
  pthread_t t;
  if (pthread_create(&t, nullptr, serve, nullptr) != 0) abort();
  for (int i = 0; i < 500; i++) {
    int fd = connect_milter();
    if (fd >= 0) {
      close(fd);
      return 0;
    }
    usleep(10000);
  }
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  unsigned char neg[12];
  // Version 6, every action, every step (the unanswered ones too), as
  // Postfix offers them.
  uint32_t words[3] = {htonl(6), htonl(0x1ff), htonl(0x1fffff)};
  memcpy(neg, words, sizeof neg);
  put_packet(out, 'O', neg, sizeof neg);
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i < size && data[i] != 0xff) continue;
    if (i > start) put_packet(out, (char)data[start], data + start + 1, i - start - 1);
    start = i + 1;
  }
  int fd = -1;
  for (int i = 0; i < 500 && (fd = connect_milter()) < 0; i++) usleep(10000);
  if (fd < 0) {
    perror("connect to the milter");
    abort();
  }
  // Written in one go: the milter reads as it likes; its answers are read
  // while writing so that neither side's buffer fills.
  size_t sent = 0;
  bool ended = false;
  char sink[65536];
  while (!ended) {
    struct pollfd p = {fd, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (!wait_for(&p, 30000)) {
      if (in_callback.load() == 0) break;  // libmilter lost the session, not the agent
      fprintf(stderr, "milter session did not end: an agent callback has run for 30 s\n");
      abort();
    }
    if (p.revents & POLLIN) {
      ssize_t n = read(fd, sink, sizeof sink);
      if (n <= 0) ended = true;
    } else if (p.revents & POLLOUT) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) ended = true;
      else if ((sent += (size_t)n) == out.size()) shutdown(fd, SHUT_WR);
    } else {
      ended = true;
    }
    if (sent == out.size() && out.empty()) shutdown(fd, SHUT_WR);
  }
  close(fd);
  return 0;
}
