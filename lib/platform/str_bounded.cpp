// Bounded copy, append and format into fixed buffers of the three widths,
// and heap copies. One template per operation serves every width, so the
// bounds are written (and checked) once. Never writes outside the capacity
// and never reads a destination past its capacity.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/str.h"
#include "platform/str_internal.h"

namespace {

using namespace str_internal;

// Length of a destination, but never looking beyond its capacity: a
// destination that is not terminated within it counts as full.
template <class C> size_t bounded_len(const C* s, size_t size) {
  size_t n = 0;
  while (n < size && s[n]) ++n;
  return n;
}

// Copies at most count characters of src (fewer when it ends first) and at
// most size-1, then terminates. size must be above 0.
template <class C> void copy_n(C* dst, size_t size, const C* src, size_t count) {
  size_t n = 0;
  if (src) {
    size_t limit = count < size - 1 ? count : size - 1;
    while (n < limit && src[n]) {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = 0;
}

template <class C> C* t_cpy(C* dst, size_t size, const C* src) {
  if (dst && size) copy_n(dst, size, src, size);
  return dst;
}

template <class C> C* t_ncpy(C* dst, size_t size, const C* src, size_t count) {
  if (dst && size) copy_n(dst, size, src, count);
  return dst;
}

template <class C> C* t_ncat(C* dst, size_t size, const C* src, size_t count) {
  if (!dst || !size || !count) return dst;
  size_t len = bounded_len(dst, size);
  if (len + 1 >= size) return dst;
  copy_n(dst + len, size - len, src, count);
  return dst;
}

template <class C> C* t_cat(C* dst, size_t size, const C* src) { return t_ncat(dst, size, src, size); }

template <class C> C* t_catspec(C* buf, size_t size, C* pos, const C* src) {
  if (!buf || !pos || pos < buf || static_cast<size_t>(pos - buf) >= size) return pos;
  return t_cpy(pos, size - static_cast<size_t>(pos - buf), src);
}

template <class C> C* t_copy(const C* s) {
  if (!s) return nullptr;
  size_t n = len_of(s);
  C* r = static_cast<C*>(malloc((n + 1) * sizeof(C)));
  if (r) memcpy(r, s, (n + 1) * sizeof(C));
  return r;
}

template <class C> C* t_join(const C* a, const C* b) {
  size_t na = a ? len_of(a) : 0, nb = b ? len_of(b) : 0;
  C* r = static_cast<C*>(malloc((na + nb + 1) * sizeof(C)));
  if (!r) return nullptr;
  if (na) memcpy(r, a, na * sizeof(C));
  if (nb) memcpy(r + na, b, nb * sizeof(C));
  r[na + nb] = 0;
  return r;
}

// The C library formatter's result r: the length it wanted, or negative
// on error (and, for the wide one, on truncation).
template <class C> int bounded_result(C* buf, size_t size, int r) {
  if (r < 0 || static_cast<size_t>(r) >= size) {
    buf[size - 1] = 0;
    return static_cast<int>(size - 1);
  }
  return r;
}

} // namespace

char* strcpy_m(char* dst, size_t size, const char* src) { return t_cpy(dst, size, src); }
wchar_t* wcscpy_m(wchar_t* dst, size_t size, const wchar_t* src) { return t_cpy(dst, size, src); }
char16_t* wcscpy_m(char16_t* dst, size_t size, const char16_t* src) { return t_cpy(dst, size, src); }

char* strcat_m(char* dst, size_t size, const char* src) { return t_cat(dst, size, src); }
wchar_t* wcscat_m(wchar_t* dst, size_t size, const wchar_t* src) { return t_cat(dst, size, src); }
char16_t* wcscat_m(char16_t* dst, size_t size, const char16_t* src) { return t_cat(dst, size, src); }

char* strncpy_m(char* dst, size_t size, const char* src, size_t count) { return t_ncpy(dst, size, src, count); }
wchar_t* wcsncpy_m(wchar_t* dst, size_t size, const wchar_t* src, size_t count) {
  return t_ncpy(dst, size, src, count);
}

char* strncat_m(char* dst, size_t size, const char* src, size_t count) { return t_ncat(dst, size, src, count); }
wchar_t* wcsncat_m(wchar_t* dst, size_t size, const wchar_t* src, size_t count) {
  return t_ncat(dst, size, src, count);
}

char* strcatspec_m(char* buf, size_t size, char* pos, const char* src) { return t_catspec(buf, size, pos, src); }
wchar_t* wcscatspec_m(wchar_t* buf, size_t size, wchar_t* pos, const wchar_t* src) {
  return t_catspec(buf, size, pos, src);
}

char* strcpymax(char* dst, const char* src, size_t size) { return t_cpy(dst, size, src); }
wchar_t* wcscpymax(wchar_t* dst, const wchar_t* src, size_t size) { return t_cpy(dst, size, src); }
char* strcatmax(char* dst, const char* src, size_t size) { return t_cat(dst, size, src); }
wchar_t* wcscatmax(wchar_t* dst, const wchar_t* src, size_t size) { return t_cat(dst, size, src); }

char* strcopy(const char* s) { return t_copy(s); }
wchar_t* wcscopy(const wchar_t* s) { return t_copy(s); }
char* strjoin(const char* a, const char* b) { return t_join(a, b); }
wchar_t* wcsjoin(const wchar_t* a, const wchar_t* b) { return t_join(a, b); }

int vsprintf_m(char* buf, size_t size, const char* format, va_list ap) {
  if (!buf || !size) return 0;
  return bounded_result(buf, size, vsnprintf(buf, size, format, ap));
}

int sprintf_m(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vsprintf_m(buf, size, format, ap);
  va_end(ap);
  return r;
}

int vswprintf_m(wchar_t* buf, size_t size, const wchar_t* format, va_list ap) {
  if (!buf || !size) return 0;
  return bounded_result(buf, size, vswprintf(buf, size, format, ap));
}

int swprintf_m(wchar_t* buf, size_t size, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vswprintf_m(buf, size, format, ap);
  va_end(ap);
  return r;
}
