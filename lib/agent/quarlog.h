// The records of the daemon's quarantine listing (the result data of a QUAR
// list request): reading them one by one out of the listing's bytes. Owns
// nothing: a record's strings point into the caller's bytes. It never reads
// past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

// One listing record.
struct quar_record {
  uint64_t id;
  int64_t size;
  int64_t date;  // Unix seconds
  uint32_t count;
  const char* name;
  const char* user;
  const char* reason;
};

// Takes the next record at *pos (with *left bytes) and moves past it:
// 1 a record, 0 no bytes left, -1 a malformed record (fewer than its 32 fixed
// bytes, or a string without its NUL; the cursor is left unchanged).
int NextQuarLog(const char** pos, size_t* left, quar_record* out);
