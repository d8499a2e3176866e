// The worker thread's pipe between a socket and a spool file, for moving a
// body in the kernel (splice) without a copy through the agent: made on
// first use, non-blocking, as large as asked where the system lets it (a
// small pipe costs a call and a select pass per few hundred KiB), empty
// between two calls. The FTP agent and the HTTP agent each take one.
#pragma once

#include <cstddef>

struct agent_splice_pipe {
  int r = -1, w = -1;
  size_t size = 0;  // what the pipe holds
  bool tried = false;

  ~agent_splice_pipe() { drop(false); }
  // Whether the pipe is there, made (once) of the size wanted.
  bool ready(size_t want);
  // Closes it; with again, the next ready() makes it anew, else the thread
  // goes on without one (descriptors the kernel cannot splice).
  void drop(bool again);
  // What a failed move left in the pipe goes, so that the next object
  // never gets it.
  void drain();
};

// The calling thread's pipe.
agent_splice_pipe& agent_thread_splice_pipe();
