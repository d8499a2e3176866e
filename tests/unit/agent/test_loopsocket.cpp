// Socket endpoints over socketpairs: descriptor passing one per send, owned
// descriptors, partial and failed sends with their references, destruction
// by the last reference, release with a write still scheduled, the read side,
// the select-loop service and the broken invariants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "agent/loopsocket.h"
#include "agent/refobj.h"
#include "platform/socket.h"

namespace {

// F_GETFD fails for a number that is not open, so this tests the number and not which file it
// stands for. Once a later open reuses the number it reads as open again.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The peer end of a socketpair sees end of stream (its partner was closed).
bool peer_sees_eof(int peer) {
  char c;
  // An open but empty stream gives -1 here, not 0. A waiting byte gives 1 and is consumed, so call
  // this after pending data has been drained.
  return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

// The endpoint under test normally closes a, so the destructor looks before closing it. It closes
// b without looking, so a test that closes b itself has to set it to -1.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) a = sv[0], b = sv[1];
  }
  ~Pair() {
    if (a >= 0 && fd_open(a)) close(a);
    if (b >= 0) close(b);
  }
};

// A file whose identity shows which descriptor arrived.
int make_file() { return memfd_create("loopsocket-test", MFD_CLOEXEC); }
// Passing a descriptor over a socket gives it a new number but keeps the inode. A failed fstat
// gives 0 for both sides of a comparison, which is why tests first assert that a descriptor
// arrived.
ino_t inode(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// One receive: the bytes and at most one descriptor.
std::string recv_one(int fd, int* passed) {
  char buf[65536];
  int got = -1;
  ssize_t n = qvn_socket_recvfd(fd, buf, sizeof buf, 0, &got);
  *passed = got;
  // End of stream and a receive error both come back as an empty string.
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

struct Counts {
  int callbacks = 0;
  std::vector<unsigned long> fds;
  std::vector<LoopSocket*> sockets;
};

// user is the Counts handed to RegisterReadAccept. Both arguments are recorded because their
// meaning varies: a listening endpoint passes the new descriptor with a null socket, a stream
// passes itself.
void count_callback(LoopSocket* s, unsigned long fd, void* user) {
  auto* c = static_cast<Counts*>(user);
  ++c->callbacks;
  c->fds.push_back(fd);
  c->sockets.push_back(s);
}

// A LoopSocket served by the test itself.
class TestLoop : public LoopSocket {
 public:
  TestLoop(unsigned long fd, int flags) : LoopSocket(fd, flags) {}
  ~TestLoop() override {
    if (Fd() != -1) close(Fd());
  }
  // Register and WantWrite just count and take no reference. With this class a queued write
  // therefore leaves refcount at 1, and a test calls DoWrite directly without clearing want_write
  // first.
  void Register() override { ++registered; }
  void WantWrite() override { ++wants; }
  LoopSocket* Create(unsigned long fd, int flags) override { return new TestLoop(fd, flags); }
  void DisableReadAccept() override {}
  void EnableReadAccept() override {}
  int registered = 0;
  int wants = 0;
};

TEST(FdQueue, FifoGrowsByTenAndTakesOldestFirst) {
  fd_queue q{nullptr, 0, 0};
  EXPECT_EQ(fd_queue_take(&q), -1);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(fd_queue_push(&q, 100 + i), 0);
  EXPECT_EQ(q.count, 11u);
  // The first push makes room for 10 and the eleventh adds another 10, so 11 entries sit in 20
  // slots. The numbers pushed need not be open, since the queue just stores them.
  EXPECT_EQ(q.capacity, 20u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(fd_queue_take(&q), 100 + i);
  EXPECT_EQ(fd_queue_take(&q), -1);
  // fd_queue_free aborts on a queue that still has entries, so it has to follow the takes that
  // empty it.
  fd_queue_free(&q);
}

TEST(SLoopSocket, TwoQueuedDescriptorsTravelInSendsOfTheirOwn) {
  Pair p;
  int f1 = make_file(), f2 = make_file();
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  // CatData appends its two pieces back to back, so this queues the 8 bytes AAAAaaaa together with
  // f1.
  s->CatData("AAAA", 4, "aaaa", 4, f1);
  EXPECT_EQ(s->refcount, 2);  // the scheduled write holds one
  EXPECT_EQ(s->want_write, 1);
  s->CatData("BBBB", 4, nullptr, 0, f2);
  EXPECT_EQ(s->refcount, 2);  // still one scheduled write

  // Clearing the flag before DoWrite plays the part of the loop. DoWrite sets it again when bytes
  // remain, so the checks below can tell a rescheduled write from a stale flag.
  s->want_write = 0;
  s->DoWrite();
  int got = -1;
  EXPECT_EQ(recv_one(p.b, &got), "A");  // one byte with the first descriptor
  ASSERT_NE(got, -1);
  EXPECT_EQ(inode(got), inode(f1));
  close(got);
  EXPECT_EQ(s->want_write, 1);  // the rest stays scheduled
  EXPECT_EQ(s->refcount, 2);

  s->want_write = 0;
  s->DoWrite();
  // 12 bytes were queued and one left with f1, so 3 + 4 + 4 = 11 remain. No further descriptor
  // waits behind f2, so it can take them in a single send.
  EXPECT_EQ(recv_one(p.b, &got), "AAAaaaaBBBB");  // the last one carries the rest
  ASSERT_NE(got, -1);
  EXPECT_EQ(inode(got), inode(f2));
  close(got);
  EXPECT_EQ(s->want_write, 0);
  EXPECT_EQ(s->refcount, 1);

  // Descriptors without the owned bit stay the caller's.
  EXPECT_TRUE(fd_open(f1));
  EXPECT_TRUE(fd_open(f2));
  s->Unref();
  EXPECT_TRUE(peer_sees_eof(p.b));
  close(f1);
  close(f2);
}

TEST(SLoopSocket, OneDescriptorGoesWithAllBytesAndOwnedOnesAreClosedAfterTheSend) {
  Pair p;
  int f = make_file();
  // The inode is read now because f is already closed when the received descriptor is compared.
  ino_t id = inode(f);
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  // The owned mark is a bit set in the descriptor value itself, so the same argument carries both
  // the number and who closes it.
  s->CatData("head", 4, "body", 4, f | FD_QUEUE_OWNED);
  s->want_write = 0;
  s->DoWrite();
  int got = -1;
  EXPECT_EQ(recv_one(p.b, &got), "headbody");
  ASSERT_NE(got, -1);
  EXPECT_EQ(inode(got), id);
  // This close has to come before the check on f. The send freed f's number and the receive may
  // have been given that same number, which would make f look open.
  close(got);
  EXPECT_FALSE(fd_open(f));  // owned: closed once sent
  EXPECT_EQ(s->refcount, 1);
  s->Unref();
}

TEST(SLoopSocket, OwnedDescriptorsAreClosedAfterAFailedSendAndAtDestruction) {
  {
    Pair p;
    // With the peer gone the send must fail, and the owned descriptor has to be closed although it
    // was not delivered.
    close(p.b);
    p.b = -1;
    int f = make_file();
    auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
    s->CatData("x", 1, nullptr, 0, f | FD_QUEUE_OWNED);
    s->want_write = 0;
    s->DoWrite();
    EXPECT_EQ(s->write_failed, 1);
    EXPECT_FALSE(fd_open(f));
    s->Unref();
  }
  {
    Pair p;
    int owned = make_file(), kept = make_file();
    auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
    s->CatData("1", 1, nullptr, 0, owned | FD_QUEUE_OWNED);
    s->CatData("2", 1, nullptr, 0, kept);
    // The queued write holds a second reference, so a plain Unref would leave the endpoint alive.
    // Release ends it at once, closing the owned descriptor and leaving the other to the test.
    s->Release();  // never sent
    EXPECT_FALSE(fd_open(owned));
    EXPECT_TRUE(fd_open(kept));
    EXPECT_TRUE(peer_sees_eof(p.b));
    close(kept);
  }
}

TEST(SLoopSocket, PartialSendStaysScheduledWithOneExtraReference) {
  Pair p;
  int small = 4096;
  // A 1 MiB message does not fit a send buffer this small, so the send stops partway. Non-blocking
  // mode keeps it from waiting for a reader, which runs later in this same thread.
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);
  std::string big(1 << 20, 'z');
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  s->CatData(big.data(), big.size(), nullptr, 0, -1);
  s->want_write = 0;
  s->DoWrite();
  // out->length counts the bytes not yet sent. It is copied here because Release destroys s, and
  // the final check needs it: drained plus left must be 1048576.
  size_t left = s->out->length;
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, big.size());
  EXPECT_EQ(s->want_write, 1);
  EXPECT_EQ(s->refcount, 2);
  EXPECT_EQ(s->write_pending, 1);

  // The owner lets go while the write is scheduled: the endpoint goes away
  // with its socket instead of waiting for a write nobody will serve.
  s->Release();
  EXPECT_TRUE(fd_open(p.b));
  char sink[65536];
  size_t drained = 0;
  ssize_t n;
  while ((n = recv(p.b, sink, sizeof sink, MSG_DONTWAIT)) > 0) drained += (size_t)n;
  // If the socket were still open, the last recv would give -1 for an empty stream instead of 0.
  EXPECT_EQ(n, 0);  // end of stream: the socket was closed
  EXPECT_EQ(drained, big.size() - left);
}

TEST(SLoopSocket, ForcedCloseCancelsTheScheduledWrite) {
  Pair p;
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  s->CatData("abc", 3, nullptr, 0, -1);
  EXPECT_EQ(s->refcount, 2);
  s->ForcedClose();
  // ForcedClose has already closed this number. Forgetting it keeps ~Pair from closing some other
  // file that has since been given the same number.
  p.a = -1;
  // The count falls from 2 to 1 because the reference held for the scheduled write is dropped with
  // it. The test's own reference keeps s valid for the calls that follow.
  EXPECT_EQ(s->refcount, 1);
  EXPECT_EQ(s->want_write, 0);
  EXPECT_EQ(s->Fd(), -1);
  EXPECT_TRUE(peer_sees_eof(p.b));
  // Queuing on a closed endpoint schedules nothing, and serving it only ends input.
  s->CatData("def", 3, nullptr, 0, -1);
  EXPECT_EQ(s->refcount, 1);
  s->ForceIO();
  EXPECT_TRUE(s->IsClosed());
  s->Unref();
}

TEST(SLoopSocket, FailedSendEndsInputAndCallsBackOnce) {
  Pair p;
  close(p.b);
  p.b = -1;
  Counts c;
  auto* s = new TestLoop(p.a, LOOPSOCKET_STREAM);
  s->RegisterReadAccept(count_callback, &c);
  EXPECT_EQ(s->registered, 1);
  s->CatData("hello", 5, nullptr, 0, -1);
  EXPECT_EQ(s->wants, 1);
  s->DoWrite();
  EXPECT_EQ(s->write_failed, 1);
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(c.callbacks, 1);
  // A failed write reaches the read callback as descriptor -1 with the endpoint itself, so the
  // owner learns of the end through the path it already uses for input.
  EXPECT_EQ(c.fds[0], (unsigned long)-1);
  EXPECT_EQ(c.sockets[0], s);
  EXPECT_EQ(s->refcount, 1);
  // Later bytes are kept but never sent: no write is scheduled again.
  s->CatData("more", 4, nullptr, 0, -1);
  EXPECT_EQ(s->wants, 1);
  EXPECT_EQ(s->write_pending, 0);
  // The 5 bytes of the failed send stay queued and 4 more join them, giving 9. wants stays at 1,
  // so nothing asks for another write.
  EXPECT_EQ(s->out->length, 9u);
  EXPECT_EQ(c.callbacks, 1);
  s->Unref();
}

TEST(SLoopSocket, LastUnrefDestroysAndClosesTheSocket) {
  Pair p;
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  s->Ref();
  s->Unref();
  // Two references minus one leaves the endpoint alive, so the peer must not see the end yet.
  EXPECT_FALSE(peer_sees_eof(p.b));
  s->Unref();
  EXPECT_TRUE(peer_sees_eof(p.b));
  EXPECT_FALSE(fd_open(p.a));
}

TEST(SLoopSocket, ReadSideQueuesReceivedDescriptorsAndMarksEndOfInput) {
  Pair p;
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  EXPECT_EQ(s->GetRecvFD(), -1);
  int f = make_file();
  ASSERT_EQ(qvn_socket_sendfd(p.b, "xy", 2, 0, f), 2);
  s->ForceIO();
  EXPECT_EQ(std::string(s->in->data + s->in->offset, s->in->length), "xy");
  int got = s->GetRecvFD();
  ASSERT_NE(got, -1);
  EXPECT_EQ(inode(got), inode(f));
  close(got);
  EXPECT_EQ(s->GetRecvFD(), -1);

  // At most 4096 bytes per read.
  std::string many(10000, 'q');
  ASSERT_EQ(send(p.b, many.data(), many.size(), 0), (ssize_t)many.size());
  s->ForceIO();
  // The xy from the first read was not consumed, so the new 4096 bytes follow it. The other 5904
  // bytes stay in the socket for later reads.
  EXPECT_EQ(s->in->length, 2u + 4096u);
  EXPECT_FALSE(s->IsClosed());

  // A descriptor left unread is closed with the endpoint.
  int f2 = make_file();
  int dup_seen = -1;
  ASSERT_EQ(qvn_socket_sendfd(p.b, "z", 1, 0, f2), 1);
  close(p.b);
  p.b = -1;
  while (!s->IsClosed()) s->ForceIO();
  EXPECT_EQ(s->recv_fds.count, 1u);
  // The number is saved because s no longer exists after Unref. It differs from f2, which the test
  // still holds open itself.
  dup_seen = s->recv_fds.fds[0];
  s->Unref();
  EXPECT_FALSE(fd_open(dup_seen));
  close(f);
  close(f2);
}

TEST(LoopSocket, PlainModeServesPipes) {
  int to[2], from[2];
  ASSERT_EQ(pipe2(to, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from, O_CLOEXEC), 0);
  Counts c;
  // send and recv refuse a pipe, so plain mode has to work through read and write. Each endpoint
  // gets one pipe end and closes it when destroyed.
  auto* w = new TestLoop(to[1], LOOPSOCKET_STREAM | LOOPSOCKET_PLAIN);
  auto* r = new TestLoop(from[0], LOOPSOCKET_STREAM | LOOPSOCKET_PLAIN);
  r->RegisterReadAccept(count_callback, &c);
  w->CatData("line\n", 5, nullptr, 0, -1);
  w->DoWrite();
  char buf[16];
  ASSERT_EQ(read(to[0], buf, sizeof buf), 5);
  ASSERT_EQ(write(from[1], "in", 2), 2);
  close(from[1]);
  // The first call takes the two bytes and the second finds the end, because the writing end is
  // closed. Both call back, hence the count of 2 below.
  r->DoReadAccept();
  r->DoReadAccept();
  EXPECT_EQ(std::string(r->in->data + r->in->offset, r->in->length), "in");
  EXPECT_TRUE(r->IsClosed());
  EXPECT_EQ(c.callbacks, 2);
  w->Unref();
  r->Unref();
  close(to[0]);
}

// A listening socket in the abstract namespace with one client connected
// and not yet accepted.
void listen_with_client(const char* tag, int* lfd, int* cfd) {
  *lfd = qvn_socket_open(QVN_SOCK_UNIX | QVN_SOCK_STREAM);
  // An ASSERT in a helper returns from the helper alone, so callers wrap this function in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_GE(*lfd, 0);
  char name[64] = "";
  // The zero byte at name[0] selects the abstract namespace, so the text starts one byte later.
  // The process id keeps parallel runs from binding the same name.
  snprintf(name + 1, sizeof name - 1, "loopsocket-test-%s-%d", tag, (int)getpid());
  _qvn_sockaddr_t_* addr = qvn_sockaddr_create_unix(name);
  ASSERT_EQ(qvn_socket_bind(*lfd, addr), 0);
  ASSERT_EQ(qvn_socket_listen(*lfd, 4), 0);
  *cfd = qvn_socket_open(QVN_SOCK_UNIX | QVN_SOCK_STREAM);
  // A Unix stream connect completes once the connection is in the listen backlog, so one thread
  // can do this before anything accepts.
  ASSERT_EQ(qvn_socket_connect(*cfd, addr), 0);
  qvn_sockaddr_destroy(addr);
}

TEST(LoopSocket, ListeningEndpointAcceptsAndNotifyModeOnlyCallsBack) {
  int lfd = -1, cfd = -1;
  ASSERT_NO_FATAL_FAILURE(listen_with_client("listen", &lfd, &cfd));

  Counts c;
  // Without the stream flag the endpoint is a listening one, and DoReadAccept accepts instead of
  // reading. The callback's receiver has to close the descriptor it gets.
  auto* l = new TestLoop(lfd, 0);
  l->RegisterReadAccept(count_callback, &c);
  l->DoReadAccept();
  ASSERT_EQ(c.callbacks, 1);
  EXPECT_EQ(c.sockets[0], nullptr);
  int accepted = (int)c.fds[0];
  EXPECT_TRUE(fd_open(accepted));
  close(accepted);
  close(cfd);
  l->Unref();

  Pair p;
  Counts n;
  auto* s = new TestLoop(p.a, LOOPSOCKET_STREAM | LOOPSOCKET_NOTIFY);
  s->RegisterReadAccept(count_callback, &n);
  ASSERT_EQ(send(p.b, "k", 1, 0), 1);
  s->DoReadAccept();
  EXPECT_EQ(n.callbacks, 1);
  EXPECT_EQ(s->in->length, 0u);  // nothing was read
  s->Unref();
}

// Every free descriptor below FD_SETSIZE taken (by /dev/null), under a
// limit raised above it, so that the next one opened lies beyond the sets.
struct LowDescriptorsTaken {
  // The destructor closes these on each way out of the scope, including when the setup gave up
  // halfway and the test is skipped.
  std::vector<int> taken;
  rlimit saved{};
  bool ok = false;
  LowDescriptorsTaken() {
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    rlimit raised = saved;
    // The soft limit cannot be raised past the hard one. With FD_SETSIZE at 1024, for example,
    // 1088 descriptors are needed.
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < FD_SETSIZE + 64) return;
    raised.rlim_cur = FD_SETSIZE + 64;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    taken.push_back(null);
    for (;;) {
      int d = fcntl(null, F_DUPFD_CLOEXEC, 0);  // the lowest free one
      if (d < 0) return;
      if (d >= FD_SETSIZE) {
        // The first number at or above FD_SETSIZE proves that the lower ones are used up. It is
        // closed again so that the coming accept can receive it.
        close(d);
        break;
      }
      taken.push_back(d);
    }
    ok = true;
  }
  ~LowDescriptorsTaken() {
    for (int d : taken) close(d);
    setrlimit(RLIMIT_NOFILE, &saved);
  }
};

TEST(LoopSocket, ConnectionBeyondTheDescriptorSetsIsClosedAtAccept) {
  int lfd = -1, cfd = -1;
  // Both sockets are opened before the low numbers are used up, so they stay below FD_SETSIZE and
  // just the accepted one lands beyond it.
  ASSERT_NO_FATAL_FAILURE(listen_with_client("high", &lfd, &cfd));

  Counts c;
  auto* l = new TestLoop(lfd, 0);
  l->RegisterReadAccept(count_callback, &c);
  {
    LowDescriptorsTaken low;
    if (!low.ok) {
      l->Unref();
      close(cfd);
      GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE";
    }
    l->DoReadAccept();
  }
  // No endpoint was made for it, and the client sees the end at once
  // instead of waiting for a reply that could never come.
  EXPECT_EQ(c.callbacks, 0);
  pollfd pf{cfd, POLLIN, 0};
  // The 10 seconds are an upper bound. poll returns as soon as the client's stream ends, and a
  // connection left open would fail here instead of hanging the test.
  ASSERT_EQ(poll(&pf, 1, 10000), 1);
  EXPECT_TRUE(peer_sees_eof(cfd));
  close(cfd);
  l->Unref();
}

TEST(SLoopSocket, SelectLoopServiceWritesOnceAndReadsOnce) {
  Pair p;
  auto* s = new SLoopSocket(p.a, LOOPSOCKET_STREAM);
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  s->SetIO(sets);
  EXPECT_EQ(qvn_fdsets_isset(sets, QVN_FDSET_WRITE, p.a), 0);  // nothing to write
  EXPECT_EQ(qvn_fdsets_isset(sets, QVN_FDSET_READ, p.a), 1);

  s->CatData("ping", 4, nullptr, 0, -1);
  // The sets are cleared before each SetIO so that bits from the previous round do not make the
  // endpoint look ready.
  qvn_fdsets_zero(sets);
  s->SetIO(sets);
  ASSERT_EQ(qvn_select(sets, 1000), 1);  // writable, not readable
  // The result tells whether input was read: 0 for this round, which just wrote, and 1 for the
  // later round that reads pong.
  EXPECT_EQ(s->DoIO(sets), 0);
  EXPECT_EQ(s->want_write, 0);
  EXPECT_EQ(s->refcount, 1);
  int got;
  EXPECT_EQ(recv_one(p.b, &got), "ping");

  ASSERT_EQ(send(p.b, "pong", 4, 0), 4);
  qvn_fdsets_zero(sets);
  s->SetIO(sets);
  ASSERT_EQ(qvn_select(sets, 1000), 1);
  EXPECT_EQ(s->DoIO(sets), 1);
  EXPECT_EQ(std::string(s->in->data + s->in->offset, s->in->length), "pong");
  qvn_fdsets_destroy(sets);
  s->Unref();
}

// ------------------------------------------------------------ broken invariants

struct Counted : RefObj {};

TEST(LoopSocketDeathTest, BrokenInvariantsAbort) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of continuing from a fork of the running test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*run)();
  };
  static const Case cases[] = {
      {"Unref at count 0", [] {
         // A new object is counted once for its creator, so the count has to be forced to 0 to
         // reach the check.
         auto* o = new Counted;
         o->refcount = 0;
         o->Unref();
       }},
      {"DoWrite without a scheduled write", [] {
         Pair p;
         (new SLoopSocket(p.a, LOOPSOCKET_STREAM))->DoWrite();
       }},
      {"a descriptor without bytes", [] {
         Pair p;
         (new SLoopSocket(p.a, LOOPSOCKET_STREAM))->CatData(nullptr, 0, nullptr, 0, 5);
       }},
      {"registering a callback twice", [] {
         // An SLoopSocket already has a callback of its own after construction, so this single
         // call is the second registration.
         Pair p;
         (new SLoopSocket(p.a, LOOPSOCKET_STREAM))->RegisterReadAccept(count_callback, nullptr);
       }},
      {"reading without a callback", [] {
         // TestLoop registers no callback by itself, which is why it is used here in place of
         // SLoopSocket.
         Pair p;
         (new TestLoop(p.a, LOOPSOCKET_STREAM))->DoReadAccept();
       }},
      {"an SLoopSocket that is not a connected stream", [] { new SLoopSocket(0, LOOPSOCKET_PLAIN); }},
      {"DisableReadAccept", [] {
         Pair p;
         (new SLoopSocket(p.a, LOOPSOCKET_STREAM))->DisableReadAccept();
       }},
      {"EnableReadAccept", [] {
         Pair p;
         (new SLoopSocket(p.a, LOOPSOCKET_STREAM))->EnableReadAccept();
       }},
      {"freeing a non-empty descriptor queue", [] {
         fd_queue q = {};
         fd_queue_push(&q, 3);
         fd_queue_free(&q);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Requiring SIGABRT keeps a crash by another signal, such as a bad memory access, from passing
    // as a caught invariant.
    EXPECT_EXIT(c.run(), testing::KilledBySignal(SIGABRT), "");
  }
}

}  // namespace
