// Sockets, descriptor passing, addresses, descriptor sets and the time-out
// forms of the platform layer, on local sockets and the loopback interface.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "file_test_util.h"
#include "platform/buffer.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace {

// Reads an integer option. The 0 it starts from is also what comes back when the query fails.
int sockopt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// The count includes the "." and ".." entries and the descriptor opendir itself uses. That surplus
// is the same each time, so only differences between two counts mean anything.
int count_open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Owns both ends. A test that closes one itself must set the member to -1, or the destructor would
// close that number again, which may by then belong to another file.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(Socket, KindCodesAndOptions) {
  struct {
    // As the rows show, the last digit picks the family (1 IPv4, 2 IPv6, 3 local) and the hundreds
    // the type (1 stream, 2 datagram).
    int kind, domain, type;
  } cases[] = {{0x101, AF_INET, SOCK_STREAM}, {0x103, AF_UNIX, SOCK_STREAM}, {0x202, AF_INET6, SOCK_DGRAM}};
  for (const auto& c : cases) {
    int fd = qvn_socket_open(c.kind);
    ASSERT_GE(fd, 0) << c.kind;
    EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_DOMAIN), c.domain);
    EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_TYPE), c.type);
    EXPECT_TRUE(is_cloexec(fd));
    EXPECT_EQ(qvn_socket_close(fd), 0);
  }
  // An IPv6 stream socket, because the V6ONLY option below applies to that family alone.
  int fd = qvn_socket_open(0x102);
  ASSERT_EQ(qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(qvn_socket_set_opt(fd, QVN_SOCKOPT_REUSEADDR), 0);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  ASSERT_EQ(qvn_socket_set_opt(fd, QVN_SOCKOPT_V6ONLY), 0);
  EXPECT_EQ(sockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_DEATH(qvn_socket_set_opt(fd, 4), "");
  // A type without a family is treated as a programming error and ends the process, as is an
  // unknown option number above, rather than returning -1.
  EXPECT_DEATH(qvn_socket_open(0x100), "");
  qvn_socket_close(fd);
  // Nothing was opened since the first close, so the number is still unused and closing it again
  // fails.
  EXPECT_EQ(qvn_socket_close(fd), -1);
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
  SocketPair p;
  close(p.b);
  p.b = -1;
  // SIGPIPE keeps its default action: a send that raised it would end the test.
  EXPECT_EQ(qvn_socket_send(p.a, "x", 1, 0), -1);
  EXPECT_EQ(qvn_get_last_error(), 25u);
  char c;
  // On the receiving side a closed peer is the normal end of the stream, reported as 0 and not as
  // an error.
  EXPECT_EQ(qvn_socket_recv(p.a, &c, 1, 0), 0);
}

TEST(DescriptorPassing, ArrivesWithTheFirstBytesCloseOnExecSameFile) {
  ScratchDir d;
  char path[1024];
  _qvn_file_t_* spool = qvn_get_temp_file_unlinked("test", path, sizeof path, d.path.c_str());
  ASSERT_NE(spool, nullptr);
  ASSERT_EQ(qvn_file_write(spool, "object body", 11), 11);
  // The content is later read through another descriptor, which sees only what has reached the
  // file, so anything the handle still buffers must be written out first.
  ASSERT_EQ(qvn_file_flush(spool), 0);
  int sent_fd = qvn_file_fileno(spool);

  SocketPair p;
  ASSERT_EQ(qvn_socket_sendfd(p.a, "HOP1", 4, 0, sent_fd), 4);
  ASSERT_EQ(qvn_socket_send(p.a, "rest", 4, 0), 4);
  char buf[16] = {};
  int got = -1;
  // Asks for exactly the four bytes sent along with the descriptor, leaving "rest" in the stream
  // for the second receive.
  ASSERT_EQ(qvn_socket_recvfd(p.b, buf, 4, 0, &got), 4);
  EXPECT_STREQ(buf, "HOP1");
  ASSERT_GE(got, 0);
  // Sender and receiver are one process here and the sent descriptor is still open, so the
  // received one must have a number of its own.
  EXPECT_NE(got, sent_fd);
  EXPECT_TRUE(is_cloexec(got));
  struct stat s1, s2;
  fstat(sent_fd, &s1);
  fstat(got, &s2);
  // The spool file has no name any more; device and inode together prove that both descriptors
  // lead to the same file.
  EXPECT_EQ(s1.st_dev, s2.st_dev);
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  char content[12] = {};
  // A passed descriptor shares its file offset with the original, which has moved on with the
  // write. Reading with pread at offset 0 does not depend on it.
  EXPECT_EQ(pread(got, content, 11, 0), 11);
  EXPECT_STREQ(content, "object body");
  close(got);

  // Bytes without a descriptor.
  got = 7;
  ASSERT_EQ(qvn_socket_recvfd(p.b, buf, sizeof buf, 0, &got), 4);
  // The variable held 7 before the call, so -1 shows that the function itself reports the missing
  // descriptor.
  EXPECT_EQ(got, -1);
  EXPECT_EQ(std::string(buf, 4), "rest");
  EXPECT_TRUE(fd_is_open(sent_fd));  // the sender keeps its copy
  qvn_file_close(spool);

  // On a stream socket a descriptor has to travel with at least one byte of data, so an empty
  // transfer ends the process on either side.
  EXPECT_DEATH(qvn_socket_recvfd(p.b, buf, 0, 0, &got), "");
  EXPECT_DEATH(qvn_socket_sendfd(p.a, "", 0, 0, 0), "");
}

TEST(DescriptorPassing, ExtraDescriptorsAreNotLeaked) {
  SocketPair p;
  int fds[2] = {open("/dev/null", O_RDONLY | O_CLOEXEC), open("/dev/null", O_RDONLY | O_CLOEXEC)};
  // The union gives the byte array the alignment a cmsghdr needs. CMSG_SPACE includes the trailing
  // padding, whereas the header's own length is set with CMSG_LEN, which leaves it out.
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof fds)];
  } control = {};
  struct iovec iov = {const_cast<char*>("ab"), 2};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  // Two descriptors in one message are sent with plain sendmsg, since qvn_socket_sendfd takes just
  // one.
  ASSERT_EQ(sendmsg(p.a, &msg, 0), 2);
  close(fds[0]);
  close(fds[1]);
  // Counted after the local copies are closed: the two descriptors now exist only inside the
  // queued message. An equal count after the receive means that neither was left open in this
  // process.
  int before = count_open_fds();
  char buf[4];
  int got = 0;
  EXPECT_EQ(qvn_socket_recvfd(p.b, buf, sizeof buf, 0, &got), 2);
  // A message with more than one descriptor yields none of them, though its two data bytes are
  // still delivered.
  EXPECT_EQ(got, -1);
  EXPECT_EQ(count_open_fds(), before);
}

TEST(Addresses, ResolvedAndTextForms) {
  // A null host gives the wildcard address, and as the type is settled there is a single node
  // rather than one for each socket type.
  _qvn_sockaddr_t_* any = qvn_sockaddr_create_inet(nullptr, 8080, 0x105);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(qvn_sockaddr_get_family(any), QVN_FAMILY_INET);
  EXPECT_EQ(any->type, SOCK_STREAM);
  EXPECT_EQ(any->next, nullptr);
  char text[64];
  unsigned port = 0;
  EXPECT_STREQ(qvn_sockaddr_get_str(any, text, sizeof text, &port), "0.0.0.0");
  EXPECT_EQ(port, 8080u);
  qvn_sockaddr_destroy(any);

  _qvn_sockaddr_t_* a = qvn_sockaddr_create_inet4("10.0.0.1", 8080);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(qvn_sockaddr_get_str(a, text, sizeof text, &port), "10.0.0.1");
  EXPECT_EQ(port, 8080u);
  EXPECT_EQ(qvn_sockaddr_get_address_length(a), sizeof(sockaddr_in));
  const unsigned char ten[4] = {10, 0, 0, 1};
  EXPECT_EQ(memcmp(qvn_sockaddr_get_inet4_raw(a, nullptr), ten, 4), 0);
  // The checksum covers the four address bytes only, so the port has no influence on it.
  EXPECT_EQ(qvn_sockaddr_get_safe_crc32(a), c_crc32(ten, 4, 0));
  EXPECT_EQ(qvn_sockaddr_get_inet6_raw(a, nullptr), nullptr);
  EXPECT_EQ(qvn_get_last_error(), 10u);
  // Asking for the wrong family gives null with code 10, and the text form also empties the
  // buffer, so an earlier address cannot be mistaken for the answer.
  EXPECT_EQ(qvn_sockaddr_get_inet6_str(a, text, sizeof text, nullptr), nullptr);
  EXPECT_STREQ(text, "");
  char tiny[4] = "xyz";
  EXPECT_EQ(qvn_sockaddr_get_str(a, tiny, sizeof tiny, nullptr), nullptr);
  EXPECT_STREQ(tiny, "");

  _qvn_sockaddr_t_* six = qvn_sockaddr_create_inet6("::1", 443);
  ASSERT_NE(six, nullptr);
  EXPECT_STREQ(qvn_sockaddr_get_str(six, text, sizeof text, &port), "::1");
  EXPECT_EQ(port, 443u);
  EXPECT_EQ(qvn_sockaddr_get_family(six), QVN_FAMILY_INET6);
  qvn_sockaddr_destroy(six);

  EXPECT_EQ(qvn_sockaddr_create_inet("not-an-address", 1, QVN_ADDR_NUMERIC), nullptr);
  EXPECT_STREQ(qvn_get_last_strerror(), "Host not found");

  const unsigned char raw[4] = {10, 0, 0, 1};
  // Built from raw bytes and a port in host order, the node compares equal to the one parsed from
  // text.
  _qvn_sockaddr_t_* same = qvn_sockaddr_set(raw, 8080, QVN_SOCK_INET | QVN_SOCK_STREAM);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->type, SOCK_STREAM);
  EXPECT_EQ(qvn_sockaddr_cmp(a, same), 0);
  _qvn_sockaddr_t_* other_port = qvn_sockaddr_set(raw, 8081, QVN_SOCK_INET);
  EXPECT_LT(qvn_sockaddr_cmp(a, other_port), 0);
  const unsigned char raw2[4] = {10, 0, 0, 2};
  _qvn_sockaddr_t_* other_host = qvn_sockaddr_set(raw2, 1, QVN_SOCK_INET);
  EXPECT_LT(qvn_sockaddr_cmp(a, other_host), 0);
  EXPECT_GT(qvn_sockaddr_cmp(other_host, a), 0);
  EXPECT_EQ(qvn_sockaddr_set(raw, 1, 0), nullptr);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(EAFNOSUPPORT));
  EXPECT_EQ(qvn_sockaddr_set(nullptr, 1, QVN_SOCK_INET), nullptr);
  for (auto* n : {a, same, other_port, other_host}) qvn_sockaddr_destroy(n);
  qvn_sockaddr_destroy(nullptr);
}

TEST(Addresses, UnixAndAbstractNames) {
  _qvn_sockaddr_t_* u = qvn_sockaddr_create_unix("/run/tolva/daemon.sock");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(qvn_sockaddr_get_family(u), QVN_FAMILY_UNIX);
  // The family field stays 0 for a local address, so code has to ask qvn_sockaddr_get_family
  // instead of reading the member.
  EXPECT_EQ(u->family, 0);
  // The length is that of the whole sockaddr_un on Linux, 2 bytes of family and 108 of path,
  // however short the name is.
  EXPECT_EQ(qvn_sockaddr_get_address_length(u), 110u);
  char text[128];
  EXPECT_STREQ(qvn_sockaddr_get_str(u, text, sizeof text, nullptr), "/run/tolva/daemon.sock");
  EXPECT_STREQ(qvn_sockaddr_get_unix_raw(u), "/run/tolva/daemon.sock");
  EXPECT_EQ(qvn_sockaddr_get_safe_crc32(u), 0u);
  EXPECT_EQ(qvn_sockaddr_get_inet4_str(u, text, sizeof text, nullptr), nullptr);
  EXPECT_EQ(qvn_get_last_error(), 10u);

  const char abstract[] = "\0tolva-test";
  // An abstract name begins with a zero byte and so looks empty to string functions. The name
  // proper has to be read from behind that byte, and the raw accessor is the way to see it.
  _qvn_sockaddr_t_* ab = qvn_sockaddr_create_unix(abstract);
  ASSERT_NE(ab, nullptr);
  EXPECT_STREQ(qvn_sockaddr_get_str(ab, text, sizeof text, nullptr), "");
  EXPECT_EQ(memcmp(qvn_sockaddr_get_unix_raw(ab), abstract, sizeof abstract), 0);
  EXPECT_NE(qvn_sockaddr_cmp(u, ab), 0);
  _qvn_sockaddr_t_* ab2 = qvn_sockaddr_copy(ab);
  EXPECT_EQ(qvn_sockaddr_cmp(ab, ab2), 0);

  // An abstract listener and a client meet through the node.
  int l = qvn_socket_open(QVN_SOCK_UNIX | QVN_SOCK_STREAM);
  ASSERT_EQ(qvn_socket_bind(l, ab), 0);
  ASSERT_EQ(qvn_socket_listen(l, 4), 0);
  int c = qvn_socket_open(QVN_SOCK_UNIX | QVN_SOCK_STREAM);
  // The kernel compares abstract names over their full given length, so connecting through the
  // copy works only if it kept every byte and the length of the bound address.
  EXPECT_EQ(qvn_socket_connect(c, ab2), 0);
  qvn_socket_close(c);
  qvn_socket_close(l);

  _qvn_sockaddr_t_* set = qvn_sockaddr_set("/tmp/x.sock", 0, QVN_SOCK_UNIX);
  EXPECT_STREQ(qvn_sockaddr_get_str(set, text, sizeof text, nullptr), "/tmp/x.sock");
  for (auto* n : {u, ab, ab2, set}) qvn_sockaddr_destroy(n);

  struct sockaddr other = {};
  other.sa_family = AF_APPLETALK;
  // A node on the stack with a family the layer does not know. The accessors answer -1 and null,
  // while a comparison ends the process. It must not go to qvn_sockaddr_destroy, as its address is
  // not on the heap.
  _qvn_sockaddr_t_ strange = {&other, sizeof other, 0, 0, 0, nullptr};
  EXPECT_EQ(qvn_sockaddr_get_family(&strange), -1);
  EXPECT_EQ(qvn_sockaddr_get_str(&strange, text, sizeof text, nullptr), nullptr);
  EXPECT_DEATH(qvn_sockaddr_cmp(&strange, &strange), "");
}

TEST(Addresses, CopyOfAResolvedChainOpensTheSameSockets) {
  _qvn_sockaddr_t_* chain = qvn_sockaddr_create_inet("127.0.0.1", 80, 0);
  ASSERT_NE(chain, nullptr);
  _qvn_sockaddr_t_* copy = qvn_sockaddr_copy(chain);
  int n = 0;
  // Running while either chain has a node left, with both required inside, makes a copy that is
  // too short or too long fail.
  for (auto *x = chain, *y = copy; x || y; x = qvn_sockaddr_get_next(x), y = qvn_sockaddr_get_next(y), ++n) {
    ASSERT_TRUE(x && y);
    EXPECT_NE(x->address, y->address);
    EXPECT_EQ(qvn_sockaddr_cmp(x, y), 0);
    EXPECT_EQ(x->type, y->type);
    int fx = qvn_socket_open(x), fy = qvn_socket_open(y);
    // Opening a raw socket usually needs privileges, so the test asks only that both nodes succeed
    // or fail alike.
    EXPECT_EQ(fx >= 0, fy >= 0);
    if (fx >= 0) {
      EXPECT_EQ(sockopt(fx, SOL_SOCKET, SO_TYPE), sockopt(fy, SOL_SOCKET, SO_TYPE));
      EXPECT_EQ(sockopt(fx, SOL_SOCKET, SO_PROTOCOL), sockopt(fy, SOL_SOCKET, SO_PROTOCOL));
      close(fx);
      close(fy);
    }
  }
  EXPECT_EQ(n, 3);  // stream, datagram and raw without hints
  qvn_sockaddr_destroy(chain);
  qvn_sockaddr_destroy(copy);
}

TEST(FdSets, LazySetsAndDescriptorsBeyondTheBitmaps) {
  _qvn_fdsets_t_* s = qvn_fdsets_create();
  ASSERT_NE(s, nullptr);
  // With no descriptor set, highest is -1. Asking about a set that was never used is allowed and
  // gives 0.
  EXPECT_EQ(s->highest, -1);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_READ, 3), 0);
  ASSERT_EQ(qvn_fdsets_set(s, QVN_FDSET_READ, 3), 0);
  ASSERT_EQ(qvn_fdsets_set(s, QVN_FDSET_WRITE, 9), 0);
  // There is one highest value for all three sets: 3 for reading and 9 for writing give 9.
  EXPECT_EQ(s->highest, 9);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_READ, 3), 1);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_READ, 9), 0);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_EXCEPT, 3), 0);
  // Returns the state from before the call and clears the bit, as the next check shows.
  EXPECT_EQ(qvn_fdsets_isset_clr(s, QVN_FDSET_READ, 3), 1);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_READ, 3), 0);

  // A descriptor the bitmaps cannot hold is refused; nothing is touched.
  for (int fd : {FD_SETSIZE, FD_SETSIZE + 1, 1 << 20}) {
    EXPECT_EQ(qvn_fdsets_set(s, QVN_FDSET_EXCEPT, fd), -1);
    EXPECT_EQ(qvn_get_last_error(), 10u);
    // Resets the code so that the 10 expected next must come from qvn_fdsets_fits and not from the
    // refused set above.
    qvn_set_last_error(0);
    EXPECT_EQ(qvn_fdsets_fits(fd), -1);
    EXPECT_EQ(qvn_get_last_error(), 10u);
    EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_EXCEPT, fd), 0);
    EXPECT_EQ(qvn_fdsets_isset_clr(s, QVN_FDSET_WRITE, fd), 0);
  }
  EXPECT_EQ(s->highest, 9);
  // The refusal comes before any change: the set for exceptions was not even marked as in use.
  EXPECT_EQ(s->in_use[QVN_FDSET_EXCEPT], 0);
  EXPECT_EQ(qvn_fdsets_fits(FD_SETSIZE - 1), 0);
  EXPECT_EQ(qvn_fdsets_set(s, QVN_FDSET_READ, FD_SETSIZE - 1), 0);
  EXPECT_EQ(s->highest, FD_SETSIZE - 1);
  // A number that is too large is an ordinary failure with -1, but a negative one ends the
  // process.
  EXPECT_DEATH(qvn_fdsets_set(s, QVN_FDSET_READ, -1), "");

  qvn_fdsets_zero(s);
  EXPECT_EQ(s->highest, -1);
  // Zeroing clears the bits and the highest value but leaves a set marked as in use, so it can be
  // filled again.
  EXPECT_EQ(s->in_use[QVN_FDSET_READ], 1);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_WRITE, 9), 0);
  EXPECT_EQ(qvn_select(s, 0), 0);  // a pure wait, over at once
  EXPECT_EQ(qvn_get_last_error(), 15u);
  qvn_fdsets_destroy(s);
}

TEST(Select, ReportsOnlyReadyDescriptors) {
  int p1[2], p2[2];
  ASSERT_EQ(pipe2(p1, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
  _qvn_fdsets_t_* s = qvn_fdsets_create();
  qvn_fdsets_set(s, QVN_FDSET_READ, p1[0]);
  qvn_fdsets_set(s, QVN_FDSET_READ, p2[0]);
  EXPECT_EQ(qvn_select(s, 0), 0);
  ASSERT_EQ(write(p1[1], "x", 1), 1);
  // Waiting overwrites the sets with the result, so they must be cleared and filled again before
  // each further select.
  qvn_fdsets_zero(s);
  qvn_fdsets_set(s, QVN_FDSET_READ, p1[0]);
  qvn_fdsets_set(s, QVN_FDSET_READ, p2[0]);
  qvn_fdsets_set(s, QVN_FDSET_WRITE, p2[1]);
  // The time-out of -1 waits without limit. The two are the read end holding the byte and the
  // write end of the other pipe, which has room; the read end of that pipe has nothing to offer.
  EXPECT_EQ(qvn_select(s, -1), 2);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_READ, p1[0]), 1);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_READ, p2[0]), 0);
  EXPECT_EQ(qvn_fdsets_isset(s, QVN_FDSET_WRITE, p2[1]), 1);
  qvn_fdsets_destroy(s);
  for (int fd : {p1[0], p1[1], p2[0], p2[1]}) close(fd);
}

// Raised by the handler in the waiting thread and read by the helper, hence atomic.
std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

TEST(Select, SignalsDoNotEndAnEndlessWait) {
  struct sigaction sa = {}, old;
  sa.sa_handler = count_signal;
  sigaction(SIGUSR1, &sa, &old);  // no SA_RESTART: select sees EINTR
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pthread_t waiter = pthread_self();
  std::thread helper([&] {
    // The byte is written only after three signals were handled, so a select that gave up on an
    // interruption would come back with nothing readable.
    while (g_signals.load() < 3) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::yield();
    }
    if (write(p[1], "x", 1) != 1) abort();
  });
  _qvn_fdsets_t_* s = qvn_fdsets_create();
  qvn_fdsets_set(s, QVN_FDSET_READ, p[0]);
  EXPECT_EQ(qvn_select(s, -1), 1);
  // The helper uses both the pipe and the signal, so it must be finished before the pipe is closed
  // and the old handler is restored; a late SIGUSR1 with its default action would end the process.
  helper.join();
  qvn_fdsets_destroy(s);
  close(p[0]);
  close(p[1]);
  sigaction(SIGUSR1, &old, nullptr);
}

// A loopback listener on a port of its own.
struct Listener {
  int fd = -1;
  _qvn_sockaddr_t_* addr = nullptr;
  Listener() {
    // Port 0 lets the kernel choose a free port, so tests do not collide with each other or with
    // running services.
    _qvn_sockaddr_t_* any = qvn_sockaddr_create_inet("127.0.0.1", 0, QVN_ADDR_INET4 | QVN_ADDR_STREAM);
    fd = qvn_socket_open(any);
    qvn_socket_bind(fd, any);
    qvn_socket_listen(fd, 8);
    qvn_sockaddr_destroy(any);
    // Asks the socket for the port it really got. Tests check this pointer, because the ASSERT
    // macros return from the function and cannot be used in a constructor.
    addr = qvn_getsockname(fd);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
    qvn_sockaddr_destroy(addr);
  }
};

TEST(SocketTimeouts, RefusedConnection) {
  Listener l;
  ASSERT_NE(l.addr, nullptr);
  close(l.fd);  // nobody listens on the port any more
  // Marks the listener as closed so that its destructor does not close the number a second time;
  // the new socket below may well receive it.
  l.fd = -1;
  int c = qvn_socket_open(QVN_SOCK_INET | QVN_SOCK_STREAM);
  EXPECT_EQ(qvn_socket_connect_timeout(c, l.addr, 5000), -1);
  EXPECT_STREQ(qvn_get_last_strerror(), "Connection refused");
  EXPECT_EQ(qvn_get_last_error(), 23u);
  close(c);
  // A bad descriptor is reported as code 10 at once and is not confused with a time-out.
  EXPECT_EQ(qvn_socket_connect_timeout(-1, l.addr, 10), -1);
  EXPECT_EQ(qvn_get_last_error(), 10u);
}

TEST(SocketTimeouts, AcceptReceiveAndSend) {
  Listener l;
  ASSERT_NE(l.addr, nullptr);
  _qvn_sockaddr_t_* peer = nullptr;
  EXPECT_EQ(qvn_socket_accept_timeout(l.fd, &peer, 100), -1);
  EXPECT_EQ(qvn_get_last_error(), 15u);
  // A failed accept leaves the pointer null, so there is no address to destroy.
  EXPECT_EQ(peer, nullptr);

  int c = qvn_socket_open(QVN_SOCK_INET | QVN_SOCK_STREAM);
  // The kernel completes the handshake while the connection waits in the listener's queue, so
  // connect succeeds before accept is called and one thread is enough.
  ASSERT_EQ(qvn_socket_connect_timeout(c, l.addr, 5000), 0);
  EXPECT_TRUE(fcntl(c, F_GETFL) & O_NONBLOCK);  // it stays non-blocking
  qvn_socket_set_opt(l.fd, QVN_SOCKOPT_NONBLOCK);
  int s = qvn_socket_accept_timeout(l.fd, &peer, 5000);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(is_cloexec(s));
  char text[64];
  EXPECT_STREQ(qvn_sockaddr_get_str(peer, text, sizeof text, nullptr), "127.0.0.1");
  _qvn_sockaddr_t_* local = qvn_getsockname(c);
  // The address accept reports must be the client's own, including the port the kernel gave it.
  EXPECT_EQ(qvn_sockaddr_cmp(peer, local), 0);

  char buf[8];
  EXPECT_EQ(qvn_socket_recv_timeout(s, buf, sizeof buf, 0, 50), -1);
  EXPECT_EQ(qvn_get_last_error(), 15u);
  EXPECT_EQ(qvn_socket_send_timeout(c, "ping", 4, 0, 1000), 4);
  EXPECT_EQ(qvn_socket_recv_timeout(s, buf, sizeof buf, 0, 5000), 4);
  // Sending nothing succeeds with 0 and is not taken for a time-out.
  EXPECT_EQ(qvn_socket_send_timeout(c, "", 0, 0, 10), 0);

  // A peer that reads nothing: the send gives up once the buffers are full.
  int small = 4096;
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 16 MiB, far more than the shrunken buffers on both sides can hold, so the send is bound to
  // stall.
  std::string lots(16 << 20, 'x');
  // The result is -1 even though the buffers have already taken part of the data. The caller does
  // not learn how much, so it cannot resume the stream after a time-out.
  EXPECT_EQ(qvn_socket_send_timeout(c, lots.data(), lots.size(), 0, 100), -1);
  EXPECT_EQ(qvn_get_last_error(), 15u);
  EXPECT_EQ(qvn_socket_recv_timeout(-1, buf, 1, 0, 10), -1);
  EXPECT_EQ(qvn_get_last_error(), 10u);
  EXPECT_EQ(qvn_socket_shutdown(c, QVN_SHUT_RDWR), 0);
  qvn_sockaddr_destroy(peer);
  qvn_sockaddr_destroy(local);
  close(c);
  close(s);
}

}  // namespace
