// Sockets of the platform layer: creation, send and receive without SIGPIPE,
// descriptor passing (the way every object reaches the scanning daemon), the
// socket options and the time-out forms of connect, receive, send and
// accept. Descriptors it creates or receives are close-on-exec; a received
// descriptor that the caller does not get is closed, never leaked.
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/file.h"

// Wraps the socket system calls so that failures come back as -1 or null with the error recorded
// through qvn_set_errno or qvn_set_last_error. The plain calls make one system call each and
// translate its errno, while the time-out forms first wait in wait_for, which builds a fresh
// descriptor set for qvn_select, and then try the operation. Descriptor passing packs one int into
// a control header beside at least one data byte. The one piece of state shared between calls is
// g_plain_recv, which turns qvn_socket_recvfd into a plain receive for the rest of the process.
_qvn_sockaddr_t_* qvn_sockaddr_from_system(const struct sockaddr* sa, socklen_t len, int type, int protocol);

namespace {

// Returns -1 so that callers can record and fail in one expression. The errno value must be passed
// before another call can overwrite it.
int fail_errno(int e) {
  qvn_set_errno(QVN_ETYPE_ERRNO, e);
  return -1;
}

// Translates layer flags for sends and receives alike. MSG_NOSIGNAL makes a send to a closed peer
// fail with EPIPE instead of raising SIGPIPE. For example, flags 6 (NOWAIT and MORE) gives
// MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE.
int send_flags(int flags) {
  return MSG_NOSIGNAL | ((flags & 1) ? MSG_OOB : 0) | ((flags & QVN_SEND_NOWAIT) ? MSG_DONTWAIT : 0) |
         ((flags & QVN_SEND_MORE) ? MSG_MORE : 0);
}

// Set once recvmsg has proved unusable in this process; never goes back.
std::atomic<bool> g_plain_recv{false};

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Closes every descriptor carried by a control header.
void close_passed(struct cmsghdr* c) {
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) return;
  // The count comes from the header length: with a 16-byte header, a cmsg_len of 24 leaves 8
  // bytes, so two descriptors.
  size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  for (size_t i = 0; i < n; ++i) {
    int fd;
    memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
    close(fd);
  }
}

}  // namespace

// Decodes kind by bit fields: 0x101 has 1 in bits 0-1 (AF_INET) and 1 in bits 8-9 (SOCK_STREAM). A
// family of 0 aborts, while an unknown type code passes type 0 on to socket().
int qvn_socket_open(int kind) {
  int family;
  switch (kind & 3) {
    case 1: family = AF_INET; break;
    case 2: family = AF_INET6; break;
    case 3: family = AF_UNIX; break;
    default: abort();
  }
  int type = 0;
  switch ((kind >> 8) & 3) {
    case 1: type = SOCK_STREAM; break;
    case 2: type = SOCK_DGRAM; break;
    default: break;
  }
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  return fd < 0 ? fail_errno(errno) : fd;
}

int qvn_socket_open(const _qvn_sockaddr_t_* addr) {
  int fd = socket(addr->family, addr->type | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? fail_errno(errno) : fd;
}

int qvn_socket_close(int fd) { return close(fd) == 0 ? 0 : fail_errno(errno); }

ssize_t qvn_socket_recv(int fd, void* buffer, size_t size, int flags) {
  ssize_t r = recv(fd, buffer, size, send_flags(flags));
  return r < 0 ? fail_errno(errno) : r;
}

ssize_t qvn_socket_send(int fd, const void* bytes, size_t n, int flags) {
  ssize_t r = send(fd, bytes, n, send_flags(flags));
  return r < 0 ? fail_errno(errno) : r;
}

ssize_t qvn_socket_recvfd(int fd, void* buffer, size_t size, int flags, int* received) {
  // Ancillary data on a stream socket travels with real bytes, so an empty transfer could not
  // carry a descriptor; qvn_socket_sendfd insists on the same.
  if (size == 0) abort();
  *received = -1;
  // On this path *received stays -1, so callers must cope with data that arrives without a
  // descriptor.
  if (g_plain_recv.load(std::memory_order_relaxed)) return qvn_socket_recv(fd, buffer, size, flags);
  struct iovec iov = {buffer, size};
  // The cmsghdr member only gives the byte array the alignment that the CMSG macros need.
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  // 24 bytes are a 16-byte header plus one int padded to 8. The padding has room for a second
  // descriptor, which is why the length is compared exactly below and surplus descriptors are
  // closed.
  static_assert(sizeof control.bytes == 24);
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  ssize_t r = recvmsg(fd, &msg, send_flags(flags) | MSG_CMSG_CLOEXEC);
  if (r < 0) {
    if (errno == EINVAL) {
      // EINVAL switches the whole process, not just this socket, to plain receives. Relaxed order
      // is enough because the flag guards no other data.
      g_plain_recv.store(true, std::memory_order_relaxed);
      return qvn_socket_recv(fd, buffer, size, flags);
    }
    return fail_errno(errno);
  }
  if (msg.msg_flags & (MSG_TRUNC | MSG_EOR)) abort();
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
    if (CMSG_NXTHDR(&msg, c)) abort();
    memcpy(received, CMSG_DATA(c), sizeof(int));
    qvn_setfd_cloexec(*received);
  } else {
    // More than one descriptor in one header (or other control data): the
    // caller gets none of them, so none may stay open in this process.
    for (; c; c = CMSG_NXTHDR(&msg, c)) close_passed(c);
  }
  return r;
}

ssize_t qvn_socket_sendfd(int fd, const void* bytes, size_t n, int flags, int passed) {
  if (n == 0) abort();
  struct iovec iov = {const_cast<void*>(bytes), n};
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this.
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &passed, sizeof(int));
  ssize_t r = sendmsg(fd, &msg, send_flags(flags));
  return r < 0 ? fail_errno(errno) : r;
}

// Reading SO_ERROR also clears it, so a pending error is reported once. The error state is
// overwritten even on success, with 0.
int qvn_socket_get_soerror(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail_errno(errno);
  qvn_set_errno(QVN_ETYPE_ERRNO, err);
  return err ? -1 : 0;
}

int qvn_socket_set_opt(int fd, int code) {
  int on = 1;
  switch (code) {
    case QVN_SOCKOPT_NONBLOCK: return qvn_fcntl_flags(fd, O_NONBLOCK);
    case QVN_SOCKOPT_REUSEADDR:
      return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : fail_errno(errno);
    case QVN_SOCKOPT_V6ONLY:
      return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 ? 0 : fail_errno(errno);
    default: abort();
  }
}

int qvn_socket_shutdown(int fd, qvn_shut_enum how) {
  int h;
  switch (how) {
    case QVN_SHUT_RD: h = SHUT_RD; break;
    case QVN_SHUT_WR: h = SHUT_WR; break;
    case QVN_SHUT_RDWR: h = SHUT_RDWR; break;
    default: abort();
  }
  return shutdown(fd, h) == 0 ? 0 : fail_errno(errno);
}

int qvn_socket_connect(int fd, const _qvn_sockaddr_t_* addr) {
  return connect(fd, addr->address, addr->length) == 0 ? 0 : fail_errno(errno);
}

int qvn_socket_bind(int fd, const _qvn_sockaddr_t_* addr) {
  return bind(fd, addr->address, addr->length) == 0 ? 0 : fail_errno(errno);
}

int qvn_socket_listen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : fail_errno(errno); }

int qvn_socket_accept(int fd, _qvn_sockaddr_t_** peer) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int c = accept4(fd, reinterpret_cast<struct sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (c < 0) return fail_errno(errno);
  if (peer) {
    *peer = qvn_sockaddr_from_system(reinterpret_cast<struct sockaddr*>(&ss), len, 0, 0);
    // Without an address the caller gets no connection either, so the accepted descriptor is
    // closed here. A null peer skips the address altogether.
    if (!*peer) {
      close(c);
      return -1;
    }
  }
  return c;
}

_qvn_sockaddr_t_* qvn_getsockname(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    fail_errno(errno);
    return nullptr;
  }
  return qvn_sockaddr_from_system(reinterpret_cast<struct sockaddr*>(&ss), len, 0, 0);
}

// ------------------------------------------------------ time-out forms

namespace {
// Waits until fd is ready in one of the given sets; the result is that of
// qvn_select (0 on time-out with layer code 15), the sets telling what is ready.
int wait_for(_qvn_fdsets_t_& sets, int fd, bool read, bool write, bool except, int ms) {
  // Resetting the in_use marks is enough to empty the sets, since a set's bits are cleared when it
  // first comes into use. A descriptor too large for a set makes this fail with -1 before any
  // waiting.
  sets.highest = -1;
  sets.in_use[0] = sets.in_use[1] = sets.in_use[2] = 0;
  if ((read && qvn_fdsets_set(&sets, QVN_FDSET_READ, fd) != 0) ||
      (write && qvn_fdsets_set(&sets, QVN_FDSET_WRITE, fd) != 0) ||
      (except && qvn_fdsets_set(&sets, QVN_FDSET_EXCEPT, fd) != 0))
    return -1;
  return qvn_select(&sets, ms);
}
}  // namespace

// Leaves the socket non-blocking on return, whether or not the connection succeeded.
int qvn_socket_connect_timeout(int fd, const _qvn_sockaddr_t_* addr, int ms) {
  if (fd == -1) {
    qvn_set_last_error(10);
    return -1;
  }
  if (qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK) != 0) return -1;
  if (connect(fd, addr->address, addr->length) == 0) return 0;
  if (errno != EINPROGRESS) return fail_errno(errno);
  _qvn_fdsets_t_ sets;
  if (wait_for(sets, fd, false, true, true, ms) <= 0) return -1;
  // Ready only in the except set means the attempt failed. If the socket holds no error of its
  // own, layer code 1 is recorded so that the -1 has a cause.
  if (!qvn_fdsets_isset(&sets, QVN_FDSET_WRITE, fd)) {
    if (qvn_socket_get_soerror(fd) == 0) qvn_set_last_error(1);
    return -1;
  }
  // Writable only says the attempt has ended; SO_ERROR tells whether it succeeded.
  return qvn_socket_get_soerror(fd);
}

// A ready report can be stale by the time recv runs, so would-block and EINTR go back to waiting,
// with the full ms again. A result of 0 is returned at once.
ssize_t qvn_socket_recv_timeout(int fd, void* buffer, size_t size, int flags, int ms) {
  if (fd == -1) {
    qvn_set_last_error(10);
    return -1;
  }
  for (;;) {
    _qvn_fdsets_t_ sets;
    if (wait_for(sets, fd, true, false, false, ms) <= 0) return -1;
    ssize_t r = recv(fd, buffer, size, send_flags(flags));
    if (r >= 0) return r;
    if (!would_block(errno) && errno != EINTR) return fail_errno(errno);
  }
}

// Sends all n bytes or fails: with n 10 and a first send of 4, p moves on by 4 and left becomes 6.
// The ms limit applies to each wait, not to the whole call. A failure midway returns -1 without
// telling how much had already gone out.
ssize_t qvn_socket_send_timeout(int fd, const void* bytes, size_t n, int flags, int ms) {
  if (fd == -1) {
    qvn_set_last_error(10);
    return -1;
  }
  const char* p = static_cast<const char*>(bytes);
  size_t left = n;
  while (left > 0) {
    _qvn_fdsets_t_ sets;
    if (wait_for(sets, fd, false, true, false, ms) <= 0) return -1;
    if (!qvn_fdsets_isset(&sets, QVN_FDSET_WRITE, fd)) {
      qvn_set_last_error(1);
      return -1;
    }
    ssize_t r = send(fd, p, left, send_flags(flags));
    if (r < 0) {
      if (would_block(errno) || errno == EINTR) continue;
      return fail_errno(errno);
    }
    p += r;
    left -= (size_t)r;
  }
  return (ssize_t)n;
}

int qvn_socket_accept_timeout(int fd, _qvn_sockaddr_t_** peer, int ms) {
  if (fd == -1) {
    qvn_set_last_error(10);
    return -1;
  }
  for (;;) {
    _qvn_fdsets_t_ sets;
    if (wait_for(sets, fd, true, false, false, ms) <= 0) return -1;
    int c = qvn_socket_accept(fd, peer);
    if (c >= 0) return c;
    // Another worker sharing the listening socket took the connection.
    unsigned code = qvn_get_last_error();
    // Codes 16 and 17 lead back to waiting; any other failure, including that of building the peer
    // address, ends the call with the recorded error left in place.
    if (code != 16 && code != 17) return -1;
  }
}
