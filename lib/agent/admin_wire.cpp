// Message access of the administrative command set: bounded reads of
// received messages and the bridge to the daemon client's framing.
#include "agent/admin_wire.h"

#include <cstdlib>

#include "agent/loopsocket.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/buffer.h"

namespace admin_wire {

const char* str_at(const void* msg, size_t word_off) {
  uint32_t off = rd32(msg, word_off);
  if (off == 0) return nullptr;
  return inline_str(msg, off);
}

char* dup_at(const void* msg, size_t word_off) {
  const char* s = str_at(msg, word_off);
  return s ? xstrdup(s) : nullptr;
}

bool block(const void* msg, size_t off_word, size_t len_word, cursor* c) {
  *c = {nullptr, 0};
  uint32_t off = rd32(msg, off_word);
  uint32_t len = rd32(msg, len_word);
  size_t total = length(msg);
  if (off == 0 || off >= total || len > total - off) return false;
  *c = {reinterpret_cast<const char*>(bytes(msg) + off), len};
  return true;
}

cursor tail(const void* msg, size_t off) {
  size_t total = length(msg);
  if (off >= total) return {nullptr, 0};
  return {reinterpret_cast<const char*>(bytes(msg) + off), total - off};
}

bool take_bytes(cursor* c, void* out, size_t n) {
  if (c->remaining < n) return false;
  memcpy(out, c->at, n);
  c->at += n;
  c->remaining -= n;
  return true;
}

bool take_string(cursor* c, const char** out) {
  const void* nul = c->remaining ? memchr(c->at, 0, c->remaining) : nullptr;
  if (!nul) return false;
  size_t n = static_cast<size_t>(static_cast<const char*>(nul) - c->at) + 1;
  *out = c->at;
  c->at += n;
  c->remaining -= n;
  return true;
}

bool take_record(cursor* c, void* fixed, size_t fixed_len, const char** strings, size_t n) {
  if (!take_bytes(c, fixed, fixed_len)) return false;
  for (size_t i = 0; i < n; ++i)
    if (!take_string(c, &strings[i])) return false;
  return true;
}

buffer* new_payload() {
  buffer* b = BufferInit(256);
  if (!b) xalloc_die();
  return b;
}

uint32_t put(unsigned header_size, buffer* payload, const void* data, size_t len) {
  if (!data || len == 0) return 0;
  uint32_t off = static_cast<uint32_t>(header_size + BufferLen(payload));
  if (!BufferCat(payload, data, len)) xalloc_die();
  return off;
}

void free_msg(DaemonRespRaw* resp) { free(resp); }

}  // namespace admin_wire

// ---- stand-in until the daemon client's framing lands (agent/daemon.h) ----
// The same steps as its agent_send_command and agent_wait_response; to be
// replaced by calls of those once they are on the main line.
namespace admin_wire {

constexpr uint32_t kFdBit = 0x100000;

void send(LoopSocket* s, const char* client, uint32_t* header, buffer* payload, int fd) {
  unsigned header_size = header[0];
  if (!payload) payload = new_payload();
  header[3] = put_str(header_size, payload, client);
  header[0] = static_cast<uint32_t>(header_size + BufferLen(payload));
  if (fd != -1) header[1] |= kFdBit;
  s->CatData(header, header_size, payload->data + payload->offset, BufferLen(payload), fd);
  BufferFree(payload);
}

static DaemonRespRaw* closed_response() {
  static const char* text = getstring("IDBA_DAEMON_CLOSED_CONN|Daemon closed connection");
  size_t n = strlen(text) + 13;
  unsigned char* r = static_cast<unsigned char*>(xcalloc(1, n));
  wr32(r, 0, static_cast<uint32_t>(n));
  memcpy(r + 12, text, n - 12);
  return reinterpret_cast<DaemonRespRaw*>(r);
}

DaemonRespRaw* wait(SLoopSocket* s) {
  for (;;) {
    buffer* in = s->in;
    size_t have = BufferLen(in);
    if (have >= 8) {
      uint32_t len = rd32(in->data + in->offset, 0);
      if (len < 8) return closed_response();
      if (have >= len) {
        void* r = xmalloc(len);
        memcpy(r, in->data + in->offset, len);
        BufferStripFirst(in, len, 512000);
        return static_cast<DaemonRespRaw*>(r);
      }
    }
    if (s->IsClosed()) return closed_response();
    s->ForceIO();
  }
}

}  // namespace admin_wire
