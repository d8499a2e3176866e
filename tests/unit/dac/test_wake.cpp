// The supervisor's children for workers that sleep in blocking calls: the
// workers see only the wake signal, and at the stop the child wakes each of
// them until it has been joined, even a worker that missed the first signal
// because it was just entering its wait.
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "agent/supervisor.h"

namespace {

int g_report = -1;  // workers write 'S' when they wait, 'M' for a wrong mask, 'E' at their end
int g_never[2];     // a pipe that never delivers a byte
int g_thrd = 2;

void report(char c) { (void)!write(g_report, &c, 1); }

void nothing(int) {}

int stubborn_worker(int) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (!sigismember(&mask, SIGTERM) || !sigismember(&mask, SIGUSR1) || sigismember(&mask, SIGUSR2)) report('M');
  report('S');
  char c;
  int interrupted = 0;
  // The first wake-up is ignored, as by a worker that tested the stop flag
  // just before the signal came and then went into its read.
  while (interrupted < 2) {
    ssize_t n = read(g_never[0], &c, 1);
    if (n < 0 && errno == EINTR) interrupted++;
  }
  report('E');
  return 0;
}

// Reads one report byte within the bound; 0 when none came.
char next_report(int fd, int ms = 10000) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

int wait_exit(pid_t pid, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    poll(nullptr, 0, 5);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Whether the process has a child within ten seconds.
bool has_child(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)pid, (int)pid);
  for (int waited = 0; waited < 10000; waited += 5) {
    FILE* f = fopen(path, "r");
    int c = f ? fgetc(f) : EOF;
    if (f) fclose(f);
    if (c != EOF) return true;
    poll(nullptr, 0, 5);
  }
  return false;
}

pid_t start_supervisor(int report_fd, int threads) {
  g_thrd = threads;
  pid_t pid = fork();
  if (pid == 0) {
    g_report = report_fd;
    if (pipe(g_never) != 0) _exit(3);
    supervisor_def def = {};
    def.program = "tolva_test";
    def.foreground_env = "TOLVA_TEST_RUN2_UNSET";
    def.num_proc = 1;
    def.num_thrd = &g_thrd;
    def.worker = stubborn_worker;
    def.restart_handlers = 1;
    def.wake_signal = SIGUSR2;
    def.wake_handler = nothing;
    int r = supervisor_run(&def);
    supervisor_wait_all();
    _exit(r == 0 ? 0 : 3);
  }
  return pid;
}

}  // namespace

TEST(SupervisorWake, EveryWorkerIsWokenUntilJoinedAtTheStop) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = start_supervisor(fds[1], 3);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(next_report(fds[0]), 'S');
  kill(pid, SIGTERM);
  for (int i = 0; i < 3; i++) EXPECT_EQ(next_report(fds[0]), 'E');
  int status = wait_exit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fds[0]);
  close(fds[1]);
}

TEST(SupervisorWake, AChildWithoutWorkersWaitsForItsStop) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = start_supervisor(fds[1], 0);
  ASSERT_GT(pid, 0);
  // Its handlers are in place once it has forked its child.
  ASSERT_TRUE(has_child(pid));
  EXPECT_EQ(next_report(fds[0], 100), 0);
  kill(pid, SIGTERM);
  int status = wait_exit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fds[0]);
  close(fds[1]);
}
