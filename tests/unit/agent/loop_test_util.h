// Helpers of the run-loop tests: a loop on its own thread, bounded waits
// on conditions, pipes, and a ping that proves a later loop pass happened.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/runloop.h"

namespace looptest {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

// Waits for a predicate with a time bound; the loop thread notifies.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  template <class P>
  bool wait(P pred) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kBound, pred);
  }
  void notify() {
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  }
  // Changes what the waiter looks at and notifies under one lock, so the
  // waiter cannot go on (and free the state) while the notifier is inside.
  template <class F>
  void update(F f) {
    std::lock_guard<std::mutex> l(m);
    f();
    cv.notify_all();
  }
};

// The loop on a thread of its own for the length of one test.
struct LoopThread {
  ERunLoop* loop;
  std::thread thread;
  std::atomic<bool> done{false};
  LoopThread() : loop(ERunLoopGet()) {
    thread = std::thread([this] {
      loop->Run();
      done = true;
    });
  }
  void stop() {
    if (thread.joinable()) {
      loop->Stop();
      thread.join();
    }
  }
  ~LoopThread() {
    stop();
    loop->Unref();  // the instance's own reference
  }
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  int take_r() {
    int fd = r;
    r = -1;
    return fd;
  }
};

// A watch that counts its readable events and drains one byte each time.
struct Counter {
  Waiter waiter;
  std::atomic<int> reads{0};
  bool drain = true;
  int fd = -1;
  static void cb(EIOWatchEvent ev, void* user) {
    auto* c = static_cast<Counter*>(user);
    if (ev != EIOWATCH_READABLE) return;
    if (c->drain) {
      char b;
      (void)!read(c->fd, &b, 1);
    }
    c->waiter.update([c] { ++c->reads; });
  }
};

// Makes sure the loop has completed a pass that started after this call:
// one byte through a watch of its own, waited for.
struct Ping {
  Pipe pipe;
  Counter counter;
  EIOWatch* watch;
  Ping() {
    counter.fd = pipe.r;
    watch = new EIOWatch(pipe.take_r(), Counter::cb, &counter);
    watch->Register();
  }
  ~Ping() {
    watch->Unregister();
    watch->Unref();
  }
  bool operator()() {
    int before = counter.reads;
    if (write(pipe.w, "p", 1) != 1) return false;
    return counter.waiter.wait([&] { return counter.reads > before; });
  }
};

}  // namespace looptest
