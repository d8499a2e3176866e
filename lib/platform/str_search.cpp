// Search and comparison: last occurrences, byte-block search, and the
// ASCII case-insensitive forms whose folding never depends on the locale
// (protocol keywords must compare the same under every language). Reads
// only within the strings and blocks it is given; writes nothing.
#include <cctype>
#include <cstring>
#include <strings.h>
#include <cwctype>

#include "platform/str.h"
#include "platform/str_internal.h"

namespace {

using namespace str_internal;

// Works backwards from the last start where the pattern still fits. For "abcabc" and "abc" the
// lengths are 6 and 3, so index 3 is tried first and returned. A null argument or an empty pattern
// gives null, unlike t_casestr, which matches an empty pattern at the start.
template <class C> C* t_rstr(const C* text, const C* pattern) {
  if (!text || !pattern || !*pattern) return nullptr;
  size_t tn = len_of(text), pn = len_of(pattern);
  // The start index below is an unsigned difference, so a pattern much longer than the text would
  // wrap it to a huge value.
  if (pn > tn) return nullptr;
  // The last start whose match fits; scanning backwards finds the same hit
  // as stepping forwards one character after each occurrence.
  for (size_t i = tn - pn + 1; i-- > 0;)
    if (starts_with(text + i, pattern, pn)) return const_cast<C*>(text + i);
  return nullptr;
}

// Stops at count characters or at the terminator, whichever comes first. The comparison comes
// before the terminator test, so a search for NUL finds the terminator itself.
template <class C> C* t_nrchr(const C* text, size_t count, C c) {
  if (!text) return nullptr;
  const C* last = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] == c) last = text + i;
    if (!text[i]) break;
  }
  return const_cast<C*>(last);
}

template <class C> unsigned fold(C c) {
  // Narrow characters compare as unsigned bytes.
  unsigned u = sizeof(C) == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

// The first difference decides, as the folded values subtracted: "ab" against "ABC" gives 0 - 99 =
// -99. Testing a alone for the end is enough, because equal folded characters mean b ended too.
// Null pointers are not checked for.
template <class C> int t_nicmp(const C* a, const C* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned ca = fold(a[i]), cb = fold(b[i]);
    if (ca != cb || !a[i]) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  return 0;
}

template <class C> C* t_casestr(const C* text, const C* pattern) {
  if (!text || !pattern) return nullptr;
  size_t pn = len_of(pattern);
  for (const C* p = text;; ++p) {
    size_t i = 0;
    while (i < pn && p[i] && fold(p[i]) == fold(pattern[i])) ++i;
    // This test comes before the end test, so an empty pattern matches even an empty text.
    if (i == pn) return const_cast<C*>(p);
    if (!*p) return nullptr;
  }
}

} // namespace

char* strrstr(const char* text, const char* pattern) { return t_rstr(text, pattern); }
wchar_t* wcsrstr(const wchar_t* text, const wchar_t* pattern) { return t_rstr(text, pattern); }
char* strnrchr(const char* text, size_t count, int c) { return t_nrchr(text, count, static_cast<char>(c)); }
wchar_t* wcsnrchr(const wchar_t* text, size_t count, wchar_t c) { return t_nrchr(text, count, c); }

char* memstr(const void* block, size_t length, const char* text) {
  if (!block || !text) return nullptr;
  return static_cast<char*>(memmem(block, length, text, strlen(text)));
}

// Case follows the C library here, and so the current locale, while the _ascii forms go through
// fold. An empty text matches at the start of the block.
char* memstri(const void* block, size_t length, const char* text) {
  if (!block || !text) return nullptr;
  size_t n = strlen(text);
  if (n > length) return nullptr;
  if (!n) return static_cast<char*>(const_cast<void*>(block));
  const char* b = static_cast<const char*>(block);
  int up = toupper(static_cast<unsigned char>(text[0])), low = tolower(static_cast<unsigned char>(text[0]));
  // Written as a sum so that the comparison of n bytes stays inside the block: length 5 and n 3
  // try the starts 0 to 2.
  for (size_t i = 0; i + n <= length; ++i) {
    int c = static_cast<unsigned char>(b[i]);
    if ((c == up || c == low) && strncasecmp(b + i, text, n) == 0) return const_cast<char*>(b + i);
  }
  return nullptr;
}

char* strcasestr_ascii(const char* text, const char* pattern) { return t_casestr(text, pattern); }
wchar_t* wcscasestr_ascii(const wchar_t* text, const wchar_t* pattern) { return t_casestr(text, pattern); }

int tolower_ascii(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
wint_t towlower_ascii(wint_t c) { return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c; }

// The largest size_t serves as "no limit"; a difference or the terminator ends the comparison.
int _stricmp_ascii(const char* a, const char* b) { return t_nicmp(a, b, static_cast<size_t>(-1)); }
int _wcsicmp_ascii(const wchar_t* a, const wchar_t* b) { return t_nicmp(a, b, static_cast<size_t>(-1)); }
int _strnicmp_ascii(const char* a, const char* b, size_t count) { return t_nicmp(a, b, count); }
int _wcsnicmp_ascii(const wchar_t* a, const wchar_t* b, size_t count) { return t_nicmp(a, b, count); }

// Folds one 16-bit unit at a time with towlower, so a surrogate pair is compared as two separate
// units.
int wcsncasecmp(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    wint_t ca = towlower(a[i]), cb = towlower(b[i]);
    if (ca != cb || !a[i]) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  return 0;
}
