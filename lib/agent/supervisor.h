// The pre-fork supervisor of the network agents and the on-access agent: the
// parent forks one child per place, restarts a child as soon as it ends and
// forwards a stop signal to every child; a child runs its worker threads (and
// an optional periodic thread), joins the workers and leaves with status 0.
// What differs between the agents comes in as a supervisor_def. Owns the
// children table and the two signal flags; it signals no process id but its
// own children's and never restarts a child after a stop signal. SIGHUP is
// ignored (the agents re-read nothing), and a child stops when the
// supervisor dies, so that no signal leaves children serving unsupervised.
#pragma once

#include <csignal>
#include <sys/types.h>

// 0, or the signal that asks the process to stop (written only by
// signal_handler). child_exited: set by signal_child_handler, cleared by the
// supervisor when it collects ended children.
extern volatile sig_atomic_t signal_invoked;
extern volatile sig_atomic_t child_exited;

void signal_handler(int sig);
void signal_child_handler(int sig);

struct supervisor_def {
  const char* program;         // name in the restart lines, "tolva_http"
  const char* foreground_env;  // set (any value): one worker in the foreground
  int num_proc;                // children
  int* num_thrd;               // workers per child; set to 1 in the foreground
  // Worker i (0-based) of a child; its result is ignored.
  int (*worker)(int index);
  // Periodic thread of a child, or null for none; never joined.
  void* (*periodic)(void* arg);
  int restart_handlers;  // SA_RESTART for the handlers
  int ignore_sigpipe;    // children (and the foreground worker) ignore SIGPIPE
  // Run by a child after its workers were joined, or null.
  void (*child_release)();
  // For workers that sleep in blocking calls (0: the workers poll
  // signal_invoked themselves). The child installs wake_handler for this
  // signal without the restart flag, creates the workers with every other
  // signal blocked, waits for the stop in its own thread and then sends the
  // signal to each worker until that worker has been joined, so a worker
  // that was just entering its wait is not missed.
  int wake_signal = 0;
  void (*wake_handler)(int) = nullptr;
};

// The supervisor (or the single foreground worker). Returns 0 once a stop
// signal has been forwarded to every child (or the foreground worker
// returned). The caller then waits for the children (supervisor_wait_all).
int supervisor_run(const supervisor_def* def);

// Forks one child that runs the workers. The child's process id in the
// parent, -1 when the fork failed (logged); never returns in the child.
pid_t daemon_spawn_child(const supervisor_def* def);

// Waits for any child until none is left; children still running 4 seconds
// after it began are killed (logged), so a stop never waits without bound.
void supervisor_wait_all();
