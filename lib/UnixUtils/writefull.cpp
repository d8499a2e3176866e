// writefull: the loop of partial writes that every caller would otherwise
// repeat. A write that reports 0 bytes would loop for ever; it is a broken
// invariant and ends the process, also in builds without assertions.
#include "UnixUtils/writefull.h"

#include <cstdlib>
#include <unistd.h>

ssize_t writefull(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0) return n;
    if (n == 0) abort();
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
