// The floor of a scanning HTTP proxy, for bench/http/run: THREADS threads,
// each with one poll loop, its own listening socket on 127.0.0.1:LISTEN_PORT
// (SO_REUSEPORT) and one kept connection to the daemon at DAEMON_SOCKET. It
// connects each client to 127.0.0.1:ORIGIN_PORT and sends the client's bytes
// on as they come (the origin takes a request target in absolute form); of
// each answer it reads the head to its blank line and the body by its
// Content-Length, writes the body to a memory file of the connection, asks
// the daemon about that file (a minimal HOP request with the descriptor)
// and sends the answer as it came once the verdict is clean; any other
// verdict closes the connection. Nagle is off on the TCP sockets, as in the
// agent. It reads nothing else of the protocol (no chunks, no answers
// without a length) and links nothing of the library, so that it bounds
// from below what any proxy that has every body judged before it passes on
// can cost on the machine: one more process and one daemon round trip per
// object. With --round-trip it prints instead what one round trip between
// two processes over a Unix socket costs here (two hand-offs: each side
// sleeps until the other's byte wakes it), the mean of COUNT in
// microseconds: the price of each hand-off the bench counts.
//
//   floor LISTEN_PORT ORIGIN_PORT DAEMON_SOCKET THREADS
//   floor --round-trip COUNT
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "../floor.h"

namespace {

int listen_port, origin_port;
const char* daemon_path;

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

struct Conn {
  int client = -1, origin = -1, file = -1;
  std::string answer;  // the answer being read: its head, then its body
  size_t head_end = 0;  // 0 until the head is whole
  size_t length = 0;    // its body's Content-Length
  size_t file_size = 0;
  bool judging = false;
  std::string out;  // bytes for the client
  size_t out_at = 0;
};

// The body's Content-Length from a whole head (0 without one).
size_t content_length(const std::string& head) {
  for (size_t at = head.find('\n'); at != std::string::npos && at + 1 < head.size(); at = head.find('\n', at + 1))
    if (strncasecmp(head.c_str() + at + 1, "content-length:", 15) == 0)
      return (size_t)strtoull(head.c_str() + at + 16, nullptr, 10);
  return 0;
}

class Worker {
 public:
  void run() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in here = floor_loopback(listen_port);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(listen_fd_, 256) != 0) {
      perror("floor: listen");
      exit(1);
    }
    daemon_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, daemon_path, sizeof a.sun_path - 1);
    if (connect(daemon_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      perror(daemon_path);
      exit(1);
    }
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{listen_fd_, POLLIN, 0}, {daemon_, POLLIN, 0}});
      for (Conn* c : conns_) {
        fds.push_back({c->client, (short)(c->out.size() > c->out_at ? POLLIN | POLLOUT : POLLIN), 0});
        fds.push_back({c->origin, (short)(c->judging ? 0 : POLLIN), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents) daemon_input();
      // The slots as polled: a verdict above may have closed one.
      std::vector<Conn*> polled(conns_);
      for (size_t k = 0; k < polled.size(); ++k) {
        Conn* c = polled[k];
        if (c->client < 0) continue;
        const short cr = fds[2 + 2 * k].revents, sr = fds[3 + 2 * k].revents;
        bool ok = true;
        if (cr & POLLOUT) ok = flush(c);
        if (ok && (cr & (POLLIN | POLLHUP | POLLERR))) ok = from_client(c);
        if (ok && (sr & (POLLIN | POLLHUP | POLLERR))) ok = from_origin(c);
        if (!ok) drop(c);
      }
      sweep();
      if (fds[0].revents & POLLIN) take_clients();
    }
  }

 private:
  int listen_fd_ = -1, daemon_ = -1;
  std::vector<Conn*> conns_;
  std::deque<Conn*> waiting_;  // the connections whose verdicts are due, in order
  std::string verdicts_;

  void take_clients() {
    for (;;) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in origin = floor_loopback(origin_port);
      if (connect(s, reinterpret_cast<const sockaddr*>(&origin), sizeof origin) != 0) {
        close(c);
        close(s);
        continue;
      }
      floor_nodelay(c);
      floor_nodelay(s);
      auto* conn = new Conn;
      conn->client = c;
      conn->origin = s;
      conn->file = memfd_create("floor", MFD_CLOEXEC);
      conns_.push_back(conn);
    }
  }

  // The client's bytes go to the origin as they stand.
  bool from_client(Conn* c) {
    char bytes[1 << 16];
    ssize_t n = recv(c->client, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN;
    return n > 0 && write_all(c->origin, bytes, (size_t)n);
  }

  bool from_origin(Conn* c) {
    const size_t had = c->answer.size();
    const size_t step = c->head_end && c->head_end + c->length > had ? c->head_end + c->length - had : 1 << 16;
    c->answer.resize(had + step);
    ssize_t n = recv(c->origin, c->answer.data() + had, step, MSG_DONTWAIT);
    c->answer.resize(had + (n > 0 ? (size_t)n : 0));
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    return answer_whole(c);
  }

  // A whole answer goes to the daemon: its body into the file, the HOP
  // request with the file's descriptor.
  bool answer_whole(Conn* c) {
    if (!c->head_end) {
      size_t blank = c->answer.find("\r\n\r\n");
      if (blank == std::string::npos) return true;
      c->head_end = blank + 4;
      c->length = content_length(c->answer.substr(0, c->head_end));
    }
    if (c->answer.size() < c->head_end + c->length) return true;
    if (pwrite(c->file, c->answer.data() + c->head_end, c->length, 0) != (ssize_t)c->length) return false;
    if (c->file_size > c->length && ftruncate(c->file, (off_t)c->length) != 0) return false;
    c->file_size = c->length;
    c->judging = true;
    waiting_.push_back(c);
    floor_send_hop(daemon_, c->file, "body", "http", 0);
    return true;
  }

  // Whole answers of the daemon, in the order of the requests: the action
  // word 0 lets the answer go to its client.
  void daemon_input() {
    char bytes[4096];
    ssize_t n = recv(daemon_, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      fprintf(stderr, "floor: the daemon closed\n");
      exit(1);
    }
    if (n > 0) verdicts_.append(bytes, (size_t)n);
    for (;;) {
      uint32_t len = 0, action = 1;
      if (verdicts_.size() < 16) return;
      memcpy(&len, verdicts_.data(), 4);
      if (verdicts_.size() < len) return;
      memcpy(&action, verdicts_.data() + 12, 4);
      verdicts_.erase(0, len);
      Conn* c = waiting_.front();
      waiting_.pop_front();
      if (c->client < 0) continue;
      if (action != 0) {
        drop(c);
        continue;
      }
      const size_t end = c->head_end + c->length;
      c->out.append(c->answer, 0, end);
      c->answer.erase(0, end);
      c->head_end = c->length = 0;
      c->judging = false;
      if (!flush(c) || !answer_whole(c)) drop(c);
    }
  }

  bool flush(Conn* c) {
    while (c->out_at < c->out.size()) {
      ssize_t w = send(c->client, c->out.data() + c->out_at, c->out.size() - c->out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) return errno == EAGAIN;
      c->out_at += (size_t)w;
    }
    c->out.clear();
    c->out_at = 0;
    return true;
  }

  // Closed now; the record goes once no verdict is due for it.
  void drop(Conn* c) {
    if (c->client < 0) return;
    close(c->client);
    close(c->origin);
    c->client = c->origin = -1;
  }

  void sweep() {
    for (size_t k = 0; k < conns_.size();) {
      Conn* c = conns_[k];
      bool due = false;
      for (Conn* w : waiting_) due = due || w == c;
      if (c->client >= 0 || due) {
        ++k;
        continue;
      }
      close(c->file);
      delete c;
      conns_.erase(conns_.begin() + (long)k);
    }
  }
};

// The mean time of count round trips of one byte between this process and
// a child, in microseconds.
double round_trip_us(int count) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    perror("floor: socketpair");
    exit(1);
  }
  pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    char b;
    while (read(pair[1], &b, 1) == 1 && write(pair[1], &b, 1) == 1) {
    }
    _exit(0);
  }
  close(pair[1]);
  char b = 'x';
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (write(pair[0], &b, 1) != 1 || read(pair[0], &b, 1) != 1) {
      perror("floor: round trip");
      exit(1);
    }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  close(pair[0]);
  waitpid(child, nullptr, 0);
  return took.count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--round-trip") == 0) {
    printf("%.1f\n", round_trip_us(atoi(argv[2]) > 0 ? atoi(argv[2]) : 1));
    return 0;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: floor LISTEN_PORT ORIGIN_PORT DAEMON_SOCKET THREADS | --round-trip COUNT\n");
    return 2;
  }
  listen_port = atoi(argv[1]);
  origin_port = atoi(argv[2]);
  daemon_path = argv[3];
  const int threads = atoi(argv[4]) > 0 ? atoi(argv[4]) : 1;
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i) all.emplace_back([] { Worker().run(); });
  for (auto& t : all) t.join();
}
