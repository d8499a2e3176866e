// Plain and TLS socket objects of the server engine. A TLS socket keeps the
// ciphertext that the peer did not take yet in its own store, so a slow
// client costs memory, never a blocked thread; plaintext handed to TLS is
// encrypted once however often the engine has to retry the send.
#include "connection/Socket.h"

#include <sys/sendfile.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace {

constexpr size_t kCipherChunk = 32768;
// Plaintext handed to TLS per write: the engine strips what was accepted and
// calls again, so a large response is not doubled in memory as ciphertext.
constexpr size_t kPlainChunk = 262144;
constexpr int64_t kMaxCredentialFile = 4 * 1024 * 1024;

bool is_would_block(unsigned code) { return code == QVN_ERROR_WOULD_BLOCK || code == QVN_ERROR_INTERRUPTED; }

bool read_whole_file(const char* path, std::string* out) {
  _qvn_file_t_* f = qvn_file_open(path, nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
  if (!f) return false;
  int64_t size = qvn_file_get_size(f);
  bool ok = size > 0 && size <= kMaxCredentialFile;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = qvn_file_read(f, out->data(), out->size()) == static_cast<ssize_t>(size);
  }
  qvn_file_close(f);
  return ok;
}

}  // namespace

AbstractSocket::~AbstractSocket() {
  if (m_fd >= 0) qvn_socket_close(static_cast<int>(m_fd));
}

// ------------------------------------------------------------------- plain

void TCPSocket::set_fdsets(_qvn_fdsets_t_* sets, bool want_read, bool want_write) {
  if (want_read) qvn_fdsets_set(sets, QVN_FDSET_READ, fd());
  if (want_write) qvn_fdsets_set(sets, QVN_FDSET_WRITE, fd());
}

bool TCPSocket::shouldRead(_qvn_fdsets_t_* sets) { return qvn_fdsets_isset(sets, QVN_FDSET_READ, fd()) != 0; }

bool TCPSocket::shouldWrite(_qvn_fdsets_t_* sets) { return qvn_fdsets_isset(sets, QVN_FDSET_WRITE, fd()) != 0; }

ssize_t TCPSocket::read(void* buf, size_t len, bool& would_block, LogObject* log) {
  would_block = false;
  ssize_t n = qvn_socket_recv(fd(), buf, len, 0);
  if (n >= 0) return n;
  if (is_would_block(qvn_get_last_error())) {
    would_block = true;
    return -1;
  }
  if (log) log->errorlog("Can't read - %s\n", qvn_get_last_strerror());
  return -1;
}

ssize_t TCPSocket::write(const void* buf, size_t len, bool& would_block, LogObject* log) {
  would_block = false;
  ssize_t n = qvn_socket_send(fd(), buf, len, 0);
  if (n >= 0) return n;
  unsigned code = qvn_get_last_error();
  if (is_would_block(code)) {
    would_block = true;
    return -1;
  }
  if (code != QVN_ERROR_CONNECTION_RESET && log) log->errorlog("Can't write - %s\n", qvn_get_last_strerror());
  return -1;
}

int TCPSocket::do_shutdown(LogObject*) { return 1; }

ssize_t AbstractSocket::send_file(int, int64_t*, size_t, bool& would_block, LogObject*) {
  would_block = false;
  qvn_set_errno(QVN_ETYPE_ERRNO, ENOTSUP);
  return -1;
}

ssize_t TCPSocket::send_file(int file_fd, int64_t* offset, size_t n, bool& would_block, LogObject* log) {
  would_block = false;
  off_t at = static_cast<off_t>(*offset);
  ssize_t sent = ::sendfile(fd(), file_fd, &at, n);
  if (sent >= 0) {
    *offset = static_cast<int64_t>(at);
    return sent;
  }
  int e = errno;
  qvn_set_errno(QVN_ETYPE_ERRNO, e);
  if (e == EAGAIN || e == EINTR) {
    would_block = true;
    return -1;
  }
  if (e != ECONNRESET && e != EPIPE && log) log->errorlog("Can't write - %s\n", qvn_get_last_strerror());
  return -1;
}

AbstractSocket* TCPSocketInit(unsigned long fd) {
  if (static_cast<long>(fd) == -1) return nullptr;
  return new TCPSocket(fd);
}

// --------------------------------------------------------------------- TLS

CSSLSocket::~CSSLSocket() {
  if (m_context) QvnSslReleaseContext(m_context);
}

bool CSSLSocket::IsStaticInit() { return QvnSslIsGlobalInit(); }
bool CSSLSocket::InitStatic() { return QvnSslGlobalInit() == QVN_SSL_OK; }
void CSSLSocket::DeinitStatic() {
  if (QvnSslIsGlobalInit()) QvnSslGlobalDeinit();
}

void* CSSLSocket::LoadCredential(const char* chain_file, _QVN_SSL_CERT_TYPE cert_type, const char* key_file,
                                 _QVN_SSL_KEY_TYPE key_type) {
  if (!IsStaticInit() || !chain_file || !*chain_file) return nullptr;
  std::string chain, key;
  if (!read_whole_file(chain_file, &chain)) return nullptr;
  bool with_key = key_file && *key_file;
  if (with_key && !read_whole_file(key_file, &key)) {
    explicit_bzero(chain.data(), chain.size());
    return nullptr;
  }
  void* credential = nullptr;
  int rc = QvnSslCreateCredential(chain.data(), chain.size(), cert_type, with_key ? key.data() : nullptr,
                                  with_key ? key.size() : 0, with_key ? key_type : QVN_SSL_KEY_NONE, nullptr,
                                  nullptr, QVN_SSL_SSLV2 | QVN_SSL_SSLV3 | QVN_SSL_TLSV1, &credential);
  // The files may hold the private key: leave no copy of it on the heap.
  explicit_bzero(chain.data(), chain.size());
  explicit_bzero(key.data(), key.size());
  return rc == QVN_SSL_OK ? credential : nullptr;
}

bool CSSLSocket::init(void* credential) {
  if (!IsStaticInit() || !credential) return false;
  if (QvnSslInitAsServer(credential, nullptr, nullptr, &m_context) != QVN_SSL_OK) {
    m_context = nullptr;
    return false;
  }
  if (QvnSslStart(m_context) != QVN_SSL_OK) {
    QvnSslReleaseContext(m_context);
    m_context = nullptr;
    return false;
  }
  return true;
}

void CSSLSocket::set_fdsets(_qvn_fdsets_t_* sets, bool want_read, bool want_write) {
  // Ciphertext that waits goes first, whatever else is asked: reads wait for
  // it (shouldRead), so waiting for readability instead would stall a
  // connection whose handshake end and first request arrived in one read.
  if (m_state == STATE_WRITE_PENDING || m_pending.GetSize() > 0 || QvnSslEncryptedDataReadyCount(m_context) > 0) {
    qvn_fdsets_set(sets, QVN_FDSET_WRITE, fd());
    return;
  }
  // Output to send is always waited for, also while decrypted input is
  // buffered: the engine may not want that input before its output drains,
  // and a socket waiting only to read would then never move again.
  if (want_write) qvn_fdsets_set(sets, QVN_FDSET_WRITE, fd());
  if (want_read && !has_buffered_input()) qvn_fdsets_set(sets, QVN_FDSET_READ, fd());
}

bool CSSLSocket::has_buffered_input() { return m_context && QvnSslDecryptedDataReadyCount(m_context) > 0; }

bool CSSLSocket::shouldRead(_qvn_fdsets_t_* sets) {
  // A pending write must finish before the next read.
  if (m_state == STATE_WRITE_PENDING) return false;
  return has_buffered_input() || TCPSocket::shouldRead(sets);
}

bool CSSLSocket::shouldWrite(_qvn_fdsets_t_* sets) { return TCPSocket::shouldWrite(sets); }

ssize_t CSSLSocket::copy_plaintext(void* buf, size_t len) {
  size_t n = len;
  QvnSslReadDecryptedData(m_context, buf, &n);
  if (QvnSslDecryptedDataReadyCount(m_context) > 0) m_state = STATE_READ_PENDING;
  if (n == 0) return 0;
  return static_cast<ssize_t>(n);
}

ssize_t CSSLSocket::read(void* buf, size_t len, bool& would_block, LogObject* log) {
  if (m_state == STATE_WRITE_PENDING || !m_context) abort();
  m_state = STATE_IDLE;
  would_block = false;
  if (QvnSslDecryptedDataReadyCount(m_context) > 0) return copy_plaintext(buf, len);
  char* block = static_cast<char*>(malloc(kCipherChunk));
  if (!block) return -1;
  ssize_t got = TCPSocket::read(block, kCipherChunk, would_block, log);
  if (got <= 0) {
    free(block);
    if (got < 0 && would_block) m_state = STATE_READ_PENDING;
    return got;
  }
  bool in_init = QvnSslIsInInitState(m_context);
  int rc = QvnSslWriteEncryptedData(m_context, block, static_cast<size_t>(got));
  free(block);
  if (in_init && QvnSslEncryptedDataReadyCount(m_context) > 0) {
    m_state = STATE_WRITE_PENDING;
    would_block = true;
    return -1;
  }
  if (rc == QVN_SSL_E_WANT_MORE) {
    m_state = STATE_READ_PENDING;
    would_block = true;
    return -1;
  }
  if (rc == QVN_SSL_OK && QvnSslDecryptedDataReadyCount(m_context) > 0) return copy_plaintext(buf, len);
  if (rc != QVN_SSL_OK) return 0;
  would_block = true;
  return -1;
}

int CSSLSocket::send_ciphertext(const char* bytes, size_t n, LogObject* log) {
  bool wb = false;
  ssize_t sent = TCPSocket::write(bytes, n, wb, log);
  if (sent < 0) {
    if (!wb) return -1;
    sent = 0;
  } else if (sent == 0) {
    return -2;
  }
  if (static_cast<size_t>(sent) == n) return 1;
  if (!m_pending.Add(bytes + sent, n - static_cast<size_t>(sent))) return -1;
  return 0;
}

ssize_t CSSLSocket::write(const void* buf, size_t len, bool& would_block, LogObject* log) {
  // A read may be pending at the same time (more ciphertext wanted for a
  // record): the memory channels keep the two directions apart.
  if (!m_context) abort();
  would_block = false;
  if (m_pending.GetSize() > 0) {
    ssize_t sent = TCPSocket::write(m_pending.GetBuffer(), m_pending.GetSize(), would_block, log);
    if (sent < 0) {
      if (would_block) m_state = STATE_WRITE_PENDING;
      return -1;
    }
    m_pending.TrimLeft(static_cast<size_t>(sent));
    if (m_pending.GetSize() > 0) {
      m_state = STATE_WRITE_PENDING;
      would_block = true;
      return -1;
    }
  }
  if (len > 0 && m_accepted == 0 && !QvnSslIsInInitState(m_context)) {
    size_t n = len < kPlainChunk ? len : kPlainChunk;
    if (QvnSslWriteDecryptedData(m_context, buf, n) != QVN_SSL_OK) return -1;
    m_accepted = n;
  }
  if (QvnSslEncryptedDataReadyCount(m_context) > 0) {
    char* block = static_cast<char*>(malloc(kCipherChunk));
    if (!block) return -1;
    size_t n = kCipherChunk;
    QvnSslReadEncryptedData(m_context, block, &n);
    int r = n ? send_ciphertext(block, n, log) : 1;
    free(block);
    if (r == -1) return -1;
    if (r == -2) return 0;
    if (r == 0 || QvnSslEncryptedDataReadyCount(m_context) > 0) {
      m_state = STATE_WRITE_PENDING;
      would_block = true;
      return -1;
    }
  }
  m_state = STATE_IDLE;
  ssize_t accepted = static_cast<ssize_t>(m_accepted);
  m_accepted = 0;
  return accepted;
}

int CSSLSocket::do_shutdown(LogObject*) {
  if (!m_context) return 0;
  int rc = QvnSslShutdown(m_context);
  // The engine closes right after; hand the close alert to the kernel once,
  // without waiting, so the client can tell a complete answer from a cut one.
  if (m_pending.GetSize() == 0 && QvnSslEncryptedDataReadyCount(m_context) > 0) {
    char alert[512];
    size_t n = sizeof alert;
    QvnSslReadEncryptedData(m_context, alert, &n);
    if (n) qvn_socket_send(fd(), alert, n, 0);
  }
  return rc == QVN_SSL_OK ? 1 : 0;
}

AbstractSocket* SSLSocketInit(unsigned long fd, void* credential) {
  if (static_cast<long>(fd) == -1) return nullptr;
  auto* s = new CSSLSocket(fd);
  if (!s->init(credential)) {
    delete s;
    return nullptr;
  }
  return s;
}
