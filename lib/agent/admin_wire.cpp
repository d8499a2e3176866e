// Message access of the administrative command set: bounded reads of
// received messages on top of the daemon client's item readers.
#include "agent/admin_wire.h"

#include "misc/xalloc.h"
#include "platform/buffer.h"

namespace admin_wire {

const char* inline_str(const void* msg, size_t off) {
  size_t total = length(msg);
  // Tested first because total - off would wrap around otherwise. In a 20-byte message off 16
  // searches four bytes for the NUL, and off 20 gives null.
  if (off >= total) return nullptr;
  const char* at = static_cast<const char*>(msg) + off;
  return memchr(at, 0, total - off) ? at : nullptr;
}

char* dup_at(const void* msg, size_t word_off) {
  const char* s = str_at(msg, word_off);
  return s ? xstrdup(s) : nullptr;
}

bool block(const void* msg, size_t off_word, size_t len_word, cursor* c) {
  size_t avail = 0;
  const void* at = AgentGetBuf(msg, agent_get32(msg, off_word), &avail);
  uint32_t len = agent_get32(msg, len_word);
  // avail is what the message holds from the offset on: offset 40 in a 100-byte message leaves 60,
  // so a length of 60 passes and 61 is refused.
  if (!at || len > avail) {
    *c = {nullptr, 0};
    return false;
  }
  *c = {static_cast<const unsigned char*>(at), len};
  return true;
}

cursor tail(const void* msg, size_t off) {
  size_t avail = 0;
  const void* at = AgentGetBuf(msg, static_cast<unsigned>(off), &avail);
  return {static_cast<const unsigned char*>(at), avail};
}

// On false the cursor may already stand inside the broken record and some strings may be set, so
// the caller must stop there.
bool take_record(cursor* c, void* fixed, size_t fixed_len, const char** strings, size_t n) {
  if (!take_bytes(c, fixed, fixed_len)) return false;
  for (size_t i = 0; i < n; ++i)
    if (!agent_take_string(&c->at, &c->remaining, &strings[i])) return false;
  return true;
}

buffer* new_payload() {
  buffer* b = BufferInit(256);
  if (!b) xalloc_die();
  return b;
}

}  // namespace admin_wire
