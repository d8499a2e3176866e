// Accept failures of the listening sockets: the pause after a descriptor or
// memory shortage and the one log line per episode (see acceptpause.h).
#include "agent/acceptpause.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"

namespace {

// Long enough that a full table costs next to nothing, short enough that a
// freed descriptor is used at once by human measure.
constexpr int64_t kPauseMs = 200;

std::atomic<int64_t> g_resume_ms{0};
std::atomic<bool> g_episode{false};

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void log_failure(int err) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_ACCEPT|Cannot accept connection: %s"),
         tolva_strerror(err));
}

// Two descriptors held back for the one line that tells of a shortage: the
// logging path may need a descriptor of its own (a syslog reconnect; the
// sanitizers' checks of the line's objects open a pipe), which a full
// table would not give. Taken at a worker's first wait (and again after a
// shortage, once descriptors are to be had), let go just for that line.
std::mutex g_reserve_lock;
int g_reserve[2] = {-1, -1};
std::atomic<bool> g_reserve_held{false};

void take_reserve() {
  std::lock_guard<std::mutex> hold(g_reserve_lock);
  for (int& fd : g_reserve)
    if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_reserve_held.store(g_reserve[0] >= 0 && g_reserve[1] >= 0);
}

void log_with_reserve(int err) {
  {
    std::lock_guard<std::mutex> hold(g_reserve_lock);
    for (int& fd : g_reserve) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    g_reserve_held.store(false);
  }
  log_failure(err);
  take_reserve();
}

}  // namespace

accept_failure agent_accept_failed(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // The client that was queued went away, or its network did: the next
    // one may be fine.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return accept_failure::omitted;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      g_resume_ms.store(now_ms() + kPauseMs);
      if (!g_episode.exchange(true)) log_with_reserve(err);
      return accept_failure::exhausted;
    default:
      log_failure(err);
      return accept_failure::fatal;
  }
}

void agent_accept_succeeded() {
  if (g_episode.load(std::memory_order_relaxed)) g_episode.store(false);
}

bool agent_accept_paused() {
  if (!g_reserve_held.load(std::memory_order_relaxed)) take_reserve();
  return now_ms() < g_resume_ms.load(std::memory_order_relaxed);
}

int agent_accept_wait_ms(int wait_ms) {
  const int64_t left = g_resume_ms.load(std::memory_order_relaxed) - now_ms();
  if (left <= 0 || left >= wait_ms) return wait_ms;
  return (int)left + 1;
}
