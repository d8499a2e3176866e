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

// "Content-Length: %d" as the framing reads it: the exact-case prefix, white
// space, an optional sign and digits. Returns false when the line is no
// length line; a value beyond the body bound is reported as such.
bool parse_length_line(const char* line, size_t n, long long* value, bool* too_large) {
  static constexpr char kPrefix[] = "Content-Length:";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  if (n < kPrefixLen || memcmp(line, kPrefix, kPrefixLen) != 0) return false;
  size_t i = kPrefixLen;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i >= n || line[i] < '0' || line[i] > '9') return false;
  long long v = 0;
  *too_large = false;
  for (; i < n && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (v > static_cast<long long>(HTTPD_MAX_BODY_BYTES)) {
      *too_large = !negative;
      continue;
    }
    v = v * 10 + (line[i] - '0');
  }
  if (v > static_cast<long long>(HTTPD_MAX_BODY_BYTES) && !negative) *too_large = true;
  *value = negative ? -v : v;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ framing

HttpFrameResult ParseHeaderBounded(buffer_t* input, struct_list* lines, buffer_t* body) {
  ListClear(lines);
  const char* data = buffer_bytes(input);
  size_t len = input->length;
  size_t pos = 0;
  long long content_length = 0;
  auto incomplete = [&](HttpFrameResult r) {
    ListClear(lines);
    BufferClear(body);
    return r;
  };
  for (;;) {
    const char* nl = static_cast<const char*>(memchr(data + pos, '\n', len - pos));
    if (!nl) return incomplete(len > HTTPD_MAX_HEADER_BYTES ? HTTP_FRAME_HEADER_TOO_LARGE : HTTP_FRAME_INCOMPLETE);
    size_t end = static_cast<size_t>(nl - data);
    if (end + 1 > HTTPD_MAX_HEADER_BYTES) return incomplete(HTTP_FRAME_HEADER_TOO_LARGE);
    size_t line_len = end - pos;
    if (line_len && data[end - 1] == '\r') --line_len;
    const char* line = data + pos;
    pos = end + 1;
    if (line_len == 0) break;
    char* copy = qvn_strndup(line, line_len);
    if (!copy || ListAppend(lines, copy) != 0) {
      free(copy);
      return incomplete(HTTP_FRAME_INCOMPLETE);
    }
    long long value = 0;
    bool too_large = false;
    if (parse_length_line(line, line_len, &value, &too_large)) {
      if (too_large) return incomplete(HTTP_FRAME_BODY_TOO_LARGE);
      content_length = value;
    }
  }
  size_t body_len = content_length > 0 ? static_cast<size_t>(content_length) : 0;
  if (len - pos < body_len) return incomplete(HTTP_FRAME_INCOMPLETE);
  BufferClear(body);
  if (body_len && !BufferCat(body, data + pos, body_len)) return incomplete(HTTP_FRAME_INCOMPLETE);
  BufferStripFirst(input, pos + body_len, kCompactThreshold);
  return HTTP_FRAME_COMPLETE;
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
}

void FreeCHttpSocket(void* record) {
  auto* rec = static_cast<CHttpSocket*>(record);
  if (!rec) return;
  delete rec->socket;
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
  _qvn_sockaddr_t_* addrs = qvn_sockaddr_create_inet(host, static_cast<unsigned>(port),
                                                     static_cast<unsigned>(family_flags) | 0x104u);
  if (!addrs) {
    if (log) log->errorlog("Cannot create new socket.\n");
    ListFree(list);
    return nullptr;
  }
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
      m_log(log) {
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

void CHttpConnectionManager::RefuseOversized(CHttpSocket* rec, HttpFrameResult why) {
  // Called with the record lock held.
  const char* answer = why == HTTP_FRAME_BODY_TOO_LARGE
                           ? "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
                           : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  BufferCatS(rec->output, answer);
  rec->keep_alive.store(0);
  BufferClear(rec->input);
  m_log->warnlog(why == HTTP_FRAME_BODY_TOO_LARGE ? "Request body too large - connection closed.\n"
                                                  : "Request header too large - connection closed.\n");
}

void CHttpConnectionManager::AcceptOn(int listen_fd) {
  while (m_free_slots > 0) {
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
    CHttpSocket* rec = InitCHttpSocket(m_log, static_cast<unsigned long>(fd), peer, m_credential);
    if (!rec) {
      m_log->errorlog("Can't create new socket %lu: %s\n", static_cast<unsigned long>(qvn_get_last_error()),
                      qvn_get_last_strerror());
      continue;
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

bool CHttpConnectionManager::LeaderCycle(_qvn_fdsets_t_* sets, struct_list* lines, buffer_t* body,
                                         CHttpSocket** framed) {
  FreeUnusedSockets();
  time_t now = qvn_get_time();
  long long timeout = m_serverConfig->KeepAliveTimeout();

  // Closing: responses that said "close" once sent, and idle connections.
  for (list_item* it = ListFirst(m_fds); it;) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    if (!rec) abort();
    it = ListIteratorNext(it);
    bool close = false;
    bool drained;
    {
      lock_guard g(rec->lock);
      drained = rec->output->length == 0;
    }
    if (rec->keep_alive.load() == 0 && rec->m_is_served.load() == 0 && drained) {
      if (rec->socket->do_shutdown(m_log) <= 0) m_log->warnlog("Shutdown failed!\n");
      close = true;
    } else if (static_cast<long long>(rec->last_activity.load()) + timeout <= static_cast<long long>(now)) {
      m_log->warnlog("Session closed - timeout.\n");
      close = true;
    }
    if (close) CloseRecord(rec);
  }

  qvn_fdsets_zero(sets);
  {
    lock_guard g(m_list_lock);
    if (m_free_slots > 0) {
      for (list_item* it = ListFirst(m_listening); it; it = ListIteratorNext(it)) {
        int64_t fd = *static_cast<int64_t*>(ListIteratorValue(it));
        if (fd != -1) qvn_fdsets_set(sets, QVN_FDSET_READ, static_cast<int>(fd));
      }
    }
  }
  for (list_item* it = ListFirst(m_fds); it; it = ListIteratorNext(it)) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    lock_guard g(rec->lock);
    bool want_read = rec->m_is_served.load() == 0 && rec->keep_alive.load() == 1 &&
                     rec->output->length < HTTPD_MAX_QUEUED_OUTPUT;
    bool want_write = rec->output->length > 0;
    rec->socket->set_fdsets(sets, want_read, want_write);
  }

  if (qvn_select(sets, kSelectMs) < 0 && qvn_get_last_error() != QVN_ERROR_INTERRUPTED)
    m_log->errorlog("Error in select - %s\n", qvn_get_last_strerror());

  // Sending.
  for (list_item* it = ListFirst(m_fds); it;) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    it = ListIteratorNext(it);
    if (!rec->socket->shouldWrite(sets)) continue;
    bool failed = false;
    {
      lock_guard g(rec->lock);
      bool would_block = false;
      ssize_t n = rec->socket->write(buffer_bytes(rec->output), rec->output->length, would_block, m_log);
      if (n >= 0) {
        BufferStripFirst(rec->output, static_cast<size_t>(n), kCompactThreshold);
        rec->last_activity.store(qvn_get_time());
      } else if (would_block) {
        rec->last_activity.store(qvn_get_time());
      } else {
        unsigned code = qvn_get_last_error();
        if (code != QVN_ERROR_CONNECTION_RESET)
          m_log->errorlog("Can't write data to socket - %i %s\n", static_cast<int>(code), qvn_get_last_strerror());
        failed = true;
      }
    }
    if (failed) CloseRecord(rec);
  }

  // Accepting.
  for (list_item* it = ListFirst(m_listening); it; it = ListIteratorNext(it)) {
    int64_t fd = *static_cast<int64_t*>(ListIteratorValue(it));
    if (fd != -1 && qvn_fdsets_isset(sets, QVN_FDSET_READ, static_cast<int>(fd))) AcceptOn(static_cast<int>(fd));
  }

  // Reading: one connection per cycle.
  for (list_item* it = ListFirst(m_fds); it; it = ListIteratorNext(it)) {
    auto* rec = static_cast<CHttpSocket*>(ListIteratorValue(it));
    if (rec->m_is_served.load() != 0 || rec->keep_alive.load() != 1) continue;
    {
      lock_guard g(rec->lock);
      if (rec->output->length >= HTTPD_MAX_QUEUED_OUTPUT) continue;
    }
    if (!rec->socket->shouldRead(sets)) continue;
    char chunk[kReadChunk];
    bool would_block = false;
    ssize_t n = rec->socket->read(chunk, sizeof chunk, would_block, m_log);
    if (n > static_cast<ssize_t>(kReadChunk)) abort();
    if (n < 0 && would_block) return false;
    if (n <= 0) {
      bool used;
      {
        lock_guard g(rec->lock);
        used = rec->input->length != 0 || rec->output->length != 0;
      }
      if (used) m_log->warnlog("Peer close an used connection.\n");
      CloseRecord(rec);
      return false;
    }
    lock_guard g(rec->lock);
    rec->last_activity.store(qvn_get_time());
    if (!BufferCat(rec->input, chunk, static_cast<size_t>(n))) {
      RefuseOversized(rec, HTTP_FRAME_HEADER_TOO_LARGE);
      return false;
    }
    HttpFrameResult r = ParseHeaderBounded(rec->input, lines, body);
    if (r == HTTP_FRAME_COMPLETE) {
      rec->m_is_served.store(1);
      *framed = rec;
      return true;
    }
    if (r != HTTP_FRAME_INCOMPLETE) RefuseOversized(rec, r);
    return false;
  }
  return false;
}

void CHttpConnectionManager::Serve(CHttpSocket* rec, struct_list* lines, buffer_t* body) {
  bool framed = true;
  while (framed) {
    PAuthenHandle handle;
    {
      lock_guard g(rec->lock);
      handle = rec->auth;
    }
    CHttpMessage message(m_serverConfig, body, lines, handle);
    message.ProcessMessage(rec->lock, rec->output, rec->remote, rec->local, m_free_slots);
    if (!message.GetKeepAlive()) {
      lock_guard g(rec->lock);
      rec->keep_alive.store(0);
      BufferClear(rec->input);
    }
    lock_guard g(rec->lock);
    HttpFrameResult r = ParseHeaderBounded(rec->input, lines, body);
    if (r != HTTP_FRAME_COMPLETE && r != HTTP_FRAME_INCOMPLETE) RefuseOversized(rec, r);
    framed = r == HTTP_FRAME_COMPLETE && rec->keep_alive.load() == 1;
    rec->last_activity.store(qvn_get_time());
    rec->auth = message.GetNtlmHandle();
    // From here on the leader may free the record once the lock is released.
    rec->m_is_served.store(framed ? 1 : 0);
  }
}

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
  while (!m_finished.load()) {
    CHttpSocket* framed = nullptr;
    lock(m_select_lock);
    while (!m_finished.load() && !framed) LeaderCycle(sets, lines, body, &framed);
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
