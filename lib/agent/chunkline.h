// The size on a chunk-size line of a chunked body, read as the HTTP proxy
// and the ICAP server both must: hex digits, then optional blanks and
// nothing or extensions after ";". Anything else has no size, so that the
// agent and the body's receiver cannot find different ends ("0x44" is not
// a last chunk followed by trailer lines).
#pragma once

#include <cstdint>
#include <string_view>

// The size on the line (without its line end), or -1 for a line that is no
// chunk size or names one beyond 2^60 - 1 bytes.
inline int64_t chunk_line_size(std::string_view line) {
  int64_t size = 0;
  size_t digits = 0;
  for (char ch : line) {
    const int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                  : (ch >= 'A' && ch <= 'F')                                     ? ch - 'A' + 10
                                                                                 : -1;
    if (d < 0) break;
    if (size >> 56) return -1;  // the next digit would pass 2^60
    size = size * 16 + d;
    digits++;
  }
  line.remove_prefix(digits);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!digits || (!line.empty() && line.front() != ';')) return -1;
  return size;
}
