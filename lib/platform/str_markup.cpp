// Markup and escapes: HTML/XML entity escaping and decoding, tag removal,
// attribute lookup, numbers with grammatical forms, and percent escaping
// (with the "%uXXXX" form for characters above 255). Every output is
// bounded by its capacity and terminated; a piece that does not fit whole
// ends the output rather than being cut in the middle of an escape.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "platform/str.h"
#include "platform/str_internal.h"

namespace {

using namespace str_internal;

template <class C> bool starts_with_lit(const C* s, const char* lit) {
  for (; *lit; ++s, ++lit)
    if (*s != static_cast<C>(*lit)) return false;
  return true;
}

int hex_value(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// ---- entity decoding --------------------------------------------------------

// Decodes one entity at s (which starts with '&'): the value and the
// characters it spans, or false when it is not one.
bool decode_entity(const char* s, uint32_t* value, size_t* used) {
  static constexpr struct { const char* name; char c; } named[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&apos;", '\''},
  };
  // Names match exactly, semicolon included, so "&nbsp;" or "&AMP;" is no entity here and
  // t_from_tag treats its "&" as plain text.
  for (const auto& e : named)
    if (starts_with_lit(s, e.name)) {
      *value = static_cast<unsigned char>(e.c);
      *used = strlen(e.name);
      return true;
    }
  if (s[1] != '#') return false;
  const char* semi = strchr(s + 2, ';');
  if (!semi) return false;
  const char* digits = s + 2;
  int base = 10;
  if (*digits == 'x') {
    base = 16;
    ++digits;
  }
  // strtoul alone would accept blanks and signs, and give 0 for "&#;", so a digit must come first.
  // For "&#x41;" the value is 65 and six characters are used.
  if (base == 16 ? !isxdigit(static_cast<unsigned char>(*digits)) : !isdigit(static_cast<unsigned char>(*digits)))
    return false;
  *value = static_cast<uint32_t>(strtoul(digits, nullptr, base));
  *used = static_cast<size_t>(semi - s) + 1;
  return true;
}

// Drives entity decoding into an output of width C; put(c) stores the
// value of one character (decoded or copied).
template <class C, class Next> void t_from_tag(const char* src, C* out, size_t size, Next next) {
  if (!out || !size) return;
  size_t n = 0;
  if (src) {
    const char* p = src;
    while (*p && n < size - 1) {
      uint32_t v;
      size_t used;
      // Decoded characters are not scanned again, so "&amp;lt;" becomes "&lt;".
      if (*p == '&' && decode_entity(p, &v, &used)) {
        out[n++] = static_cast<C>(v);
        p += used;
      } else {
        // next fills one slot and returns the source bytes it took, which must be at least 1 or
        // the loop would stall.
        p += next(p, &out[n++]);
      }
    }
  }
  out[n] = 0;
}

// ---- tag removal and attributes ------------------------------------------

template <class C> void t_remove_tags(const C* src, C* out, size_t size) {
  if (!out || !size) return;
  size_t n = 0;
  // A tag runs to the next ">", even one inside quotes: "a<b>c" gives "ac". An unclosed tag drops
  // the rest, and a ">" outside a tag is copied.
  bool in_tag = false;
  for (const C* p = src; p && *p && n < size - 1; ++p) {
    if (in_tag) {
      if (*p == '>') in_tag = false;
    } else if (*p == '<') {
      in_tag = true;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = 0;
}

// Finds name="value" in tag, matching case exactly. False means absent, unclosed or too long for
// out; in the last case out holds what fits, so "hello" with size 4 leaves "hel".
template <class C> bool t_attrib(const C* tag, const C* name, C* out, size_t size) {
  if (!out) return false;
  if (size) out[0] = 0;
  if (!tag || !name || !*name) return false;
  size_t nn = len_of(name);
  for (const C* p = tag; *p; ++p) {
    size_t i = 0;
    while (i < nn && p[i] == name[i]) ++i;
    if (i < nn) continue;
    // Without this test a search for "id" would stop at gid="1".
    bool at_boundary = p == tag || p[-1] == ' ' || p[-1] == '\t' || p[-1] == '"';
    if (!at_boundary || p[nn] != '=' || p[nn + 1] != '"') continue;
    const C* value = p + nn + 2;
    const C* close = value;
    while (*close && *close != '"') ++close;
    if (!*close) return false;
    size_t vn = static_cast<size_t>(close - value);
    size_t cap = size < vn + 1 ? size : vn + 1;
    if (cap) {
      for (size_t k = 0; k < cap - 1; ++k) out[k] = value[k];
      out[cap - 1] = 0;
    }
    return size >= vn + 1;
  }
  return false;
}

// ---- percent escapes ----------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// Characters 32 to 127 except "%" pass, others up to 255 become "%xx" and higher ones "%uxxxx":
// 0x0A gives "%0a" and 0x20AC gives "%u20ac". Returns the length without the terminator.
template <class C> size_t t_encode(const wchar_t* src, C* out, size_t size) {
  if (!out || !size) return 0;
  size_t n = 0;
  for (const wchar_t* p = src; p && *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    C piece[6];
    size_t len;
    if (c >= 32 && c <= 127 && c != '%') {
      piece[0] = static_cast<C>(c);
      len = 1;
    } else if (c <= 255) {
      piece[0] = '%';
      piece[1] = kHex[c >> 4];
      piece[2] = kHex[c & 15];
      len = 3;
    } else {
      piece[0] = '%';
      piece[1] = 'u';
      for (int k = 0; k < 4; ++k) piece[2 + k] = kHex[(c >> (12 - 4 * k)) & 15];
      len = 6;
    }
    // An escape goes in whole or ends the output; size 4 holds exactly one "%0a" and the
    // terminator.
    if (n + len + 1 > size) break;
    for (size_t k = 0; k < len; ++k) out[n + k] = piece[k];
    n += len;
  }
  out[n] = 0;
  return n;
}

// Value of count hexadecimal digits at s (within the length left), or -1.
template <class C> long hex_run(const C* s, size_t left, size_t count) {
  // Checked before reading, since a source given by length need not be terminated.
  if (left < count) return -1;
  long v = 0;
  for (size_t i = 0; i < count; ++i) {
    int h = hex_value(static_cast<uint32_t>(static_cast<std::make_unsigned_t<C>>(s[i])));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A length of (size_t)-1 means a terminated source. A "%" without the digits it needs is copied as
// it stands, and decoded text is not decoded again: "%2541" gives "%41". "%00" stores a zero, so
// the returned count can exceed what strlen sees.
template <class S, class C> size_t t_decode(const S* src, size_t length, C* out, size_t size, bool wide_form) {
  if (!out || !size) return 0;
  size_t n = 0;
  if (src) {
    if (length == static_cast<size_t>(-1)) length = len_of(src);
    size_t i = 0;
    while (i < length && n < size - 1) {
      if (src[i] == '%') {
        long v;
        if (wide_form && i + 1 < length && (src[i + 1] == 'u' || src[i + 1] == 'U') &&
            (v = hex_run(src + i + 2, length - i - 2, 4)) >= 0) {
          out[n++] = static_cast<C>(v);
          i += 6;
          continue;
        }
        if ((v = hex_run(src + i + 1, length - i - 1, 2)) >= 0) {
          out[n++] = static_cast<C>(v);
          i += 3;
          continue;
        }
      }
      // Through the unsigned type a byte 0xE9 widens to 0xE9 even where char is signed.
      out[n++] = static_cast<C>(static_cast<std::make_unsigned_t<S>>(src[i]));
      ++i;
    }
  }
  out[n] = 0;
  return n;
}

// A grammatical form is a format for one int: only flags, width, precision
// and one of the int conversions, besides "%%". Anything else (a string
// conversion, a second argument) would read arguments that are not there.
bool is_int_form(const char* f) {
  int conversions = 0;
  for (const char* p = f; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && strchr("-+ #0'", *p)) ++p;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == '.') {
      ++p;
      while (isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    // strchr also finds the terminator, so the end of the form is tested first. "%ld" and "%*d"
    // are refused, as neither "l" nor "*" is in the list.
    if (!*p || !strchr("diouxXc", *p)) return false;
    ++conversions;
  }
  return conversions <= 1;
}

} // namespace

// Apostrophes, line breaks and codes from 128 up become hexadecimal references, so the output is
// 7-bit text: a line feed gives "&#xA;".
void MakeTagStringFromUnicode(const wchar_t* src, char* out, size_t size) {
  if (!out || !size) return;
  size_t n = 0;
  for (const wchar_t* p = src; p && *p && size - n > 1; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    char piece[16];
    const char* text = piece;
    if (c == '"')
      text = "&quot;";
    else if (c == '&')
      text = "&amp;";
    else if (c == '<')
      text = "&lt;";
    else if (c == '>')
      text = "&gt;";
    else if (c == '\'' || c == '\r' || c == '\n' || c >= 128)
      snprintf(piece, sizeof piece, "&#x%X;", c);
    else {
      piece[0] = static_cast<char>(c);
      piece[1] = 0;
    }
    size_t len = strlen(text);
    if (len >= size - n) break;
    memcpy(out + n, text, len);
    n += len;
  }
  out[n] = 0;
}

void MakeTagStringFromAnsi(const char* src, char* out, size_t size) {
  if (!out || !size) return;
  if (!src || !*src) {
    out[0] = 0;
    return;
  }
  // A multibyte character has at least one byte, so this many wide characters hold the whole
  // conversion.
  size_t n = strlen(src) + 1;
  wchar_t* w = static_cast<wchar_t*>(malloc(n * sizeof(wchar_t)));
  if (!w) return;
  MakeUnicodeStringFromAnsi(src, w, n);
  MakeTagStringFromUnicode(w, out, size);
  free(w);
}

void MakeUnicodeStringFromTag(const char* src, wchar_t* out, size_t size) {
  // Plain text is a multibyte character of the locale; a byte that does
  // not start a valid sequence is taken by its value.
  mbstate_t st{};
  t_from_tag(src, out, size, [&st](const char* p, wchar_t* o) -> size_t {
    size_t k = mbrtowc(o, p, strnlen(p, MB_LEN_MAX), &st);
    // mbrtowc reports invalid and incomplete sequences as (size_t)-1 and (size_t)-2, both above
    // MB_LEN_MAX. The state is then unusable for the next byte and starts afresh.
    if (k == 0 || k > MB_LEN_MAX) {
      st = mbstate_t{};
      *o = static_cast<wchar_t>(static_cast<unsigned char>(*p));
      return 1;
    }
    return k;
  });
}

void MakeAnsiStringFromTag(const char* src, char* out, size_t size) {
  t_from_tag(src, out, size, [](const char* p, char* o) -> size_t {
    *o = *p;
    return 1;
  });
}

void RemoveTagA(const char* src, char* out, size_t size) { t_remove_tags(src, out, size); }
void RemoveTagW(const wchar_t* src, wchar_t* out, size_t size) { t_remove_tags(src, out, size); }

bool GetTagAttribTextA(const char* tag, const char* name, char* out, size_t size) {
  return t_attrib(tag, name, out, size);
}
bool GetTagAttribTextW(const wchar_t* tag, const wchar_t* name, wchar_t* out, size_t size) {
  return t_attrib(tag, name, out, size);
}

// On failure value holds 0xFFFFFFFF, as it does for an attribute of "-1"; only the result tells
// them apart. An attribute of 256 or more characters fails. A null value just tests for a number.
bool GetTagAttribValueA(const char* tag, const char* name, uint32_t* value) {
  if (value) *value = 0xFFFFFFFF;
  char text[256];
  if (!GetTagAttribTextA(tag, name, text, sizeof text)) return false;
  // The "%i" notation: decimal, 0x hexadecimal or 0 octal, with a sign.
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  // Only the start has to be a number: "12px" gives 12.
  if (end == text) return false;
  if (value) *value = static_cast<uint32_t>(v);
  return true;
}

// The forms are divided by "|": for 1, for 2 to 4, and for the rest, 0, 21 and negatives included.
// With two, the second serves all but 1, so "%d file|%d files" gives "5 files" for 5; a single one
// serves every number.
int MakeLiteralNumberA(const char* forms, int number, char* out, size_t size) {
  // The plain decimal is written first and stays as the result when the form is empty or refused.
  int r = sprintf_m(out, size, "%d", number);
  if (!forms) return r;
  const char* bar1 = strchr(forms, '|');
  const char* bar2 = bar1 ? strchr(bar1 + 1, '|') : nullptr;
  int which = number == 1 ? 0 : (number >= 2 && number <= 4 ? 1 : 2);
  const char* start = forms;
  const char* end = forms + strlen(forms);
  if (bar1) {
    if (which == 0) {
      end = bar1;
    } else {
      start = bar1 + 1;
      if (which == 1 && bar2) end = bar2;
      if (which == 2 && bar2) {
        start = bar2 + 1;
        const char* bar3 = strchr(start, '|');
        if (bar3) end = bar3;
      }
    }
  }
  char form[256];
  size_t n = static_cast<size_t>(end - start);
  if (n > 255) n = 255;
  memcpy(form, start, n);
  form[n] = 0;
  // The cut copy is what gets checked, so a conversion split at 255 characters is refused.
  if (!*form || !is_int_form(form)) return r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return sprintf_m(out, size, form, number);
#pragma GCC diagnostic pop
}

size_t EncodeEscapedStringA(const wchar_t* src, char* out, size_t size) { return t_encode(src, out, size); }
size_t EncodeEscapedStringW(const wchar_t* src, wchar_t* out, size_t size) { return t_encode(src, out, size); }

// Bytes outside an escape are taken by value, not through the locale.
size_t DecodeEscapedStringA(const char* src, size_t length, wchar_t* out, size_t size) {
  return t_decode(src, length, out, size, true);
}
size_t DecodeEscapedStringW(const wchar_t* src, size_t length, wchar_t* out, size_t size) {
  return t_decode(src, length, out, size, true);
}
// The "%u" form is off, as a char cannot hold its 16 bits; "%u0041" comes out unchanged.
size_t DecodeEscapedStringA2A(const char* src, size_t length, char* out, size_t size) {
  return t_decode(src, length, out, size, false);
}
