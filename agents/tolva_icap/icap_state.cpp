// The ICAP agent's process-wide state: the settings record, the agent clock,
// the per-worker connection counters and the ISTag line with its lock; and
// the append wrappers that end the process when memory runs out. Filled by
// start-up before the supervisor runs; only the periodic thread writes the
// clock, only the verdict code (and start-up) the ISTag.
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "icap.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/rwlock.h"

#include <new>

icap_setup setup;
std::atomic<int64_t> ug_icap_current_time{0};
int ug_icap_conns_max_count = 0;
int* ug_icap_conns_count = nullptr;
int* ug_icap_conn_accept = nullptr;
pthread_mutex_t ug_mutex_icap_conns_count = PTHREAD_MUTEX_INITIALIZER;
buffer* icap_istag = nullptr;
_qvn_rwlock_t_* rwlock_icap_istag = nullptr;

namespace {
[[noreturn]] void die() {
  errno = ENOMEM;
  xalloc_die();
}
}  // namespace

void icap_cat(buffer* b, const void* bytes, size_t n) {
  if (n && !BufferCat(b, bytes, n)) die();
}
void icap_cats(buffer* b, const char* s) { icap_cat(b, s, strlen(s)); }
void icap_catf(buffer* b, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  buffer* r = BufferCatVPrintF(b, format, ap);
  va_end(ap);
  if (!r) die();
}
void icap_cat_buffer(buffer* b, const buffer* src) {
  if (src && src->length) icap_cat(b, src->data + src->offset, src->length);
}
buffer* icap_buffer_new() {
  buffer* b = BufferInit(0);
  if (!b) die();
  return b;
}
const char* icap_str(const buffer* b) { return b && b->length ? b->data + b->offset : ""; }

int64_t icap_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool icap_log_wanted(int cls) { return log_tolva.syslog_on && (log_tolva.classes & cls); }

namespace {
// The daemon's number that every process of the agent announces: one word
// in a shared mapping made before the supervisor forks, so that a verdict
// seen by one process changes the ISTag of all of them at once. Each
// process keeps the text of its line (and the number it was made from)
// under its lock.
std::atomic<uint32_t> g_istag_local{0};
std::atomic<uint32_t>* g_istag_number = &g_istag_local;
uint32_t g_istag_text_number = 0;

void istag_text(uint32_t number) {
  BufferClear(icap_istag);
  icap_catf(icap_istag, "ISTag: \"%d-%d-%d-%u\"", 4, 5, 11, number);
  g_istag_text_number = number;
}
}  // namespace

int icap_istag_create() {
  if (!icap_istag) icap_istag = icap_buffer_new();
  if (!rwlock_icap_istag) rwlock_icap_istag = qvn_rwlock_create();
  if (g_istag_number == &g_istag_local) {
    void* page = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // Without the shared word each process still announces the number it saw.
    if (page != MAP_FAILED) g_istag_number = new (page) std::atomic<uint32_t>(0);
  }
  return rwlock_icap_istag ? 0 : -1;
}

void icap_istag_destroy() {
  qvn_rwlock_destroy(rwlock_icap_istag);
  rwlock_icap_istag = nullptr;
}

void icap_istag_set(uint32_t number) {
  g_istag_number->store(number, std::memory_order_relaxed);
  qvn_rwlock_writer lock(rwlock_icap_istag);
  istag_text(number);
}

void icap_istag_append(buffer* out) {
  const uint32_t number = g_istag_number->load(std::memory_order_relaxed);
  {
    qvn_rwlock_reader lock(rwlock_icap_istag);
    if (g_istag_text_number == number && icap_istag->length) {
      icap_cat_buffer(out, icap_istag);
      return;
    }
  }
  // Another process saw a new number: the line is made again from it.
  qvn_rwlock_writer lock(rwlock_icap_istag);
  if (g_istag_text_number != number || !icap_istag->length) istag_text(number);
  icap_cat_buffer(out, icap_istag);
}
