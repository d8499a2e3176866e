// The floor of a relaying agent, for bench/proxies/smtp_run and
// bench/mailbox/run: one process, one thread and one poll loop that accepts
// on 127.0.0.1:LISTEN_PORT (on every address of the host when a server
// address is given), connects each client to SERVER_ADDR:SERVER_PORT
// (127.0.0.1 by default) and copies the bytes both ways as they come (Nagle
// off on both sockets, as in the agents). It reads nothing of the protocol,
// scans nothing and spools nothing, so that it bounds from below what any
// agent that stands between two peers can cost: every exchange of a session
// crosses one more process.
//
//   relay LISTEN_PORT SERVER_PORT [SERVER_ADDR]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../floor.h"

namespace {

sockaddr_in address(in_addr_t host, int port) {
  sockaddr_in a = floor_loopback(port);
  a.sin_addr.s_addr = host;
  return a;
}

// Copies what one side holds to the other; false once either is done.
bool copy(int from, int to) {
  static char bytes[1 << 16];
  ssize_t n = read(from, bytes, sizeof bytes);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, bytes + off, (size_t)(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  in_addr_t server_host = htonl(INADDR_LOOPBACK);
  if ((argc != 3 && argc != 4) || (argc == 4 && inet_pton(AF_INET, argv[3], &server_host) != 1)) {
    fprintf(stderr, "usage: relay LISTEN_PORT SERVER_PORT [SERVER_ADDR]\n");
    return 2;
  }
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in here = address(htonl(argc == 4 ? INADDR_ANY : INADDR_LOOPBACK), atoi(argv[1]));
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(listen_fd, 256) != 0) {
    perror("relay: listen");
    return 1;
  }
  const sockaddr_in server = address(server_host, atoi(argv[2]));
  std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};  // then pairs: client, server
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t k = 1; k + 1 < fds.size();) {
      bool ok = true;
      if (fds[k].revents) ok = copy(fds[k].fd, fds[k + 1].fd);
      if (ok && fds[k + 1].revents) ok = copy(fds[k + 1].fd, fds[k].fd);
      if (ok) {
        k += 2;
        continue;
      }
      close(fds[k].fd);
      close(fds[k + 1].fd);
      fds.erase(fds.begin() + (long)k, fds.begin() + (long)k + 2);
    }
    if (fds[0].revents & POLLIN) {
      int c = accept(listen_fd, nullptr, nullptr);
      if (c < 0) continue;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        close(c);
        close(s);
        continue;
      }
      floor_nodelay(c);
      floor_nodelay(s);
      fds.push_back({c, POLLIN, 0});
      fds.push_back({s, POLLIN, 0});
    }
  }
}
