// The floor of a scanning HTTP proxy, for bench/http/run: THREADS threads,
// each with one poll loop, its own listening socket on 127.0.0.1:LISTEN_PORT
// (SO_REUSEPORT) and one kept connection to the daemon at DAEMON_SOCKET. It
// connects each client to 127.0.0.1:ORIGIN_PORT and sends the client's bytes
// on as they come (the origin takes a request target in absolute form; one
// request at a time per connection, as wrk and curl send them); of each
// answer it reads the head to its blank line and the body by its
// Content-Length into a memory file of the connection (what did not come
// with the head moves there in the kernel), asks the daemon about that file
// (a minimal HOP request with the descriptor) and sends the answer once the
// verdict is clean (a body that came whole with its head from memory, with
// it, a longer one from the file); any other verdict closes the connection.
// Nagle is off on the TCP sockets, as in the agent. It reads nothing else of
// the protocol (no chunks, no answers without a length) and links nothing of
// the library, so that it bounds from below what any proxy that has every
// body judged before it passes on can cost on the machine: one more process
// and one daemon round trip per object. With --round-trip it prints instead
// what one round trip between two processes over a Unix socket costs here
// (two hand-offs: each side sleeps until the other's byte wakes it), the
// mean of COUNT in microseconds: the price of each hand-off the bench counts.
//
//   floor LISTEN_PORT ORIGIN_PORT DAEMON_SOCKET THREADS
//   floor --round-trip COUNT
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <csignal>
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

// One client connection with its origin connection. An answer's head is
// read into head (with the body when it comes whole in the same read, and
// then sent from there); a longer body moves from the origin's socket into
// the file in the kernel (splice) and from the file to the client
// (sendfile).
struct Conn {
  int client = -1, origin = -1, file = -1;
  std::string head;
  size_t head_end = 0;  // 0 until the head is whole
  size_t length = 0;    // its body's Content-Length
  size_t in_file = 0;   // the body's bytes in the file
  size_t file_size = 0;
  // The file's pages went to a socket (sendfile), where the client may
  // read them after the call: the next body goes to a file cut to nothing,
  // as in the agent, never over them.
  bool lent = false;
  bool inline_body = false;  // the body came whole with the head
  bool judging = false, sending = false;
  size_t head_sent = 0;
  off_t body_sent = 0;
};

// The body's Content-Length from the head that ends at end (0 without one).
size_t content_length(const std::string& answer, size_t end) {
  for (size_t at = answer.find('\n'); at != std::string::npos && at + 16 < end; at = answer.find('\n', at + 1))
    if (strncasecmp(answer.c_str() + at + 1, "content-length:", 15) == 0)
      return (size_t)strtoull(answer.c_str() + at + 16, nullptr, 10);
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
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
      perror("floor: pipe");
      exit(1);
    }
    fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{listen_fd_, POLLIN, 0}, {daemon_, POLLIN, 0}});
      for (Conn* c : conns_) {
        fds.push_back({c->client, (short)(c->sending ? POLLIN | POLLOUT : POLLIN), 0});
        fds.push_back({c->origin, (short)(c->judging || c->sending ? 0 : POLLIN), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents) daemon_input();
      // The slots as polled (a verdict above may have closed one, which
      // stays in its place until the sweep).
      for (size_t k = 0; k < conns_.size(); ++k) {
        Conn* c = conns_[k];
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
  int pipe_[2] = {-1, -1};  // from an origin's socket to a file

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
    if (c->head_end) return body_in(c);
    static thread_local char bytes[1 << 16];
    ssize_t n = recv(c->origin, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    c->head.append(bytes, (size_t)n);
    size_t blank = c->head.find("\r\n\r\n");
    if (blank == std::string::npos) return true;
    c->head_end = blank + 4;
    c->length = content_length(c->head, c->head_end);
    // One request at a time: nothing comes after the answer.
    const size_t came = c->head.size() - c->head_end;
    if (came > c->length) return false;
    if (c->lent && ftruncate(c->file, 0) != 0) return false;
    if (c->lent) c->file_size = 0;
    c->lent = false;
    if (came && pwrite(c->file, c->head.data() + c->head_end, came, 0) != (ssize_t)came) return false;
    c->in_file = came;
    c->inline_body = came == c->length;
    if (!c->inline_body) c->head.resize(c->head_end);
    return c->in_file == c->length ? judge(c) : true;
  }

  // The rest of the body, from the socket to the file through the pipe.
  bool body_in(Conn* c) {
    ssize_t n = splice(c->origin, nullptr, pipe_[1], nullptr, c->length - c->in_file, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    for (loff_t at = (loff_t)c->in_file; n > 0;) {
      ssize_t w = splice(pipe_[0], nullptr, c->file, &at, (size_t)n, SPLICE_F_MOVE);
      if (w <= 0) return false;
      n -= w;
      c->in_file = (size_t)at;
    }
    return c->in_file == c->length ? judge(c) : true;
  }

  // The whole body is in the file: the daemon is asked about it.
  bool judge(Conn* c) {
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
      c->judging = false;
      c->sending = true;
      if (!flush(c)) drop(c);
    }
  }

  // The judged answer to the client: the head (with an inline body) from
  // memory, a longer body from the file; once it is out the connection
  // reads the next answer.
  bool flush(Conn* c) {
    const size_t from_memory = c->inline_body ? c->head_end + c->length : c->head_end;
    while (c->head_sent < from_memory) {
      const int more = c->inline_body ? 0 : MSG_MORE;
      ssize_t w = send(c->client, c->head.data() + c->head_sent, from_memory - c->head_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (w < 0) return errno == EAGAIN;
      c->head_sent += (size_t)w;
    }
    while (!c->inline_body && (size_t)c->body_sent < c->length) {
      ssize_t w = sendfile(c->client, c->file, &c->body_sent, c->length - (size_t)c->body_sent);
      if (w < 0) return errno == EAGAIN;
      if (w == 0) return false;
      c->lent = true;
    }
    c->head.clear();
    c->head_end = c->length = c->in_file = c->head_sent = 0;
    c->body_sent = 0;
    c->inline_body = c->sending = false;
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
  // A client gone while its body goes out from the file (sendfile has no
  // MSG_NOSIGNAL) ends its connection, not the program.
  signal(SIGPIPE, SIG_IGN);
  listen_port = atoi(argv[1]);
  origin_port = atoi(argv[2]);
  daemon_path = argv[3];
  const int threads = atoi(argv[4]) > 0 ? atoi(argv[4]) : 1;
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i) all.emplace_back([] { Worker().run(); });
  for (auto& t : all) t.join();
}
