// The select run loop of the filter agents. Each pass works on a referenced
// copy of the watch list taken under the loop lock, so any thread may add,
// remove or change watches while callbacks run; every such change writes one
// byte into the wake pipe and so takes effect at the next pass. A watch is
// asked for its callback only while it is registered, checked under its own
// lock, and a socket's watch first takes a reference to its socket there, so
// a socket dropped by another thread is never called into once it is going.
#include "agent/runloop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/socket.h"

namespace {

constexpr size_t kWakeDrain = 4096;

[[noreturn]] void fatal(const char* literal, const char* cause) {
  do_log(3, 1, "error", getstring(literal), cause);
  _exit(71);
}

[[noreturn]] void fatal_nomem() { fatal("IDBA_ERROR_MALLOC|Cannot allocate memory: %s", tolva_strerror(ENOMEM)); }

pthread_mutex_t g_loop_mutex = PTHREAD_MUTEX_INITIALIZER;
ERunLoop* g_loop = nullptr;

void lock_singleton() {
  if (pthread_mutex_lock(&g_loop_mutex) != 0) abort();
}
void unlock_singleton() {
  if (pthread_mutex_unlock(&g_loop_mutex) != 0) abort();
}

}  // namespace

// ------------------------------------------------------------ ERunLoop

ERunLoop::ERunLoop()
    : lock(qvn_lmutex_create()),
      watches(ListInit(nullptr, nullptr)),
      wake_rd(-1),
      wake_wr(-1),
      running(0),
      stop_requested(0),
      epoll_fd(-1) {
  if (!lock || !watches) fatal_nomem();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    fatal("IDBA_ERROR_PIPE|Cannot create pipe: %s", tolva_strerror(errno));
  wake_rd = p[0];
  wake_wr = p[1];
  // A full pipe already holds a wake-up; the writer must never block there.
  int fl = fcntl(wake_wr, F_GETFL);
  if (fl < 0 || fcntl(wake_wr, F_SETFL, fl | O_NONBLOCK) != 0)
    fatal("IDBA_ERROR_PIPE|Cannot create pipe: %s", tolva_strerror(errno));
}

ERunLoop::~ERunLoop() {
  lock_singleton();
  if (g_loop == this) g_loop = nullptr;
  unlock_singleton();
  // Every watch holds a reference, so none can be left here.
  ListFree(watches);
  close(wake_rd);
  close(wake_wr);
  qvn_lmutex_destroy(lock);
}

ERunLoop* ERunLoopGet() {
  lock_singleton();
  if (!g_loop) g_loop = new ERunLoop();
  ERunLoop* loop = g_loop;
  unlock_singleton();
  return loop;
}

void ERunLoop::Register(EIOWatch* watch) {
  qvn_lmutex_lock(lock);
  qvn_lmutex_lock(watch->lock);
  if (ListAppend(watches, watch) != 0) fatal_nomem();
  watch->Ref();
  qvn_lmutex_unlock(watch->lock);
  qvn_lmutex_unlock(lock);
  WakeUp();
}

void ERunLoop::Unregister(EIOWatch* watch) {
  qvn_lmutex_lock(lock);
  size_t before = ListSize(watches);
  ListRemove(watches, watch);  // returns the next item, not a found flag
  bool found = ListSize(watches) != before;
  qvn_lmutex_unlock(lock);
  WakeUp();
  if (found) watch->Unref();
}

void ERunLoop::WakeUp() {
  int saved = errno;
  for (;;) {
    ssize_t n = write(wake_wr, "W", 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // already woken
    abort();
  }
  errno = saved;
}

void ERunLoop::Stop() {
  stop_requested.store(1);
  running.store(0);
  WakeUp();
}

int ERunLoop::Run() {
  Ref();  // the loop outlives its own pass, whoever drops what meanwhile
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  if (!sets) fatal_nomem();
  std::vector<EIOWatch*> pass;
  running.store(1);
  for (;;) {
    qvn_fdsets_zero(sets);
    qvn_lmutex_lock(lock);
    for (list_item* it = ListFirst(watches); it; it = ListIteratorNext(it)) {
      auto* w = static_cast<EIOWatch*>(ListIteratorValue(it));
      w->Ref();
      pass.push_back(w);
      w->SetFD(sets);
    }
    qvn_lmutex_unlock(lock);
    qvn_fdsets_set(sets, QVN_FDSET_READ, wake_rd);
    if (qvn_select(sets, -1) < 0) {
      if (qvn_get_last_error() != QVN_ERROR_INTERRUPTED)
        fatal("IDBA_ERROR_SELECT|Cannot wait for I/O: %s", qvn_get_last_strerror());
      qvn_fdsets_zero(sets);  // nothing is known to be ready
    }
    for (EIOWatch* w : pass) {
      w->HandleFD(sets);
      w->Unref();
    }
    pass.clear();
    if (qvn_fdsets_isset(sets, QVN_FDSET_READ, wake_rd)) {
      char drain[kWakeDrain];
      ssize_t n;
      do n = read(wake_rd, drain, sizeof drain);
      while (n < 0 && errno == EINTR);
      if (n <= 0) abort();
    }
    if (stop_requested.exchange(0) || !running.load()) break;
  }
  running.store(0);
  qvn_fdsets_destroy(sets);
  Unref();
  return 0;
}

// ------------------------------------------------------------ EIOWatch

EIOWatch::EIOWatch(long fd_, EIOWatchCallback callback_, void* user_)
    : fd(fd_),
      callback(callback_),
      user(user_),
      hold(nullptr),
      release(nullptr),
      registered(0),
      mask(EIOWATCH_READ),
      loop(ERunLoopGet()),
      lock(qvn_lmutex_create()) {
  if (!lock) fatal_nomem();
  loop->Ref();
}

EIOWatch::~EIOWatch() {
  if (fd != -1) close((int)fd);
  qvn_lmutex_destroy(lock);
  loop->Unref();
}

void EIOWatch::Register() {
  // The flag goes up before the loop hears of the watch: a pass woken by the
  // registration must already see it, or the watch would wait for the next
  // unrelated wake-up.
  qvn_lmutex_lock(lock);
  bool already = registered != 0;
  registered = 1;
  qvn_lmutex_unlock(lock);
  if (!already) loop->Register(this);
}

void EIOWatch::Unregister() {
  qvn_lmutex_lock(lock);
  bool was = registered != 0;
  registered = 0;
  qvn_lmutex_unlock(lock);
  if (was) loop->Unregister(this);
}

namespace {
void change_mask(EIOWatch* w, uint32_t set, uint32_t clear) {
  qvn_lmutex_lock(w->lock);
  w->mask = (w->mask | set) & ~clear;
  qvn_lmutex_unlock(w->lock);
  w->loop->WakeUp();
}
}  // namespace

void EIOWatch::WantWrite() { change_mask(this, EIOWATCH_WRITE, 0); }
void EIOWatch::DoNotWantWrite() { change_mask(this, 0, EIOWATCH_WRITE); }
void EIOWatch::EnableReadAccept() { change_mask(this, EIOWATCH_READ, 0); }
void EIOWatch::DisableReadAccept() { change_mask(this, 0, EIOWATCH_READ); }

// Edge triggering means something only to epoll, which is not built.
void EIOWatch::EnableEdgeTrigerred() {
  if (loop->epoll_fd >= 0) change_mask(this, EIOWATCH_EDGE, 0);
}
void EIOWatch::DisableEdgeTrigerred() {
  if (loop->epoll_fd >= 0) change_mask(this, 0, EIOWATCH_EDGE);
}

void EIOWatch::ForgetFD() {
  qvn_lmutex_lock(lock);
  fd = -1;
  qvn_lmutex_unlock(lock);
  loop->WakeUp();
}

void EIOWatch::SetFD(_qvn_fdsets_t_* sets) {
  qvn_lmutex_lock(lock);
  // A descriptor beyond what select can hold is refused by the set and so
  // never served; the platform layer keeps the bitmaps in bounds.
  if (fd != -1 && registered) {
    if (mask & EIOWATCH_READ) qvn_fdsets_set(sets, QVN_FDSET_READ, (int)fd);
    if (mask & EIOWATCH_WRITE) qvn_fdsets_set(sets, QVN_FDSET_WRITE, (int)fd);
  }
  qvn_lmutex_unlock(lock);
}

void EIOWatch::HandleFD(_qvn_fdsets_t_* sets) {
  qvn_lmutex_lock(lock);
  long d = fd;
  bool reg = registered != 0;
  qvn_lmutex_unlock(lock);
  if (d == -1 || !reg) return;
  if (qvn_fdsets_isset_clr(sets, QVN_FDSET_READ, (int)d)) {
    // Reads may have been switched off since the sets were filled (a full
    // queue pausing its connections or its listener); the bit decides now.
    qvn_lmutex_lock(lock);
    bool go = registered && fd == d && (mask & EIOWATCH_READ) && (!hold || hold(user));
    qvn_lmutex_unlock(lock);
    if (go) {
      callback(EIOWATCH_READABLE, user);
      if (hold && release) release(user);
    }
  }
  if (qvn_fdsets_isset_clr(sets, QVN_FDSET_WRITE, (int)d)) {
    // The write bit may have gone since the sets were filled (a cancelled
    // write); a writable event without it would serve a write nobody wants.
    qvn_lmutex_lock(lock);
    bool go = registered && fd == d && (mask & EIOWATCH_WRITE) && (!hold || hold(user));
    if (go) mask &= ~EIOWATCH_WRITE;
    qvn_lmutex_unlock(lock);
    if (go) {
      callback(EIOWATCH_WRITABLE, user);
      if (hold && release) release(user);
    }
  }
}

// ------------------------------------------------------------ ELoopSocket

namespace {

void eloop_socket_event(EIOWatchEvent event, void* user) {
  auto* s = static_cast<ELoopSocket*>(user);
  if (event == EIOWATCH_READABLE) {
    s->DoReadAccept();
    return;
  }
  // A write cancelled by ForcedClose or Release on another thread after the
  // sets were filled leaves nothing to serve.
  qvn_lmutex_lock(s->LoopSocket::mutex);
  bool pending = s->write_pending != 0;
  qvn_lmutex_unlock(s->LoopSocket::mutex);
  if (pending) s->DoWrite();
}

// A reference for the length of a callback, unless the count has already
// reached 0 (the socket's destructor is then waiting for the watch's lock).
int eloop_socket_hold(void* user) {
  auto* s = static_cast<ELoopSocket*>(user);
  qvn_lmutex_lock(s->RefObj::mutex);
  int ok = s->refcount > 0;
  if (ok) ++s->refcount;
  qvn_lmutex_unlock(s->RefObj::mutex);
  return ok;
}

void eloop_socket_release(void* user) { static_cast<ELoopSocket*>(user)->Unref(); }

}  // namespace

ELoopSocket::ELoopSocket(unsigned long fd_, int flags_) : LoopSocket(fd_, flags_), watch(nullptr) {}

ELoopSocket::~ELoopSocket() {
  if (watch) {
    watch->Unregister();
    watch->Unref();  // the descriptor closes with the watch's last reference
    watch = nullptr;
  } else if (Fd() != -1) {
    close(Fd());  // never registered: the descriptor is still the socket's
  }
}

int ELoopSocket::RegisterWatch() {
  if (Fd() == -1) return -1;
  if (watch) return 0;
  watch = new EIOWatch(Fd(), eloop_socket_event, this);
  watch->hold = eloop_socket_hold;
  watch->release = eloop_socket_release;
  watch->Register();
  return 0;
}

void ELoopSocket::Register() { RegisterWatch(); }

void ELoopSocket::WantWrite() {
  if (watch) watch->WantWrite();
}

LoopSocket* ELoopSocket::Create(unsigned long fd_, int flags_) { return new ELoopSocket(fd_, flags_); }

void ELoopSocket::DisableReadAccept() {
  if (watch) watch->DisableReadAccept();
}

void ELoopSocket::EnableReadAccept() {
  if (watch) watch->EnableReadAccept();
}

void ELoopSocket::EnableEdgeTrigerred() {
  if (watch) watch->EnableEdgeTrigerred();
}

void ELoopSocket::DisableEdgeTrigerred() {
  if (watch) watch->DisableEdgeTrigerred();
}

void ELoopSocket::WriteCancelled() {
  if (watch) watch->DoNotWantWrite();
}

void ELoopSocket::Closing() {
  if (watch) watch->ForgetFD();
}
