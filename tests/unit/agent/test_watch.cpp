// Path watching on a real temporary tree (events are queued by the calls
// that cause them, so the test handles them right after) and the periodic
// pipe timer: missing paths watched through their ancestors, one-shot
// re-arming, dangling and looping links, the handle's own loop, and timers
// that are stopped or freed while they run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "agent/watch.h"
#include "platform/list.h"

namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/watch-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    (void)!system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void count(void* user) { ++*static_cast<std::atomic<int>*>(user); }

// Handles everything the inotify descriptor holds now.
void drain(_qvn_watch_t_* h) {
  struct pollfd p = {qvn_watch_get_handle(h), POLLIN, 0};
  while (poll(&p, 1, 0) == 1) qvn_watch_handle(h);
}

qvn_watch_rec* record(_qvn_watch_t_* h, uint64_t id) {
  for (list_item* it = ListFirst(h->files); it; it = ListIteratorNext(it)) {
    auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
    if (r->id == id) return r;
  }
  return nullptr;
}

void touch(const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }

TEST(Watch, MissingDirectoryIsWatchedThroughItsAncestor) {
  struct Case {
    uint32_t classes;
    int calls_on_delete;
  } cases[] = {{QVN_WATCH_CREATED | QVN_WATCH_MOVED, 1}, {QVN_WATCH_CREATED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classes);
    TempDir t;
    _qvn_watch_t_* h = qvn_watch_create();
    ASSERT_NE(h, nullptr);
    std::atomic<int> calls{0};
    std::string dir = t / "spool";
    uint64_t id = qvn_watch_add_file(h, QVN_WATCH_ANCESTOR, dir.c_str(), c.classes, count, &calls);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(std::string(record(h, id)->watched), t.path);
    EXPECT_EQ(record(h, id)->present, 0);

    touch(t / "other");
    drain(h);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(std::string(record(h, id)->watched), t.path);

    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    drain(h);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::string(record(h, id)->watched), dir);

    ASSERT_EQ(rmdir(dir.c_str()), 0);
    drain(h);
    EXPECT_EQ(calls, 1 + c.calls_on_delete);
    EXPECT_EQ(std::string(record(h, id)->watched), t.path);

    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    drain(h);
    EXPECT_EQ(calls, 2 + c.calls_on_delete);
    qvn_watch_destroy(h);
  }
}

TEST(Watch, OneShotWatchIsArmedAgainAfterEachEvent) {
  TempDir t;
  _qvn_watch_t_* h = qvn_watch_create();
  std::atomic<int> calls{0};
  uint64_t id = qvn_watch_add(h, t.path.c_str(), QVN_WATCH_CREATED, count, &calls);
  EXPECT_EQ(id, 2u) << "ids count from 2";
  touch(t / "a");
  drain(h);
  touch(t / "b");
  drain(h);
  EXPECT_EQ(calls, 2);
  // Two creations before the event is handled: the one-shot watch fired
  // once, and the callback's rescan finds both.
  touch(t / "c");
  touch(t / "d");
  drain(h);
  EXPECT_EQ(calls, 3);

  // The same record twice is refused; another user data is a new record.
  EXPECT_EQ(qvn_watch_add(h, t.path.c_str(), QVN_WATCH_CREATED, count, &calls), 0u);
  std::atomic<int> other{0};
  uint64_t id2 = qvn_watch_add(h, t.path.c_str(), QVN_WATCH_CREATED, count, &other);
  EXPECT_EQ(id2, 3u);
  // Removing one record leaves the other's watch on the same directory.
  qvn_watch_remove(h, id);
  qvn_watch_remove(h, 9999);
  touch(t / "e");
  drain(h);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(other, 1);

  // Without the ancestor flag a missing path cannot be watched; nor can a
  // relative path that does not resolve.
  EXPECT_EQ(qvn_watch_add(h, (t / "missing").c_str(), QVN_WATCH_CREATED, count, &calls), 0u);
  EXPECT_EQ(qvn_watch_add(h, "no/such/relative/path", QVN_WATCH_CREATED, count, &calls), 0u);
  EXPECT_EQ(qvn_watch_add(nullptr, t.path.c_str(), QVN_WATCH_CREATED, count, &calls), 0u);
  qvn_watch_destroy(h);
}

TEST(Watch, AncestorWalkReachesTheRoot) {
  _qvn_watch_t_* h = qvn_watch_create();
  std::atomic<int> calls{0};
  uint64_t id =
      qvn_watch_add_file(h, QVN_WATCH_ANCESTOR, "/no-such-top-level-dir/spool", QVN_WATCH_CREATED, count, &calls);
  ASSERT_NE(id, 0u);
  EXPECT_STREQ(record(h, id)->watched, "/");
  qvn_watch_destroy(h);
}

TEST(Watch, DanglingLinksAreFollowedAndLoopsEnd) {
  TempDir t;
  _qvn_watch_t_* h = qvn_watch_create();
  std::atomic<int> calls{0};
  std::string link = t / "link";
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  uint64_t id =
      qvn_watch_add_file(h, QVN_WATCH_FOLLOW | QVN_WATCH_ANCESTOR, link.c_str(), QVN_WATCH_CREATED, count, &calls);
  ASSERT_NE(id, 0u);
  qvn_watch_rec* r = record(h, id);
  ASSERT_NE(r->derived, nullptr);
  EXPECT_EQ(std::string(r->derived->path), t / "target");
  EXPECT_EQ(r->derived->origin, r);

  // Another entry: both records are armed again, the link still dangles.
  touch(t / "other");
  drain(h);
  EXPECT_EQ(calls, 0);
  r = record(h, id);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->derived, nullptr);

  // The target appears: the link's record watches it, the derived one goes.
  ASSERT_EQ(mkdir((t / "target").c_str(), 0700), 0);
  drain(h);
  EXPECT_GE(calls, 1);
  r = record(h, id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->present, 1);
  EXPECT_EQ(r->derived, nullptr);
  EXPECT_EQ(ListSize(h->files), 1u);

  // Links that point at each other make a bounded number of records.
  ASSERT_EQ(symlink("b", (t / "a").c_str()), 0);
  ASSERT_EQ(symlink("a", (t / "b").c_str()), 0);
  uint64_t loop_id = qvn_watch_add_file(h, QVN_WATCH_FOLLOW | QVN_WATCH_ANCESTOR, (t / "a").c_str(),
                                        QVN_WATCH_CREATED, count, &calls);
  EXPECT_NE(loop_id, 0u);
  qvn_watch_remove(h, loop_id);
  EXPECT_EQ(ListSize(h->files), 1u) << "the link's derived records go with it";
  qvn_watch_destroy(h);
}

struct Notified {
  std::promise<void> first;
  std::atomic<int> n{0};
};

TEST(Watch, OwnLoopServesAddsAndStops) {
  TempDir t;
  _qvn_watch_t_* h = qvn_watch_create();
  qvn_watch_stop(h);  // not running: nothing happens
  auto loop = std::async(std::launch::async, [&] { qvn_watch_run(h); });
  Notified seen;
  auto cb = [](void* u) {
    auto* s = static_cast<Notified*>(u);
    if (s->n++ == 0) s->first.set_value();
  };
  ASSERT_NE(qvn_watch_add(h, t.path.c_str(), QVN_WATCH_CREATED, cb, &seen), 0u);
  touch(t / "f");
  ASSERT_EQ(seen.first.get_future().wait_for(10s), std::future_status::ready);
  // Stop may come before the loop has raised its flag: repeat until it ends.
  std::future_status st = std::future_status::timeout;
  for (int i = 0; i < 100 && st != std::future_status::ready; ++i) {
    qvn_watch_stop(h);
    st = loop.wait_for(100ms);
  }
  ASSERT_EQ(st, std::future_status::ready);
  qvn_watch_destroy(h);
}

// Bytes that arrive on a descriptor within a bound.
int wait_bytes(int fd, int want, std::chrono::milliseconds bound) {
  int got = 0;
  auto until = std::chrono::steady_clock::now() + bound;
  while (got < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, (int)left.count());
    if (r < 0 && errno == EINTR) continue;  // the timer's own signal
    if (r != 1) break;
    char c;
    if (read(fd, &c, 1) != 1 || c != '1') break;
    ++got;
  }
  return got;
}

int pending_bytes(int fd) {
  int total = 0;
  char buf[4096];
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += (int)n;
  }
  return total;
}

TEST(Timer, PeriodicExpiriesStopAndFree) {
  timerfd* t = timerfd_create();
  int fd = timerfd_getfd(t);
  auto start = std::chrono::steady_clock::now();
  timerfd_start(t, 0, 100000000);
  EXPECT_EQ(wait_bytes(fd, 3, 10s), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the first expiry comes one period after the start";
  timerfd_stop(t);
  pending_bytes(fd);
  EXPECT_EQ(wait_bytes(fd, 1, 300ms), 0) << "a stopped timer stays quiet";
  timerfd_free(t);

  // A timer freed while it runs never writes again, not even into a pipe
  // that reuses its descriptors.
  timerfd* fast = timerfd_create();
  timerfd_start(fast, 0, 1000000);
  EXPECT_GE(wait_bytes(timerfd_getfd(fast), 2, 10s), 2);
  timerfd_free(fast);
  timerfd* slow = timerfd_create();
  timerfd_start(slow, 0, 20000000);
  EXPECT_EQ(wait_bytes(timerfd_getfd(slow), 5, 10s), 5);
  EXPECT_LT(pending_bytes(timerfd_getfd(slow)), 10);
  timerfd_stop(slow);
  timerfd_free(slow);
}

// A pipe the handler cannot write to is a broken invariant: the handler names
// the cause on standard error before it aborts.
TEST(TimerDeathTest, HandlerWriteFailureIsNamedThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        timerfd* t = timerfd_create();
        close(t->wr);
        timerfd_start(t, 0, 1000000);
        for (;;) pause();
      },
      "error: Cannot write to pipe: Bad file descriptor");
}

}  // namespace
