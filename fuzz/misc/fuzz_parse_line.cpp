// The protocol line matcher on every pattern the agents match network lines
// with, plus patterns of its other directives; the line is an exact-size
// NUL-terminated copy, the pattern chosen by the first byte.
#include "fuzz_input.h"
#include "misc/format.h"
#include "platform/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::CString line(data + 1, size - 1);
  buffer* a = BufferInit(16);
  buffer* b = BufferInit(16);
  buffer* c = BufferInit(16);
  int d = 0;
  long long x = 0, l = 0;
  switch (data[0] % 10) {
    case 0: parse_line(line.s, "#{Content-Length:#}# #d", &d); break;
    case 1: parse_line(line.s, "#{Content-Type:#}# #s", a); break;
    case 2: parse_line(line.s, "#s # #s # #s", a, b, c); break;
    case 3: parse_line(line.s, "#s # #s # #s", a, b, nullptr); break;
    case 4: parse_line(line.s, "# #x", &x); break;
    case 5: parse_line(line.s, "#{Encapsulated:#}# #s", a); break;
    case 6: parse_line(line.s, "#[HTTP/#]#d.#d # #d", &d, &d, &d); break;
    case 7: parse_line(line.s, "#l#s;", &l, a); break;
    case 8: parse_line(line.s, "#{227 #}#s(#d,#d,#d,#d,#d,#d)", a, &d, &d, &d, &d, &d, &d); break;
    default: parse_line(line.s, "#{Allow:#}# #s", a); break;
  }
  BufferFree(a);
  BufferFree(b);
  BufferFree(c);
  return 0;
}
