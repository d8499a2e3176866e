// The object commands GSET, HOP, QUAR and CHADD (see commands.h). This
// module owns the byte layout of these requests and responses: words are
// little-endian, the 64-bit words sit at fixed unaligned offsets (HOP request
// 36 and 44, HOP response 36, QUAR id 20) and are copied with memcpy, never
// read through a cast pointer. It must never hand a daemon value to a name
// function before mapping it into the closed verdict sets, and every
// response it is given is freed exactly once. It also keeps the daemon
// connections that scans may use again, and never one that the daemon may
// still write on.
#include "agent/commands.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "agent/loopsocket.h"
#include "log/log.h"
#include "misc/config.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"

namespace {

// ---- byte access ---------------------------------------------------------

void put32(agent_header* h, unsigned off, uint32_t v) { agent_put32(h->bytes, off, v); }
void put64(agent_header* h, unsigned off, uint64_t v) { agent_put64(h->bytes, off, v); }
uint32_t get32(const DaemonRespRaw* r, unsigned off) { return agent_get32(r, off); }
uint64_t get64(const DaemonRespRaw* r, unsigned off) { return agent_get64(r, off); }
uint32_t resp_len(const DaemonRespRaw* r) { return get32(r, 0); }
uint32_t resp_code(const DaemonRespRaw* r) { return get32(r, 4); }

// Offsets of the fixed header words.
constexpr unsigned kHopFlags = 16, kHopPath = 20, kHopDisplay = 24, kHopUser = 28, kHopPid = 32, kHopWord36 = 36,
                   kHopWord44 = 44;
constexpr unsigned kQuarFlags = 16, kQuarId = 20, kQuarName = 28, kQuarReason = 32, kQuarThird = 36;
constexpr unsigned kChaddFirst = 16, kChaddSecond = 20;
static_assert(kHopWord44 + 8 == HOP_REQUEST_HEADER, "HOP request header is 52 bytes");
static_assert(kQuarThird + 4 == QUAR_REQUEST_HEADER, "QUAR request header is 40 bytes");
static_assert(kChaddSecond + 4 == CHADD_REQUEST_HEADER, "CHADD request header is 24 bytes");

// A string item with its NUL, or absent (offset 0) for a null pointer.
unsigned put_str(unsigned header_size, buffer* payload, const char* s) {
  return s ? AgentPutBuf(header_size, payload, s, strlen(s) + 1) : 0;
}

buffer* new_payload() {
  buffer* b = BufferInit(256);
  if (!b) xalloc_die();
  return b;
}

// The owner lets go of a connection; the last reference closes it.
void drop_connection(SLoopSocket* s) { s->Release(); }

// ---- mapping daemon values into the closed sets --------------------------

hop_action map_action(uint32_t v) {
  return (v == HOP_ACTION_ACCEPTED || v == HOP_ACTION_DISCARDED || v == HOP_ACTION_REJECTED) ? (hop_action)v
                                                                                              : HOP_ACTION_DEFERRED;
}
scan_av_code map_av(uint32_t v) {
  return (v <= 0x7fffffffu && scan_av_code_valid((int)v)) ? (scan_av_code)v : SCAN_AV_DAEMON_ERROR;
}
scan_as_code map_as(uint32_t v) {
  return (v <= 0x7fffffffu && scan_as_code_valid((int)v)) ? (scan_as_code)v : SCAN_AS_ERROR;
}
hop_reason map_reason(uint32_t v) {
  return (v >= HOP_REASON_FORCED && v <= HOP_REASON_AS_NOT_SCANNED) ? (hop_reason)v : HOP_REASON_UNKNOWN;
}

template <typename T>
void set(T* out, T v) {
  if (out) *out = v;
}

// The next NUL-terminated string at *pos within end, or null.
const char* take_string(const char** pos, const char* end) {
  const char* start = *pos;
  const void* nul = memchr(start, 0, (size_t)(end - start));
  if (!nul) return nullptr;
  *pos = static_cast<const char*>(nul) + 1;
  return start;
}

}  // namespace

// ---- GSET ----------------------------------------------------------------

void AgentCommandGSET_request(LoopSocket* s, const char* section) {
  agent_send_command(s, AGENT_CMD_GSET, section, nullptr, nullptr, -1);
}

int AgentCommandGSET_response(DaemonRespRaw* r, struct_list* vars, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                              uint32_t* w4, uint32_t* w5) {
  for (uint32_t* w : {w1, w2, w3, w4, w5}) set(w, 0u);
  const char* fmt = getstring("IDBA_ERROR_GETCFG|Cannot get setup from daemon: %s");
  if (!r || resp_code(r) != AGENT_CMD_GSET || resp_len(r) < GSET_RESPONSE_MIN) {
    do_log(3, 1, "error", fmt, r ? get_err_msg(r) : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error"));
    free(r);
    return 1;
  }
  const char* pos = reinterpret_cast<const char*>(r) + GSET_RESPONSE_MIN;
  const char* end = reinterpret_cast<const char*>(r) + resp_len(r);
  int line_no = 0;
  while (pos < end) {
    const char* lf = static_cast<const char*>(memchr(pos, '\n', (size_t)(end - pos)));
    if (!lf) break;  // a trailing piece without its line end is ignored
    ++line_no;
    // Comments and blank lines, as the settings text allows them.
    const char* first = pos;
    while (first < lf && (*first == ' ' || *first == '\t' || *first == '\r')) ++first;
    if (first == lf || *first == '#' || *first == ';') {
      pos = lf + 1;
      continue;
    }
    variable* v = nullptr;
    const config_symbol_err err = VariableInit(&v, pos, (size_t)(lf + 1 - pos), 0);
    if (err != CONFIG_SYMBOL_SUCCESS) {
      const int shown = (int)std::min<size_t>((size_t)(lf - pos), 200);
      do_log(3, 1, "error",
             getstring("IDBA_ERROR_GETCFG_LINE|Cannot get setup from daemon: %s in line %d: %.*s"),
             config_symbol_strerror(err), line_no, shown, pos);
      free(r);
      return 1;
    }
    if (vars) {
      if (VariableAddReplaceList(vars, v) != 0) {
        VariableFree(v);
        xalloc_die();
      }
    } else {
      VariableFree(v);
    }
    pos = lf + 1;
  }
  set(w1, get32(r, 12));
  set(w2, get32(r, 16));
  set(w3, get32(r, 20));
  set(w4, get32(r, 24));
  set(w5, get32(r, 28));
  free(r);
  return 0;
}

int AgentCommandGSET(SLoopSocket* s, const char* section, struct_list* vars, uint32_t* w1, uint32_t* w2,
                     uint32_t* w3, uint32_t* w4, uint32_t* w5) {
  AgentCommandGSET_request(s, section);
  return AgentCommandGSET_response(agent_wait_response(s), vars, w1, w2, w3, w4, w5);
}

int AgentGSET(const char* section, struct_list* vars, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
              uint32_t* w5, int tries) {
  for (uint32_t* w : {w1, w2, w3, w4, w5}) set(w, 0u);
  SLoopSocket* s = AgentCONNECT(tries);
  if (!s) return 1;
  const int result = AgentCommandGSET(s, section, vars, w1, w2, w3, w4, w5);
  drop_connection(s);
  return result;
}

// ---- kept connections ------------------------------------------------------

namespace {

// Enough for the scans of every thread of a busy process at once; a
// connection beyond that is closed.
constexpr int kKeptDaemons = 64;
std::mutex g_kept_lock;
SLoopSocket* g_kept[kKeptDaemons];
int g_kept_count = 0;
pid_t g_kept_pid = 0;

// The process's id, asked of the kernel once per process (twice a scan
// otherwise): a child of a fork asks again.
std::atomic<pid_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
const int g_pid_reset = pthread_atfork(nullptr, nullptr, forget_pid);
pid_t current_pid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

// What a parent kept is its own: in a child of a fork the store's copies
// are closed unused and the store becomes the child's. Under the lock.
void adopt_store(pid_t me) {
  if (g_kept_pid == me) return;
  for (int i = 0; i < g_kept_count; ++i) g_kept[i]->Release();
  g_kept_count = 0;
  g_kept_pid = me;
}

// A kept connection stands while nothing is readable on it: the daemon
// neither closed it nor sent anything unasked.
bool still_stands(SLoopSocket* s) {
  pollfd p = {s->Fd(), POLLIN, 0};
  return s->Fd() >= 0 && !s->IsClosed() && poll(&p, 1, 0) == 0;
}

// A connection may serve the next scan when its answer was a whole HOP
// answer and nothing else is left on it.
bool reusable(SLoopSocket* s, const DaemonRespRaw* r) {
  return r && agent_get32(r, 4) == AGENT_CMD_HOP && agent_get32(r, 0) >= HOP_RESPONSE_MIN && !s->IsClosed() &&
         IsBufferEmpty(s->in) && IsBufferEmpty(s->out) && !s->want_write && s->recv_fds.count == 0;
}

}  // namespace

bool agent_daemon_unanswered(SLoopSocket* s, const DaemonRespRaw* r) {
  return s && r && s->IsClosed() && IsBufferEmpty(s->in) && agent_response_closed(r);
}

SLoopSocket* agent_daemon_take(bool* reused, int tries) {
  if (reused) *reused = false;
  const pid_t me = current_pid();
  for (;;) {
    SLoopSocket* s = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_kept_lock);
      adopt_store(me);
      if (g_kept_count > 0) s = g_kept[--g_kept_count];
    }
    if (!s) break;
    if (still_stands(s)) {
      if (reused) *reused = true;
      return s;
    }
    s->Release();
  }
  return AgentCONNECT(tries);
}

namespace {
constexpr int kPacedAttempts = 3;
constexpr int64_t kPacedPauseMs = 1000;

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

SLoopSocket* agent_daemon_take_paced(agent_connect_pace* pace, bool* reused, bool* later) {
  *later = false;
  if (reused) *reused = false;
  if (pace->retry_ms && monotonic_ms() < pace->retry_ms) {
    *later = true;
    return nullptr;
  }
  SLoopSocket* s = agent_daemon_take(reused, 1);
  if (!s && ++pace->failures < kPacedAttempts) {
    pace->retry_ms = monotonic_ms() + kPacedPauseMs;
    *later = true;
    return nullptr;
  }
  *pace = agent_connect_pace{};
  return s;
}

int agent_connect_pace_wait_ms(const agent_connect_pace* pace, int wait_ms) {
  if (!pace->retry_ms) return wait_ms;
  return (int)std::max<int64_t>(0, std::min<int64_t>(wait_ms, pace->retry_ms - monotonic_ms()));
}

void agent_daemon_keep(SLoopSocket* s, const DaemonRespRaw* r) {
  if (reusable(s, r)) {
    std::lock_guard<std::mutex> hold(g_kept_lock);
    adopt_store(current_pid());
    if (g_kept_count < kKeptDaemons) {
      g_kept[g_kept_count++] = s;
      return;
    }
  }
  s->Release();
}

void agent_daemon_pool_clear() {
  SLoopSocket* all[kKeptDaemons];
  int n = 0;
  {
    std::lock_guard<std::mutex> hold(g_kept_lock);
    n = g_kept_count;
    std::copy(g_kept, g_kept + n, all);
    g_kept_count = 0;
  }
  for (int i = 0; i < n; ++i) all[i]->Release();
}

// ---- HOP -----------------------------------------------------------------

void AgentCommandHOP_request(int flags, LoopSocket* s, const char* client, const char* user_spec, int fd,
                             const char* path, const char* display_name, uint32_t word8, uint64_t word36,
                             uint32_t pid, uint64_t word44) {
  agent_header hdr;
  agent_header_init(&hdr, HOP_REQUEST_HEADER, AGENT_CMD_HOP);
  buffer* payload = new_payload();
  put32(&hdr, 8, word8);
  put32(&hdr, kHopFlags, (uint32_t)flags);
  // A descriptor carries the object; its path would only mislead the daemon.
  put32(&hdr, kHopPath, fd >= 0 ? 0 : put_str(HOP_REQUEST_HEADER, payload, path));
  put32(&hdr, kHopDisplay, put_str(HOP_REQUEST_HEADER, payload, display_name));
  put32(&hdr, kHopUser, put_str(HOP_REQUEST_HEADER, payload, user_spec));
  put32(&hdr, kHopPid, pid);
  put64(&hdr, kHopWord36, word36);
  put64(&hdr, kHopWord44, word44);
  agent_send_command(s, 0, client, &hdr, payload, fd);
}

hop_action AgentCommandHOP_response(DaemonRespRaw* r, scan_av_code* av, scan_as_code* as, buffer** scan_log,
                                    uint32_t* word24, uint32_t* word28, hop_reason* reason, uint32_t* word8,
                                    uint64_t* word36, uint32_t* word44) {
  set(av, SCAN_AV_DAEMON_ERROR);
  set(as, SCAN_AS_OK_UNUSED);
  set(scan_log, (buffer*)nullptr);
  set(reason, HOP_REASON_UNKNOWN);
  for (uint32_t* w : {word24, word28, word8, word44}) set(w, 0u);
  set(word36, (uint64_t)0);
  if (!r || resp_code(r) != AGENT_CMD_HOP || resp_len(r) < HOP_RESPONSE_MIN) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_SCAN|Cannot scan: %s"),
           r ? get_err_msg(r) : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error"));
    if (agent_response_timed_out(r)) {
      set(as, SCAN_AS_TIMEOUT);
      set(reason, HOP_REASON_DAEMON_ERROR);
    } else {
      set(reason, HOP_REASON_IO_ERROR);
    }
    free(r);
    return HOP_ACTION_DEFERRED;
  }
  const hop_action action = map_action(get32(r, 12));
  set(av, map_av(get32(r, 16)));
  set(as, map_as(get32(r, 20)));
  set(word24, get32(r, 24));
  set(word28, get32(r, 28));
  set(reason, map_reason(get32(r, 32)));
  set(word8, get32(r, 8));
  set(word36, get64(r, 36));
  set(word44, get32(r, 44));
  if (scan_log && resp_len(r) > HOP_RESPONSE_MIN) *scan_log = agent_copy_buffer(r, HOP_RESPONSE_MIN);
  free(r);
  return action;
}

std::string agent_hop_failure(const DaemonRespRaw* r) {
  char text[512];
  if (r && resp_code(r) == AGENT_CMD_HOP && resp_len(r) >= HOP_RESPONSE_MIN) return "";
  if (!r || resp_code(r) == 0) {
    snprintf(text, sizeof text, getstring("IDBA_ERROR_SCAN|Cannot scan: %s"),
             r ? get_err_msg(r) : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error"));
  } else {
    char detail[64];
    snprintf(detail, sizeof detail, "code %u, %u bytes", (unsigned)resp_code(r), (unsigned)resp_len(r));
    snprintf(text, sizeof text, getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"), detail);
  }
  return text;
}

hop_action AgentCommandHOPM(int flags, SLoopSocket* s, const char* client, const char* user_spec, int fd,
                            const char* path, scan_av_code* av, scan_as_code* as, hop_reason* reason) {
  set(av, SCAN_AV_NOT_SCANNED);
  set(as, SCAN_AS_ERROR);
  set(reason, HOP_REASON_UNKNOWN);
  if (fd < 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    set(reason, HOP_REASON_IO_ERROR);
    return HOP_ACTION_DEFERRED;
  }
  AgentCommandHOP_request(flags | HOP_FLAG_MAIL, s, client, user_spec, fd, path, nullptr, 0, 0, 0, 0);
  return AgentCommandHOP_response(agent_wait_response(s), av, as, nullptr, nullptr, nullptr, reason, nullptr,
                                  nullptr, nullptr);
}

hop_action AgentCommandHOPM(int flags, SLoopSocket* s, const char* client, const char* user_spec,
                            _qvn_file_t_* file, const char* path, hop_reason* reason) {
  // qvn_file_fileno flushes the handle, so the daemon sees every byte written.
  const int fd = file ? qvn_file_fileno(file) : -1;
  return AgentCommandHOPM(flags, s, client, user_spec, fd, path, nullptr, nullptr, reason);
}

namespace {

// One HOP on a kept daemon connection, sent by send(connection); the answer,
// or null with no daemon to be had. A kept connection can be closed by the
// daemon (a restart) just as it is used: when the descriptor is still ours
// (may_resend), the object goes once more on a new one.
template <class Send>
DaemonRespRaw* hop_on_kept(Send send, bool may_resend, bool* no_daemon, int peer = -1) {
  *no_daemon = false;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    SLoopSocket* s = agent_daemon_take(&reused);
    if (!s) {
      *no_daemon = true;
      return nullptr;
    }
    send(s);
    DaemonRespRaw* r = agent_wait_response(s, peer);
    if (may_resend && reused && attempt == 0 && agent_daemon_unanswered(s, r)) {
      free(r);
      drop_connection(s);
      continue;
    }
    agent_daemon_keep(s, r);
    return r;
  }
}

}  // namespace

hop_action AgentHOPM(int flags, const char* client, const char* user_spec, _qvn_file_t_* file, const char* path,
                     hop_reason* reason, int peer) {
  set(reason, HOP_REASON_UNKNOWN);
  // qvn_file_fileno flushes the handle, so the daemon sees every byte written.
  const int fd = file ? qvn_file_fileno(file) : -1;
  if (fd < 0) return AgentCommandHOPM(flags, nullptr, client, user_spec, fd, path, nullptr, nullptr, reason);
  bool no_daemon;
  DaemonRespRaw* r = hop_on_kept(
      [&](SLoopSocket* s) {
        AgentCommandHOP_request(flags | HOP_FLAG_MAIL, s, client, user_spec, fd, path, nullptr, 0, 0, 0, 0);
      },
      true, &no_daemon, peer);
  if (no_daemon) {
    set(reason, HOP_REASON_DAEMON_ERROR);
    return HOP_ACTION_DEFERRED;
  }
  return AgentCommandHOP_response(r, nullptr, nullptr, nullptr, nullptr, nullptr, reason, nullptr, nullptr, nullptr);
}

hop_action AgentCommandHOPF(int flags, SLoopSocket* s, const char* client, const char* user_spec, int fd,
                            const char* path, const char* display_name, scan_av_code* av, buffer** scan_log,
                            uint64_t word36, uint32_t pid, hop_reason* reason) {
  AgentCommandHOP_request(flags, s, client, user_spec, fd, path, display_name, 0, word36, pid, 0);
  return AgentCommandHOP_response(agent_wait_response(s), av, nullptr, scan_log, nullptr, nullptr, reason, nullptr,
                                  nullptr, nullptr);
}

hop_action AgentHOPF(int flags, const char* client, const char* user_spec, int fd, const char* path,
                     const char* display_name, scan_av_code* av, buffer** scan_log, int accept_if_unreachable,
                     uint32_t pid, hop_reason* reason, uint32_t* number) {
  set(av, SCAN_AV_DAEMON_ERROR);
  set(scan_log, (buffer*)nullptr);
  set(reason, HOP_REASON_IO_ERROR);
  set(number, 0u);
  bool no_daemon;
  // An owned descriptor goes with the first request: it cannot go again.
  DaemonRespRaw* r = hop_on_kept(
      [&](SLoopSocket* s) {
        AgentCommandHOP_request(flags, s, client, user_spec, fd, path, display_name, 0, 0, pid, 0);
      },
      fd < 0 || !(fd & FD_QUEUE_OWNED), &no_daemon);
  if (no_daemon) {
    // An owned descriptor would otherwise be lost with the endpoint that never was.
    if (fd >= 0 && (fd & FD_QUEUE_OWNED)) close(fd & ~FD_QUEUE_OWNED);
    return accept_if_unreachable ? HOP_ACTION_ACCEPTED : HOP_ACTION_DEFERRED;
  }
  return AgentCommandHOP_response(r, av, nullptr, scan_log, nullptr, number, reason, nullptr, nullptr, nullptr);
}

void scanlogs_parse(buffer* log, void (*fn)(const scanlog_t*, void*), void* data) {
  if (!log || !log->data) return;
  const char* pos = log->data + log->offset;
  const char* end = pos + log->length;
  while (pos < end) {
    scanlog_t entry;
    if (!(entry.object = take_string(&pos, end)) || !(entry.threat = take_string(&pos, end)) ||
        !(entry.action = take_string(&pos, end)) || !(entry.info = take_string(&pos, end))) {
      do_log(3, 1, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"), "SCANLOG");
      return;
    }
    fn(&entry, data);
  }
}

// ---- QUAR ----------------------------------------------------------------

void AgentCommandQUAR_request(LoopSocket* s, const char* client, uint32_t flags, int64_t id, const char* object_name,
                              const char* reason, const char* third, int fd) {
  if ((flags & QUAR_OP_RESTORE) && !object_name && fd < 0) abort();
  agent_header hdr;
  agent_header_init(&hdr, QUAR_REQUEST_HEADER, AGENT_CMD_QUAR);
  buffer* payload = new_payload();
  put32(&hdr, kQuarFlags, flags);
  put64(&hdr, kQuarId, (uint64_t)id);
  put32(&hdr, kQuarName, put_str(QUAR_REQUEST_HEADER, payload, object_name));
  put32(&hdr, kQuarReason, put_str(QUAR_REQUEST_HEADER, payload, reason));
  put32(&hdr, kQuarThird, put_str(QUAR_REQUEST_HEADER, payload, third));
  agent_send_command(s, 0, client, &hdr, payload, fd);
}

int AgentCommandQUAR_response(DaemonRespRaw* r, uint32_t* result_flags, buffer** data) {
  set(result_flags, 0u);
  set(data, (buffer*)nullptr);
  const char* cause;
  if (r && resp_code(r) == AGENT_CMD_QUAR && resp_len(r) >= QUAR_RESPONSE_MIN) {
    const uint32_t flags = get32(r, 12);
    if (!(flags & QUAR_RESULT_FAILED)) {
      set(result_flags, flags);
      if (data && resp_len(r) > QUAR_RESPONSE_MIN) *data = agent_copy_buffer(r, QUAR_RESPONSE_MIN);
      free(r);
      return 0;
    }
    const char* text = reinterpret_cast<const char*>(r) + QUAR_RESPONSE_MIN;
    const size_t room = resp_len(r) - QUAR_RESPONSE_MIN;
    cause = (room && memchr(text, 0, room)) ? text : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
  } else {
    cause = r ? get_err_msg(r) : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
  }
  do_log(3, 1, "error", getstring("IDBA_ERROR_QUARANTINE|Cannot quarantine: %s"), cause);
  free(r);
  return 1;
}

int AgentCommandQUAR(SLoopSocket* s, const char* client, uint32_t flags, int64_t id, const char* object_name,
                     const char* reason, const char* third, uint32_t* result_flags, buffer** data, int fd) {
  AgentCommandQUAR_request(s, client, flags, id, object_name, reason, third, fd);
  return AgentCommandQUAR_response(agent_wait_response(s), result_flags, data);
}

// ---- CHADD ---------------------------------------------------------------

void AgentCommandCHADD_request(LoopSocket* s, const char* client, const char* first, const char* second, int fd) {
  agent_header hdr;
  agent_header_init(&hdr, CHADD_REQUEST_HEADER, AGENT_CMD_CHADD);
  buffer* payload = new_payload();
  put32(&hdr, kChaddFirst, put_str(CHADD_REQUEST_HEADER, payload, first));
  put32(&hdr, kChaddSecond, put_str(CHADD_REQUEST_HEADER, payload, second));
  agent_send_command(s, 0, client, &hdr, payload, fd);
}
