// Test driver of the network helpers: reads one command a line from standard
// input, runs it through the library and answers with one line on standard
// output, so that a system test can play listener, transparent proxy, server
// and client in network namespaces. Keeps its sockets until it ends. Logs to
// syslog with every class, so the test reads the helpers' messages there.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "agent/net.h"
#include "log/log.h"

// listen() of the library, failing once with a chosen error when asked to:
// the only way to see the listen failure text, since a bound TCP socket
// otherwise always listens.
static int g_fail_listen = 0;
// Being defined in the program with C linkage, this takes the place of the C library's listen for
// callers whose symbol resolves to the program's own, which is how a call inside the library gets
// here.
extern "C" int listen(int fd, int backlog) {
  using listen_fn = int (*)(int, int);
  // RTLD_NEXT looks for the definition after this one; calling listen by name would only come back
  // here without end.
  static listen_fn real = reinterpret_cast<listen_fn>(dlsym(RTLD_NEXT, "listen"));
  if (g_fail_listen) {
    // One call uses the failure up: errno takes the chosen error before the variable is cleared,
    // so the next listen reaches the real function.
    errno = g_fail_listen;
    g_fail_listen = 0;
    return -1;
  }
  return real(fd, backlog);
}

namespace {

std::string text(const sockaddr_in& s) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &s.sin_addr, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(s.sin_port));
}

void answer(const std::string& line) {
  printf("%s\n", line.c_str());
  // Output to a pipe is fully buffered, so without the flush a test waiting for its answer would
  // not see it in time.
  fflush(stdout);
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error also counts as readable, so the read or accept that follows meets
  // it; a timeout after 20 seconds and a failing poll both give false.
  return poll(&p, 1, 20000) == 1;
}

// One line from a socket, without its line end; empty on failure.
std::string read_line(int fd) {
  std::string s;
  char c;
  // One byte at a time, so nothing behind the newline is taken from the socket. The 20 seconds
  // apply to each byte, and what came before a timeout or a close is returned: "ab" and a close
  // give "ab".
  while (s.size() < 4096 && wait_readable(fd) && read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    s += c;
  }
  return s;
}

bool write_line(int fd, const std::string& s) {
  std::string l = s + "\n";
  return write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

int accept_one(int lfd) {
  // poll ignores a negative descriptor and would sit out the whole wait, so a missing listener is
  // refused first.
  if (lfd < 0 || !wait_readable(lfd)) return -1;
  return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The pointer borrows from the argument's string and is valid only as long as the command's words.
const char* host_arg(const std::string& h) { return h == "-" ? nullptr : h.c_str(); }

}  // namespace

int main() {
  log_init_syslog_log("net_probe", "daemon", "error:warning:debug");
  get_original_dst_init();
  // A snapshot for the exclusion checks. Only the "ifaces" command renews it, so a test that
  // changes addresses must send that before "accept" or "exclude".
  iface* ifaces = getifaces();

  // State carried between commands: "listen" feeds "accept" and "serve", "connect" feeds "send",
  // and "accept" leaves conn and conn_dst for "relay".
  int last_listen = -1, last_listen_port = 0, client = -1, conn = -1;
  sockaddr_in conn_dst{};
  char buf[8192];
  while (fgets(buf, sizeof buf, stdin)) {
    buf[strcspn(buf, "\r\n")] = 0;
    std::vector<std::string> w;
    // Arguments cannot hold spaces: "send a b" makes three words, matches no branch and is
    // answered as an unknown command.
    for (char* t = strtok(buf, " "); t; t = strtok(nullptr, " ")) w.emplace_back(t);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "quit") break;
    if (cmd == "listen" && w.size() == 3) {
      int fd = create_inet_socket(host_arg(w[1]), atoi(w[2].c_str()));
      // A failed attempt leaves the earlier listener and its port in use.
      if (fd >= 0) last_listen = fd, last_listen_port = atoi(w[2].c_str());
      answer("fd " + std::to_string(fd));
    } else if (cmd == "listen_addr" && w.size() == 3) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(atoi(w[2].c_str())));
      inet_pton(AF_INET, w[1].c_str(), &sin.sin_addr);
      int fd = create_inet_socket(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      if (fd >= 0) last_listen = fd, last_listen_port = atoi(w[2].c_str());
      answer("fd " + std::to_string(fd));
    } else if (cmd == "unix" && w.size() == 3) {
      std::string name = w[1];
      if (name[0] == '@') name[0] = 0;  // an abstract name
      int fd = create_unix_socket(name.c_str(), static_cast<unsigned>(strtoul(w[2].c_str(), nullptr, 8)));
      answer("fd " + std::to_string(fd));
    } else if (cmd == "fail_listen") {
      g_fail_listen = EADDRINUSE;
      answer("ok");
    } else if (cmd == "rlimit" && w.size() == 2) {
      rlimit r{};
      getrlimit(RLIMIT_NOFILE, &r);
      // Only the soft limit changes; a value above the hard limit makes setrlimit fail and is
      // answered "error".
      r.rlim_cur = strtoul(w[1].c_str(), nullptr, 10);
      answer(setrlimit(RLIMIT_NOFILE, &r) == 0 ? "ok" : "error");
    } else if (cmd == "connect" && w.size() == 3) {
      client = connect_inet_socket(host_arg(w[1]), atoi(w[2].c_str()));
      answer("fd " + std::to_string(client));
    } else if (cmd == "send" && w.size() == 2) {
      bool ok = client >= 0 && write_line(client, w[1]);
      answer("reply " + (ok ? read_line(client) : std::string()));
    } else if (cmd == "accept") {
      conn = accept_one(last_listen);
      sockaddr_in local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      if (conn < 0 || getsockname(conn, reinterpret_cast<sockaddr*>(&local), &ll) < 0 ||
          getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &pl) < 0) {
        answer("accept failed");
        continue;
      }
      // The destination found here stays in conn_dst, where "relay" picks it up; the exclusion
      // result is reported but does not stop a later relay.
      int rc = get_original_dst(conn, &local, &peer, &conn_dst);
      char host[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &conn_dst.sin_addr, host, sizeof host);
      int ex = check_exclude_inet_socket(host, ntohs(conn_dst.sin_port), ifaces, last_listen_port);
      answer("accepted local " + text(local) + " peer " + text(peer) + " dst " + text(conn_dst) + " rc " +
             std::to_string(rc) + " exclude " + std::to_string(ex));
    } else if (cmd == "relay") {
      std::string line = conn >= 0 ? read_line(conn) : std::string();
      char host[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &conn_dst.sin_addr, host, sizeof host);
      // The proxy's part: a line from the accepted client goes to the destination that "accept"
      // found, and the reply goes back on conn. Against "serve", the line "hi" returns as
      // "echo-hi" and the answer is "relayed hi".
      int up = connect_inet_socket(host, ntohs(conn_dst.sin_port));
      std::string reply = up >= 0 && write_line(up, line) ? read_line(up) : std::string();
      bool ok = !reply.empty() && write_line(conn, reply);
      if (up >= 0) close(up);
      answer(ok ? "relayed " + line : "relay failed");
    } else if (cmd == "serve") {
      int fd = accept_one(last_listen);
      sockaddr_in peer{};
      socklen_t pl = sizeof peer;
      if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) < 0) {
        answer("serve failed");
        continue;
      }
      std::string line = read_line(fd);
      write_line(fd, "echo-" + line);
      close(fd);
      answer("served " + line + " peer " + text(peer));
    } else if (cmd == "ifaces") {
      qvn_freeifaces(ifaces);
      ifaces = getifaces();
      for (const iface* i = ifaces; i; i = i->next) {
        char a[INET6_ADDRSTRLEN] = "";
        if (i->kind & 2) get_inaddr(&i->ipv4.addr, a, sizeof a);
        if (i->kind & 4) get_in6addr(&i->ipv6.addr, a, sizeof a);
        // Bit 1 of kind selects the hardware address, 2 IPv4 and 4 IPv6; with several set, the
        // last one written to the buffer is shown.
        if (i->kind & 1)
          snprintf(a, sizeof a, "%02x:%02x:%02x:%02x:%02x:%02x", i->mac[0], i->mac[1], i->mac[2], i->mac[3],
                   i->mac[4], i->mac[5]);
        char mask[INET6_ADDRSTRLEN] = "-";
        if (i->kind & 2) snprintf(mask, sizeof mask, "%d", get_inaddr_netmask(&i->ipv4.netmask));
        answer(std::string("iface ") + i->name + " " + std::to_string(i->kind) + " " + a + " " + mask);
      }
      dumpifaces(ifaces);
      // The number of interface lines varies, so this marks where the list stops.
      answer("end");
    } else if (cmd == "exclude" && w.size() == 4) {
      int lp = atoi(w[1].c_str()), port = atoi(w[3].c_str());
      int ex = check_exclude_inet_socket(w[2].c_str(), port, ifaces, lp);
      int c = connect_nonblock_inet_socket_exclude(w[2].c_str(), port, ifaces, lp);
      if (c >= 0) close(c);
      // A descriptor number would vary between runs, so success is shown as 0 while a negative
      // result is kept.
      answer("exclude " + std::to_string(ex) + " connect " + std::to_string(c < 0 ? c : 0));
    } else if (cmd == "exclude6" && w.size() == 4) {
      sockaddr_in6 s{};
      s.sin6_family = AF_INET6;
      s.sin6_port = htons(static_cast<uint16_t>(atoi(w[3].c_str())));
      inet_pton(AF_INET6, w[2].c_str(), &s.sin6_addr);
      int lp = atoi(w[1].c_str());
      int ex = check_exclude_inet_socket(&s, ifaces, lp);
      int c = connect_nonblock_inet_socket_exclude(&s, ifaces, lp);
      if (c >= 0) close(c);
      answer("exclude " + std::to_string(ex) + " connect " + std::to_string(c < 0 ? c : 0));
    } else {
      answer("error unknown command " + cmd);
    }
  }
  qvn_freeifaces(ifaces);
  return 0;
}
