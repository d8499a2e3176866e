// Private to the administrative command set: the reading of record lists,
// inline strings and blocks out of a received message, on top of the daemon
// client's item readers. A message is one heap block whose first word is its
// length (the framing guarantees it); every other word is untrusted and is
// checked against that length before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/admin.h"
#include "agent/daemon.h"

namespace admin_wire {

inline size_t length(const void* msg) { return agent_get32(msg, 0); }
inline uint32_t code(const void* msg) { return agent_get32(msg, 4); }

// The message has the code and at least min bytes.
inline bool fits(const void* msg, uint32_t want_code, size_t min) {
  return msg && length(msg) >= min && length(msg) >= 8 && code(msg) == want_code;
}

// A string that starts at off itself (no offset word): null unless its NUL
// lies inside the message.
const char* inline_str(const void* msg, size_t off);
// The string whose offset is the word at word_off (AgentGetStr), or null.
inline const char* str_at(const void* msg, size_t word_off) { return AgentGetStr(msg, agent_get32(msg, word_off)); }
// A heap copy of str_at, or null.
char* dup_at(const void* msg, size_t word_off);

struct cursor {
  const unsigned char* at;
  size_t remaining;
};
// A record list named by an offset word and a length word. False when
// absent, or when the declared length runs past the message: such a block
// is not read at all.
bool block(const void* msg, size_t off_word, size_t len_word, cursor* c);
// The bytes from off to the message end (none when off is 0 or past it).
cursor tail(const void* msg, size_t off);
inline bool take_bytes(cursor* c, void* out, size_t n) { return agent_take_bytes(&c->at, &c->remaining, out, n); }
// One record: fixed bytes, then n strings; false when incomplete.
bool take_record(cursor* c, void* fixed, size_t fixed_len, const char** strings, size_t n);

buffer* new_payload();
inline unsigned put_str(unsigned header_size, buffer* payload, const char* s) {
  return s ? AgentPutBuf(header_size, payload, s, strlen(s) + 1) : 0;
}

}  // namespace admin_wire
