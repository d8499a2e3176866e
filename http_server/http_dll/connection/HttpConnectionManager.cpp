// The server engine's worker loop, connection records and listening sockets.
// Only the leader (holder of the select lock) closes or frees records, reads
// listening sockets and reads or writes connection sockets; followers append
// responses and reframe their own connection's input under its record lock.
// A record on the close list is freed only once no follower serves it, and
// only after its record lock has been taken once more, so a follower that
// has just cleared its flag has also let go of the lock.
#include "connection/HttpConnectionManager.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "agent/http1.h"
#include "http/HttpMessage.h"
#include "os/qvn_os.h"
#include "platform/error.h"
#include "platform/qvn_time.h"

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kCompactThreshold = 512000;
constexpr int kSelectMs = 10;

void lock(_qvn_lmutex_t_* m) { qvn_lmutex_lock(m); }
void unlock(_qvn_lmutex_t_* m) { qvn_lmutex_unlock(m); }

struct lock_guard {
  explicit lock_guard(_qvn_lmutex_t_* m) : m_(m) { qvn_lmutex_lock(m_); }
  ~lock_guard() { qvn_lmutex_unlock(m_); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  _qvn_lmutex_t_* m_;
};

const char* buffer_bytes(buffer_t* b) { return b->data ? b->data + b->offset : ""; }

}  // namespace

// ------------------------------------------------------------------ framing

namespace {

// The head at the front of the input, read with the shared HTTP/1 reader:
// its length (terminating empty line included), the body length it gives,
// and its request line as parsed (for the body's owner to look at).
struct HeadScan {
  HttpFrameResult result;  // COMPLETE once the head is whole
  size_t head_len;
  long long content_length;
  std::string first;
};

// The reader of this thread's framing; every scan reads from the input's start.
http1_reader* framing_reader() {
  thread_local http1_reader r = [] {
    http1_reader x;
    http1_reader_init(&x, HTTP1_REQUEST, "HTTP", HTTPD_MAX_HEADER_BYTES, HTTPD_MAX_HEADER_BYTES);
    return x;
  }();
  http1_reader_reset(&r);
  return &r;
}

// A refused length that is one number, too large to read, in every value:
// a body too large. Differing values or no number: a head refused.
bool length_too_large(const http1_head& h) {
  std::string_view number;
  for (const http1_field& f : h.fields) {
    if (f.id != HTTP1_CONTENT_LENGTH) continue;
    std::string_view v = http1_field_value(h, f), e;
    while (http1_list_next(&v, &e)) {
      if (e.find_first_not_of("0123456789") != std::string_view::npos) return false;
      if (!number.empty() && e != number) return false;
      number = e;
    }
  }
  return !number.empty();
}

// The head's lines as the message layer takes them (without line ends), as
// the reader parsed them: the request line, then each field "name: value".
// False when memory ran short (the input stays, as if incomplete).
bool head_lines(const http1_head& h, const std::string& first, struct_list* lines) {
  auto add = [lines](std::string text) {
    char* copy = qvn_strndup(text.data(), text.size());
    if (copy && ListAppend(lines, copy) == 0) return true;
    free(copy);
    return false;
  };
  if (!add(first)) return false;
  for (const http1_field& f : h.fields) {
    std::string line(http1_field_name(h, f));
    line += ": ";
    line += http1_field_value(h, f);
    if (!add(std::move(line))) return false;
  }
  return true;
}

HeadScan scan_head(const char* data, size_t len, struct_list* lines) {
  HeadScan s{HTTP_FRAME_INCOMPLETE, 0, 0, {}};
  // An empty first line ends an empty head: the message layer answers it 400.
  const size_t blank = len && data[0] == '\n' ? 1 : len > 1 && data[0] == '\r' && data[1] == '\n' ? 2 : 0;
  if (blank) {
    s.result = HTTP_FRAME_COMPLETE;
    s.head_len = blank;
    return s;
  }
  http1_reader* r = framing_reader();
  size_t used = 0;
  http1_result res = http1_read(r, data, len, &used);
  const http1_head& h = r->head;
  // A first line that is no request line: the message layer answers it 400
  // on a connection its rules keep, so the head is framed all the same, its
  // fields read as those after an empty first line and the line handed on.
  std::string_view bad_first;
  if (res == HTTP1_BAD_START_LINE) {
    const char* nl = static_cast<const char*>(memchr(data, '\n', len));
    const size_t skipped = nl ? static_cast<size_t>(nl - data) + 1 : 0;
    if (!nl || skipped > HTTPD_MAX_HEADER_BYTES) {
      if (!nl && len <= HTTPD_MAX_HEADER_BYTES) return s;
      s.result = HTTP_FRAME_HEADER_TOO_LARGE;
      return s;
    }
    bad_first = std::string_view(data, skipped - 1);
    if (!bad_first.empty() && bad_first.back() == '\r') bad_first.remove_suffix(1);
    if (bad_first.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      s.result = HTTP_FRAME_BAD_HEAD;
      return s;
    }
    http1_reader_reset(r);
    http1_read(r, "\n", 1, &used);
    res = http1_read(r, data + skipped, len - skipped, &used);
    used += skipped;
    if (res == HTTP1_DONE && used > HTTPD_MAX_HEADER_BYTES) res = HTTP1_HEAD_TOO_LARGE;
  }
  if (res == HTTP1_MORE) return s;
  if (res == HTTP1_LINE_TOO_LONG || res == HTTP1_HEAD_TOO_LARGE) {
    s.result = HTTP_FRAME_HEADER_TOO_LARGE;
    return s;
  }
  if (res == HTTP1_BAD_LENGTH && length_too_large(h)) {
    s.result = HTTP_FRAME_BODY_TOO_LARGE;
    return s;
  }
  if (res != HTTP1_DONE) {
    s.result = HTTP_FRAME_BAD_HEAD;
    return s;
  }
  // A body in a transfer coding: this server reads a body by its length
  // only, and its end would be found wrongly.
  if (!h.codings.empty()) {
    s.result = HTTP_FRAME_CODING;
    return s;
  }
  if (h.content_length > static_cast<long long>(HTTPD_MAX_BODY_BYTES)) {
    s.result = HTTP_FRAME_BODY_TOO_LARGE;
    return s;
  }
  if (h.start_empty)
    s.first = bad_first;
  else
    s.first = std::string(http1_str(h, h.method)) + " " + std::string(http1_str(h, h.target)) + " " +
              std::string(http1_str(h, h.version));
  if (lines && !head_lines(h, s.first, lines)) return s;
  s.content_length = h.content_length > 0 ? h.content_length : 0;
  s.head_len = used;
  s.result = HTTP_FRAME_COMPLETE;
  return s;
}

// One request from the front of the input. A body that is wanted must be
// there whole and is copied out; one that is not is dropped, the part not
// yet received counted in *discard. Without lines nothing is taken out.
HttpFrameResult frame_input(buffer_t* input, struct_list* lines, buffer_t* body, bool (*wanted)(void*, const char*, size_t),
                            void* ctx, uint64_t* discard, bool* head_done) {
  if (lines) ListClear(lines);
  if (body) BufferClear(body);
  if (head_done) *head_done = false;
  const char* data = buffer_bytes(input);
  size_t len = input->length;
  HeadScan s = scan_head(data, len, lines);
  auto fail = [&](HttpFrameResult r) {
    if (lines) ListClear(lines);
    return r;
  };
  if (s.result != HTTP_FRAME_COMPLETE) return fail(s.result);
  size_t body_len = s.content_length > 0 ? static_cast<size_t>(s.content_length) : 0;
  size_t have = len - s.head_len;
  bool keep = body_len == 0 || !wanted || wanted(ctx, s.first.data(), s.first.size());
  if (keep && have < body_len) {
    if (head_done) *head_done = true;
    return fail(HTTP_FRAME_INCOMPLETE);
  }
  if (!lines) return HTTP_FRAME_COMPLETE;
  if (keep) {
    if (body_len && !BufferCat(body, data + s.head_len, body_len)) return fail(HTTP_FRAME_INCOMPLETE);
    BufferStripFirst(input, s.head_len + body_len, kCompactThreshold);
    return HTTP_FRAME_COMPLETE;
  }
  size_t dropped = have < body_len ? have : body_len;
  BufferStripFirst(input, s.head_len + dropped, kCompactThreshold);
  *discard = body_len - dropped;
  return HTTP_FRAME_COMPLETE;
}

}  // namespace

HttpFrameResult ParseHeaderBounded(buffer_t* input, struct_list* lines, buffer_t* body) {
  uint64_t ignored = 0;
  HttpFrameResult r = frame_input(input, lines, body, nullptr, nullptr, &ignored, nullptr);
  if (r != HTTP_FRAME_COMPLETE) BufferClear(body);
  return r;
}

bool ParseHeader(buffer_t* input, struct_list* lines, buffer_t* body) {
  return ParseHeaderBounded(input, lines, body) == HTTP_FRAME_COMPLETE;
}

// ------------------------------------------------------- connection records

CHttpSocket* InitCHttpSocket(LogObject* log, unsigned long fd, _qvn_sockaddr_t_* remote, void* credential) {
  auto* rec = static_cast<CHttpSocket*>(calloc(1, sizeof(CHttpSocket)));
  if (!rec) {
    qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
    qvn_socket_close(static_cast<int>(fd));
    qvn_sockaddr_destroy(remote);
    return nullptr;
  }
  new (&rec->m_is_served) std::atomic<int32_t>(0);
  new (&rec->keep_alive) std::atomic<int32_t>(1);
  new (&rec->last_activity) std::atomic<time_t>(qvn_get_time());
  new (&rec->file) HttpFileBody();
  new (&rec->pending) std::atomic<int32_t>(0);
  new (&rec->head_start) std::atomic<time_t>(rec->last_activity.load());
  rec->remote = remote;
  rec->local = qvn_getsockname(static_cast<int>(fd));
  rec->lock = qvn_lmutex_create();
  if (!rec->lock) {
    if (log) log->errorlog("Can't create mutex\n");
    qvn_socket_close(static_cast<int>(fd));
    FreeCHttpSocket(rec);
    return nullptr;
  }
  rec->input = BufferInit(0);
  rec->output = BufferInit(0);
  if (!rec->input || !rec->output) {
    if (log) log->errorlog("Can't create buffer\n");
    qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
    qvn_socket_close(static_cast<int>(fd));
    FreeCHttpSocket(rec);
    return nullptr;
  }
  // The socket object owns the descriptor from here on, also when it fails.
  rec->socket = credential ? SSLSocketInit(fd, credential) : TCPSocketInit(fd);
  if (!rec->socket) {
    if (qvn_get_last_error() == QVN_ERROR_SUCCESS) qvn_set_last_error(QVN_ERROR_UNSPEC);
    FreeCHttpSocket(rec);
    return nullptr;
  }
  return rec;
}

void CloseCHttpSocket(void* record) {
  auto* rec = static_cast<CHttpSocket*>(record);
  lock_guard g(rec->lock);
  delete rec->socket;
  rec->socket = nullptr;
  rec->auth = nullptr;
  if (rec->file.fd >= 0) close(rec->file.fd);
  rec->file = HttpFileBody();
}

void FreeCHttpSocket(void* record) {
  auto* rec = static_cast<CHttpSocket*>(record);
  if (!rec) return;
  delete rec->socket;
  if (rec->file.fd >= 0) close(rec->file.fd);
  qvn_sockaddr_destroy(rec->local);
  qvn_sockaddr_destroy(rec->remote);
  if (rec->lock) qvn_lmutex_destroy(rec->lock);
  if (rec->input) BufferFree(rec->input);
  if (rec->output) BufferFree(rec->output);
  free(rec);
}

int buffer_read(void* connection, void* dst, int len) {
  if (!connection) abort();
  if (len <= 0) return 0;
  auto* rec = static_cast<CHttpSocket*>(connection);
  lock_guard g(rec->lock);
  if (rec->input->length == 0) return -1;
  size_t n = rec->input->length < static_cast<size_t>(len) ? rec->input->length : static_cast<size_t>(len);
  memcpy(dst, buffer_bytes(rec->input), n);
  BufferStripFirst(rec->input, n, kCompactThreshold);
  return static_cast<int>(n);
}

int buffer_write(void* connection, const void* src, int len) {
  if (!connection) abort();
  auto* rec = static_cast<CHttpSocket*>(connection);
  if (len <= 0) return len < 0 ? -1 : 0;
  lock_guard g(rec->lock);
  return BufferCat(rec->output, src, static_cast<size_t>(len)) ? len : -1;
}

// -------------------------------------------------------- listening sockets

struct_list* SockaddrCreateAllInet(const char* host, int port, int family_flags, LogObject* log) {
  if (host && !*host) host = nullptr;
  struct_list* list = ListInit(nullptr, free);
  if (!list) return nullptr;
  // The resolver takes any number for a port and keeps its low 16 bits:
  // 70000 would be port 4464.
  _qvn_sockaddr_t_* addrs = nullptr;
  if (port >= 0 && port <= 65535)
    addrs = qvn_sockaddr_create_inet(host, static_cast<unsigned>(port), static_cast<unsigned>(family_flags) | 0x104u);
  else
    qvn_set_errno(QVN_ETYPE_ERRNO, EINVAL);
  if (!addrs) {
    if (log)
      log->errorlog("Cannot create new socket for %s:%d: %s\n", host ? host : "*", port,
                    port >= 0 && port <= 65535 ? qvn_get_last_strerror() : "not a port (0 to 65535)");
    ListFree(list);
    return nullptr;
  }
  // The last address that could not be bound and why, for the message when
  // none could be had (a port in use, or below 1024 without root).
  char unbound[192] = "";
  for (_qvn_sockaddr_t_* a = addrs; a; a = qvn_sockaddr_get_next(a)) {
    int fd = qvn_socket_open(a);
    if (fd < 0) {
      char text[128] = "";
      qvn_sockaddr_get_str(a, text, sizeof text, nullptr);
      if (log) log->warnlog("Cannot create socket on address %s: %s\n", text, qvn_get_last_strerror());
      continue;
    }
    bool ok = qvn_socket_set_opt(fd, QVN_SOCKOPT_REUSEADDR) == 0 && qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK) == 0 &&
              qvn_setfd_cloexec(fd) == 0 &&
              (a->family != AF_INET6 || qvn_socket_set_opt(fd, QVN_SOCKOPT_V6ONLY) == 0) &&
              qvn_socket_bind(fd, a) == 0;
    if (!ok) {
      char text[128] = "";
      qvn_sockaddr_get_str(a, text, sizeof text, nullptr);
      snprintf(unbound, sizeof unbound, "%s:%d: %s", text, port, qvn_get_last_strerror());
      qvn_socket_close(fd);
      continue;
    }
    if (qvn_socket_listen(fd, 128) != 0) {
      if (log) log->warnlog("Cannot listen on a socket: %s\n", qvn_get_last_strerror());
      qvn_socket_close(fd);
      continue;
    }
    auto* item = static_cast<int64_t*>(malloc(sizeof(int64_t)));
    if (!item || ListAppend(list, item) != 0) {
      free(item);
      qvn_socket_close(fd);
      continue;
    }
    *item = fd;
  }
  qvn_sockaddr_destroy(addrs);
  if (ListSize(list) == 0) {
    if (log && *unbound) log->errorlog("Cannot bind to %s\n", unbound);
    ListFree(list);
    return nullptr;
  }
  return list;
}

void SockaddrCloseInetList(struct_list* list) {
  if (!list) return;
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    int64_t fd = *static_cast<int64_t*>(ListIteratorValue(it));
    if (fd != -1) qvn_socket_close(static_cast<int>(fd));
  }
  ListFree(list);
}

struct_list* SockaddrCopyInetList(struct_list* list) {
  if (!list) return nullptr;
  struct_list* copy = ListInit("listening", free);
  if (!copy) return nullptr;
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    auto* fd = static_cast<int64_t*>(malloc(sizeof(int64_t)));
    if (!fd) {
      ListFree(copy);
      return nullptr;
    }
    *fd = *static_cast<int64_t*>(ListIteratorValue(it));
    if (ListAppend(copy, fd) != 0) {
      free(fd);
      ListFree(copy);
      return nullptr;
    }
  }
  return copy;
}

// ------------------------------------------------------------------ manager

CHttpConnectionManager::CHttpConnectionManager(CServerConfigBase* config, LogObject* log)
    : m_finished(false),
      m_thread_count(0),
      m_threads(nullptr),
      m_listening(nullptr),
      m_init{this},
      m_fds(nullptr),
      m_close(nullptr),
      m_select_lock(nullptr),
      m_credential(nullptr),
      m_serverConfig(config),
      m_list_lock(nullptr),
      m_free_slots(0),
      m_log(log),
      m_wake_fd(-1),
      m_wake_pending(false),
      m_last_cycle_ns(0),
      m_read_start(0) {
  if (!config) abort();
  config->Ref();
  m_list_lock = qvn_lmutex_create();
}

CHttpConnectionManager::~CHttpConnectionManager() {
  if (m_listening) StopListening(true);
  free(m_threads);
  if (m_fds && ListSize(m_fds) != 0) abort();
  ListFree(m_fds);
  ListFree(m_close);
  if (m_select_lock) qvn_lmutex_destroy(m_select_lock);
  m_serverConfig->Unref();
  if (m_list_lock) qvn_lmutex_destroy(m_list_lock);
  if (m_credential) QvnSslReleaseCredential(m_credential);
  if (m_wake_fd >= 0) close(m_wake_fd);
}

bool CHttpConnectionManager::IsFinished() { return m_finished.load(); }

size_t CHttpConnectionManager::ConnectionCount() {
  if (!m_list_lock) return 0;
  lock_guard g(m_list_lock);
  return m_fds ? ListSize(m_fds) : 0;
}

size_t CHttpConnectionManager::FreeSlots() { return m_free_slots; }

bool CHttpConnectionManager::StartListening() {
  if (!m_serverConfig) abort();
  if (m_listening) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    m_log->errorlog("Server is already running.\n");
    return false;
  }
  if (!m_list_lock) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    m_log->errorlog("Internal error - Can't create mutex.\n");
    return false;
  }
  m_free_slots = m_serverConfig->MaxConnectionCount();
  if (m_free_slots == 0) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    m_log->errorlog("Internal error - Number of connection must be positive.\n");
    return false;
  }
  size_t threads = m_serverConfig->GetNumberOfThreads();
  if (threads == 0) {
    qvn_set_last_error(QVN_ERROR_INVALID_PARAMETER);
    m_log->errorlog("Number of thread must be positive number.\n");
    return false;
  }
  const char* chain = m_serverConfig->GetCertificateChainFilename();
  if (chain && *chain && CSSLSocket::IsStaticInit() && !m_credential) {
    m_credential = CSSLSocket::LoadCredential(chain, m_serverConfig->GetCertificateType(),
                                              m_serverConfig->GetPrivateKeyFilename(),
                                              m_serverConfig->GetPrivateKeyType());
    if (!m_credential) {
      m_log->errorlog("Failed to load certificate or private key for SSL support.\n");
      qvn_set_last_error(QVN_ERROR_UNSPEC);
      return false;
    }
  }
  struct_list* sockets = m_serverConfig->CreateSockets(m_log);
  if (!sockets || ListSize(sockets) == 0) {
    if (sockets) ListFree(sockets);
    m_log->errorlog("No socket created.\n");
    qvn_set_last_error(45314);
    return false;
  }
  m_listening = sockets;
  m_select_lock = qvn_lmutex_create();
  if (!m_select_lock) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    m_log->errorlog("Can't create select mutex.\n");
    return false;
  }
  m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wake_fd < 0 || qvn_fdsets_fits(m_wake_fd) != 0) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    m_log->errorlog("Can't create select mutex.\n");
    return false;
  }
  m_fds = ListInit("Served file descriptors", CloseCHttpSocket);
  m_close = ListInit("Close descriptors waiting for free", FreeCHttpSocket);
  if (!m_fds || !m_close) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    m_log->errorlog("Can't create list of sockets\n");
    return false;
  }
  m_threads = static_cast<_qvn_thread_t_**>(calloc(threads, sizeof(_qvn_thread_t_*)));
  if (!m_threads) {
    qvn_set_last_error(QVN_ERROR_UNSPEC);
    return false;
  }
  m_thread_count = threads;
  return CreateThreads(threads, &m_init);
}

bool CHttpConnectionManager::CreateThreads(size_t count, _INIT_HTTP_DATA* data) {
  for (size_t i = 0; i < count; ++i) {
    m_threads[i] = qvn_thread_create(httpd_thread_main, data);
    if (!m_threads[i]) {
      m_log->errorlog("Can't create thread number %zd.\n", static_cast<ssize_t>(i + 1));
      qvn_set_last_error(QVN_ERROR_UNSPEC);
      return false;
    }
  }
  return true;
}

void CHttpConnectionManager::StopListening(bool wait) {
  m_finished.store(true);
  if (!wait) return;
  for (size_t i = 0; i < m_thread_count; ++i) {
    if (m_threads && m_threads[i]) {
      qvn_thread_join(m_threads[i], nullptr);
      m_threads[i] = nullptr;
    }
  }
  // Requests framed but not yet served are dropped.
  for (CHttpSocket* rec : m_ready) rec->m_is_served.store(0);
  m_ready.clear();
  if (m_fds) {
    lock_guard g(m_list_lock);
    while (list_item* it = ListFirst(m_fds)) {
      void* rec = ListIteratorValue(it);
      ListIteratorRemove(m_fds, it, 1);
      if (!m_close || ListAppend(m_close, rec) != 0) FreeCHttpSocket(rec);
      ++m_free_slots;
    }
  }
  while (m_close && ListSize(m_close) != 0) FreeUnusedSockets();
  if (m_listening) {
    for (list_item* it = ListFirst(m_listening); it; it = ListIteratorNext(it)) {
      int64_t fd = *static_cast<int64_t*>(ListIteratorValue(it));
      if (fd != -1) m_serverConfig->CloseSocket(static_cast<unsigned long>(fd));
    }
    ListFree(m_listening);
    m_listening = nullptr;
  }
}

void CHttpConnectionManager::FreeUnusedSockets() {
  if (!m_close) return;
  lock_guard g(m_list_lock);
  list_item* it = ListFirst(m_close);
  while (it) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    if (rec->m_is_served.load() != 0) {
      it = ListIteratorNext(it);
      continue;
    }
    // The follower that cleared the flag did so under this lock.
    lock(rec->lock);
    unlock(rec->lock);
    it = ListIteratorRemove(m_close, it, 1);
  }
}

void CHttpConnectionManager::CloseRecord(CHttpSocket* rec) {
  lock_guard g(m_list_lock);
  for (list_item* it = ListFirst(m_fds); it; it = ListIteratorNext(it)) {
    if (ListIteratorValue(it) != rec) continue;
    ListIteratorRemove(m_fds, it, 1);
    if (ListAppend(m_close, rec) != 0) {
      // Without room on the close list the record can only go now, or leak
      // while a follower still holds it.
      if (rec->m_is_served.load() == 0) {
        lock(rec->lock);
        unlock(rec->lock);
        FreeCHttpSocket(rec);
      }
    }
    ++m_free_slots;
    return;
  }
}

void CHttpConnectionManager::RefuseRequest(CHttpSocket* rec, HttpFrameResult why) {
  // Called with the record lock held.
  struct refusal {
    const char* answer;
    const char* logged;
  };
  static constexpr refusal kTooLarge = {
      "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "Request body too large - connection closed.\n"};
  static constexpr refusal kCoding = {
      "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "Request body in a transfer coding - connection closed.\n"};
  static constexpr refusal kUnreadable = {
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "Request header unreadable - connection closed.\n"};
  static constexpr refusal kHeaderTooLarge = {
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "Request header too large - connection closed.\n"};
  const refusal& r = why == HTTP_FRAME_BODY_TOO_LARGE ? kTooLarge
                     : why == HTTP_FRAME_CODING       ? kCoding
                     : why == HTTP_FRAME_BAD_HEAD     ? kUnreadable
                                                      : kHeaderTooLarge;
  BufferCatS(rec->output, r.answer);
  rec->keep_alive.store(0);
  BufferClear(rec->input);
  rec->discard = 0;
  rec->pending.store(0);
  m_log->warnlog("%s", r.logged);
}


long long CHttpConnectionManager::HeadBound() const {
  long long t = m_serverConfig->KeepAliveTimeout();
  return t > 0 && t < HTTPD_MAX_HEAD_SECONDS ? t : HTTPD_MAX_HEAD_SECONDS;
}

bool CHttpConnectionManager::BodyWanted(const char* request_line, size_t n) {
  // Only a script reads a body; for anything else it is dropped as it comes.
  const char* blank1 = static_cast<const char*>(memchr(request_line, ' ', n));
  if (!blank1) return false;
  const char* path = blank1 + 1;
  const char* blank2 = static_cast<const char*>(memchr(path, ' ', n - static_cast<size_t>(path - request_line)));
  size_t path_len = blank2 ? static_cast<size_t>(blank2 - path) : n - static_cast<size_t>(path - request_line);
  if (const char* q = static_cast<const char*>(memchr(path, '?', path_len))) path_len = static_cast<size_t>(q - path);
  if (path_len > 255) return false;
  auto script = [this](const char* p) {
    const HTTPOptions* o = m_serverConfig->GetOptionsByRequest(p);
    if (!o) o = m_serverConfig->GetGlobalOptions();
    return o && o->script_type[0] && m_serverConfig->GetGCIScriptFunction(o->script_type) != nullptr;
  };
  char text[260];
  memcpy(text, path, path_len);
  text[path_len] = '\0';
  if (strcmp(text, "/") != 0) return script(text);
  // "/" stands for the default pages.
  char name[255];
  for (int i = 0; m_serverConfig->GetDefaultPageByIndex(i, name, sizeof name); ++i) {
    name[sizeof name - 1] = '\0';
    char page[260];
    snprintf(page, sizeof page, "/%s", name);
    if (script(page)) return true;
  }
  return false;
}

HttpFrameResult CHttpConnectionManager::FrameRecord(CHttpSocket* rec, struct_list* lines, buffer_t* body) {
  auto wanted = [](void* self, const char* line, size_t n) {
    return static_cast<CHttpConnectionManager*>(self)->BodyWanted(line, n);
  };
  return frame_input(rec->input, lines, body, wanted, this, &rec->discard, &rec->head_done);
}

void CHttpConnectionManager::Queue(CHttpSocket* rec) {
  rec->m_is_served.store(1);
  rec->pending.store(0);
  rec->framed_once = true;
  rec->head_done = false;
  m_ready.push_back(rec);
}

CHttpSocket* CHttpConnectionManager::Dequeue() {
  if (m_ready.empty()) return nullptr;
  CHttpSocket* rec = m_ready.front();
  m_ready.pop_front();
  return rec;
}

void CHttpConnectionManager::Wake() {
  if (m_wake_pending.exchange(true)) return;
  uint64_t one = 1;
  ssize_t ignored = write(m_wake_fd, &one, sizeof one);
  (void)ignored;
}

CHttpSocket* CHttpConnectionManager::FindVictim(time_t now) {
  CHttpSocket* victim = nullptr;
  time_t oldest = 0;
  for (list_item* it = ListFirst(m_fds); it; it = ListIteratorNext(it)) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    if (rec->m_is_served.load() != 0 || rec->keep_alive.load() != 1 || rec->linger_until != 0) continue;
    time_t since;
    {
      lock_guard g(rec->lock);
      if (rec->output->length != 0 || rec->file.fd >= 0 || rec->discard != 0 || rec->pending.load() != 0 ||
          rec->head_done)
        continue;
      bool head_pending = rec->input->length != 0 || !rec->framed_once;
      since = head_pending ? rec->head_start.load() : rec->last_activity.load();
    }
    if (static_cast<long long>(now) - static_cast<long long>(since) < HTTPD_EVICT_AFTER_SECONDS) continue;
    if (!victim || since < oldest) {
      victim = rec;
      oldest = since;
    }
  }
  return victim;
}

void CHttpConnectionManager::AcceptOn(int listen_fd, time_t now) {
  for (;;) {
    CHttpSocket* victim = m_free_slots > 0 ? nullptr : FindVictim(now);
    if (m_free_slots == 0 && !victim) return;
    _qvn_sockaddr_t_* peer = nullptr;
    int fd = qvn_socket_accept(listen_fd, &peer);
    if (fd < 0) {
      unsigned code = qvn_get_last_error();
      if (code != QVN_ERROR_WOULD_BLOCK && code != QVN_ERROR_INTERRUPTED)
        m_log->errorlog("Can't accept new connection: %s\n", qvn_get_last_strerror());
      return;
    }
    // A connection the select loop could never watch is closed at once
    // rather than left to hang, its slot held for good.
    if (qvn_fdsets_fits(fd) != 0) {
      m_log->warnlog("Can't accept new connection: %s\n", qvn_get_last_strerror());
      qvn_socket_close(fd);
      qvn_sockaddr_destroy(peer);
      continue;
    }
    if (qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK) != 0) {
      m_log->errorlog("Can't set new socket as non-blocking\n");
      qvn_socket_close(fd);
      qvn_sockaddr_destroy(peer);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CHttpSocket* rec = InitCHttpSocket(m_log, static_cast<unsigned long>(fd), peer, m_credential);
    if (!rec) {
      m_log->errorlog("Can't create new socket %lu: %s\n", static_cast<unsigned long>(qvn_get_last_error()),
                      qvn_get_last_strerror());
      continue;
    }
    // Every slot is taken, most likely by clients that hold connections
    // without asking anything: the one that has waited longest makes room.
    if (victim) {
      m_log->warnlog("All connections in use - the longest waiting one closed.\n");
      CloseRecord(victim);
    }
    lock_guard g(m_list_lock);
    if (ListAppend(m_fds, rec) != 0) {
      FreeCHttpSocket(rec);
      m_log->errorlog("Can't add new socket into the list\n");
      continue;
    }
    --m_free_slots;
  }
}

bool CHttpConnectionManager::SendRecord(CHttpSocket* rec) {
  // Called with the record lock held. False: the connection failed.
  constexpr size_t kFileStep = 4 * 1024 * 1024;
  constexpr size_t kFileBurst = 16 * 1024 * 1024;
  constexpr size_t kRefill = 262144;
  bool would_block = false;
  auto failed = [&]() {
    unsigned code = qvn_get_last_error();
    if (code != QVN_ERROR_CONNECTION_RESET)
      m_log->errorlog("Can't write data to socket - %i %s\n", static_cast<int>(code), qvn_get_last_strerror());
    return false;
  };
  for (int round = 0; round < 2; ++round) {
    if (rec->output->length > 0 || rec->file.fd < 0) {
      ssize_t n = rec->socket->write(buffer_bytes(rec->output), rec->output->length, would_block, m_log);
      if (n >= 0) {
        BufferStripFirst(rec->output, static_cast<size_t>(n), kCompactThreshold);
        rec->last_activity.store(qvn_get_time());
      } else if (would_block) {
        rec->last_activity.store(qvn_get_time());
        return true;
      } else {
        return failed();
      }
      if (rec->output->length > 0) return true;
    }
    if (rec->file.fd < 0) return true;
    if (rec->socket->sends_files()) {
      size_t moved = 0;
      while (rec->file.length > 0 && moved < kFileBurst) {
        size_t step = rec->file.length < static_cast<int64_t>(kFileStep) ? static_cast<size_t>(rec->file.length)
                                                                          : kFileStep;
        ssize_t n = rec->socket->send_file(rec->file.fd, &rec->file.offset, step, would_block, m_log);
        if (n < 0 && would_block) break;
        if (n <= 0) {
          // A file that shrank under the answer cannot be completed.
          if (n == 0) qvn_set_errno(QVN_ETYPE_ERRNO, EIO);
          return failed();
        }
        rec->file.length -= n;
        moved += static_cast<size_t>(n);
        rec->last_activity.store(qvn_get_time());
      }
    } else {
      size_t step = rec->file.length < static_cast<int64_t>(kRefill) ? static_cast<size_t>(rec->file.length) : kRefill;
      char* at = BufferExtend(rec->output, step);
      ssize_t got = at ? pread(rec->file.fd, at, step, static_cast<off_t>(rec->file.offset)) : -1;
      if (got != static_cast<ssize_t>(step)) {
        if (at) BufferStripLen(rec->output, rec->output->length - step);
        qvn_set_errno(QVN_ETYPE_ERRNO, at ? EIO : ENOMEM);
        return failed();
      }
      rec->file.offset += got;
      rec->file.length -= got;
    }
    if (rec->file.length == 0) {
      close(rec->file.fd);
      rec->file = HttpFileBody();
    }
    if (rec->output->length == 0) return true;
  }
  return true;
}

void CHttpConnectionManager::ReadRecord(CHttpSocket* rec, time_t now) {
  char chunk[kReadChunk];
  if (rec->linger_until != 0) {
    // Closing gently: whatever still comes is dropped; the end of it, or an
    // error, ends the connection.
    for (int i = 0; i < 8; ++i) {
      ssize_t n = qvn_socket_recv(rec->socket->fd(), chunk, sizeof chunk, 0);
      if (n > 0) continue;
      if (n < 0 && (qvn_get_last_error() == QVN_ERROR_WOULD_BLOCK || qvn_get_last_error() == QVN_ERROR_INTERRUPTED))
        return;
      CloseRecord(rec);
      return;
    }
    return;
  }
  // One read per cycle, more while a dropped body streams in.
  for (int i = 0; i < 8; ++i) {
    bool would_block = false;
    ssize_t n = rec->socket->read(chunk, sizeof chunk, would_block, m_log);
    if (n > static_cast<ssize_t>(kReadChunk)) abort();
    if (n < 0 && would_block) return;
    if (n <= 0) {
      bool used;
      {
        lock_guard g(rec->lock);
        used = rec->input->length != 0 || rec->output->length != 0 || rec->file.fd >= 0;
      }
      if (used) m_log->warnlog("Peer close an used connection.\n");
      CloseRecord(rec);
      return;
    }
    lock_guard g(rec->lock);
    rec->last_activity.store(now);
    const char* p = chunk;
    size_t m = static_cast<size_t>(n);
    if (rec->discard) {
      size_t d = rec->discard < m ? static_cast<size_t>(rec->discard) : m;
      rec->discard -= d;
      p += d;
      m -= d;
    }
    if (m == 0) {
      if (rec->discard && n == static_cast<ssize_t>(sizeof chunk)) continue;
      return;
    }
    // A new head starts its clock with its first byte.
    if (rec->input->length == 0 && rec->framed_once) rec->head_start.store(now);
    if (!BufferCat(rec->input, p, m)) {
      RefuseRequest(rec, HTTP_FRAME_HEADER_TOO_LARGE);
      return;
    }
    if (rec->m_is_served.load() != 0 || rec->keep_alive.load() != 1) return;
    HttpFrameResult r = FrameRecord(rec, nullptr, nullptr);
    if (r == HTTP_FRAME_COMPLETE) {
      Queue(rec);
    } else if (r != HTTP_FRAME_INCOMPLETE) {
      RefuseRequest(rec, r);
    }
    return;
  }
}

void CHttpConnectionManager::LeaderCycle(_qvn_fdsets_t_* sets, bool quick) {
  FreeUnusedSockets();
  time_t now = qvn_get_time();
  long long timeout = m_serverConfig->KeepAliveTimeout();
  long long head_bound = HeadBound();
  int select_ms = quick ? 0 : kSelectMs;

  // Closing: answers that said "close" once sent (gently), connections
  // whose head is late, idle connections.
  for (list_item* it = ListFirst(m_fds); it;) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    if (!rec) abort();
    it = ListIteratorNext(it);
    if (rec->linger_until != 0) {
      if (now >= rec->linger_until) CloseRecord(rec);
      continue;
    }
    bool served = rec->m_is_served.load() != 0;
    bool drained, head_pending;
    {
      lock_guard g(rec->lock);
      drained = rec->output->length == 0 && rec->file.fd < 0;
      head_pending = !served && drained && rec->discard == 0 && !rec->head_done && rec->pending.load() == 0 &&
                     (rec->input->length != 0 || !rec->framed_once);
    }
    if (rec->keep_alive.load() == 0 && !served && drained) {
      if (rec->socket->do_shutdown(m_log) <= 0) m_log->warnlog("Shutdown failed!\n");
      qvn_socket_shutdown(rec->socket->fd(), QVN_SHUT_WR);
      lock_guard g(rec->lock);
      BufferClear(rec->input);
      rec->discard = 0;
      rec->linger_until = now + HTTPD_LINGER_SECONDS;
      continue;
    }
    if (head_pending && static_cast<long long>(rec->head_start.load()) + head_bound <= static_cast<long long>(now)) {
      m_log->warnlog("Request head not complete in time - connection closed.\n");
      CloseRecord(rec);
    } else if (static_cast<long long>(rec->last_activity.load()) + timeout <= static_cast<long long>(now)) {
      m_log->warnlog("Session closed - timeout.\n");
      CloseRecord(rec);
    }
  }

  qvn_fdsets_zero(sets);
  qvn_fdsets_set(sets, QVN_FDSET_READ, m_wake_fd);
  {
    bool room = m_free_slots > 0;
    if (!room) room = FindVictim(now) != nullptr;
    if (room) {
      for (list_item* it = ListFirst(m_listening); it; it = ListIteratorNext(it)) {
        int64_t fd = *static_cast<int64_t*>(ListIteratorValue(it));
        if (fd != -1) qvn_fdsets_set(sets, QVN_FDSET_READ, static_cast<int>(fd));
      }
    }
  }
  for (list_item* it = ListFirst(m_fds); it; it = ListIteratorNext(it)) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    if (rec->linger_until != 0) {
      qvn_fdsets_set(sets, QVN_FDSET_READ, rec->socket->fd());
      continue;
    }
    lock_guard g(rec->lock);
    bool served = rec->m_is_served.load() != 0;
    bool room = rec->output->length < HTTPD_MAX_QUEUED_OUTPUT && rec->file.fd < 0;
    bool parked = rec->pending.load() != 0;
    if (!served && parked && room && rec->keep_alive.load() == 1) select_ms = 0;  // framed below
    bool want_read = !served && (rec->discard > 0 || (rec->keep_alive.load() == 1 && !parked && room));
    bool want_write = rec->output->length > 0 || rec->file.fd >= 0;
    rec->watched_write = want_write;
    rec->socket->set_fdsets(sets, want_read, want_write);
    if (want_read && rec->socket->has_buffered_input()) select_ms = 0;
  }

  if (qvn_select(sets, select_ms) < 0 && qvn_get_last_error() != QVN_ERROR_INTERRUPTED)
    m_log->errorlog("Error in select - %s\n", qvn_get_last_strerror());
  bool woken = qvn_fdsets_isset(sets, QVN_FDSET_READ, m_wake_fd) != 0;
  if (woken) {
    // Emptied before the flag is cleared: a call in between finds the flag
    // still set, but its work is seen by the passes below.
    uint64_t count;
    ssize_t ignored = read(m_wake_fd, &count, sizeof count);
    (void)ignored;
    m_wake_pending.store(false);
  }
  now = qvn_get_time();

  // Sending.
  for (list_item* it = ListFirst(m_fds); it;) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    it = ListIteratorNext(it);
    if (rec->linger_until != 0) continue;
    bool ok = true;
    {
      lock_guard g(rec->lock);
      // An answer that a follower added during the select is tried at once
      // (a non-blocking send) rather than a cycle later.
      bool fresh = woken && !rec->watched_write && (rec->output->length > 0 || rec->file.fd >= 0);
      if (fresh || rec->socket->shouldWrite(sets)) ok = SendRecord(rec);
    }
    if (!ok) CloseRecord(rec);
  }

  // Accepting.
  for (list_item* it = ListFirst(m_listening); it; it = ListIteratorNext(it)) {
    int64_t fd = *static_cast<int64_t*>(ListIteratorValue(it));
    if (fd != -1 && qvn_fdsets_isset(sets, QVN_FDSET_READ, static_cast<int>(fd))) AcceptOn(static_cast<int>(fd), now);
  }

  // Reading: every ready connection, starting one further each cycle so that
  // none is always first in the queue of framed requests.
  size_t count = ListSize(m_fds);
  if (count) {
    size_t first = m_read_start++ % count;
    CHttpSocket* order[256];
    CHttpSocket** recs = count <= 256 ? order : static_cast<CHttpSocket**>(malloc(count * sizeof *recs));
    if (!recs) return;
    size_t i = 0;
    for (list_item* it = ListFirst(m_fds); it && i < count; it = ListIteratorNext(it))
      recs[i++] = static_cast<CHttpSocket*>(ListIteratorValue(it));
    for (size_t k = 0; k < i; ++k) {
      CHttpSocket* rec = recs[(first + k) % i];
      if (rec->linger_until != 0) {
        if (qvn_fdsets_isset(sets, QVN_FDSET_READ, rec->socket->fd())) ReadRecord(rec, now);
        continue;
      }
      if (rec->m_is_served.load() != 0) continue;
      bool parked;
      {
        lock_guard g(rec->lock);
        bool room = rec->output->length < HTTPD_MAX_QUEUED_OUTPUT && rec->file.fd < 0;
        parked = rec->pending.load() != 0;
        // A request left while the output was full goes on once it drained.
        if (parked && room && rec->keep_alive.load() == 1) {
          HttpFrameResult r = FrameRecord(rec, nullptr, nullptr);
          if (r == HTTP_FRAME_COMPLETE)
            Queue(rec);
          else if (r != HTTP_FRAME_INCOMPLETE)
            RefuseRequest(rec, r);
          else
            rec->pending.store(0);
          continue;
        }
        if (rec->discard == 0 && (rec->keep_alive.load() != 1 || parked || !room)) continue;
      }
      if (rec->socket->shouldRead(sets)) ReadRecord(rec, now);
    }
    if (recs != order) free(recs);
  }
}

void CHttpConnectionManager::Serve(CHttpSocket* rec, struct_list* lines, buffer_t* body, bool leading) {
  HttpFrameResult r;
  {
    lock_guard g(rec->lock);
    // Closed while it waited for a worker: nothing to answer.
    r = rec->socket ? FrameRecord(rec, lines, body) : HTTP_FRAME_INCOMPLETE;
    if (r != HTTP_FRAME_COMPLETE) {
      if (r != HTTP_FRAME_INCOMPLETE) RefuseRequest(rec, r);
      rec->m_is_served.store(0);
    }
  }
  if (r != HTTP_FRAME_COMPLETE) {
    if (!leading) Wake();
    return;
  }
  bool framed = true;
  while (framed) {
    PAuthenHandle handle;
    {
      lock_guard g(rec->lock);
      handle = rec->auth;
    }
    CHttpMessage message(m_serverConfig, body, lines, handle);
    HttpFileBody file;
    message.ProcessMessage(rec->lock, rec->output, rec->remote, rec->local, m_free_slots, &file);
    bool keep = message.GetKeepAlive();
    {
      lock_guard g(rec->lock);
      if (file.fd >= 0) {
        if (rec->socket)
          rec->file = file;
        else
          close(file.fd);
      }
      // An error answer to a request whose body is still coming ends the
      // connection: where the next request starts is no longer sure.
      if (!keep || (message.Status() >= 400 && rec->discard > 0)) {
        rec->keep_alive.store(0);
        BufferClear(rec->input);
        rec->discard = 0;
      }
      HttpFrameResult next = HTTP_FRAME_INCOMPLETE;
      if (rec->keep_alive.load() == 1 && rec->discard == 0 && rec->input->length != 0) {
        // Pipelined requests are answered only while the output has room;
        // the rest waits in the input for the leader.
        if (rec->output->length < HTTPD_MAX_QUEUED_OUTPUT && rec->file.fd < 0) {
          next = FrameRecord(rec, lines, body);
          if (next != HTTP_FRAME_COMPLETE && next != HTTP_FRAME_INCOMPLETE) RefuseRequest(rec, next);
        } else {
          rec->pending.store(1);
        }
      }
      framed = next == HTTP_FRAME_COMPLETE;
      time_t now = qvn_get_time();
      rec->last_activity.store(now);
      rec->head_start.store(now);
      rec->auth = message.GetNtlmHandle();
      // From here on the leader may free the record once the lock is released.
      rec->m_is_served.store(framed ? 1 : 0);
    }
    if (!leading) Wake();
  }
  if (leading) {
    bool ok;
    {
      lock_guard g(rec->lock);
      ok = !rec->socket || SendRecord(rec);
    }
    if (!ok) CloseRecord(rec);
  }
}

namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int CHttpConnectionManager::HttpThreadMain() {
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  if (!sets) {
    m_log->errorlog("Can't create fdset\n");
    return -1;
  }
  struct_list* lines = ListInit("requestHeader", free);
  buffer_t* body = BufferInit(0);
  if (!lines || !body) {
    ListFree(lines);
    BufferFree(body);
    qvn_fdsets_destroy(sets);
    m_log->errorlog("Can't create fdset\n");
    return -1;
  }
  // A framed request waiting for a worker is taken at once, unless no cycle
  // has run for a while: then the output of earlier answers goes first.
  constexpr int64_t kFreshCycleNs = 1000000;
  while (!m_finished.load()) {
    CHttpSocket* framed = nullptr;
    lock(m_select_lock);
    if (!m_ready.empty() && monotonic_ns() - m_last_cycle_ns < kFreshCycleNs) framed = Dequeue();
    // The last framed request of a server whose answers are quick is served
    // by the thread that holds the select lock, which then goes on leading:
    // handing the select over would cost two thread wake-ups per request.
    // Others that wait are left to followers.
    bool quick = m_serverConfig->AnswersQuickly();
    while (!m_finished.load() && (!framed || (quick && m_ready.empty()))) {
      if (framed) {
        Serve(framed, lines, body, true);
        framed = nullptr;
      }
      LeaderCycle(sets, !m_ready.empty());
      m_last_cycle_ns = monotonic_ns();
      framed = Dequeue();
    }
    unlock(m_select_lock);
    if (m_finished.load()) {
      if (framed) framed->m_is_served.store(0);
      break;
    }
    Serve(framed, lines, body);
  }
  ListFree(lines);
  BufferFree(body);
  qvn_fdsets_destroy(sets);
  return 0;
}

extern "C" int httpd_thread_main(void* arg) {
  auto* data = static_cast<_INIT_HTTP_DATA*>(arg);
  if (!data || !data->manager) return 0;
  return data->manager->HttpThreadMain();
}
