// Private to the administrative command set: reading words, inline strings,
// blocks and records out of a received message, and writing request header
// words. A message is one heap block whose first word is its length (the
// framing guarantees it); every other word is untrusted and checked against
// that length before use. 64-bit words sit at fixed, unaligned offsets and
// are copied, never dereferenced in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/admin.h"

namespace admin_wire {

inline const unsigned char* bytes(const void* msg) { return static_cast<const unsigned char*>(msg); }

inline uint32_t rd32(const void* msg, size_t off) {
  uint32_t v;
  memcpy(&v, bytes(msg) + off, sizeof v);
  return v;
}
inline uint64_t rd64(const void* msg, size_t off) {
  uint64_t v;
  memcpy(&v, bytes(msg) + off, sizeof v);
  return v;
}
inline void wr32(void* hdr, size_t off, uint32_t v) { memcpy(static_cast<unsigned char*>(hdr) + off, &v, sizeof v); }
inline void wr64(void* hdr, size_t off, uint64_t v) { memcpy(static_cast<unsigned char*>(hdr) + off, &v, sizeof v); }

inline size_t length(const void* msg) { return rd32(msg, 0); }
inline uint32_t code(const void* msg) { return rd32(msg, 4); }

// The message has the code and at least min bytes.
inline bool fits(const void* msg, uint32_t want_code, size_t min) {
  return msg && length(msg) >= min && length(msg) >= 8 && code(msg) == want_code;
}

// A string that starts at off itself (no offset word): null unless its NUL
// lies inside the message.
inline const char* inline_str(const void* msg, size_t off) {
  size_t len = length(msg);
  if (off >= len) return nullptr;
  const void* nul = memchr(bytes(msg) + off, 0, len - off);
  return nul ? reinterpret_cast<const char*>(bytes(msg) + off) : nullptr;
}

// The string whose offset is the word at word_off: null when absent, past
// the message or unterminated.
const char* str_at(const void* msg, size_t word_off);

// A heap copy of str_at, or null.
char* dup_at(const void* msg, size_t word_off);

// A record list: the bytes from its offset for its declared length. False
// when absent, or when the declared length runs past the message (such a
// block is not read at all).
struct cursor {
  const char* at;
  size_t remaining;
};
bool block(const void* msg, size_t off_word, size_t len_word, cursor* c);
// The bytes from off to the message end (none when off is past it).
cursor tail(const void* msg, size_t off);

bool take_bytes(cursor* c, void* out, size_t n);
bool take_string(cursor* c, const char** out);
// One record: fixed bytes, then n strings; false when incomplete.
bool take_record(cursor* c, void* fixed, size_t fixed_len, const char** strings, size_t n);

// Queues a request: header words already filled (word 0 the header size,
// word 1 the code), then the payload (may be null; freed), the client name
// last, and the descriptor (-1 for none).
void send(LoopSocket* s, const char* client, uint32_t* header, buffer* payload, int fd);
// Appends an item to payload and returns its offset in the message (0 for
// absent: no data or no bytes).
uint32_t put(unsigned header_size, buffer* payload, const void* data, size_t len);
inline uint32_t put_str(unsigned header_size, buffer* payload, const char* s) {
  return s ? put(header_size, payload, s, strlen(s) + 1) : 0;
}
buffer* new_payload();

// Waits for the response to the request just queued.
DaemonRespRaw* wait(SLoopSocket* s);
void free_msg(DaemonRespRaw* resp);

}  // namespace admin_wire
