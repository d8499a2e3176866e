// In-place edits of a caller's buffer (case change, character and pattern
// replacement, macro expansion) and the small parsers (number, tokeniser,
// field splitter). An edit that grows the text never lets it pass its
// capacity; a parser never writes or reads past the text's terminator.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "platform/str.h"
#include "platform/str_internal.h"

namespace {

using namespace str_internal;

template <class C> bool in_set(C c, const C* set) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

// toupper accepts only unsigned char values and EOF, so bytes negative in a signed char need the
// cast.
int up_narrow(char c) { return toupper(static_cast<unsigned char>(c)); }
wint_t up_wide(wchar_t c) { return towupper(static_cast<wint_t>(c)); }

// Uppercases names between two percent signs, where a space, tab, semicolon or comma breaks the
// name: in "50% of %path%" only "path" changes.
template <class C, class Up> C* t_uprkeywords(C* s, Up up) {
  if (!s) return s;
  static constexpr C stops[] = {'%', ' ', '\t', ';', ',', 0};
  C* p = s;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    C* q = p + 1;
    while (*q && !in_set(*q, stops)) ++q;
    if (*q == '%') {
      for (C* k = p + 1; k < q; ++k) *k = static_cast<C>(up(*k));
      p = q + 1;
    } else {
      p = p + 1;
    }
  }
  return s;
}

template <class C> C* t_replacechr(C* text, C old_c, C new_c) {
  if (!text) return text;
  for (C* p = text; *p; ++p)
    if (*p == old_c) *p = new_c;
  return text;
}

// Returns the number of replacements, made left to right. One that does not fit returns 0, while
// those already made stay in text. A null replacement deletes the pattern.
template <class C> int t_replacestr(C* text, size_t size, const C* pattern, const C* replacement) {
  if (!text || !size || !pattern || !*pattern) return 0;
  if (!replacement) replacement = pattern + len_of(pattern);  // empty
  size_t pn = len_of(pattern), rn = len_of(replacement);
  int count = 0;
  C* from = text;
  while (C* p = find(from, pattern, pn)) {
    size_t at = static_cast<size_t>(p - text);
    size_t tail = len_of(p + pn);
    // Testing at first keeps size - at from wrapping. Turning "-" into "--" in "a-b" needs 2 + 1 +
    // 1 units after at, so size must be 5.
    if (at >= size || rn + tail + 1 > size - at) return 0;
    // The tail moves first, with its terminator, because a longer replacement would overwrite it;
    // the ranges can overlap.
    memmove(p + rn, p + pn, (tail + 1) * sizeof(C));
    memcpy(p, replacement, rn * sizeof(C));
    ++count;
    // Inserted text is not searched again, so replacing "a" with "aa" comes to an end.
    from = p + rn;
  }
  return count;
}

// The list reads "name=value|name=value". Each item searches the whole text anew and so finds
// names that earlier values brought in: "A=B|B=c" turns "A" into "c". False means a null list, a
// cut value or text longer than size.
template <class C> bool t_expand(C* text, size_t size, const C* macros) {
  if (!macros) return false;
  if (!text || !size) return true;
  bool whole = true;
  const C* item = macros;
  while (*item) {
    const C* eq = item;
    while (*eq && *eq != '=') ++eq;
    if (!*eq) break;  // an item without '=' ends the list
    const C* val = eq + 1;
    const C* end = val;
    while (*end && *end != '|') ++end;
    C name[256], value[256];
    size_t nn = std::min<size_t>(static_cast<size_t>(eq - item), 255);
    size_t vn = std::min<size_t>(static_cast<size_t>(end - val), 255);
    memcpy(name, item, nn * sizeof(C));
    name[nn] = 0;
    memcpy(value, val, vn * sizeof(C));
    value[vn] = 0;
    item = *end ? end + 1 : end;
    // An empty name would match everywhere without moving forward, and the loop below would not
    // end.
    if (!nn) continue;

    C* from = text;
    while (C* p = find(from, name, nn)) {
      size_t at = static_cast<size_t>(p - text);
      size_t tail = len_of(p + nn);
      if (at + tail + 1 > size) return false;  // text already beyond its capacity
      // What the value may take while the tail and terminator still fit: with size 8, text "x%A%y"
      // and name "%A%", 8 - 1 - 1 - 1 = 5.
      size_t room = size - at - tail - 1;
      size_t put = vn;
      if (put > room) {
        put = room;
        whole = false;
      }
      memmove(p + put, p + nn, (tail + 1) * sizeof(C));
      memcpy(p, value, put * sizeof(C));
      from = p + put;
    }
  }
  return whole;
}

// Pass text on the first call and null afterwards; *cursor carries the position. Runs of
// delimiters are skipped, so no token is empty, and tokens point into text.
template <class C> C* t_tok(C* text, const C* delims, C** cursor) {
  if (!cursor || !delims) return nullptr;
  C* p = text ? text : *cursor;
  if (!p) return nullptr;
  while (*p && in_set(*p, delims)) ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  C* token = p;
  while (*p && !in_set(*p, delims)) ++p;
  // At the end the cursor stays on the terminator, so the next call returns null instead of
  // reading on.
  if (*p) *p++ = 0;
  *cursor = p;
  return token;
}

} // namespace

char* _strlwr(char* s) {
  for (char* p = s; p && *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return s;
}

char* _strupr(char* s) {
  for (char* p = s; p && *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return s;
}

wchar_t* _wcslwr(wchar_t* s) {
  for (wchar_t* p = s; p && *p; ++p) *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
  return s;
}

char* struprkeywords(char* s) { return t_uprkeywords(s, up_narrow); }
wchar_t* wcsuprkeywords(wchar_t* s) { return t_uprkeywords(s, up_wide); }

char* strreplacechr(char* text, char old_c, char new_c) { return t_replacechr(text, old_c, new_c); }
wchar_t* wcsreplacechr(wchar_t* text, wchar_t old_c, wchar_t new_c) { return t_replacechr(text, old_c, new_c); }

int strreplacestr(char* text, size_t size, const char* pattern, const char* replacement) {
  return t_replacestr(text, size, pattern, replacement);
}
int wcsreplacestr(wchar_t* text, size_t size, const wchar_t* pattern, const wchar_t* replacement) {
  return t_replacestr(text, size, pattern, replacement);
}

bool ExpandMacroA(char* text, size_t size, const char* macros) { return t_expand(text, size, macros); }
bool ExpandMacroW(wchar_t* text, size_t size, const wchar_t* macros) { return t_expand(text, size, macros); }

char* strtok_m(char* text, const char* delims, char** cursor) { return t_tok(text, delims, cursor); }
wchar_t* wcstok_m(wchar_t* text, const wchar_t* delims, wchar_t** cursor) { return t_tok(text, delims, cursor); }

// Returns 0 when the whole text is a number, else 1. The value is stored either way: "12x" in base
// 10 gives 12 and 1. The low 32 bits are kept, so "-1" gives 0xFFFFFFFF.
int _tcsintparse_base(const char* text, uint32_t* value, int base) {
  if (!text) {
    if (value) *value = 0;
    return 1;
  }
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, base);
  if (value) *value = static_cast<uint32_t>(v);
  // Empty text needs its own test, since strtoull leaves end on the terminator there too.
  return *text && end && !*end ? 0 : 1;
}

// Ends the fields in place and stores their addresses through the char** arguments, one taken per
// field found; a null one skips its field, which still counts. By default "a,,b" gives "a", "" and
// "b".
int ParseSubstringsV(char* text, const char* delims, int count, va_list ap) {
  if (!text) return 0;
  if (!delims) delims = ";, ";
  char* p = text;
  int stored = 0;
  while (stored < count && *p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* field;
    if (*p == '"') {
      field = p + 1;
      char* q = strchr(field, '"');
      if (!q) {
        p = field + strlen(field);
      } else {
        // The closing quote and the delimiter after it both end the field;
        // a quote at the very end leaves the cursor on the terminator.
        *q = 0;
        if (q[1]) {
          q[1] = 0;
          p = q + 2;
        } else {
          p = q + 1;
        }
      }
    } else {
      field = p;
      char* q = strpbrk(p, delims);
      if (!q) {
        p = p + strlen(p);
      } else {
        *q = 0;
        p = q + 1;
      }
    }
    char** slot = va_arg(ap, char**);
    if (slot) *slot = field;
    ++stored;
  }
  return stored;
}

int ParseSubstrings(char* text, const char* delims, int count, ...) {
  va_list ap;
  va_start(ap, count);
  int n = ParseSubstringsV(text, delims, count, ap);
  va_end(ap);
  return n;
}
