// Shared pieces of the HTTP server library's tests: a logger that keeps its
// lines, a configuration over a private document root, and a small blocking
// client with time bounds on every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/ServerConfig.h"
#include "connection/HttpConnectionManager.h"
#include "platform/socket.h"

// Supplies the parts a server test is built from: a log that can be searched, a configuration that
// answers the server's questions, and a plain TCP client. A test fills in the configuration's
// public fields, calls Listen to obtain a port and connects a Client to port(). One mutex guards
// the log lines, so threads may log while the test waits for a text. The client collects received
// bytes in one buffer from which ReadResponse cuts whole responses, so bytes that arrive early
// serve the next call.
class TestLog : public LogObject {
 public:
  void errorlog(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    add("error: ", format, ap);
    va_end(ap);
  }
  void warnlog(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    add("warn: ", format, ap);
    va_end(ap);
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Lines are kept, so a text logged before the call succeeds at once. The predicate runs under
  // the mutex, which means a line added between the check and the wait cannot be missed; on
  // timeout its last value is returned.
  bool WaitFor(const std::string& text, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (auto& l : lines_) s += l;
    return s;
  }

 private:
  void add(const char* level, const char* format, va_list ap) {
    // Formatting happens before the lock is taken. A message longer than 1023 characters is cut,
    // and a search for text beyond the cut fails.
    char text[1024];
    vsnprintf(text, sizeof text, format, ap);
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(std::string(level) + text);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Plays either program: options per path, Basic users, a script executor.
class TestConfig : public CServerConfigBase {
 public:
  TestConfig(const std::string& root) : root_(root) {
    global_ = InitHTTPOptions();
    basic_ = InitHTTPOptions();
    basic_->authorization = AUTH_METHOD_BASIC;
    snprintf(basic_->realm, sizeof basic_->realm, "Test Realm");
    script_ = InitHTTPOptions();
    snprintf(script_->script_type, sizeof script_->script_type, "php");
  }
  ~TestConfig() override {
    FreeHTTPOptions(global_);
    FreeHTTPOptions(basic_);
    FreeHTTPOptions(script_);
    if (sockets_) SockaddrCloseInetList(sockets_);
  }

  // Listening on 127.0.0.1 at a port the kernel picks.
  bool Listen(LogObject* log) {
    // Port 0 lets the kernel choose, so parallel tests don't collide; getsockname below then tells
    // which port it was.
    sockets_ = SockaddrCreateAllInet("127.0.0.1", 0, QVN_ADDR_INET4, log);
    if (!sockets_) return false;
    int fd = static_cast<int>(*static_cast<int64_t*>(ListIteratorValue(ListFirst(sockets_))));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
  }
  int port() const { return port_; }

  // Copies the list but not the sockets: both lists hold the same descriptor numbers. The values
  // come from malloc because the copy's list is given free to release them. The originals stay
  // with sockets_ until the destructor closes them, so Listen must have succeeded first.
  struct_list* CreateSockets(LogObject*) override {
    struct_list* copy = ListInit("listening", free);
    for (list_item* it = ListFirst(sockets_); it; it = ListIteratorNext(it)) {
      auto* v = static_cast<int64_t*>(malloc(sizeof(int64_t)));
      *v = *static_cast<int64_t*>(ListIteratorValue(it));
      ListAppend(copy, v);
    }
    return copy;
  }
  // Counts the call and leaves the descriptor open, since the destructor still has to close it.
  void CloseSocket(unsigned long) override { ++closed_; }
  bool GetHostAsChar(char* buf, size_t len) override {
    snprintf(buf, len, "tolva_test");
    return true;
  }
  size_t GetNumberOfThreads() override { return threads; }
  const char* GetRootDir() override { return root_.c_str(); }
  bool GetPhraseByErrorCode(int code, char* buf, size_t len) override {
    if (code != 404 || phrase_404.empty()) return false;
    snprintf(buf, len, "%s", phrase_404.c_str());
    return true;
  }
  bool GetErrorPageByErrorCode(int code, char* buf, size_t len) override {
    if (code != 404 || error_page_404.empty()) return false;
    snprintf(buf, len, "%s", error_page_404.c_str());
    return true;
  }
  bool GetDefaultPageByIndex(int index, char* buf, size_t len) override {
    if (index >= static_cast<int>(default_pages.size())) return false;
    snprintf(buf, len, "%s", default_pages[static_cast<size_t>(index)].c_str());
    return true;
  }
  // Compares the first 9 characters, so "forbidden.txt" and "forbidden/x" are refused while
  // "/forbidden" is allowed.
  bool IsAllowedFile(const char* path) override { return strncmp(path, "forbidden", 9) != 0; }
  HTTPOptions* GetOptionsByRequest(const char* path) override {
    size_t n = strlen(path);
    // The suffix is tested before the prefix: "/private/a.php" gets the script options,
    // "/private/a.txt" the Basic ones. A path of just ".php" has length 4 and doesn't count as a
    // script.
    if (n > 4 && strcasecmp(path + n - 4, ".php") == 0) return script_;
    if (strncmp(path, "/private", 8) == 0) return basic_;
    return nullptr;
  }
  HTTPOptions* GetGlobalOptions() override { return global_; }
  GCIScriptFunction GetGCIScriptFunction(const char* type) override {
    return strcmp(type, "php") == 0 ? executor : nullptr;
  }
  const char* GetPrivateKeyFilename() const override { return key_file.c_str(); }
  const char* GetCertificateChainFilename() const override { return cert_file.c_str(); }
  _QVN_SSL_CERT_TYPE GetCertificateType() const override { return QVN_SSL_CERT_PEM; }
  _QVN_SSL_KEY_TYPE GetPrivateKeyType() const override { return QVN_SSL_KEY_PEM2; }
  long long KeepAliveTimeout() const override { return keep_alive_timeout; }
  size_t MaxConnectionCount() const override { return max_connections; }
  bool AnswersQuickly() const override { return quick; }
  bool Verify(const char* domain, const char* user, const char* password) override {
    // Recorded before the check, so a test can see the domain even when the login is refused.
    last_domain = domain;
    return strcmp(domain, ".") == 0 && SecretEquals(user, "admin") && SecretEquals(password, "s3cret");
  }

  HTTPOptions* global_;
  HTTPOptions* basic_;
  HTTPOptions* script_;
  struct_list* sockets_ = nullptr;
  int port_ = 0;
  int closed_ = 0;
  std::string root_;
  std::vector<std::string> default_pages;
  size_t threads = 1;
  // Atomic, so a test can change the timeout while server threads read it.
  std::atomic<long long> keep_alive_timeout{30};
  size_t max_connections = 100;
  bool quick = false;
  std::string cert_file, key_file;
  std::string last_domain;
  std::string phrase_404, error_page_404;
  GCIScriptFunction executor = nullptr;
};

// A blocking loopback client; every receive has a deadline.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which ok() reports and the destructor skips.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // peer into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the buffer holds one whole response (by Content-Length) or
  // the peer closes or the deadline passes. Returns the response text.
  std::string ReadResponse(int ms = 10000, bool head = false) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        size_t cl = buf_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The cl < end test ignores the same text inside a
        // body, and head skips the length because a HEAD reply announces a body it doesn't send.
        // With end at 40 and a length of 5, the response is complete at 49 bytes.
        if (!head && cl != std::string::npos && cl < end) body = strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        if (buf_.size() >= end + 4 + body) {
          std::string r = buf_.substr(0, end + 4 + body);
          // Bytes past this response stay buffered as the start of the next one.
          buf_.erase(0, end + 4 + body);
          return r;
        }
      }
      if (!Fill(deadline)) {
        // On timeout or close the caller gets whatever arrived, possibly a partial response or an
        // empty string.
        std::string r = buf_;
        buf_.clear();
        return r;
      }
    }
  }
  // True when the peer closes (end of stream or reset) before the deadline.
  bool WaitClosed(int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Fill(deadline)) {
    }
    // Fill also fails on timeout; closed_ tells the two apart.
    return closed_;
  }
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Keeps a negative value from poll, which would wait without limit. The deadline is a fixed
    // point in time, so a peer that trickles bytes cannot extend it.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

// mkdtemp replaces the X characters in the array itself, so the template must be writable. Failure
// gives an empty string.
inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/httpd_test.XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

inline void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

inline void RemoveTree(const std::string& dir) {
  // "/tmp/" has 5 characters, so an empty name from a failed MakeTempDir never reaches rm.
  if (dir.size() > 5) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}
