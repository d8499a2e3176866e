// What every fuzz target shares: the input copied to a heap block of exactly
// its size (so that a read one byte past it is caught), the same text as a
// NUL-terminated string, and the cutting of the input into the pieces a
// reader of a socket would see, at points the input itself chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "log/log.h"

namespace fuzz {

// The programs' messages to standard error would cost more than the parsing;
// they are switched off before the first input. (libFuzzer's own way of
// silencing a target closes descriptors 1 and 2, which the code under test
// would then reuse for its sockets.)
inline const bool quiet = (log_tolva.to_stderr = 0, true);

// An exact-size heap copy; a NUL-terminated form is a second block.
struct Exact {
  unsigned char* data = nullptr;
  size_t size = 0;
  Exact(const uint8_t* d, size_t n) : data(static_cast<unsigned char*>(malloc(n ? n : 1))), size(n) {
    if (n) memcpy(data, d, n);
  }
  ~Exact() { free(data); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  const char* chars() const { return reinterpret_cast<const char*>(data); }
};

struct CString {
  char* s;
  CString(const void* d, size_t n) : s(static_cast<char*>(malloc(n + 1))) {
    memcpy(s, d, n);
    s[n] = '\0';
  }
  ~CString() { free(s); }
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
};

// The first byte of the input (when there is one) seeds the piece sizes; the
// rest is handed to fn piece by piece, each piece in an exact-size block.
// Pieces run from 1 byte to the whole remainder.
inline void pieces(const uint8_t* d, size_t n, const std::function<bool(const unsigned char*, size_t)>& fn) {
  if (n == 0) return;
  uint32_t state = d[0] * 2654435761u + 1;
  d++, n--;
  while (n) {
    state = state * 1103515245u + 12345u;
    size_t want;
    switch ((state >> 16) % 4) {
      case 0: want = 1; break;
      case 1: want = 1 + (state >> 8) % 16; break;
      case 2: want = 1 + (state >> 4) % 512; break;
      default: want = n; break;
    }
    if (want > n) want = n;
    Exact piece(d, want);
    if (!fn(piece.data, want)) return;
    d += want, n -= want;
  }
}

}  // namespace fuzz
