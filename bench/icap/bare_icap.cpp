// The floor of the ICAP bench: an ICAP service that does nothing but take
// each body whole and give it back, in squid's place of tolva_icap. It
// offers squid the same OPTIONS (methods, 204, and the preview fields that
// tolva_icap sends, given on the command line), answers a preview's end with 100 Continue, holds every body until
// its end (a verdict needs the whole body) with the answer's header sent
// ahead once the body outgrows squid's buffer (as tolva_icap does, or squid
// stops reading the origin), and answers 204 where squid allows it, else
// echoes the response header and the body as one chunk. No spool, no
// daemon, no parsing beyond the framing: what squid's ICAP exchange costs
// with the least a service can do.
//
// Usage: bare_icap PORT [FIELD...]
//   FIELD: a header line of the OPTIONS answer, such as "Preview: 1024".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// Body bytes held before the answer's header goes out (tolva_icap's bound).
constexpr size_t kHold = 61440;
constexpr size_t kRead = 65536;

std::string g_options;

enum class phase { head, encapsulated, chunk_size, chunk_data, chunk_end, trailer };

struct session {
  int fd = -1;
  std::string in, out;
  size_t at = 0;  // parsed up to here in `in`
  phase ph = phase::head;
  bool respmod = false, allow_204 = false, preview = false, continued = false, ieof = false, header_sent = false;
  bool null_body = false;
  bool watching_out = false;  // EPOLLOUT asked for
  size_t encapsulated = 0;    // bytes of encapsulated headers after the ICAP head
  size_t echo_from = 0;       // offset of the header to echo within them
  size_t chunk_left = 0;
  std::string echoed, body;
};

// The value of a header field of the ICAP head, or empty.
std::string_view field(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (head.size() - pos > name.size() && strncasecmp(head.data() + pos, name.data(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      size_t v = pos + name.size() + 1, end = head.find("\r\n", v);
      while (v < end && head[v] == ' ') ++v;
      return head.substr(v, end - v);
    }
  }
  return {};
}

// The offset after "name=" in an Encapsulated value, or npos.
size_t encap_offset(std::string_view value, std::string_view name) {
  const size_t p = value.find(name);
  if (p == std::string_view::npos || p + name.size() >= value.size() || value[p + name.size()] != '=')
    return std::string_view::npos;
  return strtoul(std::string(value.substr(p + name.size() + 1)).c_str(), nullptr, 10);
}

void header_200(session& s) {
  char line[160];
  snprintf(line, sizeof line, "ICAP/1.0 200 OK\r\nISTag: \"bare\"\r\nEncapsulated: %s=0, %s=%zu\r\n\r\n",
           s.respmod ? "res-hdr" : "req-hdr", s.respmod ? "res-body" : "req-body", s.echoed.size());
  s.out += line;
  s.out += s.echoed;
  s.header_sent = true;
}

void answer(session& s) {
  if (!s.header_sent && s.allow_204) {
    s.out += "ICAP/1.0 204 No Content\r\nISTag: \"bare\"\r\nEncapsulated: null-body=0\r\n\r\n";
  } else if (!s.header_sent && s.null_body) {
    char line[160];
    snprintf(line, sizeof line, "ICAP/1.0 200 OK\r\nISTag: \"bare\"\r\nEncapsulated: %s=0, null-body=%zu\r\n\r\n",
             s.respmod ? "res-hdr" : "req-hdr", s.echoed.size());
    s.out += line;
    s.out += s.echoed;
  } else {
    if (!s.header_sent) header_200(s);
    if (!s.body.empty()) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", s.body.size());
      s.out += size;
      s.out += s.body;
      s.out += "\r\n";
    }
    s.out += "0\r\n\r\n";
  }
  s.body.clear();
  s.echoed.clear();
  s.header_sent = s.continued = s.ieof = false;
  s.ph = phase::head;
}

// The ICAP head is whole: false on one this service cannot follow.
bool begin(session& s, std::string_view head) {
  const std::string_view method = head.substr(0, head.find(' '));
  if (method == "OPTIONS") {
    s.out += g_options;
    return true;
  }
  s.respmod = method == "RESPMOD";
  s.allow_204 = field(head, "Allow").find("204") != std::string_view::npos;
  s.preview = !field(head, "Preview").empty();
  const std::string_view encap = field(head, "Encapsulated");
  const size_t hdr = encap_offset(encap, s.respmod ? "res-hdr" : "req-hdr");
  size_t body = encap_offset(encap, s.respmod ? "res-body" : "req-body");
  s.null_body = body == std::string_view::npos;
  if (s.null_body) body = encap_offset(encap, "null-body");
  if (body == std::string_view::npos) return false;
  s.encapsulated = body;
  s.echo_from = hdr == std::string_view::npos ? body : hdr;
  s.ph = phase::encapsulated;
  return true;
}

// Parses what came; false when the session must end.
bool feed(session& s) {
  for (;;) {
    if (s.at == s.in.size() || s.at >= kRead) {
      s.in.erase(0, s.at);
      s.at = 0;
    }
    std::string_view rest(s.in.data() + s.at, s.in.size() - s.at);
    switch (s.ph) {
      case phase::head: {
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) return true;
        s.at += end + 4;
        if (!begin(s, rest.substr(0, end + 2))) return false;
        break;
      }
      case phase::encapsulated:
        if (rest.size() < s.encapsulated) return true;
        s.echoed.assign(rest.substr(s.echo_from, s.encapsulated - s.echo_from));
        s.at += s.encapsulated;
        if (s.null_body) answer(s);
        else s.ph = phase::chunk_size;
        break;
      case phase::chunk_size: {
        const size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) return true;
        const std::string line(rest.substr(0, end));
        s.at += end + 2;
        s.chunk_left = strtoul(line.c_str(), nullptr, 16);
        if (s.chunk_left == 0) {
          s.ieof = line.find("ieof") != std::string::npos;
          s.ph = phase::trailer;
        } else {
          s.ph = phase::chunk_data;
        }
        break;
      }
      case phase::chunk_data: {
        if (rest.empty()) return true;
        const size_t n = rest.size() < s.chunk_left ? rest.size() : s.chunk_left;
        s.body.append(rest.substr(0, n));
        s.at += n;
        s.chunk_left -= n;
        if (s.chunk_left == 0) s.ph = phase::chunk_end;
        if (!s.header_sent && s.respmod && s.body.size() >= kHold) header_200(s);
        break;
      }
      case phase::chunk_end:
        if (rest.size() < 2) return true;
        s.at += 2;
        s.ph = phase::chunk_size;
        break;
      case phase::trailer: {
        const size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) return true;
        s.at += end + 2;
        if (end != 0) break;  // a trailer line
        if (s.preview && !s.ieof && !s.continued) {
          s.continued = true;
          s.out += "ICAP/1.0 100 Continue\r\n\r\n";
          s.ph = phase::chunk_size;
        } else {
          answer(s);
        }
        break;
      }
    }
  }
}

bool flush(session& s) {
  while (!s.out.empty()) {
    const ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    s.out.erase(0, (size_t)n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [FIELD...]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_options = "ICAP/1.0 200 OK\r\nMethods: RESPMOD,REQMOD\r\nService: bare\r\nISTag: \"bare\"\r\nAllow: 204\r\n";
  for (int i = 2; i < argc; ++i) g_options += std::string(argv[i]) + "\r\n";
  g_options += "Max-Connections: 1000\r\nEncapsulated: null-body=0\r\n\r\n";

  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 512) != 0) {
    perror("bare_icap: listen");
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, session> sessions;
  static char buf[kRead];
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          sessions[c].fd = c;
          epoll_event cev = {};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      session& s = sessions[fd];
      bool alive = true;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const ssize_t got = recv(fd, buf, sizeof buf, 0);
          if (got > 0) {
            s.in.append(buf, (size_t)got);
            if ((size_t)got < sizeof buf) break;
            continue;
          }
          if (got == 0 || errno != EAGAIN) alive = false;
          break;
        }
        alive = feed(s) && alive;
      }
      alive = alive && flush(s);
      if (!alive) {
        close(fd);
        sessions.erase(fd);
        continue;
      }
      if (s.watching_out == s.out.empty()) {
        s.watching_out = !s.out.empty();
        epoll_event cev = {};
        cev.events = EPOLLIN | (s.watching_out ? (uint32_t)EPOLLOUT : 0u);
        cev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
}
