// The socket objects the server engine reads and writes each connection
// through: TCPSocket for plain HTTP and CSSLSocket for HTTPS over the TLS
// layer's memory channels, so one select loop drives both alike. A socket
// object owns its descriptor and closes it when deleted; it is used only by
// the thread holding the engine's select lock and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "config/ServerConfig.h"
#include "platform/socket.h"
#include "ssl/QvnSsl.h"

class AbstractSocket {
 public:
  explicit AbstractSocket(unsigned long fd) : m_fd(static_cast<int64_t>(fd)) {}
  virtual ~AbstractSocket();
  AbstractSocket(const AbstractSocket&) = delete;
  AbstractSocket& operator=(const AbstractSocket&) = delete;

  virtual void set_fdsets(_qvn_fdsets_t_* sets, bool want_read, bool want_write) = 0;
  virtual bool shouldRead(_qvn_fdsets_t_* sets) = 0;
  virtual bool shouldWrite(_qvn_fdsets_t_* sets) = 0;
  // Byte count, 0 for end of stream, -1 with would_block telling a retry
  // (true) from a failure (false); would_block is set on every call.
  virtual ssize_t read(void* buf, size_t len, bool& would_block, LogObject* log) = 0;
  virtual ssize_t write(const void* buf, size_t len, bool& would_block, LogObject* log) = 0;
  virtual int do_shutdown(LogObject* log) = 0;
  // Whether send_file moves file bytes to the peer without passing them
  // through the caller; a socket that cannot (TLS) has them written instead.
  virtual bool sends_files() const { return false; }
  // Up to n bytes of an open file from *offset on, which advances; the
  // count, or -1 with would_block as for write.
  virtual ssize_t send_file(int file_fd, int64_t* offset, size_t n, bool& would_block, LogObject* log);
  // Input already taken off the descriptor and ready to be read (decrypted
  // bytes of TLS), which a select on the descriptor would not report.
  virtual bool has_buffered_input() { return false; }

  int fd() const { return static_cast<int>(m_fd); }

 protected:
  int64_t m_fd;
};

class TCPSocket : public AbstractSocket {
 public:
  explicit TCPSocket(unsigned long fd) : AbstractSocket(fd) {}
  void set_fdsets(_qvn_fdsets_t_* sets, bool want_read, bool want_write) override;
  bool shouldRead(_qvn_fdsets_t_* sets) override;
  bool shouldWrite(_qvn_fdsets_t_* sets) override;
  ssize_t read(void* buf, size_t len, bool& would_block, LogObject* log) override;
  ssize_t write(const void* buf, size_t len, bool& would_block, LogObject* log) override;
  int do_shutdown(LogObject* log) override;
  bool sends_files() const override { return true; }
  ssize_t send_file(int file_fd, int64_t* offset, size_t n, bool& would_block, LogObject* log) override;
};

// Byte store with an inline block that moves to the heap in steps of N.
template <typename T, size_t N>
class CSmartBuffer {
 public:
  CSmartBuffer() : m_data(m_inline), m_capacity(N), m_size(0) {}
  ~CSmartBuffer() {
    if (m_data != m_inline) free(m_data);
  }
  CSmartBuffer(const CSmartBuffer&) = delete;
  CSmartBuffer& operator=(const CSmartBuffer&) = delete;

  bool Reserve(size_t n) {
    if (m_capacity >= n) return true;
    size_t capacity = n / N * N + N;
    if (capacity < n) return false;
    T* grown;
    if (m_data == m_inline) {
      grown = static_cast<T*>(malloc(capacity * sizeof(T)));
      if (grown) memcpy(grown, m_inline, m_size * sizeof(T));
    } else {
      grown = static_cast<T*>(realloc(m_data, capacity * sizeof(T)));
    }
    if (!grown) return false;
    m_data = grown;
    m_capacity = capacity;
    return true;
  }
  bool Add(const T* src, size_t n) {
    if (n > SIZE_MAX - m_size || !Reserve(m_size + n)) return false;
    memcpy(m_data + m_size, src, n * sizeof(T));
    m_size += n;
    return true;
  }
  void TrimLeft(size_t n) {
    if (n >= m_size) {
      m_size = 0;
      return;
    }
    memmove(m_data, m_data + n, (m_size - n) * sizeof(T));
    m_size -= n;
  }
  void Reset() { m_size = 0; }
  size_t GetSize() const { return m_size; }
  T* GetBuffer() { return m_data; }
  size_t GetCapacity() const { return m_capacity; }

 private:
  T m_inline[N];
  T* m_data;
  size_t m_capacity;
  size_t m_size;
};

class CSSLSocket : public TCPSocket {
 public:
  enum State : int32_t { STATE_IDLE = 0, STATE_READ_PENDING = 2, STATE_WRITE_PENDING = 3 };

  explicit CSSLSocket(unsigned long fd) : TCPSocket(fd) {}
  ~CSSLSocket() override;

  bool init(void* credential);
  void set_fdsets(_qvn_fdsets_t_* sets, bool want_read, bool want_write) override;
  bool shouldRead(_qvn_fdsets_t_* sets) override;
  bool shouldWrite(_qvn_fdsets_t_* sets) override;
  ssize_t read(void* buf, size_t len, bool& would_block, LogObject* log) override;
  ssize_t write(const void* buf, size_t len, bool& would_block, LogObject* log) override;
  int do_shutdown(LogObject* log) override;
  bool sends_files() const override { return false; }
  bool has_buffered_input() override;

  State state() const { return m_state; }

  static bool IsStaticInit();
  static bool InitStatic();
  static void DeinitStatic();
  static void* LoadCredential(const char* chain_file, _QVN_SSL_CERT_TYPE cert_type, const char* key_file,
                              _QVN_SSL_KEY_TYPE key_type);

 private:
  ssize_t copy_plaintext(void* buf, size_t len);
  // Sends from the given bytes; the unsent rest goes to the store. 1 all
  // sent, 0 some or none sent (would-block), -1 failure, -2 a send of 0.
  int send_ciphertext(const char* bytes, size_t n, LogObject* log);

  void* m_context = nullptr;
  CSmartBuffer<char, 32768ul> m_pending;
  size_t m_accepted = 0;
  State m_state = STATE_IDLE;
};

AbstractSocket* TCPSocketInit(unsigned long fd);
AbstractSocket* SSLSocketInit(unsigned long fd, void* credential);
