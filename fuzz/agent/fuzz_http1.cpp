// The HTTP/1 head reader on any bytes, as a request head and as an answer's:
// read whole and in the pieces the input chooses, both must give the same
// result, the same fields and the same end of the head, and every span of
// the head must lie in its text.
#include <cstdlib>
#include <string>

#include "agent/http1.h"
#include "fuzz_input.h"

namespace {

struct Read {
  http1_result result = HTTP1_MORE;
  size_t used = 0;
  std::string fields;
};

void check_spans(const http1_head& h) {
  auto inside = [&h](http1_span s) {
    if ((size_t)s.at + s.len > h.text.size()) abort();
  };
  for (http1_span s : {h.method, h.target, h.version, h.reason}) inside(s);
  for (const http1_field& f : h.fields) {
    inside(f.name);
    inside(f.value);
  }
  for (http1_span s : h.codings) inside(s);
}

Read read(http1_kind kind, const uint8_t* d, size_t n, bool cut) {
  http1_reader r;
  http1_reader_init(&r, kind, "HTTP", 4096, 16384);
  Read out;
  auto take = [&](const unsigned char* p, size_t len) {
    size_t used = 0;
    out.result = http1_read(&r, reinterpret_cast<const char*>(p), len, &used);
    out.used += used;
    return out.result == HTTP1_MORE;
  };
  if (cut)
    fuzz::pieces(d, n, take);
  else
    take(d + (n ? 1 : 0), n ? n - 1 : 0);
  check_spans(r.head);
  for (const http1_field& f : r.head.fields) {
    out.fields += http1_field_name(r.head, f);
    out.fields += '\0';
    out.fields += http1_field_value(r.head, f);
    out.fields += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (http1_kind kind : {HTTP1_REQUEST, HTTP1_RESPONSE}) {
    Read whole = read(kind, data, size, false);
    Read cut = read(kind, data, size, true);
    if (whole.result != cut.result || whole.used != cut.used || whole.fields != cut.fields) abort();
  }
  return 0;
}
