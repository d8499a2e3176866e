// The floor of bench/proxies/ftp_run: the least that a program in the FTP
// agent's place costs when it holds every file the way the agent must. It
// relays the control dialogue as it comes, standing in for the server's
// passive port (its 227 reply names the floor's own listener), and for each
// data connection spools the file whole into an unlinked file of the spool
// directory, moving it in the kernel as the agent does (splice from the
// socket through a pipe), then, once the sender has ended, gives it to the
// receiver (sendfile) and drops the spool. The sender is the side whose
// data socket speaks first. It parses no command, asks no daemon and judges
// nothing: its verdict is instant, so that it bounds from below what any
// agent that may pass no byte of an unjudged file costs.
//
//   ftp_floor LISTEN_PORT SERVER_ADDR SERVER_PORT SPOOL_DIR
//
// One session at a time, blocking sockets, one thread for the data
// connection beside the control relay. Each file ends with a line on
// standard error: "download|upload spool SECONDS forward SECONDS", the time
// from the sender's first byte to its end and from there to the receiver's
// last byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

constexpr size_t kPiece = 1 << 20;
// The data sockets' buffers, as the agent sets them: a sender's socket
// that splice reads and a receiver's that sendfile fills keep their peers
// busy at a few MiB, where the kernel's own sizing leaves them waiting.
constexpr int kSocketBuffer = 4 << 20;

const char* spool_dir;
sockaddr_in server_control{};

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    fprintf(stderr, "ftp_floor: bad address %s\n", ip);
    exit(2);
  }
  return a;
}

int connect_to(const sockaddr_in& a) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) close(s);
  return -1;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// The whole of what the socket sends, through the pipe, into the spool.
bool spool_all(int from, int pipe_r, int pipe_w, int spool) {
  for (;;) {
    ssize_t n = splice(from, nullptr, pipe_w, nullptr, kPiece, SPLICE_F_MOVE);
    if (n <= 0) return n == 0;
    while (n > 0) {
      ssize_t m = splice(pipe_r, nullptr, spool, nullptr, (size_t)n, SPLICE_F_MOVE);
      if (m <= 0) return false;
      n -= m;
    }
  }
}

// One data connection: the client's, accepted, and the server's passive
// port; the sender's file whole into the spool, then to the receiver.
void hold_and_forward(int listener, sockaddr_in server_data) {
  int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  int server = client < 0 ? -1 : connect_to(server_data);
  int spool = open(spool_dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  int pipe_fds[2] = {-1, -1};
  if (client >= 0 && server >= 0 && spool >= 0 && pipe2(pipe_fds, O_CLOEXEC) == 0) {
    fcntl(pipe_fds[1], F_SETPIPE_SZ, (int)kPiece);
    pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (poll(both, 2, -1) <= 0) {
    }
    const bool download = !(both[0].revents & (POLLIN | POLLHUP | POLLERR));
    int& to = download ? client : server;
    const int from = download ? server : client;
    setsockopt(from, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(to, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    const double start = seconds();
    bool ok = spool_all(from, pipe_fds[0], pipe_fds[1], spool);
    const double spooled = seconds();
    for (off_t at = 0; ok;) {
      ssize_t n = sendfile(to, spool, &at, kPiece);
      ok = n > 0;
    }
    close(to);
    to = -1;
    fprintf(stderr, "%s spool %.3f forward %.3f\n", download ? "download" : "upload", spooled - start,
            seconds() - spooled);
  }
  for (int fd : {client, server, spool, pipe_fds[0], pipe_fds[1]})
    if (fd >= 0) close(fd);
}

// A 227 reply in place of the server's: the floor's own listener on the
// address the client reached it at; the server's port is the data thread's.
std::string passive(const std::string& line, int client_control) {
  unsigned h[6];
  size_t open = line.find('(');
  if (open == std::string::npos ||
      sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
    return line;
  sockaddr_in server_data = server_control;
  server_data.sin_port = htons((uint16_t)(h[4] * 256 + h[5]));
  sockaddr_in here{};
  socklen_t len = sizeof here;
  getsockname(client_control, reinterpret_cast<sockaddr*>(&here), &len);
  here.sin_port = 0;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  len = sizeof here;
  if (bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
    close(listener);
    return "425 no data listener\r\n";
  }
  std::thread(hold_and_forward, listener, server_data).detach();
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&here.sin_addr);
  const unsigned port = ntohs(here.sin_port);
  char reply[128];
  snprintf(reply, sizeof reply, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).\r\n", a[0], a[1], a[2], a[3],
           port >> 8, port & 255);
  return reply;
}

// Relays the control dialogue until either side ends it.
void session(int client) {
  int server = connect_to(server_control);
  if (server < 0) {
    close(client);
    return;
  }
  int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string from_server;
  char bytes[4096];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (bool up = true; up;) {
    if (poll(fds, 2, -1) <= 0) continue;
    if (fds[0].revents) {
      ssize_t n = read(client, bytes, sizeof bytes);
      up = n > 0 && write_all(server, bytes, (size_t)n);
    }
    if (up && fds[1].revents) {
      ssize_t n = read(server, bytes, sizeof bytes);
      up = n > 0;
      if (up) from_server.append(bytes, (size_t)n);
      for (size_t eol; up && (eol = from_server.find('\n')) != std::string::npos;) {
        std::string line = from_server.substr(0, eol + 1);
        from_server.erase(0, eol + 1);
        if (line.compare(0, 4, "227 ") == 0) line = passive(line, client);
        up = write_all(client, line.data(), line.size());
      }
    }
  }
  close(server);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ftp_floor LISTEN_PORT SERVER_ADDR SERVER_PORT SPOOL_DIR\n");
    return 2;
  }
  setvbuf(stderr, nullptr, _IOLBF, 0);
  server_control = address(argv[2], atoi(argv[3]));
  spool_dir = argv[4];
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any = address("0.0.0.0", atoi(argv[1]));
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 16) != 0) {
    perror("ftp_floor: listen");
    return 1;
  }
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) session(c);
  }
}
