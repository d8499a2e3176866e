// Network helpers of the agents (see net.h). Owns only the process-wide
// original-destination lookup state, set once at start. Every failure is
// logged here as a warning and returned as -1 (or null); nothing here ends the
// program except a missing interface list and a broken invariant. Sockets are
// close-on-exec from their creation.
#include "agent/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"

namespace {

constexpr int kBacklog = 128;
constexpr size_t kUnixNameMax = 107;  // bytes of a name, the leading 0 of an abstract one included

// Closes the descriptor on every early return unless released.
struct FdHolder {
  int fd = -1;
  explicit FdHolder(int f) : fd(f) {}
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;
  ~FdHolder() {
    if (fd >= 0) {
      int saved = errno;
      close(fd);
      errno = saved;
    }
  }
  int release() { int f = fd; fd = -1; return f; }
};

struct AddrInfoHolder {
  addrinfo* ai;
  explicit AddrInfoHolder(addrinfo* a) : ai(a) {}
  AddrInfoHolder(const AddrInfoHolder&) = delete;
  AddrInfoHolder& operator=(const AddrInfoHolder&) = delete;
  ~AddrInfoHolder() { if (ai) freeaddrinfo(ai); }
};

// Where the warnings go: the event log, and standard error too while an
// agent's start-up makes its listening socket (create_listen_socket).
thread_local int g_route = 2;

// Every message of these helpers is a warning; `format` comes from getstring.
void warn(const char* format, const char* what, int err) {
  do_log(g_route, 2, "warning", format, what, tolva_strerror(err));
}

void warn_socket(int err) {
  do_log(g_route, 2, "warning", getstring("IDBA_ERROR_SOCKET|Cannot create socket: %s"), tolva_strerror(err));
}

void warn_setsockopt(int err) {
  do_log(g_route, 2, "warning", getstring("IDBA_ERROR_SETSOCKOPT|Cannot set socket parameters: %s"), tolva_strerror(err));
}

// "%s:%i" of host and port, an empty host for none.
struct HostPortText {
  char text[1100];
  HostPortText(const char* host, int port) { snprintf(text, sizeof text, "%s:%i", host ? host : "", port); }
};

// Binds and listens on a socket made for `addr`; `shown` names it in messages.
int listen_on(int family, int socktype, int protocol, const sockaddr* addr, socklen_t len, const char* shown) {
  FdHolder fd(socket(family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (fd.fd < 0) {
    warn_socket(errno);
    return -1;
  }
  int one = 1;
  if (setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    warn_setsockopt(errno);
    return -1;
  }
  if (bind(fd.fd, addr, len) < 0) {
    int e = errno;
    warn(getstring("IDBA_ERROR_BIND|Cannot bind to %s: %s"), shown, e);
    return -1;
  }
  if (listen(fd.fd, kBacklog) < 0) {
    int e = errno;
    warn(getstring("IDBA_ERROR_LISTEN|Cannot listen on %s: %s"), shown, e);
    return -1;
  }
  do_log(0, 0x80, "debug", "Server is listening on %s", shown);
  return fd.release();
}

// Fills a local address from the name convention of the daemon's socket:
// a first byte 0 is an abstract name, padded with NUL bytes to the full
// address. Returns false (errno ENAMETOOLONG or EINVAL) for a name that does
// not fit or is empty.
bool make_unix_addr(const char* name, sockaddr_un* sun) {
  memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  if (!name) {
    errno = EINVAL;
    return false;
  }
  size_t n = name[0] ? strnlen(name, kUnixNameMax + 1) : 1 + strnlen(name + 1, kUnixNameMax);
  if (n > kUnixNameMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (n < 2 && !name[0]) {  // an abstract name needs at least one character
    errno = EINVAL;
    return false;
  }
  memcpy(sun->sun_path, name, n);
  return true;
}

// The name as messages show it: without the leading 0 of an abstract name.
const char* unix_shown(const char* name) {
  if (!name) return "(null)";
  return name[0] ? name : name + 1;
}

bool in_v4_this_host_ranges(in_addr a) {
  uint32_t h = ntohl(a.s_addr);
  return (h >> 24) == 127 || (h >> 24) == 0;  // loopback 127.0.0.0/8 and "this network" 0.0.0.0/8
}

bool v4_in_list(in_addr a, const iface* list) {
  for (const iface* i = list; i; i = i->next)
    if ((i->kind & QVN_IFACE_INET) && i->ipv4.addr.s_addr == a.s_addr) return true;
  return false;
}

bool v6_in_list(const in6_addr& a, const iface* list) {
  for (const iface* i = list; i; i = i->next)
    if ((i->kind & QVN_IFACE_INET6) && memcmp(&i->ipv6.addr, &a, sizeof a) == 0) return true;
  return false;
}

// Whether an IPv4 address reaches this host. The list read at start is
// looked at first; loopback and 0.0.0.0/8 always do; an address missing
// from that list is looked up in a fresh list, since addresses can be added
// after start. Only asked when the port is the proxy's own, so the fresh read
// is rare.
bool v4_is_this_host(in_addr a, const iface* ifaces) {
  if (in_v4_this_host_ranges(a) || v4_in_list(a, ifaces)) return true;
  iface* now = qvn_getifaces();
  bool found = v4_in_list(a, now);
  qvn_freeifaces(now);
  return found;
}

bool v6_is_this_host(const in6_addr& a, const iface* ifaces) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    memcpy(&v4, &a.s6_addr[12], 4);
    return v4_is_this_host(v4, ifaces);
  }
  if (v6_in_list(a, ifaces)) return true;
  iface* now = qvn_getifaces();
  bool found = v6_in_list(a, now);
  qvn_freeifaces(now);
  return found;
}

// A non-blocking connect to `addr`: the descriptor when it is done or in
// progress, else -1 with the connect warning naming `shown`.
int connect_nonblock(const sockaddr* addr, socklen_t len, const char* shown) {
  FdHolder fd(socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    warn_socket(errno);
    return -1;
  }
  int fl = fcntl(fd.fd, F_GETFL);
  if (fl < 0 || fcntl(fd.fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    warn_setsockopt(errno);
    return -1;
  }
  if (connect(fd.fd, addr, len) < 0 && errno != EINPROGRESS) {
    int e = errno;
    warn(getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), shown, e);
    return -1;
  }
  return fd.release();
}

// The original-destination lookup device: -2 before get_original_dst_init,
// -1 after it (the lookup is a socket option and needs no device).
std::atomic<int> g_dst_device{-2};

}  // namespace

addrinfo* my_getaddrinfo(const char* host, int port, int family, int log) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc, err = 0;
  if (port < 0 || port > 65535) {
    rc = EAI_SERVICE;
  } else {
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    rc = getaddrinfo(host, service, &hints, &res);
    err = errno;
    if (rc == 0 && !res) rc = EAI_NONAME;
  }
  if (rc == 0) return res;
  if (res) freeaddrinfo(res);
  qvn_set_errno(QVN_ETYPE_RESOLVER, rc);
  if (log) {
    char shown[1100];
    snprintf(shown, sizeof shown, "%s:%i", host ? host : "(null)", port);
    do_log(g_route, 2, "warning", getstring("IDBA_ERROR_GETADDRINFO|Cannot resolve %s: %s"), shown,
           rc == EAI_SYSTEM ? tolva_strerror(err) : addrinfo_strerror(rc));
  }
  return nullptr;
}

sockaddr_in* get_sockaddr_in(const char* host, int port, int log, sockaddr_in* out) {
  if (!out) return nullptr;
  AddrInfoHolder ai(my_getaddrinfo(host, port, AF_INET, log));
  if (!ai.ai) return nullptr;
  if (ai.ai->ai_family != AF_INET || ai.ai->ai_addrlen < sizeof *out) return nullptr;
  memcpy(out, ai.ai->ai_addr, sizeof *out);
  return out;
}

int create_inet_socket(const char* host, int port) {
  AddrInfoHolder ai(my_getaddrinfo(host, port, AF_INET, 1));
  if (!ai.ai) return -1;
  HostPortText shown(host, port);
  return listen_on(ai.ai->ai_family, ai.ai->ai_socktype, ai.ai->ai_protocol, ai.ai->ai_addr, ai.ai->ai_addrlen,
                   shown.text);
}

int create_listen_socket(const char* host, int port) {
  g_route = 3;
  int fd = create_inet_socket(host, port);
  g_route = 2;
  return fd;
}

int create_inet_socket(const sockaddr* addr, unsigned len) {
  char shown[INET6_ADDRSTRLEN + 16] = "";
  if (!addr || len < sizeof(sa_family_t) ||
      (addr->sa_family == AF_INET && len < sizeof(sockaddr_in)) ||
      (addr->sa_family == AF_INET6 && len < sizeof(sockaddr_in6)) ||
      (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
    warn_socket(addr && len >= sizeof(sa_family_t) && addr->sa_family != AF_INET && addr->sa_family != AF_INET6
                    ? EAFNOSUPPORT : EINVAL);
    return -1;
  }
  if (addr->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    snprintf(shown, sizeof shown, "0x%X:%d", ntohl(sin->sin_addr.s_addr), ntohs(sin->sin_port));
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    snprintf(shown, sizeof shown, "[%s]:%d", text, ntohs(sin6->sin6_port));
  }
  return listen_on(addr->sa_family, SOCK_STREAM, IPPROTO_TCP, addr, len, shown);
}

int create_unix_socket(const char* name, unsigned mode) {
  sockaddr_un sun;
  if (!make_unix_addr(name, &sun)) {
    int e = errno;
    do_log(g_route, 2, "warning", getstring("IDBA_ERROR_GETADDRINFO|Cannot resolve %s: %s"), unix_shown(name),
           tolva_strerror(e));
    return -1;
  }
  const char* shown = unix_shown(name);
  bool is_path = name[0] != 0;
  FdHolder fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    warn_socket(errno);
    return -1;
  }
  if (is_path) {
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(name);
    // The socket file is created with the socket's own mode less the umask,
    // so it never exists with more rights than asked for (where the system
    // does not take a mode on a socket, the chmod below still comes before
    // anyone can connect).
    (void)fchmod(fd.fd, mode & 07777);
  }
  if (bind(fd.fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0) {
    int e = errno;
    warn(getstring("IDBA_ERROR_BIND|Cannot bind to %s: %s"), shown, e);
    return -1;
  }
  // Bits that the umask took away are given back before anyone can connect:
  // until listen, a connect is refused.
  if (is_path && chmod(name, mode & 07777) < 0) {
    warn_setsockopt(errno);
    unlink(name);
    return -1;
  }
  if (listen(fd.fd, kBacklog) < 0) {
    int e = errno;
    warn(getstring("IDBA_ERROR_LISTEN|Cannot listen on %s: %s"), shown, e);
    if (is_path) unlink(name);
    return -1;
  }
  return fd.release();
}

int connect_inet_socket(const char* host, int port) {
  AddrInfoHolder ai(my_getaddrinfo(host, port, AF_INET, 1));
  if (!ai.ai) return -1;
  FdHolder fd(socket(ai.ai->ai_family, ai.ai->ai_socktype | SOCK_CLOEXEC, ai.ai->ai_protocol));
  if (fd.fd < 0) {
    warn_socket(errno);
    return -1;
  }
  int rc;
  do rc = connect(fd.fd, ai.ai->ai_addr, ai.ai->ai_addrlen);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    HostPortText shown(host, port);
    warn(getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), shown.text, e);
    return -1;
  }
  return fd.release();
}

int connect_unix_socket(const char* name) {
  sockaddr_un sun;
  if (!make_unix_addr(name, &sun)) return -1;
  FdHolder fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    warn_socket(errno);
    return -1;
  }
  int rc;
  do rc = connect(fd.fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return fd.release();
}

int connect_nonblock_inet_socket_exclude(const char* host, int port, iface* ifaces, int listen_port) {
  sockaddr_in sin;
  if (!get_sockaddr_in(host, port, 1, &sin)) return -1;
  if (port == listen_port && v4_is_this_host(sin.sin_addr, ifaces)) return -2;
  HostPortText shown(host, port);
  return connect_nonblock(reinterpret_cast<sockaddr*>(&sin), sizeof sin, shown.text);
}

int connect_nonblock_inet_socket_exclude(const sockaddr_in6* addr, iface* ifaces, int port) {
  if (!addr || addr->sin6_family != AF_INET6) {
    warn_socket(EINVAL);
    return -1;
  }
  int addr_port = ntohs(addr->sin6_port);
  if (addr_port == port && v6_is_this_host(addr->sin6_addr, ifaces)) return -2;
  HostPortText shown(nullptr, addr_port);
  return connect_nonblock(reinterpret_cast<const sockaddr*>(addr), sizeof *addr, shown.text);
}

int check_exclude_inet_socket(const char* host, int port, iface* ifaces, int listen_port) {
  if (port != listen_port) return 0;
  sockaddr_in sin;
  if (!get_sockaddr_in(host, port, 1, &sin)) return -1;
  return v4_is_this_host(sin.sin_addr, ifaces) ? -2 : 0;
}

int check_exclude_inet_socket(const sockaddr_in6* addr, iface* ifaces, int port) {
  if (!addr || addr->sin6_family != AF_INET6) return -1;
  if (ntohs(addr->sin6_port) != port) return 0;
  return v6_is_this_host(addr->sin6_addr, ifaces) ? -2 : 0;
}

void get_original_dst_init() {
  int expected = -2;
  if (!g_dst_device.compare_exchange_strong(expected, -1)) abort();
}

int get_original_dst(int fd, const sockaddr_in* local, const sockaddr_in*, sockaddr_in* out) {
  if (g_dst_device.load() == -2) abort();  // lookup before get_original_dst_init
  if (!out) {
    errno = EINVAL;
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  if (local) {
    *out = *local;
  } else {
    socklen_t len = sizeof *out;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) < 0) {
      qvn_set_errno(QVN_ETYPE_ERRNO, errno);
      return -1;
    }
  }
  sockaddr_storage dst{};
  socklen_t len = sizeof dst;
  if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len) < 0) {
    if (errno == ENOENT || errno == ENOPROTOOPT) return 0;  // not redirected: out is the local address
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  if (dst.ss_family != AF_INET || len < sizeof(sockaddr_in)) {
    errno = EPROTOTYPE;
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  memcpy(out, &dst, sizeof *out);
  return 0;
}

iface* getifaces() {
  iface* list = qvn_getifaces();
  if (!list && qvn_get_last_error() != 0) {
    do_log(3, 1, "error",
           getstring("IDBA_ERROR_NET_IFACE_ADDRS|Cannot get network interface addresses: %s"),
           qvn_get_last_strerror());
    exit(71);
  }
  return list;  // null: a host without any address (a network namespace with lo down)
}

void dumpifaces(iface* ifaces) {
  for (const iface* i = ifaces; i; i = i->next) {
    if (!(i->kind & QVN_IFACE_INET)) continue;
    char text[INET_ADDRSTRLEN];
    do_log(0, 0x80, "debug", "%s: %s", i->name, get_inaddr(&i->ipv4.addr, text, sizeof text));
  }
}

const in_addr* get_sockaddr_inaddr(const sockaddr* sa) {
  return sa && sa->sa_family == AF_INET ? &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr : nullptr;
}

in_addr* get_sockaddr_inaddr(sockaddr* sa) {
  return sa && sa->sa_family == AF_INET ? &reinterpret_cast<sockaddr_in*>(sa)->sin_addr : nullptr;
}

const in6_addr* get_sockaddr_in6addr(const sockaddr* sa) {
  return sa && sa->sa_family == AF_INET6 ? &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr : nullptr;
}

in6_addr* get_sockaddr_in6addr(sockaddr* sa) {
  return sa && sa->sa_family == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr : nullptr;
}

char* get_inaddr(const in_addr* addr, char* buf, size_t size) {
  if (!addr) return nullptr;
  if (!buf) {
    buf = static_cast<char*>(xmalloc(INET_ADDRSTRLEN));
    size = INET_ADDRSTRLEN;
  } else if (size < INET_ADDRSTRLEN) {
    return nullptr;
  }
  return const_cast<char*>(inet_ntop(AF_INET, addr, buf, static_cast<socklen_t>(size)));
}

char* get_in6addr(const in6_addr* addr, char* buf, size_t size) {
  if (!addr) return nullptr;
  if (!buf) {
    buf = static_cast<char*>(xmalloc(INET6_ADDRSTRLEN));
    size = INET6_ADDRSTRLEN;
  } else if (size < INET6_ADDRSTRLEN) {
    return nullptr;
  }
  return const_cast<char*>(inet_ntop(AF_INET6, addr, buf, static_cast<socklen_t>(size)));
}

int set_inaddr(const char* text, in_addr* out) {
  return text && out && inet_pton(AF_INET, text, out) == 1 ? 0 : 1;
}

int set_in6addr(const char* text, in6_addr* out) {
  return text && out && inet_pton(AF_INET6, text, out) == 1 ? 0 : 1;
}

int get_inaddr_netmask(const in_addr* mask) {
  if (!mask) return 0;
  return std::countl_one(static_cast<uint32_t>(ntohl(mask->s_addr)));
}

int set_inaddr_netmask(int prefix, in_addr* out) {
  if (!out || prefix < 0 || prefix > 32) return 1;
  // A shift by the full width is undefined, so the empty mask is its own case.
  out->s_addr = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix));
  return 0;
}
