// Socket endpoints: output queued under the endpoint's lock from any thread,
// input read only by the serving thread. Every scheduled write holds one
// reference, dropped by the DoWrite that serves it or by the cancellation
// in ForcedClose and Release, so an endpoint that its owner lets go of with
// bytes still queued does not keep its socket open.
#include "agent/loopsocket.h"

#include <poll.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "misc/xalloc.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace {
constexpr size_t kReadSize = 4096;
constexpr size_t kCompactThreshold = 512000;
constexpr uint32_t kQueueStep = 10;
constexpr unsigned long kNoFd = (unsigned long)-1;
}  // namespace

// ------------------------------------------------------------ fd_queue

int fd_queue_push(fd_queue* q, int32_t fd) {
  if (q->count == q->capacity) {
    if (q->capacity > UINT32_MAX - kQueueStep) return -1;
    uint32_t grown = q->capacity + kQueueStep;
    void* p = realloc(q->fds, grown * sizeof(int32_t));
    if (!p) return -1;
    q->fds = static_cast<int32_t*>(p);
    q->capacity = grown;
  }
  q->fds[q->count++] = fd;
  return 0;
}

int32_t fd_queue_take(fd_queue* q) {
  if (q->count == 0) return -1;
  int32_t fd = q->fds[0];
  --q->count;
  memmove(q->fds, q->fds + 1, q->count * sizeof(int32_t));
  return fd;
}

void fd_queue_free(fd_queue* q) {
  if (q->count) abort();
  free(q->fds);
  q->fds = nullptr;
  q->capacity = 0;
}

// ------------------------------------------------------------ LoopSocket

LoopSocket::LoopSocket(unsigned long fd_, int flags_)
    : mutex(qvn_lmutex_create()),
      out(BufferInit(0)),
      write_failed(0),
      write_pending(0),
      recv_fds{nullptr, 0, 0},
      send_fds{nullptr, 0, 0},
      read_callback(nullptr),
      user_data(nullptr),
      flags(flags_),
      fd(fd_),
      in(BufferInit(0)) {
  if (!mutex || !out || !in) {
    log(this, REFOBJ_LOG_NOMEM);
    abort();
  }
}

LoopSocket::~LoopSocket() {
  while (recv_fds.count) close(fd_queue_take(&recv_fds));
  while (send_fds.count) {
    int32_t v = fd_queue_take(&send_fds);
    if (v & FD_QUEUE_OWNED) close(v & ~FD_QUEUE_OWNED);
  }
  fd_queue_free(&recv_fds);
  fd_queue_free(&send_fds);
  qvn_lmutex_destroy(mutex);
  BufferFree(in);
  BufferFree(out);
}

void LoopSocket::RegisterReadAccept(loop_socket_callback callback, void* user) {
  if (read_callback || user_data) abort();
  read_callback = callback;
  user_data = user;
  Register();
}

void LoopSocket::CatData(const void* head, size_t head_len, const void* body, size_t body_len, int pass_fd) {
  if (head_len == 0 && body_len == 0) {
    if (pass_fd != -1) abort();
    return;
  }
  bool schedule = false;
  qvn_lmutex_lock(mutex);
  if ((head_len && !BufferCat(out, head, head_len)) || (body_len && !BufferCat(out, body, body_len)))
    xalloc_die();
  if (pass_fd != -1 && fd_queue_push(&send_fds, pass_fd) != 0) log(this, REFOBJ_LOG_NOMEM);
  // A closed endpoint is never served again: a write scheduled there would
  // hold its reference for ever.
  if (!write_pending && !write_failed && Fd() != -1) {
    write_pending = 1;
    Ref();
    schedule = true;
  }
  qvn_lmutex_unlock(mutex);
  if (schedule) WantWrite();
}

void LoopSocket::DoWrite() {
  bool ended = false, again = false;
  qvn_lmutex_lock(mutex);
  if (!write_pending) abort();
  write_pending = 0;
  if (out->length && !write_failed) {
    const char* bytes = out->data + out->offset;
    size_t len = out->length;
    ssize_t n;
    // A send never waits for room: a peer that stops reading holds the
    // bytes here, where the owner's deadline (its wait or its scan bound)
    // still counts, never inside the kernel.
    if (send_fds.count) {
      int32_t v = send_fds.fds[0];
      int passed = v & ~FD_QUEUE_OWNED;
      // While other descriptors wait, each travels with one byte of its own.
      size_t k = send_fds.count > 1 ? 1 : len;
      do n = qvn_socket_sendfd(Fd(), bytes, k, QVN_SEND_NOWAIT, passed);
      while (n < 0 && qvn_get_last_error() == QVN_ERROR_INTERRUPTED);
      // Only a send that found no room keeps the descriptor for the next one.
      if (n >= 0 || qvn_get_last_error() != QVN_ERROR_WOULD_BLOCK) {
        fd_queue_take(&send_fds);
        if (v & FD_QUEUE_OWNED) close(passed);
      }
    } else if (flags & LOOPSOCKET_PLAIN) {
      do n = write(Fd(), bytes, len);
      while (n < 0 && errno == EINTR);
      if (n < 0) qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    } else {
      do n = qvn_socket_send(Fd(), bytes, len, QVN_SEND_NOWAIT);
      while (n < 0 && qvn_get_last_error() == QVN_ERROR_INTERRUPTED);
    }
    if (n < 0 && qvn_get_last_error() == QVN_ERROR_WOULD_BLOCK) {
      write_pending = 1;  // the next writable turn sends it
      Ref();
      again = true;
    } else if (n < 0) {
      write_failed = 1;
      log(this, REFOBJ_LOG_WRITE);
      if (!in->eof) {
        in->eof = 1;
        ended = true;
      }
    } else {
      BufferStripFirst(out, (size_t)n, kCompactThreshold);
      if (out->length) {
        write_pending = 1;
        Ref();
        again = true;
      }
    }
  }
  qvn_lmutex_unlock(mutex);
  if (again) WantWrite();
  if (ended && read_callback) read_callback(this, kNoFd, user_data);
  Unref();  // the scheduled write's reference; may end the endpoint
}

void LoopSocket::DoReadAccept() {
  if (!read_callback) abort();
  if (flags & LOOPSOCKET_NOTIFY) {
    read_callback(this, kNoFd, user_data);
    return;
  }
  if (!(flags & LOOPSOCKET_STREAM)) {
    int accepted = qvn_socket_accept(Fd(), nullptr);
    // A connection the loop's descriptor sets cannot hold would never be
    // served: it fails here, like a failed accept.
    if (accepted >= 0 && qvn_fdsets_fits(accepted) != 0) {
      close(accepted);
      accepted = -1;
    }
    if (accepted < 0)
      log(this, REFOBJ_LOG_ACCEPT);
    else
      read_callback(nullptr, (unsigned long)accepted, user_data);
    return;
  }
  if (Fd() == -1) {
    in->eof = 1;  // closed by ForcedClose: nothing more can come
  } else {
    char bytes[kReadSize];
    ssize_t n;
    int received = -1;
    if (flags & LOOPSOCKET_PLAIN) {
      do n = read(Fd(), bytes, sizeof bytes);
      while (n < 0 && errno == EINTR);
      if (n < 0) qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    } else {
      do n = qvn_socket_recvfd(Fd(), bytes, sizeof bytes, 0, &received);
      while (n < 0 && qvn_get_last_error() == QVN_ERROR_INTERRUPTED);
    }
    if (n > 0) {
      if (!BufferCat(in, bytes, (size_t)n)) xalloc_die();
      if (received != -1 && fd_queue_push(&recv_fds, received) != 0) {
        log(this, REFOBJ_LOG_NOMEM);
        close(received);
      }
    } else {
      if (n < 0) log(this, REFOBJ_LOG_READ);
      in->eof = 1;
    }
  }
  ReadPostProcessing();
  read_callback(this, kNoFd, user_data);
}

bool LoopSocket::CancelWrite() {
  qvn_lmutex_lock(mutex);
  bool had = write_pending != 0;
  write_pending = 0;
  qvn_lmutex_unlock(mutex);
  if (had) WriteCancelled();
  return had;
}

void LoopSocket::ForcedClose() {
  if (Fd() != -1) {
    Closing();
    if (close(Fd()) != 0) {
      qvn_set_errno(QVN_ETYPE_ERRNO, errno);
      log(this, REFOBJ_LOG_CLOSE);
    }
    fd = (uint64_t)-1;
  }
  if (CancelWrite()) Unref();
}

void LoopSocket::Release() {
  if (CancelWrite()) Unref();
  Unref();
}

int LoopSocket::IsClosed() { return in->eof; }

int LoopSocket::GetRecvFD() { return fd_queue_take(&recv_fds); }

// ------------------------------------------------------------ SLoopSocket

void sloop_socket_read_nop(LoopSocket*, unsigned long, void*) {}

SLoopSocket::SLoopSocket(unsigned long fd_, int flags_) : LoopSocket(fd_, flags_), want_write(0) {
  if (!(flags_ & LOOPSOCKET_STREAM)) abort();
  RegisterReadAccept(sloop_socket_read_nop, nullptr);
}

SLoopSocket::~SLoopSocket() {
  if (Fd() != -1) close(Fd());
}

LoopSocket* SLoopSocket::Create(unsigned long fd_, int flags_) { return new SLoopSocket(fd_, flags_); }

void SLoopSocket::DisableReadAccept() { abort(); }

void SLoopSocket::EnableReadAccept() { abort(); }

void SLoopSocket::SetIO(_qvn_fdsets_t_* sets) {
  if (Fd() == -1) return;
  qvn_fdsets_set(sets, QVN_FDSET_READ, Fd());
  if (want_write) qvn_fdsets_set(sets, QVN_FDSET_WRITE, Fd());
}

int SLoopSocket::DoIO(_qvn_fdsets_t_* sets) {
  if (Fd() == -1) return 0;
  if (qvn_fdsets_isset_clr(sets, QVN_FDSET_WRITE, Fd()) && want_write) {
    want_write = 0;
    DoWrite();
  }
  if (Fd() != -1 && qvn_fdsets_isset_clr(sets, QVN_FDSET_READ, Fd())) {
    DoReadAccept();
    return 1;
  }
  return 0;
}

void SLoopSocket::ForceIO() {
  while (want_write) {
    want_write = 0;
    DoWrite();
    if (want_write && Fd() != -1) {  // no room yet: sends never wait themselves
      pollfd p = {Fd(), POLLOUT, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
  DoReadAccept();
}
