// Connection to the scanning daemon and its message framing. Every length
// and offset that comes from the daemon is checked against the message
// before a byte is read; words are assembled byte by byte, little-endian.
// The daemon is trusted only after its socket's peer proves to be root: an
// abstract socket name carries no permissions, and a stale record could
// otherwise hand every object to whoever bound the name.
#include "agent/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/ipc.h"
#include "agent/verdict.h"
#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/qvn_time.h"
#include "platform/socket.h"
#include "platform/str.h"

int agent_tries = 0;
int agent_timeout = 0;
int agent_discovery_reuse_ms = 0;
int agent_scan_timeout = AGENT_SCAN_TIMEOUT_DEFAULT;
volatile sig_atomic_t* agent_stop_flag = nullptr;
thread_local int agent_answer_spin_us = 0;

namespace {
constexpr size_t kCompactThreshold = 512000;
// How long a blocking wait sleeps before it looks at the stop flag again.
constexpr int kStopSliceMs = 200;
// Word 8 of the response of a wait that gave up; a daemon's own code-0
// responses leave it 0.
constexpr uint32_t kTimeoutMark = SCAN_AS_TIMEOUT;

int scan_bound() { return agent_scan_timeout > 0 ? agent_scan_timeout : AGENT_SCAN_TIMEOUT_DEFAULT; }

bool stop_asked() { return agent_stop_flag && *agent_stop_flag; }

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The answers a thread waits for asleep after one that did not come within
// agent_answer_spin_us: its daemon is busy with real work, and looking
// would only burn the time.
constexpr int kSpinRest = 32;
thread_local int t_spin_rest = 0;

// Looks for the answer for up to agent_answer_spin_us before the caller
// sleeps on it; true when it is readable. To fall asleep and be woken costs
// two context switches and a wake-up across processors, which on a virtual
// machine take longer than a daemon that answers from its cache.
bool answer_soon(int fd) {
  const int spin_us = agent_answer_spin_budget();
  if (spin_us <= 0) return false;
  const int64_t until = monotonic_ns() + (int64_t)spin_us * 1000;
  do {
    pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, 0);
    if (n > 0) return true;
    if (n < 0) return false;  // the wait finds out
  } while (monotonic_ns() < until);
  agent_answer_spin_missed();
  return false;
}
}  // namespace

int agent_answer_spin_budget() {
  if (agent_answer_spin_us <= 0) return 0;
  if (t_spin_rest > 0) {
    t_spin_rest--;
    return 0;
  }
  return agent_answer_spin_us;
}

void agent_answer_spin_missed() { t_spin_rest = kSpinRest; }

bool agent_scan_timeout_load(const struct_list* section) {
  const void* found = ListFind(const_cast<struct_list*>(section), "timeout_scan",
                               static_cast<int (*)(const void*, const void*)>(find_variable_by_name));
  if (!found) return true;
  const variable* v = static_cast<const variable*>(found);
  if (!VariableCanCast(VAR_INT, v) || !VariableHasValue(v)) return false;
  const int64_t seconds = VariableInt64Value(v);
  if (seconds < 1 || seconds > INT32_MAX) return false;
  agent_scan_timeout = (int)seconds;
  return true;
}

bool agent_scan_expired(time_t started) { return stop_asked() || agent_scan_overdue(started); }

bool agent_scan_overdue(time_t started) { return time(nullptr) - started >= scan_bound(); }

// ------------------------------------------------------------ words

void agent_put32(void* msg, size_t offset, uint32_t value) {
  unsigned char* p = static_cast<unsigned char*>(msg) + offset;
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(value >> (8 * i));
}

void agent_put64(void* msg, size_t offset, uint64_t value) {
  unsigned char* p = static_cast<unsigned char*>(msg) + offset;
  for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(value >> (8 * i));
}

uint32_t agent_get32(const void* msg, size_t offset) {
  const unsigned char* p = static_cast<const unsigned char*>(msg) + offset;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t agent_get64(const void* msg, size_t offset) {
  const unsigned char* p = static_cast<const unsigned char*>(msg) + offset;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void agent_header_init(agent_header* h, unsigned size, unsigned code) {
  if (size < AGENT_HEADER_MIN || size > AGENT_HEADER_MAX) abort();
  memset(h->bytes, 0, sizeof h->bytes);
  agent_put32(h->bytes, 0, size);
  agent_put32(h->bytes, 4, code);
}

// ------------------------------------------------------------ connecting

namespace {

// The daemon runs as root; a socket bound by anyone else is not the daemon.
bool peer_is_root(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return false;
  }
  if (cred.uid != 0) {
    qvn_set_errno(QVN_ETYPE_ERRNO, ECONNREFUSED);
    return false;
  }
  return true;
}

void set_flags_or_abort(int fd, int flags) {
  if (fcntl(fd, F_SETFL, flags) == 0) return;
  do_log(3, 1, "error", getstring("IDBA_ERROR_FSETFL|Cannot set flags 0x%x for descriptor %i: %s"), (unsigned)flags,
         fd, tolva_strerror(errno));
  abort();
}

// One connect in non-blocking mode, then the receive and send time-outs.
int connect_with_timeout(int fd, const _qvn_sockaddr_t_* addr) {
  int old = fcntl(fd, F_GETFL);
  if (old == -1) old = 0;
  set_flags_or_abort(fd, old | O_NONBLOCK);
  int rc = qvn_socket_connect(fd, addr);
  int saved = errno;
  set_flags_or_abort(fd, old);
  errno = saved;
  if (rc != 0) return -1;
  struct timeval tv = {agent_timeout, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    abort();
  return 0;
}

// A connect without the settings' time-out: a Unix socket's connect waits
// for room in the daemon's listen queue up to the socket's send time-out,
// so a daemon that stopped accepting holds the caller for the scan bound,
// never for good. The time-out stays for the connection's sends.
int connect_bounded(int fd, const _qvn_sockaddr_t_* addr) {
  struct timeval tv = {scan_bound(), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) abort();
  return qvn_socket_connect(fd, addr);
}

}  // namespace

namespace {

// The socket name of the last record read, and when (monotonic ms).
std::mutex g_reuse_mutex;
char g_reuse_name[sizeof(ipc_paths::socket_name)];
int64_t g_reuse_read = -1;

// A connection to the name of a record read within the reuse window, or -1.
int connect_reused() {
  char name[sizeof g_reuse_name];
  {
    std::lock_guard<std::mutex> lock(g_reuse_mutex);
    if (g_reuse_read < 0 || monotonic_ms() - g_reuse_read >= agent_discovery_reuse_ms) return -1;
    memcpy(name, g_reuse_name, sizeof name);
  }
  _qvn_sockaddr_t_* addr = qvn_sockaddr_create_unix(name);
  if (!addr) xalloc_die();
  int fd = qvn_socket_open(QVN_SOCK_UNIX | QVN_SOCK_STREAM);
  if (fd != -1) {
    int rc = agent_timeout > 0 ? connect_with_timeout(fd, addr) : connect_bounded(fd, addr);
    if (rc != 0 || !peer_is_root(fd)) {
      close(fd);
      fd = -1;
    }
  }
  qvn_sockaddr_destroy(addr);
  if (fd == -1) {
    std::lock_guard<std::mutex> lock(g_reuse_mutex);
    g_reuse_read = -1;  // the next connection reads the record
  }
  return fd;
}

void keep_for_reuse(const ipc_paths& rec) {
  std::lock_guard<std::mutex> lock(g_reuse_mutex);
  memcpy(g_reuse_name, rec.socket_name, sizeof g_reuse_name);
  g_reuse_read = monotonic_ms();
}

}  // namespace

int AgentInit(int tries) {
  if (agent_discovery_reuse_ms > 0) {
    int fd = connect_reused();
    if (fd != -1) return fd;
  }
  int attempts = agent_tries ? agent_tries : tries;
  ipc_paths rec;
  bool found = false;
  _qvn_sockaddr_t_* addr = nullptr;
  int fd = -1;
  char last_error[256] = "";
  unsigned last_code = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!addr && ipc_get_paths(&rec, nullptr, 0)) {
      found = true;
      addr = qvn_sockaddr_create_unix(rec.socket_name);
      if (!addr) xalloc_die();
    }
    if (addr && fd == -1) {
      fd = qvn_socket_open(QVN_SOCK_UNIX | QVN_SOCK_STREAM);
      if (fd == -1) {
        // Kept for the closing message too, which would otherwise name no cause.
        last_code = qvn_get_last_error();
        strcpy_m(last_error, sizeof last_error, qvn_get_last_strerror());
        do_log(3, 1, "error", getstring("IDBA_ERROR_SOCKET|Cannot create socket: %s"), last_error);
      }
    }
    if (fd != -1) {
      int rc = agent_timeout > 0 ? connect_with_timeout(fd, addr) : connect_bounded(fd, addr);
      if (rc == 0 && peer_is_root(fd)) {
        qvn_sockaddr_destroy(addr);
        if (agent_discovery_reuse_ms > 0) keep_for_reuse(rec);
        return fd;
      }
      last_code = qvn_get_last_error();
      strcpy_m(last_error, sizeof last_error, qvn_get_last_strerror());
      // A connected socket (to the wrong peer) cannot connect again, nor can
      // one that tried in non-blocking mode.
      if (rc == 0 || agent_timeout > 0) {
        close(fd);
        fd = -1;
      }
    }
    if (attempt + 1 < attempts) qvn_msleep(1000);
  }
  if (fd != -1) close(fd);
  qvn_sockaddr_destroy(addr);
  if (!found && ipc_paths_refusal()) {
    do_log(3, 1, "error",
           getstring("IDBA_DAEMON_RECORD_REFUSED|Daemon is not running: a daemon record was found but not used, as %s"),
           ipc_paths_refusal());
  } else if (!found) {
    do_log(3, 1, "error", "%s", getstring("IDBA_DAEMON_NOT_RUN|Daemon is not running"));
  } else if (!(agent_timeout > 0 && last_code == QVN_ERROR_CONNECTION_REFUSED)) {
    const char* name = rec.socket_name[0] ? rec.socket_name : rec.socket_name + 1;
    do_log(3, 1, "error", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), name, last_error);
  }
  return -1;
}

SLoopSocket* AgentCONNECT(int tries) {
  int fd = AgentInit(tries);
  if (fd == -1) return nullptr;
  // The select loops that serve the connection could never watch this one.
  if (qvn_fdsets_fits(fd) != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_SOCKET|Cannot create socket: %s"), qvn_get_last_strerror());
    close(fd);
    return nullptr;
  }
  return new SLoopSocket((unsigned long)fd, LOOPSOCKET_STREAM);
}

// ------------------------------------------------------------ requests

unsigned AgentPutBuf(unsigned header_size, buffer* payload, const void* data, size_t len) {
  if (!data || len == 0) return 0;
  size_t offset = header_size + payload->length;
  if (offset > UINT32_MAX || len > UINT32_MAX - offset) abort();  // no message can be that long
  if (!BufferCat(payload, data, len)) xalloc_die();
  return (unsigned)offset;
}

void agent_send_command(LoopSocket* socket, unsigned code, const char* client_name, agent_header* hdr,
                        buffer* payload, int fd) {
  agent_header common;
  if (!hdr) {
    agent_header_init(&common, AGENT_HEADER_MIN, code);
    hdr = &common;
  } else if (code) {
    agent_put32(hdr->bytes, 4, code);
  }
  unsigned size = agent_get32(hdr->bytes, 0);
  if (size < AGENT_HEADER_MIN || size > AGENT_HEADER_MAX) abort();
  if (!payload && !(payload = BufferInit(0))) xalloc_die();
  agent_put32(hdr->bytes, 12,
              AgentPutBuf(size, payload, client_name, client_name ? strlen(client_name) + 1 : 0));
  agent_put32(hdr->bytes, 0, (uint32_t)(size + payload->length));
  if (fd != -1) agent_put32(hdr->bytes, 4, agent_get32(hdr->bytes, 4) | AGENT_FD_BIT);
  socket->answer_bound = agent_answer_bound(agent_get32(hdr->bytes, 4) & ~AGENT_FD_BIT);
  socket->CatData(hdr->bytes, size, payload->data ? payload->data + payload->offset : nullptr, payload->length, fd);
  BufferFree(payload);
}

// ------------------------------------------------------------ responses

namespace {

// A code-0 response carrying text from offset 12.
DaemonRespRaw* error_response(const char* text) {
  size_t n = strlen(text);
  auto* r = static_cast<DaemonRespRaw*>(xcalloc(1, n + 13));
  agent_put32(r, 0, (uint32_t)(n + 13));
  memcpy(reinterpret_cast<char*>(r) + 12, text, n + 1);
  return r;
}

// The string at offset when it ends within the message.
const char* terminated_string(const void* msg, unsigned offset) {
  size_t len;
  const void* p = AgentGetBuf(msg, offset, &len);
  if (!p || !memchr(p, 0, len)) return nullptr;
  return static_cast<const char*>(p);
}

}  // namespace

namespace {
// A late answer would be taken for the next request's: the connection is
// spent, and reads as closed to whoever still holds it.
void spend(SLoopSocket* s) {
  s->ForcedClose();
  BufferClear(s->in);
  BufferFinish(s->in);
}
}  // namespace

uint32_t agent_answer_bound(unsigned code) {
  switch (code) {
    case 2:  // GSET: a section's settings text
    case 5:  // HOP: the verdict and the scan log of an object and its members
      return 1u << 20;
    default:  // QUAR lists, the administrative lists
      return 64u << 20;
  }
}

DaemonRespRaw* agent_read_resp(buffer* in, uint32_t bound) {
  if (in->length < 8) return nullptr;
  const char* bytes = in->data + in->offset;
  uint32_t len = agent_get32(bytes, 0);
  if (len < 8 || len > bound) {
    // Nothing after such a word can be framed, and the bytes an oversized
    // one announces are not to be held: the connection is spent.
    char reason[128];
    if (len < 8)
      sprintf_m(reason, sizeof reason, getstring("IDBA_RESPONSE_LENGTH|Length word %u below 8"), len);
    else
      sprintf_m(reason, sizeof reason, getstring("IDBA_RESPONSE_LENGTH_MAX|Length word %u above %u"), len, bound);
    char text[512];
    sprintf_m(text, sizeof text, getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"), reason);
    do_log(3, 1, "error", "%s", text);
    BufferClear(in);
    BufferFinish(in);
    return error_response(text);
  }
  if (in->length < len) return nullptr;
  void* r = xmalloc(len);
  memcpy(r, bytes, len);
  BufferStripFirst(in, len, kCompactThreshold);
  return static_cast<DaemonRespRaw*>(r);
}

DaemonRespRaw* AgentCheckResponse(SLoopSocket* s, _qvn_fdsets_t_* sets) {
  if (!s) return nullptr;
  if (!s->DoIO(sets)) return nullptr;
  if (DaemonRespRaw* r = agent_read_resp(s->in, s->answer_bound)) return r;
  return s->IsClosed() ? agent_closed_response() : nullptr;
}

DaemonRespRaw* agent_wait_response(SLoopSocket* s, int peer) {
  const int64_t deadline = monotonic_ms() + (int64_t)scan_bound() * 1000;
  bool sent = false, looked = false, peer_gone = false;
  for (;;) {
    if (DaemonRespRaw* r = agent_read_resp(s->in, s->answer_bound)) return r;
    if (s->IsClosed()) return agent_closed_response();
    if (peer_gone) {
      spend(s);
      return agent_error_response(getstring("IDBA_CLIENT_GAVE_UP|The client closed its connection"));
    }
    if (s->Fd() == -1) {
      s->DoReadAccept();  // closed under us: marks the end of input
      continue;
    }
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0 || stop_asked()) {
      spend(s);
      return agent_timeout_response();
    }
    if (s->want_write && !sent) {
      // The request goes at once (a send never waits); only what finds no
      // room waits for the socket to take it.
      sent = true;
      s->want_write = 0;
      s->DoWrite();
      continue;
    }
    if (sent && !looked && !s->want_write) {
      looked = true;
      if (answer_soon(s->Fd())) {
        s->DoReadAccept();
        continue;
      }
    }
    // The client's connection is only watched for its end: what it sends
    // is left for its owner to read (POLLRDHUP shows a close even then).
    pollfd p[2] = {{s->Fd(), (short)(POLLIN | (s->want_write ? POLLOUT : 0)), 0}, {peer, POLLRDHUP, 0}};
    const int n = poll(p, peer >= 0 ? 2 : 1, (int)std::min<int64_t>(left, kStopSliceMs));
    if (n < 0 && errno != EINTR) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_SELECT|Cannot wait for I/O: %s"), tolva_strerror(errno));
      spend(s);
      return agent_closed_response();
    }
    if (n <= 0) continue;
    if ((p[0].revents & POLLOUT) && s->want_write) {
      s->want_write = 0;
      s->DoWrite();
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) s->DoReadAccept();
    // An answer that came with the end is still taken (its connection
    // serves again); the next turn gives up on the scan otherwise.
    if (peer >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) peer_gone = true;
  }
}

DaemonRespRaw* agent_timeout_response() {
  DaemonRespRaw* r = error_response(get_scan_as_code_name(SCAN_AS_TIMEOUT));
  agent_put32(r, 8, kTimeoutMark);
  return r;
}

bool agent_response_timed_out(const DaemonRespRaw* r) {
  return r && agent_get32(r, 0) >= 12 && agent_get32(r, 4) == 0 && agent_get32(r, 8) == kTimeoutMark &&
         strcmp(get_err_msg(r), get_scan_as_code_name(SCAN_AS_TIMEOUT)) == 0;
}

namespace {
const char* closed_text() {
  static const char* const text = getstring("IDBA_DAEMON_CLOSED_CONN|Daemon closed connection");
  return text;
}
}  // namespace

DaemonRespRaw* agent_closed_response() { return error_response(closed_text()); }

bool agent_response_closed(const DaemonRespRaw* r) {
  return r && agent_get32(r, 0) >= 13 && agent_get32(r, 4) == 0 && agent_get32(r, 8) != kTimeoutMark &&
         strcmp(get_err_msg(r), closed_text()) == 0;
}

DaemonRespRaw* agent_error_response(const char* text) { return error_response(text); }

const void* AgentGetBuf(const void* msg, unsigned offset, size_t* len) {
  uint32_t total = agent_get32(msg, 0);
  if (offset == 0 || offset >= total) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = total - offset;
  return static_cast<const char*>(msg) + offset;
}

const char* AgentGetStr(const void* msg, unsigned offset) {
  size_t len;
  const void* p = AgentGetBuf(msg, offset, &len);
  if (!p) return nullptr;
  if (!memchr(p, 0, len)) {
    do_log(3, 1, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"),
           getstring("IDBA_UNTERMINATED_STRING|Unterminated string"));
    return nullptr;
  }
  return static_cast<const char*>(p);
}

const char* get_err_msg(const DaemonRespRaw* r) {
  const char* text = nullptr;
  if (r && agent_get32(r, 4) == 0) text = terminated_string(r, 12);
  return text ? text : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
}

buffer* agent_copy_buffer(const DaemonRespRaw* r, unsigned offset) {
  size_t len;
  const void* p = AgentGetBuf(r, offset, &len);
  if (!p) return nullptr;
  buffer* b = BufferInit(len + 1);
  if (!b || !BufferCat(b, p, len)) xalloc_die();
  return b;
}

bool agent_take_bytes(const unsigned char** cursor, size_t* remaining, void* out, size_t n) {
  if (*remaining < n) return false;
  memcpy(out, *cursor, n);
  *cursor += n;
  *remaining -= n;
  return true;
}

bool agent_take_string(const unsigned char** cursor, size_t* remaining, const char** out) {
  const void* nul = memchr(*cursor, 0, *remaining);
  if (!nul) return false;
  size_t n = static_cast<const unsigned char*>(nul) - *cursor + 1;
  *out = reinterpret_cast<const char*>(*cursor);
  *cursor += n;
  *remaining -= n;
  return true;
}
