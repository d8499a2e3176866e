// Network helpers that need no second host: address and netmask helpers, the
// self check against this host's addresses, local sockets and the listening
// socket on loopback, and the original destination of a connection that was
// not redirected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/net.h"

namespace {

// Returning std::string copies the text out of the local buffer before it goes. INET_ADDRSTRLEN
// holds the longest IPv4 text with its NUL, so inet_ntop has room for every address.
std::string text4(const in_addr& a) {
  char b[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, b, sizeof b);
}

// inet_pton returns 1 only for valid text. Bad text is reported as a non-fatal failure, and the
// caller goes on with whatever is in the zero-initialized address.
in_addr addr4(const char* t) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, t, &a), 1) << t;
  return a;
}

sockaddr_in6 sock6(const char* t, int port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(inet_pton(AF_INET6, t, &s.sin6_addr), 1) << t;
  return s;
}

// The tests bind to port 0 and ask here which port the kernel chose. The result is read through
// sockaddr_in and converted to host order.
int local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// mkdtemp writes the chosen name over the X's, so the template must be a writable array and not a
// string literal. The destructor removes the directory with everything the test left in it.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/test_net.XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
};

}  // namespace

// listen() as the library calls it: records the mode of the socket file that
// is about to accept connections, then listens.
static const char* g_watch_path = nullptr;
// The value -1 means no mode was recorded, which no real mode can equal, so a test that never
// reached listen with the file in place fails.
static int g_mode_at_listen = -1;
// This definition is found ahead of the C library's when symbols are resolved, so every listen
// call bound to it passes through here. RTLD_NEXT looks up the next definition; calling listen by
// name instead would recurse without end.
extern "C" int listen(int fd, int backlog) {
  using listen_fn = int (*)(int, int);
  static listen_fn real = reinterpret_cast<listen_fn>(dlsym(RTLD_NEXT, "listen"));
  struct stat st;
  // The mask keeps the permission, set-id and sticky bits and drops the file type. If stat fails,
  // the earlier value stays.
  if (g_watch_path && stat(g_watch_path, &st) == 0) g_mode_at_listen = st.st_mode & 07777;
  return real(fd, backlog);
}

TEST(Netmask, PrefixToMaskAndBack) {
  struct { int prefix; const char* mask; } rows[] = {
      {0, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {24, "255.255.255.0"},
      {31, "255.255.255.254"}, {32, "255.255.255.255"},
  };
  for (auto& r : rows) {
    in_addr m{};
    ASSERT_EQ(set_inaddr_netmask(r.prefix, &m), 0) << r.prefix;
    EXPECT_EQ(text4(m), r.mask) << r.prefix;
  }
  // Each prefix is written as a mask and counted back, so both directions must agree on the byte
  // order, including the ends 0 and 32.
  for (int p = 0; p <= 32; ++p) {
    in_addr m{};
    ASSERT_EQ(set_inaddr_netmask(p, &m), 0);
    EXPECT_EQ(get_inaddr_netmask(&m), p);
  }
  in_addr m = addr4("1.2.3.4");
  EXPECT_EQ(set_inaddr_netmask(-1, &m), 1);
  EXPECT_EQ(set_inaddr_netmask(33, &m), 1);
  EXPECT_EQ(text4(m), "1.2.3.4");
}

TEST(Netmask, CountingStopsAtFirstZeroBit) {
  struct { const char* mask; int bits; } rows[] = {
      {"255.255.0.255", 16}, {"0.255.255.255", 0}, {"255.255.255.255", 32}, {"254.255.255.255", 7},
  };
  for (auto& r : rows) {
    in_addr m = addr4(r.mask);
    EXPECT_EQ(get_inaddr_netmask(&m), r.bits) << r.mask;
  }
}

TEST(AddressText, BufferSizes) {
  in_addr a = addr4("255.255.255.255");
  // The text has 15 characters and needs a 16th byte for its NUL, so size 15 is refused and 16
  // just fits.
  char b4[16];
  EXPECT_EQ(get_inaddr(&a, b4, 15), nullptr);
  EXPECT_STREQ(get_inaddr(&a, b4, 16), "255.255.255.255");
  // With a null buffer the text comes back in allocated memory, which the caller must release with
  // free.
  char* own = get_inaddr(&a, nullptr, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(own, "255.255.255.255");
  free(own);

  // This text takes 39 characters and a NUL, yet 45 bytes are refused: the limit is the general
  // size of 46, not the length of the address at hand.
  sockaddr_in6 s = sock6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0);
  char b6[46];
  EXPECT_EQ(get_in6addr(&s.sin6_addr, b6, 45), nullptr);
  EXPECT_STREQ(get_in6addr(&s.sin6_addr, b6, 46), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  own = get_in6addr(&s.sin6_addr, nullptr, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(own, b6);
  free(own);
}

TEST(AddressText, ParseAndFamilies) {
  in_addr a{};
  in6_addr a6{};
  EXPECT_EQ(set_inaddr("10.1.2.3", &a), 0);
  EXPECT_EQ(text4(a), "10.1.2.3");
  for (const char* bad : {"", "10.1.2", "10.1.2.256", "::1", "host", " 10.1.2.3"}) EXPECT_EQ(set_inaddr(bad, &a), 1) << bad;
  EXPECT_EQ(set_inaddr(nullptr, &a), 1);
  EXPECT_EQ(set_in6addr("fe80::1", &a6), 0);
  for (const char* bad : {"", "10.1.2.3", "fe80:::1", "g::1"}) EXPECT_EQ(set_in6addr(bad, &a6), 1) << bad;

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = addr4("10.9.8.7");
  sockaddr_in6 sin6 = sock6("::1", 80);
  auto* sa4 = reinterpret_cast<const sockaddr*>(&sin);
  auto* sa6 = reinterpret_cast<const sockaddr*>(&sin6);
  // Pointers are compared, not contents: the result must point into the sockaddr passed in, so it
  // lives only as long as that does. The wrong family gives null.
  EXPECT_EQ(get_sockaddr_inaddr(sa4), &sin.sin_addr);
  EXPECT_EQ(get_sockaddr_inaddr(sa6), nullptr);
  EXPECT_EQ(get_sockaddr_in6addr(sa6), &sin6.sin6_addr);
  EXPECT_EQ(get_sockaddr_in6addr(sa4), nullptr);
  EXPECT_EQ(get_sockaddr_inaddr(static_cast<const sockaddr*>(nullptr)), nullptr);
}

TEST(Resolve, NumericHostsAndPorts) {
  sockaddr_in out{};
  ASSERT_EQ(get_sockaddr_in("127.0.0.3", 8080, 0, &out), &out);
  EXPECT_EQ(text4(out.sin_addr), "127.0.0.3");
  EXPECT_EQ(ntohs(out.sin_port), 8080);
  ASSERT_EQ(get_sockaddr_in(nullptr, 81, 0, &out), &out);  // passive: every local address
  EXPECT_EQ(text4(out.sin_addr), "0.0.0.0");
  EXPECT_EQ(get_sockaddr_in("::1", 80, 0, &out), nullptr);  // IPv4 only
  // Ports beyond 16 bits must fail and not wrap; 65536 cut to 16 bits would become 0.
  EXPECT_EQ(get_sockaddr_in("127.0.0.1", 65536, 0, &out), nullptr);
  EXPECT_EQ(get_sockaddr_in("127.0.0.1", -1, 0, &out), nullptr);
  addrinfo* ai = my_getaddrinfo("::1", 443, AF_INET6, 0);
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(ai->ai_family, AF_INET6);
  EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
  freeaddrinfo(ai);
}

// Every address that reaches this host counts as the proxy itself on its own
// port, whether or not it is in the list read at start: a proxy that connects
// to 127.0.0.2:<own port> loops onto itself.
TEST(SelfCheck, AddressesOfThisHostOnTheListeningPort) {
  iface listed{};
  snprintf(listed.name, sizeof listed.name, "eth9");
  listed.kind = 2;
  listed.ipv4.addr = addr4("198.51.100.7");  // as if read at start, not on this host
  iface listed6{};
  snprintf(listed6.name, sizeof listed6.name, "eth9");
  listed6.kind = 4;
  inet_pton(AF_INET6, "2001:db8::7", &listed6.ipv6.addr);
  // The list is linked through next and lives on the stack, so nothing here is freed. One entry
  // carries an IPv4 address and the other an IPv6 one.
  listed.next = &listed6;

  const int lp = 3128;
  for (const char* self : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "0.0.0.0", "0.1.2.3", "198.51.100.7"}) {
    EXPECT_EQ(check_exclude_inet_socket(self, lp, &listed, lp), -2) << self;
    EXPECT_EQ(check_exclude_inet_socket(self, lp, nullptr, lp), strcmp(self, "198.51.100.7") ? -2 : 0) << self;
    EXPECT_EQ(connect_nonblock_inet_socket_exclude(self, lp, &listed, lp), -2) << self;
    EXPECT_EQ(check_exclude_inet_socket(self, lp + 1, &listed, lp), 0) << self;
  }
  for (const char* other : {"192.0.2.1", "128.0.0.1", "1.0.0.0"})
    EXPECT_EQ(check_exclude_inet_socket(other, lp, &listed, lp), 0) << other;
  // Both ports are equal, yet the answer is -1 and not -2, so callers can tell a failed lookup
  // from a hit on the proxy itself.
  EXPECT_EQ(check_exclude_inet_socket("127.0.0.1", 70000, &listed, 70000), -1);  // does not resolve

  // IPv4 addresses in their ::ffff: form must be judged like plain IPv4; otherwise the same loop
  // could be reached through an IPv6 socket.
  for (const char* self : {"::1", "::", "::ffff:127.0.0.2", "::ffff:0.0.0.0", "2001:db8::7"}) {
    sockaddr_in6 s = sock6(self, lp);
    EXPECT_EQ(check_exclude_inet_socket(&s, &listed, lp), -2) << self;
    EXPECT_EQ(connect_nonblock_inet_socket_exclude(&s, &listed, lp), -2) << self;
    s.sin6_port = htons(lp + 1);
    EXPECT_EQ(check_exclude_inet_socket(&s, &listed, lp), 0) << self;
  }
  for (const char* other : {"2001:db8::8", "::2", "::ffff:192.0.2.1"}) {
    sockaddr_in6 s = sock6(other, lp);
    EXPECT_EQ(check_exclude_inet_socket(&s, &listed, lp), 0) << other;
  }
}

TEST(SelfCheck, ConnectsElsewhereOnLoopback) {
  int srv = create_inet_socket("127.0.0.1", 0);
  ASSERT_GE(srv, 0);
  int port = local_port(srv);
  // Loopback on the proxy's own port is refused; on another port it connects.
  EXPECT_EQ(connect_nonblock_inet_socket_exclude("127.0.0.1", port, nullptr, port), -2);
  // Passing port + 1 as the proxy's own port makes the listener's port a foreign one, so the same
  // address is now allowed.
  int c = connect_nonblock_inet_socket_exclude("127.0.0.1", port, nullptr, port + 1);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(fcntl(c, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(c, F_GETFD) & FD_CLOEXEC);
  close(c);
  close(srv);
}

TEST(Listening, OnLoopbackAndPortTaken) {
  int fd = create_inet_socket("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int port = local_port(fd);
  EXPECT_EQ(create_inet_socket("127.0.0.1", port), -1);  // taken

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = addr4("127.0.0.1");
  sin.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(create_inet_socket(reinterpret_cast<sockaddr*>(&sin), sizeof sin), -1);
  sin.sin_port = 0;
  int fd2 = create_inet_socket(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  EXPECT_GE(fd2, 0);
  // Four bytes do not cover a sockaddr_in, so the call must fail even though the structure behind
  // the pointer is complete.
  EXPECT_EQ(create_inet_socket(reinterpret_cast<sockaddr*>(&sin), 4), -1);  // cut short

  int c = connect_inet_socket("127.0.0.1", port);
  EXPECT_GE(c, 0);
  close(c);
  close(fd);
  close(fd2);
  EXPECT_EQ(connect_inet_socket("127.0.0.1", port), -1);  // nobody listens now
  EXPECT_EQ(create_inet_socket("127.0.0.1", 70000), -1);
}

TEST(UnixSocket, ModeIsSetBeforeListening) {
  TempDir dir;
  std::string path = dir.path + "/sock";
  // With this umask a plain bind could not give 0666, since 0666 without 022 is 0644. The expected
  // modes therefore appear only if they are set explicitly.
  mode_t old = umask(022);
  for (unsigned mode : {0600u, 0660u, 0666u}) {
    g_watch_path = path.c_str();
    g_mode_at_listen = -1;
    int fd = create_unix_socket(path.c_str(), mode);
    // Recording is switched off before the ASSERT below can leave the test, since the pointer
    // refers to the local string path.
    g_watch_path = nullptr;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_mode_at_listen, static_cast<int>(mode)) << std::oct << mode;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int c = connect_unix_socket(path.c_str());
    EXPECT_GE(c, 0);
    close(c);
    close(fd);  // leaves the socket file behind: the next round replaces it
  }
  umask(old);
}

TEST(UnixSocket, LeftoversNamesAndAbstract) {
  TempDir dir;
  std::string file = dir.path + "/plain";
  int f = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "keep", 4), 4);
  close(f);
  // Only a stale socket may be replaced. The type and the size of 4 checked below show that an
  // ordinary file is neither removed nor truncated.
  EXPECT_EQ(create_unix_socket(file.c_str(), 0600), -1);  // bind fails, the file stays
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);

  // sun_path holds 108 bytes on Linux, so 108 characters leave no room for the NUL.
  std::string longname(108, 'x');
  EXPECT_EQ(create_unix_socket(longname.c_str(), 0600), -1);
  EXPECT_EQ(connect_unix_socket(longname.c_str()), -1);
  EXPECT_EQ(connect_unix_socket(nullptr), -1);
  EXPECT_EQ(connect_unix_socket((dir.path + "/none").c_str()), -1);

  // A leading NUL marks a Linux abstract name, which has no file to clean up. The process id keeps
  // parallel runs apart.
  char abstract[64] = {0};
  snprintf(abstract + 1, sizeof abstract - 1, "test_net.%d", getpid());
  int fd = create_unix_socket(abstract, 0600);
  ASSERT_GE(fd, 0);
  int c = connect_unix_socket(abstract);
  EXPECT_GE(c, 0);
  close(c);
  // The name is padded to the full address, so the short form is another name.
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, abstract, 1 + strlen(abstract + 1));
  int raw = socket(AF_UNIX, SOCK_STREAM, 0);
  // The length of an abstract address is part of its name, so stopping after the visible
  // characters names a socket nobody bound.
  EXPECT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&sun),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(abstract + 1))), -1);
  close(raw);
  close(fd);
}

// The order matters: use before initialization must die, then one initialization succeeds and a
// second dies. The threadsafe style reruns the test in a fresh process for each death check, so
// the parent's state is not changed by them.
TEST(OriginalDst, InitOnceAndLocalAddressWithoutRedirect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sockaddr_in out{};
        get_original_dst(0, nullptr, nullptr, &out);
      },
      "");
  get_original_dst_init();
  EXPECT_DEATH(get_original_dst_init(), "");

  int srv = create_inet_socket("127.0.0.1", 0);
  ASSERT_GE(srv, 0);
  int port = local_port(srv);
  int c = connect_inet_socket("127.0.0.1", port);
  ASSERT_GE(c, 0);
  // accept on a non-blocking listener would fail at once if the connection were not queued yet, so
  // the test waits up to 10 seconds for it.
  pollfd p{srv, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);  // the listener is non-blocking
  int a = accept(srv, nullptr, nullptr);
  ASSERT_GE(a, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr*>(&local), &len), 0);
  sockaddr_in out{};
  EXPECT_EQ(get_original_dst(a, &local, nullptr, &out), 0);
  EXPECT_EQ(text4(out.sin_addr), "127.0.0.1");
  EXPECT_EQ(ntohs(out.sin_port), port);
  sockaddr_in out2{};
  EXPECT_EQ(get_original_dst(a, nullptr, nullptr, &out2), 0);  // local address read from the socket
  EXPECT_EQ(memcmp(&out.sin_addr, &out2.sin_addr, sizeof out.sin_addr), 0);
  EXPECT_EQ(out2.sin_port, out.sin_port);
  // A bad descriptor gives -1 even though a local address is supplied, so that address does not
  // hide the error.
  EXPECT_EQ(get_original_dst(-1, &local, nullptr, &out), -1);
  close(a);
  close(c);
  close(srv);
}
