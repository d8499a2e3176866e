// The thread bodies that the pre-forked network agents with their own slot
// records share: a worker that owns a fixed pool of connection slots and runs
// the agent's session round until a stop signal, and a periodic thread that
// keeps the agent's clock and runs the agent's once-a-second task. What
// differs (the slot record, its init, round and deinit, the counters and
// their mutex, the clock, the task) comes in as arguments. Owns the slot
// array of a worker for the worker's life; never touches another worker's
// slots and never holds the counter mutex across the session round.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/xalloc.h"

// Worker i (0-based): its session id (process, worker i + 1, slot 0), its
// slot_count slots, each made by init(slot, i); its counter set to 0 and its
// accept flag to 1 under the mutex; then session(i, slots) again and again
// while no stop signal came; then drain(i, slots) once (an agent that lets
// its slots finish after the stop); then every slot through deinit and the
// array freed. Returns 0. Connections still open are dropped with the
// process.
template <class Slot, class Init, class Session, class Deinit, class Drain>
int agent_worker_run(int i, int slot_count, pthread_mutex_t* mutex, int* counts, int* accept, Init init,
                     Session session, Deinit deinit, Drain drain) {
  log_set_sid(get_tolva_sid((unsigned long)getpid(), (unsigned long)i + 1, 0));
  auto* slots = static_cast<Slot*>(xcalloc((size_t)slot_count, sizeof(Slot)));
  for (int k = 0; k < slot_count; k++) init(&slots[k], i);
  pthread_mutex_lock(mutex);
  counts[i] = 0;
  accept[i] = 1;
  pthread_mutex_unlock(mutex);
  while (!signal_invoked) session(i, slots);
  drain(i, slots);
  for (int k = 0; k < slot_count; k++) deinit(&slots[k]);
  free(slots);
  return 0;
}

// The same without a drain: the slots end with the stop.
template <class Slot, class Init, class Session, class Deinit>
int agent_worker_run(int i, int slot_count, pthread_mutex_t* mutex, int* counts, int* accept, Init init,
                     Session session, Deinit deinit) {
  return agent_worker_run<Slot>(i, slot_count, mutex, counts, accept, init, session, deinit, [](int, Slot*) {});
}

// The periodic thread's loop: while no stop signal came, the clock is set
// to the current time in seconds (before the first sleep), tick runs (when given), and
// the thread sleeps one second. Returns null.
void* agent_periodic_run(std::atomic<int64_t>* clock, void (*tick)());
