// The recursive mutex that every shared structure of the system uses, and
// the registry of library subsystems that are initialised once and finalised
// when the last user of the layer leaves. Misuse of either (unbalanced
// unlocks, an unlock by a thread that does not hold the lock, an eleventh
// subsystem, unbalanced qvn_fini) ends the process: it is a programming error.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/error.h"
#include "platform/file.h"

_qvn_lmutex_t_* qvn_lmutex_create() {
  void* mem = malloc(sizeof(_qvn_lmutex_t_));
  if (!mem) {
    qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
    return nullptr;
  }
  auto* m = new (mem) _qvn_lmutex_t_;
  int r = pthread_mutex_init(&m->mutex, nullptr);
  if (r != 0) {
    m->~_qvn_lmutex_t_();
    free(mem);
    qvn_set_errno(QVN_ETYPE_ERRNO, r);
    return nullptr;
  }
  m->owner.store(pthread_t{}, std::memory_order_relaxed);
  m->depth.store(0, std::memory_order_relaxed);
  return m;
}

// Only the owner ever sees its own id in owner with a depth above 0, so this
// test needs no lock.
static bool held_by_me(_qvn_lmutex_t_* m) {
  return m->depth.load(std::memory_order_relaxed) != 0 &&
         pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self());
}

static void take(_qvn_lmutex_t_* m) {
  if (m->depth.load(std::memory_order_relaxed) != 0) abort();
  m->owner.store(pthread_self(), std::memory_order_relaxed);
  m->depth.store(1, std::memory_order_relaxed);
}

void qvn_lmutex_lock(_qvn_lmutex_t_* m) {
  if (held_by_me(m)) {
    m->depth.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (pthread_mutex_lock(&m->mutex) != 0) abort();
  take(m);
}

int qvn_lmutex_trylock(_qvn_lmutex_t_* m) {
  if (held_by_me(m)) {
    m->depth.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int r = pthread_mutex_trylock(&m->mutex);
  if (r == EBUSY) return 1;
  if (r != 0) abort();
  take(m);
  return 0;
}

void qvn_lmutex_unlock(_qvn_lmutex_t_* m) {
  if (!held_by_me(m)) abort();
  if (m->depth.fetch_sub(1, std::memory_order_relaxed) == 1) {
    m->owner.store(pthread_t{}, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&m->mutex) != 0) abort();
  }
}

void qvn_lmutex_destroy(_qvn_lmutex_t_* m) {
  if (!m) return;
  if (pthread_mutex_destroy(&m->mutex) != 0) abort();
  m->~_qvn_lmutex_t_();
  free(m);
}

// ------------------------------------------------------------ the registry

namespace {
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
constexpr int kMaxSubsystems = 10;
qvn_subsys_t* g_registry[kMaxSubsystems];
int g_registered = 0;
int g_users = 0;

struct registry_guard {
  registry_guard() {
    if (pthread_mutex_lock(&g_registry_lock) != 0) abort();
  }
  ~registry_guard() {
    if (pthread_mutex_unlock(&g_registry_lock) != 0) abort();
  }
  registry_guard(const registry_guard&) = delete;
  registry_guard& operator=(const registry_guard&) = delete;
};
}  // namespace

int qvn_init() {
  registry_guard g;
  ++g_users;
  return 0;
}

int qvn_init_subsys(qvn_subsys_t* s) {
  if (s->initialized.load(std::memory_order_acquire)) return 0;
  registry_guard g;
  if (s->initialized.load(std::memory_order_relaxed)) return 0;
  if (s->init() != 0) return 1;
  if (g_registered == kMaxSubsystems) abort();
  g_registry[g_registered++] = s;
  s->initialized.store(1, std::memory_order_release);
  return 0;
}

int qvn_fini() {
  registry_guard g;
  if (--g_users < 0) abort();
  if (g_users == 0) {
    for (int i = 0; i < g_registered; ++i) {
      qvn_subsys_t* s = g_registry[i];
      if (!s->initialized.load(std::memory_order_relaxed)) abort();
      if (s->fini) s->fini();
      s->initialized.store(0, std::memory_order_release);
    }
    g_registered = 0;
  }
  return 0;
}
