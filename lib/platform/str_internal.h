// Private to the string library's sources: the width-generic helpers that
// its templates share. Not for other modules (they use platform/str.h).
#pragma once

#include <cstddef>

namespace str_internal {

template <class C> size_t len_of(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Whether s starts with the first n characters of p.
template <class C> bool starts_with(const C* s, const C* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] != p[i]) return false;
  return true;
}

// First occurrence of the n characters of pattern in text, or null.
template <class C> C* find(C* text, const C* pattern, size_t n) {
  for (C* p = text; *p; ++p)
    if (starts_with(p, pattern, n)) return p;
  return nullptr;
}

} // namespace str_internal
