// Line composition and routing of every log call: the process-wide logging
// state, the per-thread contexts with their session ids, the class and
// priority table, the syslog facility names and the syslog set-up. It never
// formats a line that has no destination, never allocates on the line path
// (only the thread's first call allocates its context), and never lets the
// event-log sender's own messages reach the event log again.
#include "log/log.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/mask.h"
#include "platform/catalogue.h"
#include "platform/cursor.h"
#include "platform/error.h"

log_tolva_s log_tolva = {1, 0, 0, -1, 0};


// Class names of the syslog_class setting.
const mask_int_def syslog_class_defs[] = {
    {"error", LOG_CLASS_ERROR},
    {"warning", LOG_CLASS_WARNING},
    {"summall", LOG_CLASS_SUMM | LOG_CLASS_SUMM_ALL},
    {"summ", LOG_CLASS_SUMM},
    {"partall", LOG_CLASS_PART | LOG_CLASS_PART_ALL},
    {"part", LOG_CLASS_PART},
    {"info", LOG_CLASS_INFO},
    {"debug", LOG_CLASS_DEBUG},
    {"debug_comm", LOG_CLASS_DEBUG_COMM},
    {"debug_conn", LOG_CLASS_DEBUG_CONN},
    {"debug_tmpf", LOG_CLASS_DEBUG_TMPF},
    {"debug_kext", LOG_CLASS_DEBUG_KEXT},
    {nullptr, 0},
};

namespace {

// Syslog priority of each class bit, from the lowest bit up.
constexpr int kBitPriority[12] = {
    LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_NOTICE, LOG_NOTICE, LOG_NOTICE,
    LOG_INFO, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_WARNING,
};

struct facility_row {
  const char* name;
  int code;
};
constexpr facility_row kFacilities[] = {
    {"kern", 0},      {"user", 8},      {"mail", 16},     {"daemon", 24},   {"auth", 32},     {"syslog", 40},
    {"lpr", 48},      {"news", 56},     {"uucp", 64},     {"cron", 72},     {"local0", 128},  {"local1", 136},
    {"local2", 144},  {"local3", 152},  {"local4", 160},  {"local5", 168},  {"local6", 176},  {"local7", 184},
};

pthread_key_t g_key;
std::atomic<bool> g_key_ready{false};
std::mutex g_syslog_mutex;

// Set while this thread allocates its context, so that the report of a
// failed allocation is written without a context instead of recursing.
thread_local bool t_ctx_alloc = false;

log_ctx_t* get_ctx() {
  if (!g_key_ready.load(std::memory_order_acquire) || t_ctx_alloc) return nullptr;
  log_ctx_t* ctx = static_cast<log_ctx_t*>(pthread_getspecific(g_key));
  if (ctx) return ctx;
  t_ctx_alloc = true;
  ctx = static_cast<log_ctx_t*>(calloc(1, sizeof *ctx));
  if (!ctx) {
    // The allocation wrappers' exit, written here because they sit above
    // this layer; without a context the line needs no allocation.
    const int e = errno;
    do_log(3, 1, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), tolva_strerror(e));
    _exit(71);
  }
  t_ctx_alloc = false;
  ctx->sid = get_tolva_sid((unsigned long)getpid(), 0, 0);
  ctx->eventlog = 1;
  if (pthread_setspecific(g_key, ctx) != 0) abort();
  return ctx;
}

}  // namespace

void log_set_source(int32_t source) { log_tolva.source = source; }

int init_tsd_log_key() {
  if (g_key_ready.load(std::memory_order_acquire)) return 0;
  int rc = pthread_key_create(&g_key, free);
  if (rc != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TSD_CREATE|Cannot create thread specific data: %s"),
           tolva_strerror(rc));
    _exit(71);
  }
  g_key_ready.store(true, std::memory_order_release);
  return 0;
}

unsigned long get_tolva_sid(unsigned long pid, unsigned long a, unsigned long b) {
  static_assert(sizeof(unsigned long) == 8, "session ids need 64 bits");
  return (pid << 16) | ((a << 8) & 0xFFFF) | (b & 0xFF);
}

void log_set_sid(unsigned long sid) {
  log_ctx_t* ctx = get_ctx();
  if (ctx) ctx->sid = sid;
}

unsigned long log_get_sid() {
  log_ctx_t* ctx = get_ctx();
  return ctx ? ctx->sid : 0;
}

void log_set_eventlog(int on) {
  log_ctx_t* ctx = get_ctx();
  if (!ctx) abort();
  ctx->eventlog = on ? 1 : 0;
}

int log_get_eventlog() {
  log_ctx_t* ctx = get_ctx();
  return ctx ? ctx->eventlog : -1;
}

int log_class_priority(int cls) {
  for (int bit = 11; bit >= 0; --bit)
    if (cls & (1 << bit)) return kBitPriority[bit];
  return 0;
}

int log_facility_code(const char* name) {
  for (const facility_row& f : kFacilities)
    if (strcmp(f.name, name) == 0) return f.code;
  return -1;
}

unsigned priority2elevel(int priority) {
  if (priority <= 2) return 0xC0000000u;
  if (priority == 3) return 0x80000000u;
  if (priority == 4) return 0x40000000u;
  if (priority <= 6) return 0x10000000u;
  return 0;
}

namespace {
bool to_eventlog(int route, const log_ctx_t* ctx) { return (route & 2) && log_tolva.source != 0 && ctx && ctx->eventlog; }
bool to_syslog(int cls) { return log_tolva.syslog_on && (cls & log_tolva.classes); }
}  // namespace

bool log_wanted(int route, int cls) {
  return ((route & 1) && log_tolva.to_stderr) || to_syslog(cls) || to_eventlog(route, get_ctx());
}

long vdo_log(int route, int cls, const char* prefix, const char* format, va_list ap) {
  log_ctx_t* ctx = get_ctx();
  const bool to_err = (route & 1) && log_tolva.to_stderr;
  const bool to_el = to_eventlog(route, ctx);
  const bool to_sys = to_syslog(cls);
  if (!to_err && !to_el && !to_sys) return 0;

  char line[2048];
  char* pos = line;
  size_t left = sizeof line;
  line[0] = 0;
  if (prefix) vemora_snprintf(&pos, &left, "%s", prefix);
  vemora_snprintf(&pos, &left, "[%.8lx]", ctx ? (unsigned long)ctx->sid : 0ul);
  if (prefix) vemora_snprintf(&pos, &left, ": ");
  const char* message = pos;
  my_vsnprintf(&pos, &left, format, ap);

  const int priority = log_class_priority(cls);
  if (to_err) {
    flockfile(stderr);
    fputs(line, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
  }
  if (to_sys) {
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    syslog(log_tolva.facility | priority, "%s", line);
  }
  if (to_el) {
    ctx->eventlog = 0;
    send_el(log_tolva.source, priority2elevel(priority), message);
    ctx->eventlog = 1;
  }
  return 0;
}

long do_log(int route, int cls, const char* prefix, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  long r = vdo_log(route, cls, prefix, format, ap);
  va_end(ap);
  return r;
}

void log_init_syslog_log(const char* ident, const char* facility, const char* classes) {
  if (!ident || !facility || !classes) abort();
  if (strcmp(facility, "none") == 0) {
    log_tolva.syslog_on = 0;
    return;
  }
  const int code = log_facility_code(facility);
  if (code < 0) {
    do_log(3, 1, "error", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"),
           "syslog_facility");
    return;
  }
  log_tolva.facility = code;
  log_tolva.classes = (int)parse_mask_int("syslog_class", classes, syslog_class_defs, ":");
  {
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    openlog(ident, LOG_NDELAY | LOG_CONS | LOG_PID, code);
  }
  log_tolva.syslog_on = 1;
}
