// The pre-fork supervisor: children started per place, a killed child and a
// child that ended normally both replaced, several ends at once collected,
// and a stop signal forwarded to every child with the supervisor returning
// and waiting for them, also for children held in a daemon wait or stuck for
// good; a hang-up changes nothing, and a supervisor that dies takes its
// children along.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "agent/daemon.h"
#include "agent/supervisor.h"

namespace {

int g_report = -1;   // children write their pid here
int g_command = -1;  // a byte 'q' ends one child normally
int g_thrd = 1;

// What the workers do after reporting.
enum class work {
  poll_stop,    // look at the stop flag every 100 ms; a byte 'q' ends it
  daemon_wait,  // wait for a daemon that never answers (a silent peer)
  stuck,        // never look at anything
};
work g_work = work::poll_stop;

int test_worker(int) {
  pid_t me = getpid();
  if (write(g_report, &me, sizeof me) != (ssize_t)sizeof me) return 0;
  if (g_work == work::daemon_wait) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    SLoopSocket* s = new SLoopSocket(sv[0], LOOPSOCKET_STREAM);
    agent_send_command(s, 2, "test", nullptr, nullptr, -1);
    free(agent_wait_response(s));
    s->Release();
    close(sv[1]);
    return 0;
  }
  if (g_work == work::stuck) {
    for (;;) pause();
  }
  while (!signal_invoked) {
    pollfd p = {g_command, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char c;
      if (read(g_command, &c, 1) == 1 && c == 'q') return 0;
    }
  }
  return 0;
}

// Reads one reported pid, waiting at most ten seconds.
pid_t next_pid(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  pid_t pid;
  if (read(fd, &pid, sizeof pid) != (ssize_t)sizeof pid) return -1;
  return pid;
}

// Waits for the process, at most ten seconds; its status or -1.
int wait_bounded(pid_t pid) {
  for (int i = 0; i < 1000; i++) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
  kill(pid, SIGKILL);
  return -1;
}

struct SupervisorProcess {
  pid_t pid = -1;
  int report[2] = {-1, -1};
  int command[2] = {-1, -1};

  void start(int num_proc) {
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(command, O_CLOEXEC | O_NONBLOCK), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_report = report[1];
      g_command = command[0];
      supervisor_def def = {"tolva_test", "TOLVA_TEST_RUN2_UNSET", num_proc, &g_thrd, test_worker, nullptr, 1, 1,
                            nullptr};
      int r = supervisor_run(&def);
      supervisor_wait_all();
      _exit(r == 0 ? 0 : 3);
    }
  }
  // Starts num_proc children and returns the pids they reported.
  std::vector<pid_t> start_reported(int num_proc) {
    start(num_proc);
    std::vector<pid_t> pids;
    for (int i = 0; i < num_proc; i++) pids.push_back(next_pid(report[0]));
    return pids;
  }
  // Sends sig and returns the supervisor's status and the seconds it took to end.
  std::pair<int, double> stop(int sig) {
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, sig);
    int status = wait_bounded(pid);
    pid = -1;
    return {status, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }
  ~SupervisorProcess() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGUSR1);
      wait_bounded(pid);
    }
    for (int fd : {report[0], report[1], command[0], command[1]})
      if (fd >= 0) close(fd);
  }
};

TEST(Supervisor, ReplacesEndedChildrenAndStopsOnSigterm) {
  SupervisorProcess sp;
  sp.start(3);
  std::set<pid_t> live;
  for (int i = 0; i < 3; i++) live.insert(next_pid(sp.report[0]));
  ASSERT_EQ(live.size(), 3u);
  ASSERT_EQ(live.count(-1), 0u);

  // Two killed at the same moment: both collected, both replaced.
  auto it = live.begin();
  pid_t a = *it++, b = *it;
  kill(a, SIGKILL);
  kill(b, SIGKILL);
  pid_t n1 = next_pid(sp.report[0]), n2 = next_pid(sp.report[0]);
  ASSERT_GT(n1, 0);
  ASSERT_GT(n2, 0);
  live.erase(a);
  live.erase(b);
  live.insert(n1);
  live.insert(n2);

  // A child that ends with status 0 is replaced as well.
  ASSERT_EQ(write(sp.command[1], "q", 1), 1);
  pid_t n3 = next_pid(sp.report[0]);
  ASSERT_GT(n3, 0);
  EXPECT_EQ(live.count(n3), 0u);

  ASSERT_EQ(kill(sp.pid, SIGTERM), 0);
  int status = wait_bounded(sp.pid);
  sp.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The supervisor waited for its children: none of them is left.
  live.insert(n3);
  for (pid_t p : live) EXPECT_NE(kill(p, 0), 0) << p;
}

TEST(Supervisor, Sigusr1EndsChildrenAtOnce) {
  SupervisorProcess sp;
  sp.start(2);
  pid_t a = next_pid(sp.report[0]), b = next_pid(sp.report[0]);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(kill(sp.pid, SIGUSR1), 0);
  int status = wait_bounded(sp.pid);
  sp.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing was restarted after the stop signal.
  pollfd p = {sp.report[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

bool alive(pid_t p) { return kill(p, 0) == 0; }

TEST(Supervisor, AHangUpChangesNothingAndTheStopStillEndsAll) {
  SupervisorProcess sp;
  const std::vector<pid_t> kids = sp.start_reported(2);
  const pid_t a = kids[0], b = kids[1];
  ASSERT_TRUE(a > 0 && b > 0);
  // To the supervisor and to a child, as a terminal's hang-up reaches them.
  ASSERT_EQ(kill(sp.pid, SIGHUP), 0);
  ASSERT_EQ(kill(a, SIGHUP), 0);
  // Still there, nothing restarted: the next thing a child reports is the
  // answer to a request of the test's own.
  ASSERT_EQ(write(sp.command[1], "q", 1), 1);
  pid_t n = next_pid(sp.report[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(n != a && n != b);
  EXPECT_TRUE(alive(sp.pid));
  EXPECT_EQ(alive(a) + alive(b), 1);  // only the one that was asked to end
  auto [status, took] = sp.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t p : {a, b, n}) EXPECT_FALSE(alive(p)) << p;
}

TEST(Supervisor, TheStopEndsChildrenWaitingOnASilentDaemonAndKillsStuckOnesInTime) {
  struct row {
    work what;
    double at_least, below;
  } rows[] = {
      {work::daemon_wait, 0.0, 1.5},  // the wait notices the stop itself
      {work::stuck, 3.5, 5.0},        // killed at the supervisor's bound
  };
  for (const row& r : rows) {
    g_work = r.what;
    SupervisorProcess sp;
    const std::vector<pid_t> kids = sp.start_reported(2);
    const pid_t a = kids[0], b = kids[1];
    ASSERT_TRUE(a > 0 && b > 0);
    auto [status, took] = sp.stop(SIGTERM);
    g_work = work::poll_stop;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(took, r.at_least);
    EXPECT_LT(took, r.below);
    EXPECT_FALSE(alive(a));
    EXPECT_FALSE(alive(b));
  }
}

TEST(Supervisor, ChildrenEndWhenTheSupervisorDies) {
  SupervisorProcess sp;
  const std::vector<pid_t> kids = sp.start_reported(2);
  const pid_t a = kids[0], b = kids[1];
  ASSERT_TRUE(a > 0 && b > 0);
  auto [status, took] = sp.stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // They are no children of this process: watch them end by their pids.
  for (int i = 0; i < 1000 && (alive(a) || alive(b)); i++) {
    timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
  EXPECT_FALSE(alive(a));
  EXPECT_FALSE(alive(b));
}

}  // namespace
