// Calls of libmilter's into the C library, taken over for the calls that
// come from libmilter's own code (by the caller's address), because the
// library offers no setting for them:
//
// - read, poll, accept, close: libmilter reads every command with a poll
//   and a read for its 5-byte head, then a poll and a read for its data,
//   and polls once more for the next command: five system calls a
//   command, about twenty commands a message, and a wake-up for nearly
//   each while the mail server writes them one by one. Its session sockets
//   (those that come from its accept) are read ahead here instead, up to
//   kReadAhead bytes a read, and its polls and reads are served from what
//   is buffered; a read larger than the buffer goes straight to the
//   caller. A socket's buffer is emptied when libmilter accepts or closes
//   that descriptor.
// - poll, the pool's probe: Debian's libmilter runs its sessions on a
//   worker pool. After each command a worker waits 1 ms for the next one;
//   when it is not there the session goes back to the pool's manager
//   thread, which watches it and wakes a worker again when the mail server
//   writes. Under load nearly every SMTP step of the client took that trip
//   (a pipe write, a poll of the manager and two thread wake-ups, often a
//   new thread), which was half of the agent's CPU per message. The worker
//   now waits up to kProbeMs before it hands the session back.
// - writev (the library's replies): on TCP the kernel delays the
//   acknowledgement of what it receives after a reply of ours ("pingpong"
//   mode). The mail server sends its commands without waiting for our
//   replies (see the negotiation), each as a small write, and Nagle holds
//   every one after the first until the acknowledgement: 40 ms per message.
//   After each reply the socket asks for quick acknowledgements
//   (TCP_QUICKACK).
// - pthread_create, pthread_detach: the pool ends a worker that finds no
//   session while another one waits, and starts a new thread when a
//   session comes and none waits: about one thread made and ended per four
//   messages under load, and each end gives the stack back to the kernel
//   with a flush of every processor's address cache. The library's threads
//   run on threads of ours instead, which wait up to kParkSeconds for the
//   next one when the library's routine returns (a burst's threads are
//   gone a few seconds after it).
//
// The reads also tell which session a libmilter thread serves: libmilter
// reads a command and calls its callback on the same thread, so the
// socket of the thread's last read is the one of the callback's
// connection. The library keeps that socket in its private context only;
// the end-of-message callback watches it for the mail server's close while
// it waits for a verdict (mffi.cpp). The same calls tell when a thread is
// back in the library's I/O after a callback, its reply written: the stop
// waits for that (mffi.cpp).
#include "tolva_smfi/milter_io.h"

#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kProbeMs = 250;
constexpr size_t kReadAhead = 16384;
// Session sockets above this descriptor are read as libmilter asks.
constexpr int kMaxBuffered = 65536;

// What was read ahead from one session socket. A session is served by one
// libmilter thread at a time, handed on under the library's own locks; the
// buffer is made by the thread that accepts the socket.
struct read_ahead {
  bool session = false;
  size_t start = 0, end = 0;
  char bytes[kReadAhead];
};
std::atomic<read_ahead*> g_buffers[kMaxBuffered];

read_ahead* buffer_of(int fd) {
  if (fd < 0 || fd >= kMaxBuffered) return nullptr;
  read_ahead* b = g_buffers[fd].load(std::memory_order_acquire);
  return b && b->session ? b : nullptr;
}

// The session socket of this thread's last read (see milter_io_session).
thread_local int t_session = -1;

bool buffered(int fd) {
  const read_ahead* b = buffer_of(fd);
  return b && b->start < b->end;
}

// libmilter's code, found once before its main loop starts; read-only after.
uintptr_t g_milter_begin = 0;
uintptr_t g_milter_end = 0;
bool g_tcp_sessions = false;
void (*g_back)() = nullptr;

void back_in_milter() {
  if (g_back) g_back();
}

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

// The C library's own definitions, looked up once before main (one
// thread, nothing locked); a call before that goes to the system directly.
using read_fn = ssize_t (*)(int, void*, size_t);
using poll_fn = int (*)(struct pollfd*, nfds_t, int);
using accept_fn = int (*)(int, struct sockaddr*, socklen_t*);
using close_fn = int (*)(int);
using writev_fn = ssize_t (*)(int, const struct iovec*, int);
using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using detach_fn = int (*)(pthread_t);
read_fn g_read = nullptr;
poll_fn g_poll = nullptr;
accept_fn g_accept = nullptr;
close_fn g_close = nullptr;
writev_fn g_writev = nullptr;
create_fn g_create = nullptr;
detach_fn g_detach = nullptr;

template <typename Fn>
void look_up(Fn* into, const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  *into = reinterpret_cast<Fn>(f);
}

// Under a sanitizer its own thread calls must make and detach the threads,
// or it would not know them (nor look for pointers on their stacks). Also
// called by a thread start that comes before the look-up.
void look_up_threads() {
  if (void* f = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create")) g_create = reinterpret_cast<create_fn>(f);
  else look_up(&g_create, "pthread_create");
  if (void* f = dlsym(RTLD_DEFAULT, "__interceptor_pthread_detach")) g_detach = reinterpret_cast<detach_fn>(f);
  else look_up(&g_detach, "pthread_detach");
}

__attribute__((constructor)) void look_up_libc() {
  look_up(&g_read, "read");
  look_up(&g_poll, "poll");
  look_up(&g_accept, "accept");
  look_up(&g_close, "close");
  look_up(&g_writev, "writev");
  look_up_threads();
}

ssize_t next_read(int fd, void* into, size_t size) {
  return g_read ? g_read(fd, into, size) : syscall(SYS_read, fd, into, size);
}

int next_poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (g_poll) return g_poll(fds, count, timeout);
  struct timespec ts = {timeout / 1000, (long)(timeout % 1000) * 1000000};
  return ppoll(fds, count, timeout < 0 ? nullptr : &ts, nullptr);
}

// A descriptor that libmilter accepts or closes starts or ends a session:
// nothing read ahead for an earlier one stays.
void session_starts(int fd) {
  if (fd < 0 || fd >= kMaxBuffered) return;
  read_ahead* b = g_buffers[fd].load(std::memory_order_acquire);
  if (!b) {
    b = new read_ahead;
    g_buffers[fd].store(b, std::memory_order_release);
  }
  b->start = b->end = 0;
  b->session = true;
}

void session_ends(int fd) {
  if (fd < 0 || fd >= kMaxBuffered) return;
  if (read_ahead* b = g_buffers[fd].load(std::memory_order_acquire)) {
    b->session = false;
    b->start = b->end = 0;
  }
}

// Reads ahead into an empty buffer of a session socket that is readable.
// The end of the stream or an error is left for libmilter's own read.
void fill(int fd) {
  read_ahead* b = buffer_of(fd);
  if (!b || b->start < b->end) return;
  const ssize_t got = next_read(fd, b->bytes, kReadAhead);
  if (got <= 0) return;
  b->start = 0;
  b->end = (size_t)got;
}

// ---- parked threads for libmilter's routines

constexpr int kParkSeconds = 5;

struct routine {
  void* (*fn)(void*);
  void* arg;
};

// Never destroyed: threads may still wait on them while the process exits
// (a condition variable's destruction waits for its waiters).
std::mutex& g_park_lock = *new std::mutex;
std::condition_variable& g_park_wake = *new std::condition_variable;
// Routines waiting for a thread of ours, in order; each has a parked
// thread woken for it or a new thread made for it.
constexpr int kQueued = 256;
routine g_queue[kQueued];
int g_head = 0, g_queued = 0;
int g_parked = 0;  // threads of ours waiting for a routine
thread_local bool t_ours = false;

void* run_routines(void*) {
  t_ours = true;
  std::unique_lock<std::mutex> hold(g_park_lock);
  for (;;) {
    if (g_queued == 0) {
      ++g_parked;
      const bool got =
          g_park_wake.wait_for(hold, std::chrono::seconds(kParkSeconds), [] { return g_queued > 0; });
      --g_parked;
      if (!got) return nullptr;
    }
    const routine r = g_queue[g_head];
    g_head = (g_head + 1) % kQueued;
    --g_queued;
    hold.unlock();
    r.fn(r.arg);
    hold.lock();
  }
}

// Runs fn(arg) on a parked thread, or on a new detached one.
int start_routine(pthread_t* id, void* (*fn)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> hold(g_park_lock);
    if (g_queued == kQueued) return g_create(id, nullptr, fn, arg);
    g_queue[(g_head + g_queued) % kQueued] = routine{fn, arg};
    ++g_queued;
    if (id) *id = pthread_t();
    if (g_parked >= g_queued) {
      g_park_wake.notify_one();
      return 0;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t made;
  // Should no thread come, the routine waits for the next thread made.
  const int e = g_create(&made, &attr, run_routines, nullptr);
  pthread_attr_destroy(&attr);
  return e;
}

}  // namespace

bool milter_io_init(bool tcp_sessions, void (*back)()) {
  g_tcp_sessions = tcp_sessions;
  dl_iterate_phdr(find_milter, nullptr);
  if (g_milter_end != 0) g_back = back;
  return g_milter_end != 0;
}

int milter_io_session() { return t_session; }

extern "C" ssize_t read(int fd, void* into, size_t size) {
  const bool milter = from_milter(__builtin_return_address(0));
  if (milter) back_in_milter();
  read_ahead* b = milter ? buffer_of(fd) : nullptr;
  if (b) t_session = fd;
  if (!b || size == 0) return next_read(fd, into, size);
  if (b->start == b->end) {
    if (size >= kReadAhead) return next_read(fd, into, size);
    const ssize_t got = next_read(fd, b->bytes, kReadAhead);
    if (got <= 0) return got;
    b->start = 0;
    b->end = (size_t)got;
  }
  const size_t n = size < b->end - b->start ? size : b->end - b->start;
  memcpy(into, b->bytes + b->start, n);
  b->start += n;
  return (ssize_t)n;
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (from_milter(__builtin_return_address(0))) {
    back_in_milter();
    // Sockets with commands read ahead are ready to read at once.
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      if ((fds[i].events & POLLIN) && buffered(fds[i].fd)) {
        fds[i].revents = POLLIN;
        ++ready;
      }
    }
    if (ready) return ready;
    // The pool's probe for the next command: one socket, 1 ms.
    if (count == 1 && timeout == 1 && fds[0].events == POLLIN) timeout = kProbeMs;
    const int got = next_poll(fds, count, timeout);
    // A session socket that became readable is read at once: the poll
    // that libmilter makes before its read is then answered from here.
    if (got == 1 && count == 1 && (fds[0].revents & POLLIN)) fill(fds[0].fd);
    return got;
  }
  return next_poll(fds, count, timeout);
}

extern "C" int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  const int got = g_accept ? g_accept(fd, addr, len) : accept4(fd, addr, len, 0);
  if (got >= 0 && from_milter(__builtin_return_address(0))) session_starts(got);
  return got;
}

extern "C" int close(int fd) {
  if (from_milter(__builtin_return_address(0))) {
    back_in_milter();
    session_ends(fd);
    if (t_session == fd) t_session = -1;
  }
  return g_close ? g_close(fd) : (int)syscall(SYS_close, fd);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  const ssize_t put = g_writev ? g_writev(fd, iov, count) : syscall(SYS_writev, fd, iov, count);
  if (!from_milter(__builtin_return_address(0))) return put;
  const int saved = errno;
  if (put > 0 && g_tcp_sessions) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  back_in_milter();
  errno = saved;
  return put;
}

extern "C" int pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (!g_create) look_up_threads();
  if (attr || !from_milter(__builtin_return_address(0))) return g_create(id, attr, fn, arg);
  return start_routine(id, fn, arg);
}

// The library's routines detach the thread they run on; ours are detached.
extern "C" int pthread_detach(pthread_t id) {
  if (!g_detach) look_up_threads();
  if (t_ours && pthread_equal(id, pthread_self()) && from_milter(__builtin_return_address(0))) return 0;
  return g_detach(id);
}
