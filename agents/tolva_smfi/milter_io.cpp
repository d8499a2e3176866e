// Two of libmilter's calls into the C library, taken over for the calls
// that come from libmilter's own code (by the caller's address), because
// the library offers no setting for them:
//
// - poll: Debian's libmilter runs its sessions on a worker pool. After each
//   command a worker waits 1 ms for the next one; when it is not there the
//   session goes back to the pool's manager thread, which watches it and
//   wakes a worker again when the mail server writes. Under load nearly
//   every SMTP step of the client took that trip (a pipe write, a poll of
//   the manager and two thread wake-ups, often a new thread), which was
//   half of the agent's CPU per message. The worker now waits up to
//   kProbeMs before it hands the session back.
// - writev (the library's replies): on TCP the kernel delays the
//   acknowledgement of what it receives after a reply of ours ("pingpong"
//   mode). The mail server sends its commands without waiting for our
//   replies (see the negotiation), each as a small write, and Nagle holds
//   every one after the first until the acknowledgement: 40 ms per message.
//   After each reply the socket asks for quick acknowledgements
//   (TCP_QUICKACK).
#include "tolva_smfi/milter_io.h"

#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kProbeMs = 250;

// libmilter's code, found once before its main loop starts; read-only after.
uintptr_t g_milter_begin = 0;
uintptr_t g_milter_end = 0;
bool g_tcp_sessions = false;

int find_milter(struct dl_phdr_info* info, size_t, void*) {
  if (!info->dlpi_name || !strstr(info->dlpi_name, "libmilter")) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    g_milter_begin = info->dlpi_addr + ph.p_vaddr;
    g_milter_end = g_milter_begin + ph.p_memsz;
    return 1;
  }
  return 0;
}

bool from_milter(const void* caller) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
  return a >= g_milter_begin && a < g_milter_end;
}

template <typename Fn>
Fn next_definition(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  return reinterpret_cast<Fn>(f);
}

}  // namespace

bool milter_io_init(bool tcp_sessions) {
  g_tcp_sessions = tcp_sessions;
  dl_iterate_phdr(find_milter, nullptr);
  return g_milter_end != 0;
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  using poll_fn = int (*)(struct pollfd*, nfds_t, int);
  static const poll_fn next = next_definition<poll_fn>("poll");
  // The pool's probe for the next command: one socket, 1 ms.
  if (count == 1 && timeout == 1 && fds[0].events == POLLIN && from_milter(__builtin_return_address(0)))
    timeout = kProbeMs;
  return next(fds, count, timeout);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using writev_fn = ssize_t (*)(int, const struct iovec*, int);
  static const writev_fn next = next_definition<writev_fn>("writev");
  const ssize_t put = next(fd, iov, count);
  if (put > 0 && g_tcp_sessions && from_milter(__builtin_return_address(0))) {
    const int saved = errno;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    errno = saved;
  }
  return put;
}
