// The select run loop on real pipes and socket pairs, with the loop on its
// own thread: callbacks on readiness, unregistration from another thread,
// stopping from a signal handler, a socket whose send buffer fills while
// other watches are served, wake-ups that outnumber the pipe, the inert
// socket on descriptor -1, and descriptors that must not be closed twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "loop_test_util.h"
#include "agent/runloop.h"
#include "platform/buffer.h"
#include "platform/file.h"

namespace {

using namespace looptest;

TEST(RunLoop, WatchCallbacksAndUnregistrationFromAnotherThread) {
  LoopThread lt;
  Ping ping;

  // A descriptor that stays readable: the callback does not read it.
  Pipe ready;
  Counter busy;
  busy.drain = false;
  ASSERT_EQ(write(ready.w, "x", 1), 1);
  auto* w = new EIOWatch(ready.take_r(), Counter::cb, &busy);
  w->Register();
  ASSERT_TRUE(busy.waiter.wait([&] { return busy.reads >= 3; }));

  // Once a pass has seen the unregistration (a callback begun before it
  // may still end), no callback comes.
  w->Unregister();
  ASSERT_TRUE(ping());
  int seen = busy.reads;
  ASSERT_TRUE(ping());
  ASSERT_TRUE(ping());
  EXPECT_EQ(busy.reads, seen) << "a callback came after the unregistration";

  // Reads switched off and on: only the mask decides.
  w->Register();
  ASSERT_TRUE(busy.waiter.wait([&] { return busy.reads > seen; }));
  w->DisableReadAccept();
  ASSERT_TRUE(ping());
  seen = busy.reads;
  ASSERT_TRUE(ping());
  EXPECT_EQ(busy.reads, seen);
  w->EnableReadAccept();
  ASSERT_TRUE(busy.waiter.wait([&] { return busy.reads > seen; }));

  // Edge triggering means nothing to the select loop.
  uint32_t mask = w->mask;
  w->EnableEdgeTrigerred();
  EXPECT_EQ(w->mask, mask);

  w->Unregister();
  ASSERT_TRUE(ping());  // the last callback has ended before busy goes
  w->Unref();
}

ERunLoop* g_signal_loop;
void stop_from_signal(int) { g_signal_loop->Stop(); }

TEST(RunLoop, StopFromASignalHandlerAndBeforeRun) {
  ERunLoop* loop = ERunLoopGet();
  g_signal_loop = loop;
  struct sigaction sa {}, old {};
  sa.sa_handler = stop_from_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::promise<pthread_t> started;
  auto ended = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    return loop->Run();
  });
  pthread_t t = started.get_future().get();
  // Repeat the signal until Run has returned: it may come before the wait.
  std::future_status st = std::future_status::timeout;
  for (int i = 0; i < 100 && st != std::future_status::ready; ++i) {
    pthread_kill(t, SIGUSR1);
    st = ended.wait_for(100ms);
  }
  ASSERT_EQ(st, std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
  EXPECT_EQ(loop->running.load(), 0);

  // A Stop before Run is not lost: Run ends after its first pass.
  loop->Stop();
  auto again = std::async(std::launch::async, [&] { return loop->Run(); });
  ASSERT_EQ(again.wait_for(kBound), std::future_status::ready);

  sigaction(SIGUSR1, &old, nullptr);
  loop->Unref();
}

// Reads of a connected ELoopSocket end up in its input buffer.
struct SockReader {
  Waiter waiter;
  std::atomic<size_t> bytes{0};
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  static void cb(LoopSocket* s, unsigned long, void* user) {
    auto* r = static_cast<SockReader*>(user);
    bool eof = s->IsClosed() != 0;
    if (eof) s->DisableReadAccept();
    r->waiter.update([&] {
      r->bytes = s->in->length;
      ++r->calls;
      r->closed = eof;
    });
  }
};

TEST(RunLoop, FullSendBufferKeepsOtherWatchesServed) {
  LoopThread lt;
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);

  // Callers serve non-blocking sockets: a blocking send would hold the loop.
  ASSERT_EQ(fcntl(a[0], F_SETFL, O_NONBLOCK), 0);
  SockReader ra, rb;
  auto* sa = new ELoopSocket(a[0], LOOPSOCKET_STREAM);
  auto* sb = new ELoopSocket(b[0], LOOPSOCKET_STREAM);
  sa->RegisterReadAccept(SockReader::cb, &ra);
  sb->RegisterReadAccept(SockReader::cb, &rb);

  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 131 + (i >> 12));
  sa->CatData(big.data(), big.size() / 2, big.data() + big.size() / 2, big.size() - big.size() / 2, -1);

  // Nobody reads a[1] yet, so the write stays pending; b is still served.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(b[1], "abc", 3), 3);
    ASSERT_TRUE(rb.waiter.wait([&] { return rb.bytes == (size_t)(3 * (i + 1)); }));
  }
  {
    qvn_lmutex_lock(sa->LoopSocket::mutex);
    EXPECT_EQ(sa->write_pending, 1);
    EXPECT_GT(sa->out->length, 0u);
    qvn_lmutex_unlock(sa->LoopSocket::mutex);
  }

  std::string got;
  got.reserve(big.size());
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + kBound;
  while (got.size() < big.size() && std::chrono::steady_clock::now() < until) {
    ssize_t n = read(a[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);

  // The scheduled writes' references are all gone once everything is sent.
  Ping ping;
  ASSERT_TRUE(ping());
  EXPECT_EQ(sa->refcount, 1);

  // The peer's end of stream reaches the owner through the callback.
  close(b[1]);
  ASSERT_TRUE(rb.waiter.wait([&] { return rb.closed.load(); }));

  sa->Unref();
  sb->Unref();
  ASSERT_TRUE(ping());  // no callback of theirs is left running
  close(a[1]);
}

TEST(RunLoop, WakeUpsBeyondThePipeNeitherBlockNorCall) {
  LoopThread lt;
  // Hold the loop inside a callback while the wake-ups pile up.
  Pipe gate;
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, let_go = false;
  struct Gate {
    std::mutex* m;
    std::condition_variable* cv;
    bool *inside, *let_go;
    int fd;
  } g{&m, &cv, &inside, &let_go, gate.r};
  auto* gw = new EIOWatch(
      gate.take_r(),
      [](EIOWatchEvent, void* user) {
        auto* g = static_cast<Gate*>(user);
        char c;
        (void)!read(g->fd, &c, 1);
        std::unique_lock<std::mutex> l(*g->m);
        *g->inside = true;
        g->cv->notify_all();
        g->cv->wait_for(l, kBound, [&] { return *g->let_go; });
      },
      &g);
  gw->Register();

  Pipe idle;
  Counter quiet;
  quiet.fd = idle.r;
  auto* qw = new EIOWatch(idle.take_r(), Counter::cb, &quiet);
  qw->Register();

  ASSERT_EQ(write(gate.w, "g", 1), 1);
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, kBound, [&] { return inside; }));
  }
  // Far more than a pipe holds: a blocking wake-up would hang here.
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100000; ++i) lt.loop->WakeUp();
  });
  EXPECT_EQ(flood.wait_for(kBound), std::future_status::ready);
  {
    std::lock_guard<std::mutex> l(m);
    let_go = true;
    cv.notify_all();
  }
  Ping ping;
  ASSERT_TRUE(ping());
  ASSERT_TRUE(ping());
  EXPECT_EQ(quiet.reads, 0) << "wake-ups must not call watches";

  for (EIOWatch* w : {gw, qw}) {
    w->Unregister();
    w->Unref();
  }
}

TEST(RunLoop, InertSocketOnNoDescriptor) {
  auto* s = new ELoopSocket((unsigned long)-1, LOOPSOCKET_STREAM);
  EXPECT_EQ(s->RegisterWatch(), -1);
  SockReader r;
  s->RegisterReadAccept(SockReader::cb, &r);
  EXPECT_EQ(s->watch, nullptr);
  s->WantWrite();
  s->DisableReadAccept();
  s->EnableReadAccept();
  s->EnableEdgeTrigerred();
  s->DisableEdgeTrigerred();
  s->CatData("x", 1, nullptr, 0, -1);  // a closed endpoint schedules nothing
  EXPECT_EQ(s->write_pending, 0);
  EXPECT_EQ(r.calls, 0);
  s->Unref();
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(RunLoop, DescriptorsClosedOnceByTheirOwner) {
  LoopThread lt;
  Ping ping;
  // A watch closes its descriptor when it goes.
  {
    Pipe p;
    int fd = p.take_r();
    auto* w = new EIOWatch(fd, Counter::cb, nullptr);
    w->Register();
    w->Unregister();
    EXPECT_TRUE(fd_open(fd));
    w->Unref();
    ASSERT_TRUE(ping());
    EXPECT_FALSE(fd_open(fd));
  }
  // A socket closed by ForcedClose leaves the number to whoever reuses it.
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto* s = new ELoopSocket(sv[0], LOOPSOCKET_STREAM);
    SockReader r;
    s->RegisterReadAccept(SockReader::cb, &r);
    ASSERT_TRUE(ping());
    s->ForcedClose();
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, sv[0]);
    ASSERT_TRUE(ping());  // the loop no longer selects on it
    s->Unref();
    ASSERT_TRUE(ping());
    EXPECT_TRUE(fd_open(reused)) << "the socket closed a descriptor it no longer owned";
    EXPECT_EQ(r.calls, 0);
    close(reused);
    close(sv[1]);
  }
  // A socket never registered still closes its descriptor.
  {
    Pipe p;
    int fd = p.take_r();
    auto* s = new ELoopSocket(fd, LOOPSOCKET_STREAM | LOOPSOCKET_PLAIN);
    s->Unref();
    EXPECT_FALSE(fd_open(fd));
  }
}

// Sockets dropped by another thread while their descriptors are ready and
// their callbacks touch them: the sanitizers see any use after the end.
TEST(RunLoop, SocketsDroppedWhileReady) {
  LoopThread lt;
  struct Touch {
    static void cb(LoopSocket* s, unsigned long, void*) {
      s->Ref();
      if (s->in->length > 1) BufferStripFirst(s->in, 1, 0);
      s->Unref();
    }
  };
  for (int i = 0; i < 300; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "data", 4), 4);
    auto* s = new ELoopSocket(sv[0], LOOPSOCKET_STREAM);
    s->RegisterReadAccept(Touch::cb, nullptr);
    if (i % 3 == 0) s->CatData("reply", 5, nullptr, 0, -1);
    if (i % 2) std::this_thread::yield();
    s->Release();
    close(sv[1]);
  }
  Ping ping;
  ASSERT_TRUE(ping());
}

}  // namespace
