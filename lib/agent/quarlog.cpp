// Reading the quarantine listing's records; see quarlog.h.
#include "agent/quarlog.h"

#include <cstring>

#include "misc/format.h"

namespace {

// id, size, date, count, and a word that is not read.
constexpr size_t kFixed = 32;

uint64_t get_u64(const char* p) {
  uint64_t v;
  // Records follow strings of varying length, so a field may sit at any alignment; copying avoids
  // a misaligned read.
  memcpy(&v, p, sizeof v);
  return v;
}

uint32_t get_u32(const char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int NextQuarLog(const char** pos, size_t* left, quar_record* out) {
  if (*left == 0) return 0;
  if (*left < kFixed) return -1;
  // The strings are walked on local copies, so a failure leaves the caller's cursor where it was.
  const char* p = *pos + kFixed;
  size_t n = *left - kFixed;
  const char* name = get_mem_str(&p, &n);
  const char* user = name ? get_mem_str(&p, &n) : nullptr;
  const char* reason = user ? get_mem_str(&p, &n) : nullptr;
  if (!reason) return -1;
  // Written only once all three strings were found: on 0 or -1 the record keeps its old contents.
  out->id = get_u64(*pos);
  out->size = static_cast<int64_t>(get_u64(*pos + 8));
  out->date = static_cast<int64_t>(get_u64(*pos + 16));
  out->count = get_u32(*pos + 24);
  out->name = name;
  out->user = user;
  out->reason = reason;
  *pos = p;
  *left = n;
  return 1;
}
