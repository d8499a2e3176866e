// writefull: writes a whole block to a descriptor, asking each write for the
// rest. It never retries an interrupted or failed write (the caller decides)
// and never loops on a descriptor that accepts nothing.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Total bytes written, or the negative result of the first failing write.
ssize_t writefull(int fd, const void* data, size_t length);
