// Advisory locks held by another process, the recursive mutex and the
// registry of once-initialised subsystems.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

// Another process holding a flock on a file through flock(1): it reports
// "locked" once it holds the lock and lets go when its input closes.
class LockHolder {
 public:
  // The child turns into flock(1), which takes the lock and then runs a shell that prints "locked"
  // and blocks in read. The constructor waits for that text, so on return either the lock is held
  // or ready() is false. Tests must check ready() before relying on the lock.
  LockHolder(const std::string& path, const char* mode) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of flock and its shell; only the dup2 copies
    // on 0 and 1 survive the exec. Without it the child would keep the write end of its own input
    // open and never see end of file on release.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("flock", "flock", mode, path.c_str(), "-c", "echo locked; read x", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    // With this copy closed, a child that exits without printing gives end of file here instead of
    // a read that never returns.
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    char buf[7] = {};
    ready_ = read(from_child_, buf, 6) == 6 && std::string(buf) == "locked";
  }
  bool ready() const { return ready_; }
  // Ends the shell's read by end of file, after which flock exits and the lock goes. It does not
  // wait for that to happen. The -1 makes a second call harmless, which the destructor relies on.
  void release() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }
  // The input has to close before the wait, or waitpid would block on a child that is still
  // waiting for input. Once the destructor returns, the process is reaped and its lock is gone.
  ~LockHolder() {
    release();
    close(from_child_);
    int st;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  bool ready_ = false;
};

TEST(FileLock, HeldLockTimesOutWithTheTimedOutCode) {
  ScratchDir d;
  std::string p = d / "locked";
  write_file(p, "data");
  LockHolder holder(p, "-x");
  ASSERT_TRUE(holder.ready());

  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ | QVN_FILE_LOCK, QVN_OPEN_EXISTING);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(qvn_get_last_error(), 15u);

  auto start = std::chrono::steady_clock::now();
  f = qvn_file_open_timeout(p.c_str(), nullptr, QVN_FILE_RDWR | QVN_FILE_LOCK, QVN_OPEN_EXISTING, 700);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(qvn_get_last_error(), 15u);
  EXPECT_STREQ(qvn_get_last_strerror(), "Connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(650));  // it gave up only after its time-out
  // Without the lock bit the file opens regardless.
  f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  qvn_file_close(f);
  // The path of the latest open stays in last_filename even after the handle is closed.
  EXPECT_EQ(std::string(last_filename), p);
}

TEST(FileLock, TruncatingOpenLeavesALockedFileAlone) {
  ScratchDir d;
  std::string p = d / "locked";
  write_file(p, "another holder's data");
  {
    LockHolder holder(p, "-x");
    ASSERT_TRUE(holder.ready());
    // Both kinds empty the file on a successful open. The unchanged content shows that truncation
    // has to wait until the lock is obtained.
    for (int kind : {QVN_CREATE_ALWAYS, QVN_TRUNCATE_EXISTING}) {
      EXPECT_EQ(qvn_file_open(p.c_str(), nullptr, QVN_FILE_WRITE | QVN_FILE_LOCK, kind), nullptr);
      EXPECT_EQ(qvn_get_last_error(), 15u);
      EXPECT_EQ(read_file(p), "another holder's data");
    }
  }
  // The holder was reaped at the end of the block above, so this same kind of open now succeeds,
  // and size 0 shows that it does truncate.
  _qvn_file_t_* f = qvn_file_open_timeout(p.c_str(), nullptr, QVN_FILE_WRITE | QVN_FILE_LOCK, QVN_CREATE_ALWAYS, 5000);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvn_file_get_size(f), 0);
  qvn_file_close(f);
}

TEST(FileLock, SharedLocksGoTogether) {
  ScratchDir d;
  std::string p = d / "shared";
  write_file(p, "data");
  LockHolder holder(p, "-s");
  ASSERT_TRUE(holder.ready());
  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ | QVN_FILE_LOCK, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  qvn_file_close(f);
  // Reading with the lock bit got along with the shared holder; writing asks for an exclusive lock
  // and is refused with the same code as in the other tests.
  EXPECT_EQ(qvn_file_open(p.c_str(), nullptr, QVN_FILE_WRITE | QVN_FILE_LOCK, QVN_OPEN_EXISTING), nullptr);
  EXPECT_EQ(qvn_get_last_error(), 15u);
}

TEST(FileLock, LockReleasedInTimeLetsTheOpenSucceed) {
  ScratchDir d;
  std::string p = d / "locked";
  write_file(p, "data");
  LockHolder holder(p, "-x");
  ASSERT_TRUE(holder.ready());
  // The open runs in another thread so that it can wait while this one releases the lock.
  // Whichever comes first, it has 5000 ms to succeed.
  auto opened = std::async(std::launch::async, [&] {
    return qvn_file_open_timeout(p.c_str(), nullptr, QVN_FILE_RDWR | QVN_FILE_LOCK, QVN_OPEN_EXISTING, 5000);
  });
  holder.release();
  _qvn_file_t_* f = opened.get();
  ASSERT_NE(f, nullptr);
  // The handle now holds the lock itself.
  int other = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // A flock belongs to the open file description, so a second open conflicts even within one
  // process. Refusing a shared lock means the handle's lock is exclusive, and LOCK_NB turns the
  // wait into a failure.
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
  char buf[5] = {};
  EXPECT_EQ(qvn_file_read(f, buf, 4), 4);
  EXPECT_STREQ(buf, "data");
  qvn_file_close(f);
}

TEST(LMutex, DepthCountingAndOtherThreads) {
  _qvn_lmutex_t_* m = qvn_lmutex_create();
  ASSERT_NE(m, nullptr);
  // Tries the mutex from a fresh thread, because the owner would simply get one more level. A
  // success is undone in that same thread, since only the owner may unlock. Gives 0 when the mutex
  // was free and 1 when it was taken.
  auto other_trylock = [m] {
    return std::async(std::launch::async, [m] {
             int r = qvn_lmutex_trylock(m);
             if (r == 0) qvn_lmutex_unlock(m);
             return r;
           }).get();
  };
  qvn_lmutex_lock(m);
  qvn_lmutex_lock(m);
  // A successful trylock by the owner counts as a level too: two locks and this one make 3, so two
  // unlocks leave 1 and other threads are still shut out.
  EXPECT_EQ(qvn_lmutex_trylock(m), 0);
  EXPECT_EQ(m->depth.load(), 3u);
  EXPECT_EQ(other_trylock(), 1);
  qvn_lmutex_unlock(m);
  qvn_lmutex_unlock(m);
  EXPECT_EQ(m->depth.load(), 1u);
  EXPECT_EQ(other_trylock(), 1);
  qvn_lmutex_unlock(m);
  EXPECT_EQ(m->depth.load(), 0u);
  EXPECT_EQ(other_trylock(), 0);

  // A waiting locker gets the mutex once the owner has released every level.
  qvn_lmutex_lock(m);
  qvn_lmutex_lock(m);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    qvn_lmutex_lock(m);
    got = true;
    EXPECT_EQ(m->depth.load(), 1u);
    qvn_lmutex_unlock(m);
  });
  qvn_lmutex_unlock(m);
  EXPECT_FALSE(got.load());  // still held one level
  qvn_lmutex_unlock(m);
  waiter.join();
  EXPECT_TRUE(got.load());
  qvn_lmutex_destroy(m);
  qvn_lmutex_destroy(nullptr);
}

TEST(LMutexDeathTest, MisuseAborts) {
  // The threadsafe style runs the test binary anew for each death test instead of only forking,
  // which matters when threads are involved, as in the case below that unlocks from a second
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        _qvn_lmutex_t_* m = qvn_lmutex_create();
        qvn_lmutex_lock(m);
        qvn_lmutex_lock(m);
        qvn_lmutex_unlock(m);
        qvn_lmutex_unlock(m);
        qvn_lmutex_unlock(m);  // one more than taken
      },
      "");
  // A mutex that was never locked has no owner, so the very first unlock ends the process.
  EXPECT_DEATH(qvn_lmutex_unlock(qvn_lmutex_create()), "");
  EXPECT_DEATH(
      {
        _qvn_lmutex_t_* m = qvn_lmutex_create();
        qvn_lmutex_lock(m);
        std::thread([m] { qvn_lmutex_unlock(m); }).join();  // not the owner
      },
      "");
  EXPECT_DEATH(
      {
        _qvn_lmutex_t_* m = qvn_lmutex_create();
        qvn_lmutex_lock(m);
        qvn_lmutex_destroy(m);  // still held
      },
      "");
}

// Records the order of the init and fini calls; the registry test compares it as a whole.
std::vector<std::string> g_calls;
int init_a() { g_calls.push_back("init a"); return 0; }
void fini_a() { g_calls.push_back("fini a"); }
int init_b() { g_calls.push_back("init b"); return 0; }
void fini_b() { g_calls.push_back("fini b"); }
int g_fail_next = 1;
int init_flaky() {
  g_calls.push_back("init flaky");
  // Fails as often as g_fail_next says. Starting from 1, the first call sees 1 and returns 1, the
  // second sees 0 and returns 0.
  return g_fail_next-- > 0 ? 1 : 0;
}
int init_ok() { return 0; }

TEST(Registry, OnceOnlyInitAndFinalisationByTheLastUser) {
  g_calls.clear();
  qvn_subsys_t a = {0, init_a, fini_a};
  qvn_subsys_t b = {0, init_b, fini_b};
  qvn_subsys_t flaky = {0, init_flaky, nullptr};
  EXPECT_EQ(qvn_init(), 0);
  // Two calls make two users, so the first qvn_fini below must finalise nothing and the second
  // everything.
  EXPECT_EQ(qvn_init(), 0);
  EXPECT_EQ(qvn_init_subsys(&a), 0);
  EXPECT_EQ(qvn_init_subsys(&b), 0);
  EXPECT_EQ(qvn_init_subsys(&a), 0);
  // A failed init passes its result on and leaves the subsystem uninitialised, so the next call
  // runs init again. That is why "init flaky" is logged twice, while the repeated request for a
  // adds nothing.
  EXPECT_EQ(qvn_init_subsys(&flaky), 1);
  EXPECT_EQ(flaky.initialized.load(), 0);
  EXPECT_EQ(qvn_init_subsys(&flaky), 0);
  EXPECT_EQ(qvn_fini(), 0);
  EXPECT_EQ(a.initialized.load(), 1);  // one user is left
  EXPECT_EQ(qvn_fini(), 0);
  // Finalisers run in the order of initialisation, a before b, and the null one of flaky is passed
  // over.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init a", "init b", "init flaky", "init flaky", "fini a", "fini b"}));
  EXPECT_EQ(a.initialized.load(), 0);
  EXPECT_EQ(flaky.initialized.load(), 0);
  // The registry is empty again: a new round starts from scratch.
  qvn_init();
  EXPECT_EQ(qvn_init_subsys(&a), 0);
  qvn_fini();
  EXPECT_EQ(g_calls.back(), "fini a");
}

TEST(RegistryDeathTest, EleventhSubsystemAndUnbalancedFiniAbort) {
  EXPECT_DEATH(qvn_fini(), "");
  EXPECT_DEATH(
      {
        static qvn_subsys_t subs[11];
        for (auto& s : subs) s.init = init_ok;
        qvn_init();
        for (auto& s : subs) qvn_init_subsys(&s);
      },
      "");
}

}  // namespace
