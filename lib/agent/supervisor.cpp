// The pre-fork supervisor shared by the network agents and the on-access
// agent: forking, restarting and signalling the children, and the child's
// thread skeleton. The three signals are blocked while the flags are tested
// and the wait unblocks them atomically, so no wake-up is lost. It never
// signals a place without a process id and never restarts after a stop.
#include "agent/supervisor.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "agent/daemon.h"
#include "log/log.h"
#include "misc/startup.h"
#include "platform/catalogue.h"
#include "platform/error.h"

volatile sig_atomic_t signal_invoked = 0;
volatile sig_atomic_t child_exited = 0;

void signal_handler(int sig) { signal_invoked = sig; }

void signal_child_handler(int) { child_exited = 1; }

namespace {

// How long the supervisor waits for its children after a stop before it
// kills those still running: a child held by a peer must not hold the stop.
constexpr int64_t kStopGraceMs = 4000;

// The children's places (0: empty), kept for the wait after a stop.
std::vector<pid_t> g_places;
pid_t g_supervisor = 0;

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct worker_start {
  const supervisor_def* def;
  int index;
};

void* worker_trampoline(void* arg) {
  auto* start = static_cast<worker_start*>(arg);
  start->def->worker(start->index);
  return nullptr;
}

void sigset_of_three(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGUSR1);
  sigaddset(set, SIGCHLD);
}

// Starts the periodic thread and the workers of a child; a thread that
// cannot be created ends the child at once with status 71.
void start_threads(const supervisor_def* def, std::vector<pthread_t>* threads, std::vector<worker_start>* starts) {
  if (def->periodic) {
    pthread_t periodic;
    if (pthread_create(&periodic, nullptr, def->periodic, nullptr) != 0) _exit(71);
    pthread_detach(periodic);
  }
  const int n = *def->num_thrd > 0 ? *def->num_thrd : 0;
  threads->resize((size_t)n);
  starts->resize((size_t)n);
  for (int i = 0; i < n; i++) {
    (*starts)[(size_t)i] = {def, i};
    if (pthread_create(&(*threads)[(size_t)i], nullptr, worker_trampoline, &(*starts)[(size_t)i]) != 0) _exit(71);
  }
}

// Joins a worker that sleeps in blocking calls, waking it again and again:
// one signal is not enough for a worker that tested the stop flag just
// before it came and then went into its wait.
void wake_and_join(pthread_t thread, int wake_signal) {
  for (;;) {
    pthread_kill(thread, wake_signal);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 20 * 1000 * 1000;
    if (until.tv_nsec >= 1000 * 1000 * 1000) {
      until.tv_sec++;
      until.tv_nsec -= 1000 * 1000 * 1000;
    }
    if (pthread_timedjoin_np(thread, nullptr, &until) != ETIMEDOUT) return;
  }
}

[[noreturn]] void child_main(const supervisor_def* def) {
  signal_invoked = 0;
  child_exited = 0;
  agent_stop_flag = &signal_invoked;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGUSR1, &dfl, nullptr);
  sigaction(SIGCHLD, &dfl, nullptr);
  sigaction2(SIGTERM, signal_handler, def->restart_handlers);
  // However the supervisor ends (even by SIGKILL), its children stop rather
  // than serve on with nobody to stop them; one that ended before this line
  // is noticed by its pid.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != g_supervisor) signal_invoked = SIGTERM;
  if (def->ignore_sigpipe) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
  std::vector<pthread_t> threads;
  std::vector<worker_start> starts;
  if (!def->wake_signal) {
    sigset_t three;
    sigset_of_three(&three);
    pthread_sigmask(SIG_UNBLOCK, &three, nullptr);
    start_threads(def, &threads, &starts);
    for (pthread_t t : threads) pthread_join(t, nullptr);
  } else {
    sigaction2(def->wake_signal, def->wake_handler, 0);
    sigset_t all_but_wake, none;
    sigfillset(&all_but_wake);
    sigdelset(&all_but_wake, def->wake_signal);
    sigemptyset(&none);
    // Every thread inherits this mask, so only the wake signal reaches the
    // workers; the stop signal stays blocked here until the wait below.
    pthread_sigmask(SIG_SETMASK, &all_but_wake, nullptr);
    start_threads(def, &threads, &starts);
    while (!signal_invoked) sigsuspend(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (pthread_t t : threads) wake_and_join(t, def->wake_signal);
  }
  if (def->child_release) def->child_release();
  _exit(0);
}

void log_ended(const supervisor_def* def, pid_t pid, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return;
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_CHILD_TERM_RESTART|Child process %s[%ld] terminated with return code %i, restart in "
                     "%d seconds"),
           def->program, (long)pid, WEXITSTATUS(status), 0);
  } else if (WIFSIGNALED(status)) {
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_CHILD_SIGNAL_RESTART|Child process %s[%ld] did not handle signal %i, restart in %d "
                     "seconds"),
           def->program, (long)pid, WTERMSIG(status), 0);
  }
}

}  // namespace

pid_t daemon_spawn_child(const supervisor_def* def) {
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_FORK|Cannot fork: %s"), tolva_strerror(err));
    return -1;
  }
  if (pid == 0) child_main(def);
  return pid;
}

int supervisor_run(const supervisor_def* def) {
  if (getenv(def->foreground_env)) {
    if (def->ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    *def->num_thrd = 1;
    agent_stop_flag = &signal_invoked;
    def->worker(0);
    return 0;
  }

  // Blocked before the handlers exist, so that nothing arrives between the
  // first fork and the first test of the flags.
  sigset_t three, old;
  sigset_of_three(&three);
  sigprocmask(SIG_BLOCK, &three, &old);
  sigaction2(SIGUSR1, signal_handler, def->restart_handlers);
  sigaction2(SIGTERM, signal_handler, def->restart_handlers);
  sigaction2(SIGCHLD, signal_child_handler, def->restart_handlers);
  // A hang-up must not end the supervisor by its default action: the
  // children would keep the port with nobody to stop them. The agents
  // re-read nothing on it, so it is ignored (by the children too).
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGHUP, &ign, nullptr);
  g_supervisor = getpid();

  std::vector<pid_t>& children = g_places;
  children.assign((size_t)(def->num_proc > 0 ? def->num_proc : 0), 0);
  for (auto& place : children) {
    pid_t pid = daemon_spawn_child(def);
    place = pid > 0 ? pid : 0;
  }

  for (;;) {
    if (child_exited) {
      child_exited = 0;
      for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) break;
        log_ended(def, ended, status);
        for (auto& place : children) {
          if (place != ended) continue;
          pid_t pid = daemon_spawn_child(def);
          place = pid > 0 ? pid : 0;
        }
      }
    } else if (signal_invoked) {
      int sig = signal_invoked;
      for (pid_t place : children)
        if (place > 0) kill(place, sig);
      sigprocmask(SIG_SETMASK, &old, nullptr);
      return 0;
    } else {
      // A place left empty by a failed fork is tried again once a second.
      bool empty = false;
      for (pid_t place : children) empty = empty || place == 0;
      if (empty) {
        timespec second = {1, 0};
        pselect(0, nullptr, nullptr, nullptr, &second, &old);
        for (auto& place : children) {
          if (place != 0 || signal_invoked) continue;
          pid_t pid = daemon_spawn_child(def);
          place = pid > 0 ? pid : 0;
        }
      } else {
        sigsuspend(&old);
      }
    }
  }
}

void supervisor_wait_all() {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  const int64_t kill_at = monotonic_ms() + kStopGraceMs;
  bool killed = false;
  for (;;) {
    int status;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      for (auto& place : g_places)
        if (place == ended) place = 0;
      continue;
    }
    if (ended < 0 && errno != EINTR) break;  // no child left
    const int64_t left = kill_at - monotonic_ms();
    if (left <= 0 && !killed) {
      killed = true;
      for (pid_t place : g_places) {
        if (place <= 0) continue;
        do_log(3, LOG_CLASS_ERROR, "error",
               getstring("IDBA_CHILD_STOP_KILL|Child process %ld did not stop within %d seconds, killed"),
               (long)place, (int)(kStopGraceMs / 1000));
        kill(place, SIGKILL);
      }
    }
    const int64_t slice = left > 0 ? std::min<int64_t>(left, 100) : 100;
    const timespec wait = {0, (long)slice * 1000000};
    sigtimedwait(&chld, nullptr, &wait);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}
