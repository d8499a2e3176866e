// The worker thread's splice pipe (see splicepipe.h).
#include "agent/splicepipe.h"

#include <fcntl.h>
#include <unistd.h>

// Keeps one lazily made pipe per thread; tried is set before pipe2, so a failure is not retried
// until drop(true) clears it.
bool agent_splice_pipe::ready(size_t want) {
  if (!tried) {
    tried = true;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r = p[0];
    w = p[1];
    int got = fcntl(w, F_SETPIPE_SZ, (int)want);
    if (got < 0) got = fcntl(w, F_GETPIPE_SZ);
    size = got > 0 ? (size_t)got : 65536;
  }
  return r >= 0;
}

void agent_splice_pipe::drop(bool again) {
  if (r >= 0) close(r);
  if (w >= 0) close(w);
  r = w = -1;
  if (again) tried = false;
}

void agent_splice_pipe::drain() {
  char scrap[16384];
  // The read end is non-blocking, so an empty pipe gives -1 and ends the loop instead of waiting.
  while (read(r, scrap, sizeof scrap) > 0) {
  }
}

agent_splice_pipe& agent_thread_splice_pipe() {
  static thread_local agent_splice_pipe pipe;
  return pipe;
}
