// Cursor printers, path and memory-block helpers, the %name% template
// formatter and the protocol line matcher. parse_line reads network input:
// it never reads past the line's end or the pattern's end and clamps
// numbers that do not fit. Owns nothing beyond the buffers it is handed.
#include "misc/format.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/str.h"

namespace {

void append_or_die(buffer* b, const void* bytes, size_t n) {
  if (n && !BufferCat(b, bytes, n)) {
    errno = ENOMEM;
    xalloc_die();
  }
}

const formatter_def_t* find_var(const formatter_def_t* table, const char* name, size_t n) {
  if (!table) return nullptr;
  for (const formatter_def_t* row = table; row->kind != FORMATTER_END; row++) {
    if (row->kind > FORMATTER_STRING || row->kind < 0) continue;
    if (row->name && strlen(row->name) == n && memcmp(row->name, name, n) == 0) return row;
  }
  return nullptr;
}

void append_value(buffer* b, const formatter_def_t& v) {
  char num[32];
  int n = 0;
  switch (v.kind) {
    case FORMATTER_INT: n = sprintf_m(num, sizeof num, "%i", (int)v.value.i); break;
    case FORMATTER_UINT: n = sprintf_m(num, sizeof num, "%u", (unsigned)v.value.u); break;
    case FORMATTER_LONG: n = sprintf_m(num, sizeof num, "%li", (long)v.value.l); break;
    case FORMATTER_ULONG: n = sprintf_m(num, sizeof num, "%lu", (unsigned long)v.value.ul); break;
    case FORMATTER_STRING: {
      const char* s = v.value.s ? v.value.s : "<none>";
      append_or_die(b, s, strlen(s));
      return;
    }
  }
  if (n > 0) append_or_die(b, num, (size_t)n);
}

char escape_of(char c, bool* known) {
  *known = true;
  switch (c) {
    case '"': return '"';
    case '0': return '\0';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
  }
  *known = false;
  return c;
}

bool line_end(const char* l) { return *l == 0 || *l == '\n' || (*l == '\r' && l[1] == '\n'); }

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Number of digits at l, never past the line's end (digits are never a
// line-end byte).
size_t digit_run(const char* l, bool hex) {
  size_t n = 0;
  while (hex ? is_hex(l[n]) : is_dec(l[n])) n++;
  return n;
}

// strtoll saturates at LLONG_MAX where atoll/atoi would overflow.
long long clamped_number(const char* l, size_t n, int base) {
  char digits[32];
  // A longer run than fits in 31 bytes is beyond any 64-bit value unless it
  // starts with zeros; skip them so that the value still comes out right.
  while (n > 1 && *l == '0') {
    l++;
    n--;
  }
  if (n >= sizeof digits) return LLONG_MAX;
  memcpy(digits, l, n);
  digits[n] = 0;
  return strtoll(digits, nullptr, base);
}

// The literal of "#[" or "#{" runs up to the closing "#]" or "#}".
const char* literal_end(const char* text, char close) {
  for (const char* p = text; *p; p++)
    if (p[0] == '#' && p[1] == close) return p;
  return nullptr;
}

// Case-insensitive comparison of n pattern bytes with the line, stopping
// at the line's end.
bool line_has(const char* l, const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (line_end(l + i)) return false;
    if (tolower((unsigned char)l[i]) != tolower((unsigned char)text[i])) return false;
  }
  return true;
}

}  // namespace

size_t dir_base_split(const char* path, const char** base) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    if (base) *base = path;
    return 0;
  }
  if (base) *base = slash + 1;
  return (size_t)(slash - path) + 1;
}

const char* get_mem_str(const char** pos, size_t* left) {
  const char* s = *pos;
  const void* nul = memchr(s, 0, *left);
  if (!nul) return nullptr;
  size_t len = (size_t)(static_cast<const char*>(nul) - s);
  *pos = s + len + 1;
  *left -= len + 1;
  return s;
}

char* killnl(char* s) {
  s[strcspn(s, "\r\n")] = 0;
  return s;
}

int debug_print(const char* file, const char* function, int line, const char* format, ...) {
  int n = printf("file: %s function: %s line: %d message: ", file, function, line);
  va_list ap;
  va_start(ap, format);
  int m = vprintf(format, ap);
  va_end(ap);
  if (n < 0 || m < 0) return -1;
  return n + m;
}

buffer* formatter(buffer* buf, const char* tmpl, const formatter_def_t* table) {
  if (!buf) {
    buf = BufferInit(0);
    if (!buf) {
      errno = ENOMEM;
      xalloc_die();
    }
  }
  const char* p = tmpl;
  while (*p) {
    if (*p == '%') {
      const char* close = strchr(p + 1, '%');
      if (!close) {
        append_or_die(buf, "%", 1);
        p++;
      } else if (close == p + 1) {
        append_or_die(buf, "%", 1);
        p += 2;
      } else {
        const formatter_def_t* v = find_var(table, p + 1, (size_t)(close - p - 1));
        if (v)
          append_value(buf, *v);
        else
          append_or_die(buf, p, (size_t)(close - p) + 1);
        p = close + 1;
      }
    } else if (*p == '\\') {
      if (!p[1]) break;  // a backslash at the end is dropped
      bool known;
      char c = escape_of(p[1], &known);
      if (known) {
        append_or_die(buf, &c, 1);
      } else {
        append_or_die(buf, p, 2);
      }
      p += 2;
    } else {
      size_t run = strcspn(p, "%\\");
      append_or_die(buf, p, run);
      p += run;
    }
  }
  return buf;
}

int parse_line(const char* line, const char* pattern, ...) {
  if (!line) return -1;
  va_list ap;
  va_start(ap, pattern);
  const char* l = line;
  const char* p = pattern;
  int result = 0;
  while (*p && !line_end(l)) {
    if (*p != '#') {
      if (*p != *l) {
        result = -1;
        break;
      }
      p++;
      l++;
      continue;
    }
    char d = p[1];
    if (d == ' ') {
      while (*l == ' ' || *l == '\t') l++;
      p += 2;
    } else if (d == 'd' || d == 'l' || d == 'x') {
      bool hex = d == 'x';
      size_t n = digit_run(l, hex);
      if (d == 'd') {
        int* out = va_arg(ap, int*);
        if (n && out) {
          long long v = clamped_number(l, n, 10);
          *out = v > INT_MAX ? INT_MAX : (int)v;
        }
      } else {
        long long* out = va_arg(ap, long long*);
        if (n && out) *out = clamped_number(l, n, hex ? 16 : 10);
      }
      l += n;
      p += 2;
    } else if (d == 's') {
      buffer* out = va_arg(ap, buffer*);
      char stop = p[2];
      const char* start = l;
      while (!line_end(l) && *l != stop) l++;
      if (out) {
        BufferClear(out);
        append_or_die(out, start, (size_t)(l - start));
      }
      // The stop byte stays in the line; the pattern goes on after it, but
      // never past the pattern's own end.
      p += stop ? 3 : 2;
    } else if (d == '[' || d == '{') {
      const char* text = p + 2;
      const char* end = literal_end(text, d == '[' ? ']' : '}');
      if (!end) {  // an unclosed literal is a broken pattern
        result = -1;
        break;
      }
      size_t n = (size_t)(end - text);
      if (line_has(l, text, n)) {
        l += n;
      } else if (d == '{') {
        result = -1;
        break;
      }
      p = end + 2;
    } else {
      result = -1;
      break;
    }
  }
  va_end(ap);
  return result;
}

