// The request queue over real sockets with the run loop on its own thread:
// back-pressure around max requests, the connection limit of a listening
// socket, finishing while requests wait (from two threads, and again after
// the end), the operations over every connection, and the broken
// invariants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/rqueue.h"
#include "agent/runloop.h"
#include "loop_test_util.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace {

using namespace looptest;

struct LineReq : Req {
  std::string line;
  LineReq(LoopSocket* c, std::string l) : Req(c), line(std::move(l)) {}
};

// What the callbacks tell the test; one queue per test.
Waiter g_events;
std::atomic<int> g_finishes{0};

// Every complete line of the input becomes a request of list 0; the end of
// input removes the connection.
void read_lines(CRQueue* q, LoopSocket* c) {
  buffer* in = c->in;
  const char* d = in->data + in->offset;
  size_t start = 0;
  for (size_t i = 0; i < in->length; ++i)
    if (d[i] == '\n') {
      q->Add(new LineReq(c, std::string(d + start, i - start)), 0);
      start = i + 1;
    }
  BufferStripFirst(in, start, 0);
  if (c->IsClosed()) q->Remove(c);
  g_events.notify();
}

void accept_conn(CRQueue* q, unsigned long fd) {
  q->Add(new ELoopSocket(fd, LOOPSOCKET_STREAM));
  g_events.notify();
}

int count_finish() {
  ++g_finishes;
  g_events.notify();
  return 0;
}

template <class F>
auto locked(CRQueue* q, F f) {
  pthread_mutex_lock(&q->qmutex);
  auto v = f();
  pthread_mutex_unlock(&q->qmutex);
  return v;
}

bool reading(LoopSocket* s) {
  EIOWatch* w = static_cast<ELoopSocket*>(s)->watch;
  qvn_lmutex_lock(w->lock);
  bool r = (w->mask & EIOWATCH_READ) != 0;
  qvn_lmutex_unlock(w->lock);
  return r;
}

std::string take_line(CRQueue* q) {
  Req* r = q->GetReq(0);
  if (!r) return "<none>";
  std::string s = static_cast<LineReq*>(r)->line;
  q->Remove(r, 0);
  return s;
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) a = sv[0], b = sv[1];
  }
};

TEST(RQueue, BackPressureStopsReadingAboveMaxAndResumesAtHalf) {
  LoopThread lt;
  Ping ping;
  auto* inert = new ELoopSocket((unsigned long)-1, LOOPSOCKET_STREAM);
  auto* q = new CRQueue(inert, 1, 200, nullptr, read_lines, nullptr, 1);
  inert->Unref();
  Pair p;
  auto* conn = new ELoopSocket(p.a, LOOPSOCKET_STREAM);
  conn->Ref();  // the test looks at it after the queue has let go
  q->Add(conn);

  std::string burst;
  for (int i = 0; i < 250; ++i) burst += "r" + std::to_string(i) + "\n";
  ASSERT_EQ(write(p.b, burst.data(), burst.size()), (ssize_t)burst.size());
  ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->pending; }) == 250; }));
  EXPECT_EQ(q->reads_disabled, 1);
  EXPECT_FALSE(reading(conn));

  // Nothing more is read while the backlog is high.
  ASSERT_EQ(write(p.b, "late\n", 5), 5);
  ASSERT_TRUE(ping());
  EXPECT_EQ(locked(q, [&] { return q->pending; }), 250u);

  for (int i = 0; i < 149; ++i) ASSERT_EQ(take_line(q), "r" + std::to_string(i));
  EXPECT_FALSE(reading(conn)) << "101 waiting is still above half";
  ASSERT_EQ(take_line(q), "r149");
  EXPECT_TRUE(reading(conn));
  ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->pending; }) == 101; }));

  // The end of input removes the connection; its waiting requests keep it.
  close(p.b);
  ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->conn_count; }) == 0; }));
  conn->Unref();
  for (int i = 150; i < 250; ++i) ASSERT_EQ(take_line(q), "r" + std::to_string(i));
  Req* last = q->GetReq(0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(static_cast<LineReq*>(last)->line, "late");
  EXPECT_TRUE(last->connection->IsClosed());
  q->Remove(last, 0);
  lt.stop();
  q->Unref();
}

TEST(RQueue, FinishHandsOutWhatWaitsThenNone) {
  g_finishes = 0;
  auto* inert = new ELoopSocket((unsigned long)-1, LOOPSOCKET_STREAM);
  auto* q = new CRQueue(inert, 1, 200, nullptr, read_lines, count_finish, 2);
  inert->Unref();
  for (int i = 0; i < 6; ++i) q->Add(new LineReq(nullptr, std::to_string(i)), (size_t)(i % 2));

  // Two finishes before the loop has seen either byte.
  std::thread t1([&] { q->Finish(); }), t2([&] { q->Finish(); });
  t1.join();
  t2.join();

  std::atomic<int> handed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      while (Req* r = q->GetReq((size_t)(w % 2))) {
        ++handed;
        q->Remove(r, (size_t)(w % 2));
      }
    });
  {
    LoopThread lt;
    ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->finished; }) == 1; }));
    for (auto& t : workers) t.join();
    EXPECT_EQ(handed, 6);
    EXPECT_EQ(q->GetReq(0), nullptr);
    EXPECT_EQ(q->listening, nullptr);
    EXPECT_EQ(q->pipe_in, nullptr);
    // A finish after the end has nobody to read it: it must not kill us.
    q->Finish();
    Ping ping;
    ASSERT_TRUE(ping());
  }
  EXPECT_EQ(g_finishes, 1);
  q->Unref();
}

// A listening Unix socket in a private directory.
struct Listener {
  std::string dir, path;
  int fd = -1;
  Listener() {
    char tmpl[] = "/tmp/rqueue-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    path = dir + "/s";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0) fd = -1;
  }
  int connect_one() const {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    if (connect(c, (sockaddr*)&a, sizeof a) != 0) {
      close(c);
      return -1;
    }
    return c;
  }
  ~Listener() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

TEST(RQueue, ConnectionLimitStopsAcceptingUntilOneGoes) {
  LoopThread lt;
  Ping ping;
  Listener l;
  ASSERT_GE(l.fd, 0);
  auto* ls = new ELoopSocket(l.fd, 0);
  auto* q = new CRQueue(ls, 2, 200, accept_conn, read_lines, count_finish, 1);

  int c1 = l.connect_one(), c2 = l.connect_one(), c3 = l.connect_one();
  ASSERT_GE(c3, 0);
  ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->conn_count; }) == 2; }));
  EXPECT_FALSE(reading(ls));
  ASSERT_TRUE(ping());
  EXPECT_EQ(locked(q, [&] { return q->conn_count; }), 2u);

  close(c1);  // its end of input frees a slot; the third is accepted
  ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->conn_count == 2 && q->accept_disabled; }); }));
  ASSERT_EQ(write(c3, "third\n", 6), 6);
  EXPECT_EQ(take_line(q), "third");

  // Sends reach exactly the connections that match.
  ASSERT_EQ(write(c2, "second\n", 7), 7);
  Req* r = q->GetReq(0);
  ASSERT_NE(r, nullptr);
  LoopSocket* from_c2 = r->connection;
  int walked = 0;
  q->ConnWalk([](LoopSocket*, void* n) { ++*static_cast<int*>(n); }, &walked);
  EXPECT_EQ(walked, 2);
  auto is = [](LoopSocket* c, void* want) { return c == want ? 1 : 0; };
  EXPECT_EQ(q->CatData(is, nullptr, "x", 1, nullptr, 0, -1), 1);
  int memfd = memfd_create("rqueue", MFD_CLOEXEC);
  EXPECT_EQ(q->CatData(is, from_c2, "hi", 2, "!", 1, memfd | FD_QUEUE_OWNED), 0);
  q->Remove(r, 0);
  char buf[8] = {};
  int got = -1;
  ASSERT_EQ(qvn_socket_recvfd(c2, buf, sizeof buf, 0, &got), 3);
  EXPECT_STREQ(buf, "hi!");
  ASSERT_GE(got, 0);
  close(got);

  // Every connection closed at once; the listener hears again.
  q->ForcedRemoveAll();
  EXPECT_EQ(q->conn_count, 0u);
  EXPECT_TRUE(reading(ls));
  EXPECT_EQ(recv(c2, buf, 1, 0), 0);
  EXPECT_EQ(recv(c3, buf, 1, 0), 0);

  q->Finish();
  ASSERT_TRUE(g_events.wait([&] { return locked(q, [&] { return q->finished; }) == 1; }));
  ls->Unref();
  close(c2);
  close(c3);
  lt.stop();
  q->Unref();
}

TEST(RQueueDeathTest, BrokenInvariantsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto make = [] {
    auto* inert = new ELoopSocket((unsigned long)-1, LOOPSOCKET_STREAM);
    return new CRQueue(inert, 1, 10, nullptr, read_lines, nullptr, 1);
  };
  EXPECT_DEATH(make()->GetReq(1), "");
  EXPECT_DEATH(make()->Add(new LineReq(nullptr, "x"), 3), "");
  EXPECT_DEATH(
      {
        CRQueue* q = make();
        q->Add(new LineReq(nullptr, "left"), 0);
        q->Unref();
      },
      "");
  EXPECT_DEATH(
      {
        CRQueue* q = make();
        Pair p;
        q->Add(new ELoopSocket(p.a, LOOPSOCKET_STREAM));
        q->Add(new ELoopSocket(p.b, LOOPSOCKET_STREAM));  // one slot only
      },
      "");
}

}  // namespace
