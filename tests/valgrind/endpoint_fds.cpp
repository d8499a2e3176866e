// Runs the endpoint's descriptor paths once each (sent, owned, failed send,
// never sent, received and left unread, released with a write scheduled,
// force-closed) and exits; built without sanitizers so that valgrind
// --track-fds can show any descriptor left open (test_endpoint_fds.py).
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/loopsocket.h"
#include "platform/socket.h"

static void pair(int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(2);
}

int main() {
  char buf[65536];
  int sv[2], got;

  // Two descriptors, one owned: each goes out in a send of its own.
  pair(sv);
  int kept = memfd_create("kept", MFD_CLOEXEC);
  auto* s = new SLoopSocket(sv[0], LOOPSOCKET_STREAM);
  s->CatData("ab", 2, nullptr, 0, memfd_create("owned", MFD_CLOEXEC) | FD_QUEUE_OWNED);
  s->CatData("cd", 2, nullptr, 0, kept);
  while (s->want_write) {
    s->want_write = 0;
    s->DoWrite();
    if (qvn_socket_recvfd(sv[1], buf, sizeof buf, 0, &got) > 0 && got != -1) close(got);
  }
  // A received descriptor left unread goes with the endpoint.
  qvn_socket_sendfd(sv[1], "x", 1, 0, kept);
  s->ForceIO();
  s->Unref();
  close(sv[1]);
  close(kept);

  // A failed send with an owned descriptor.
  pair(sv);
  close(sv[1]);
  s = new SLoopSocket(sv[0], LOOPSOCKET_STREAM);
  s->CatData("x", 1, nullptr, 0, memfd_create("owned", MFD_CLOEXEC) | FD_QUEUE_OWNED);
  s->ForceIO();
  s->Unref();

  // Released with a partial write still scheduled and owned descriptors unsent.
  pair(sv);
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  shutdown(sv[1], SHUT_RD);  // never drained: the write stays scheduled
  std::string big(1 << 20, 'z');
  s = new SLoopSocket(sv[0], LOOPSOCKET_STREAM);
  s->CatData(big.data(), big.size(), nullptr, 0, -1);
  s->CatData("y", 1, nullptr, 0, memfd_create("owned", MFD_CLOEXEC) | FD_QUEUE_OWNED);
  s->Release();
  close(sv[1]);

  // Force-closed with a write scheduled, then let go.
  pair(sv);
  s = new SLoopSocket(sv[0], LOOPSOCKET_STREAM);
  s->CatData("z", 1, nullptr, 0, -1);
  s->ForcedClose();
  s->Unref();
  close(sv[1]);

  puts("done");
  return 0;
}
