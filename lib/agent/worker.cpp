// The periodic thread of the network agents (see worker.h).
#include "agent/worker.h"

#include <ctime>

void* agent_periodic_run(std::atomic<int64_t>* clock, void (*tick)()) {
  while (!signal_invoked) {
    clock->store((int64_t)time(nullptr), std::memory_order_relaxed);
    if (tick) tick();
    timespec second = {1, 0};
    nanosleep(&second, nullptr);
  }
  return nullptr;
}
