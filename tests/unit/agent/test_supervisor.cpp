// The pre-fork supervisor: children started per place, a killed child and a
// child that ended normally both replaced, several ends at once collected,
// and a stop signal forwarded to every child with the supervisor returning
// and waiting for them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <set>

#include "agent/supervisor.h"

namespace {

int g_report = -1;   // children write their pid here
int g_command = -1;  // a byte 'q' ends one child normally
int g_thrd = 1;

int test_worker(int) {
  pid_t me = getpid();
  if (write(g_report, &me, sizeof me) != (ssize_t)sizeof me) return 0;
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

}  // namespace
