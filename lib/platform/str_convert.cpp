// Conversions between the narrow (locale), wide (wchar_t) and 16-bit
// (UTF-16LE) string widths, the lengths of one width in another, and the
// 7-bit folding of code page 437 text. The 16-bit conversions all go
// through iconv2. Output is always terminated within its capacity;
// unconvertible text yields a cut or empty string, never an error. A
// converter that cannot be set up is a broken installation: abort(); one
// whose module cannot be loaded for want of descriptors or memory (a full
// descriptor table, whose very report comes through here) converts the
// 7-bit text alone, each other character becoming "?".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

#include "platform/str.h"

namespace {

// The width of one code unit of a code set name as iconv2 is given it.
size_t unit_width(const char* name) {
  if (name && strncmp(name, "UTF-16LE", 8) == 0) return 2;
  if (name && strncmp(name, "WCHAR_T", 7) == 0) return sizeof(wchar_t);
  return 1;
}

// The conversion without a converter: 7-bit units pass, others become "?".
char* convert_7bit(const char* from, const char* to, const char* in, size_t in_bytes, char* out, size_t out_room) {
  const size_t iw = unit_width(from), ow = unit_width(to);
  char* outp = out;
  for (size_t at = 0; in && out && at + iw <= in_bytes && out_room >= ow; at += iw) {
    uint32_t v = 0;
    if (iw == 2)
      v = static_cast<unsigned char>(in[at]) | static_cast<uint32_t>(static_cast<unsigned char>(in[at + 1])) << 8;
    else if (iw == sizeof(wchar_t) && iw != 1)
      v = static_cast<uint32_t>(*reinterpret_cast<const wchar_t*>(in + at));
    else
      v = static_cast<unsigned char>(in[at]);
    if (v >= 0x80) v = '?';
    if (ow == 2) {
      outp[0] = static_cast<char>(v);
      outp[1] = 0;
    } else if (ow == sizeof(wchar_t) && ow != 1) {
      const wchar_t w = static_cast<wchar_t>(v);
      memcpy(outp, &w, sizeof w);
    } else {
      outp[0] = static_cast<char>(v);
    }
    outp += ow;
    out_room -= ow;
  }
  return outp;
}

// Whether a converter that could not be opened failed for want of
// descriptors or memory (iconv_open says EINVAL either way).
bool short_of_resources() {
  if (errno == ENOMEM) return true;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
  close(fd);
  return false;
}

}  // namespace

char* iconv2(const char* from, const char* to, const char* in, size_t in_bytes, char* out, size_t out_room,
             size_t skip) {
  const char* src_name = from && *from ? from : "";
  const char* dst_name = to && *to ? to : "//TRANSLIT";
  iconv_t cd = iconv_open(dst_name, src_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Some C libraries do not take empty names for the locale's code set.
    const char* codeset = nl_langinfo(CODESET);
    char translit[64];
    if (!from || !*from) src_name = codeset;
    if (!to || !*to) {
      snprintf(translit, sizeof translit, "%s//TRANSLIT", codeset);
      dst_name = translit;
    }
    cd = iconv_open(dst_name, src_name);
    if (cd == reinterpret_cast<iconv_t>(-1) && short_of_resources())
      return convert_7bit(from, to, in, in_bytes, out, out_room);
    if (cd == reinterpret_cast<iconv_t>(-1)) abort();
  }
  char* inp = const_cast<char*>(in);
  size_t in_left = in ? in_bytes : 0;
  char* outp = out;
  size_t out_left = out ? out_room : 0;
  if (skip == 0) skip = 1;
  while (in_left > 0) {
    if (iconv(cd, &inp, &in_left, &outp, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || errno == EINVAL) break;
    if (errno != EILSEQ) abort();
    if (in_left <= skip) break;
    inp += skip;
    in_left -= skip;
  }
  if (iconv_close(cd) != 0) abort();
  return outp;
}

size_t wcslen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void MakeAnsiStringFromUnicode(const char16_t* src, char* out, size_t size) {
  if (!out || !size) return;
  size_t n = src ? wcslen(src) : 0;
  char* end = iconv2("UTF-16LE", "", reinterpret_cast<const char*>(src), 2 * n, out, size - 1, 2);
  *end = 0;
}

void MakeUnicodeStringFromAnsi(const char* src, char16_t* out, size_t size) {
  if (!out || !size) return;
  size_t n = src ? strlen(src) : 0;
  char* start = reinterpret_cast<char*>(out);
  char* end = iconv2("", "UTF-16LE", src, n, start, 2 * size - 2, 1);
  out[(end - start) / 2] = 0;
}

void MakeUnicodeStringFromUnicode16(const char16_t* src, wchar_t* out, size_t size) {
  if (!out || !size) return;
  size_t n = src ? wcslen(src) : 0;
  char* start = reinterpret_cast<char*>(out);
  char* end = iconv2("UTF-16LE", "WCHAR_T", reinterpret_cast<const char*>(src), 2 * n, start,
                     sizeof(wchar_t) * (size - 1), 2);
  out[(end - start) / sizeof(wchar_t)] = 0;
}

void MakeUnicode16StringFromUnicode(const wchar_t* src, char16_t* out, size_t size) {
  if (!out || !size) return;
  size_t n = src ? wcslen(src) : 0;
  char* start = reinterpret_cast<char*>(out);
  char* end = iconv2("WCHAR_T", "UTF-16LE", reinterpret_cast<const char*>(src), sizeof(wchar_t) * n, start,
                     2 * size - 2, sizeof(wchar_t));
  out[(end - start) / 2] = 0;
}

void MakeAnsiStringFromUnicode(const wchar_t* src, char* out, size_t size) {
  if (!out || !size) return;
  size_t pos = 0;
  mbstate_t st{};
  char piece[MB_LEN_MAX];
  for (const wchar_t* p = src; p && *p; ++p) {
    size_t n = wcrtomb(piece, *p, &st);
    if (n == static_cast<size_t>(-1)) {
      out[0] = 0;
      return;
    }
    // Cut at a character boundary, never inside a multibyte sequence.
    if (pos + n > size - 1) break;
    memcpy(out + pos, piece, n);
    pos += n;
  }
  out[pos] = 0;
}

void MakeUnicodeStringFromAnsi(const char* src, wchar_t* out, size_t size) {
  if (!out || !size) return;
  if (!src) {
    out[0] = 0;
    return;
  }
  mbstate_t st{};
  const char* p = src;
  size_t n = mbsrtowcs(out, &p, size, &st);
  if (n == static_cast<size_t>(-1))
    out[0] = 0;
  else if (n >= size)
    out[size - 1] = 0;
}

void MakeAnsiStringFromUnicode_CharsetNumeric(const wchar_t* src, char* out, size_t size) {
  if (!src || !out || !size) return;
  size_t pos = 0;
  for (const wchar_t* p = src; *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c <= 126) {
      if (pos + 1 > size - 1) break;
      out[pos++] = static_cast<char>(c);
    } else {
      if (pos + 8 > size - 1) break;
      snprintf(out + pos, 9, "&#x%04X;", c & 0xFFFF);
      pos += 8;
    }
  }
  out[pos] = 0;
}

bool MakeUTF8StringFromUnicode(const wchar_t* src, char* out, size_t size) {
  if (!out || !size) return false;
  size_t pos = 0;
  for (const wchar_t* p = src; p && *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    unsigned char b[4];
    size_t n;
    if (c > 0xFFFF && c <= 0x10FFFF) {
      // Beyond 16 bits a value is written in its proper 4-byte form rather
      // than losing its high bits.
      b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
      b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      n = 4;
    } else {
      c &= 0xFFFF;
      if (c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        n = 1;
      } else if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        n = 2;
      } else {
        b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        n = 3;
      }
    }
    if (size - pos < n + 2) {
      out[pos] = 0;
      return false;
    }
    memcpy(out + pos, b, n);
    pos += n;
  }
  out[pos] = 0;
  return true;
}

namespace {

// Code page 437 bytes 0x80 and up folded to unaccented ASCII.
constexpr char fold_high[] = "CueaaaaceeeiiiAAEaAooouuyOUc?Y?faiounNao?????" "!<>";
static_assert(sizeof fold_high - 1 == 0xB0 - 0x80, "one entry per byte 0x80..0xAF");

constexpr char fold_7bit(unsigned char b) {
  if (b < 0x80) return static_cast<char>(b);
  if (b < 0xB0) return fold_high[b - 0x80];
  if (b == 0xFA) return '.';
  if (b == 0xFD) return '2';
  if (b == 0xFF) return ' ';
  return '?';
}

size_t fold_all(char* out, size_t size) {
  out[size - 1] = 0;
  size_t n = 0;
  for (; out[n]; ++n) out[n] = fold_7bit(static_cast<unsigned char>(out[n]));
  return n;
}

} // namespace

size_t str27bit(const char* src, char* out, size_t size) {
  if (!out || !size) return 0;
  strcpy_m(out, size, src);
  return fold_all(out, size);
}

size_t wcs27bit(const wchar_t* src, char* out, size_t size) {
  if (!out || !size) return 0;
  MakeAnsiStringFromUnicode(src, out, size);
  return fold_all(out, size);
}

size_t GetAnsiLenA(const char* s) { return (s ? strlen(s) : 0) + 1; }

size_t GetAnsiLenW(const wchar_t* s) {
  if (!s) return 0;
  mbstate_t st{};
  const wchar_t* p = s;
  size_t n = wcsrtombs(nullptr, &p, 0, &st);
  return n == static_cast<size_t>(-1) ? 0 : n;
}

size_t GetAnsiLenW_CharsetNumeric(const wchar_t* s) {
  if (!s) return 0;
  size_t n = 1;
  for (; *s; ++s) n += static_cast<uint32_t>(*s) > 126 ? 8 : 1;
  return n;
}

size_t _tcsclen(const char* s) {
  if (!s) return 0;
  mbstate_t st{};
  const char* p = s;
  size_t n = mbsrtowcs(nullptr, &p, 0, &st);
  if (n == static_cast<size_t>(-1)) abort();
  return n;
}

size_t UTF8Len(uint32_t c) {
  c &= 0x7FFFFFFF;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  if (c < 0x200000) return 4;
  if (c < 0x4000000) return 5;
  return 6;
}

size_t GetUTF8LenW(const wchar_t* s) {
  size_t n = 1;
  for (const wchar_t* p = s; p && *p; ++p) n += UTF8Len(static_cast<uint32_t>(*p));
  return n;
}
