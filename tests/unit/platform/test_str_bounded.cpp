// Bounded copy, append and format in the three widths: nothing is written
// beyond the capacity (checked against a guard pattern), cut texts keep
// their first characters and are terminated, capacity 0 writes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/str.h"

namespace {

// Maps one byte to one character, so it serves the ASCII texts used here and decodes nothing. The
// step through unsigned char keeps bytes from 0x80 up from being sign-extended in the wider types.
template <class C> std::basic_string<C> widen(const char* s) {
  std::basic_string<C> r;
  for (; *s; ++s) r.push_back(static_cast<C>(static_cast<unsigned char>(*s)));
  return r;
}

// Must not occur in the test texts: a stray '#' written past the capacity would look like an
// intact guard.
constexpr char kGuard = '#';

// A destination of 16 characters filled with the guard pattern.
template <class C> struct Dest {
  C buf[16];
  // An initial text may have at most 15 characters, since its terminator goes to buf[w.size()].
  // Without one the buffer holds no terminator at all.
  explicit Dest(const char* initial = nullptr) {
    for (auto& c : buf) c = static_cast<C>(kGuard);
    if (initial) {
      auto w = widen<C>(initial);
      std::copy(w.begin(), w.end(), buf);
      buf[w.size()] = 0;
    }
  }
  // Reads up to a terminator, so call it only once the constructor or the tested function has
  // written one.
  std::basic_string<C> str() const { return std::basic_string<C>(buf); }
  bool untouched_from(size_t i) const {  // guard intact from i to the end?
    for (; i < 16; ++i)
      if (buf[i] != static_cast<C>(kGuard)) return false;
    return true;
  }
};

// One name for the three widths, so that the typed tests can pick the function by overload on the
// character type.
char* cpy(char* d, size_t n, const char* s) { return strcpy_m(d, n, s); }
wchar_t* cpy(wchar_t* d, size_t n, const wchar_t* s) { return wcscpy_m(d, n, s); }
char16_t* cpy(char16_t* d, size_t n, const char16_t* s) { return wcscpy_m(d, n, s); }
char* cat(char* d, size_t n, const char* s) { return strcat_m(d, n, s); }
wchar_t* cat(wchar_t* d, size_t n, const wchar_t* s) { return wcscat_m(d, n, s); }
char16_t* cat(char16_t* d, size_t n, const char16_t* s) { return wcscat_m(d, n, s); }

template <class C> class BoundedWidth : public testing::Test {};
using Widths = testing::Types<char, wchar_t, char16_t>;
TYPED_TEST_SUITE(BoundedWidth, Widths);

TYPED_TEST(BoundedWidth, CopyKeepsFirstCharactersAndStaysInCapacity) {
  using C = TypeParam;
  struct Row { size_t cap; const char* src; const char* want; };
  const Row rows[] = {
      {5, "abcdef", "abcd"}, {7, "abcdef", "abcdef"}, {6, "abcdef", "abcde"},
      {1, "abcdef", ""},     {3, "", ""},
  };
  // Capacity counts the terminator: with 5, "abcdef" leaves "abcd" at indexes 0 to 3, the
  // terminator at 4 and the guard intact from 5.
  for (const Row& r : rows) {
    Dest<C> d;
    auto src = widen<C>(r.src);
    EXPECT_EQ(cpy(d.buf, r.cap, src.c_str()), d.buf);
    EXPECT_EQ(d.str(), widen<C>(r.want)) << r.src << " cap " << r.cap;
    EXPECT_TRUE(d.untouched_from(r.cap)) << "wrote past capacity " << r.cap;
  }
  // A fresh buffer has no terminator, so this case checks the guard over all 16 characters instead
  // of calling str().
  Dest<C> d;
  auto src = widen<C>("abc");
  cpy(d.buf, 0, src.c_str());
  EXPECT_TRUE(d.untouched_from(0)) << "capacity 0 must write nothing";
}

TYPED_TEST(BoundedWidth, AppendFitsOrLeavesDestinationAlone) {
  using C = TypeParam;
  struct Row { const char* initial; size_t cap; const char* src; const char* want; };
  const Row rows[] = {
      {"ab", 10, "cd", "abcd"},
      {"ab", 4, "cdef", "abc"},      // cut: terminator at capacity-1
      {"abc", 4, "d", "abc"},        // length already capacity-1: unchanged
      {"abcdef", 4, "x", "abcdef"},  // longer than the capacity: unchanged, not read past it
      {"", 1, "x", ""},
  };
  for (const Row& r : rows) {
    Dest<C> d(r.initial);
    auto src = widen<C>(r.src);
    cat(d.buf, r.cap, src.c_str());
    // Comparing the whole text also reveals a stray cut: for "abcdef" with capacity 4, a
    // terminator forced in at index 3 would give "abc".
    EXPECT_EQ(d.str(), widen<C>(r.want)) << r.initial << "+" << r.src << " cap " << r.cap;
  }
  Dest<C> d("ab");
  auto src = widen<C>("cd");
  cat(d.buf, 0, src.c_str());
  EXPECT_EQ(d.str(), widen<C>("ab"));
}

TEST(StrBounded, CountedCopyAndAppend) {
  // The count limits the characters taken from src, the capacity limits the whole result. For "xy"
  // with capacity 5 and count 9, 5 - 1 - 2 leaves room for two characters, hence "xyab".
  struct Row { const char* initial; size_t cap; const char* src; size_t count; bool append; const char* want; };
  const Row rows[] = {
      {"", 10, "abcdef", 3, false, "abc"},
      {"", 3, "abcdef", 5, false, "ab"},
      {"", 10, "ab", 5, false, "ab"},
      {"", 10, "abc", 0, false, ""},
      {"xy", 10, "abcdef", 2, true, "xyab"},
      {"xy", 5, "abcdef", 9, true, "xyab"},
      {"xy", 10, "abc", 0, true, "xy"},
      {"xyz", 4, "abc", 2, true, "xyz"},
  };
  for (const Row& r : rows) {
    Dest<char> d(r.initial);
    Dest<wchar_t> w(r.initial);
    auto ws = widen<wchar_t>(r.src);
    if (r.append) {
      strncat_m(d.buf, r.cap, r.src, r.count);
      wcsncat_m(w.buf, r.cap, ws.c_str(), r.count);
    } else {
      strncpy_m(d.buf, r.cap, r.src, r.count);
      wcsncpy_m(w.buf, r.cap, ws.c_str(), r.count);
    }
    EXPECT_EQ(d.str(), r.want) << r.initial << "/" << r.src;
    EXPECT_EQ(w.str(), widen<wchar_t>(r.want)) << r.initial << "/" << r.src;
    EXPECT_TRUE(d.untouched_from(r.cap));
  }
  Dest<char> d;
  strncpy_m(d.buf, 0, "abc", 2);
  strncat_m(d.buf, 0, "abc", 2);
  EXPECT_TRUE(d.untouched_from(0));
}

TEST(StrBounded, CopyAtPositionAndArgumentOrderForms) {
  char buf[8] = "abc";
  // The capacity is that of the whole buffer, not of the rest after the position: 8 - 3 leaves
  // five places, four for "defg" and one for the terminator.
  strcatspec_m(buf, 8, buf + 3, "defghij");
  EXPECT_STREQ(buf, "abcdefg");
  strcatspec_m(buf, 8, buf + 8, "x");  // position at the end: nothing written
  EXPECT_STREQ(buf, "abcdefg");
  wchar_t wbuf[6] = L"ab";
  // The position lies before the old end, so 'b' is overwritten; "xyzw" and its terminator exactly
  // fill the five places left.
  wcscatspec_m(wbuf, 6, wbuf + 1, L"xyzw");
  EXPECT_STREQ(wbuf, L"axyzw");

  char m[6];
  // These forms take the capacity last. It still covers the whole destination when appending: "ab"
  // in 6 leaves room for "cde".
  strcpymax(m, "abcdefgh", 6);
  EXPECT_STREQ(m, "abcde");
  strcpymax(m, "ab", 6);
  strcatmax(m, "cdefg", 6);
  EXPECT_STREQ(m, "abcde");
  wchar_t wm[4];
  wcscpymax(wm, L"a", 4);
  wcscatmax(wm, L"bcd", 4);
  EXPECT_STREQ(wm, L"abc");
}

TEST(StrBounded, HeapCopiesAndJoins) {
  EXPECT_EQ(strcopy(nullptr), nullptr);
  EXPECT_EQ(wcscopy(nullptr), nullptr);
  char* c = strcopy("abc");
  EXPECT_STREQ(c, "abc");
  char* j = strjoin("ab", "cd");
  EXPECT_STREQ(j, "abcd");
  wchar_t* wc = wcscopy(L"x\u00e9");
  EXPECT_STREQ(wc, L"x\u00e9");
  wchar_t* wj = wcsjoin(L"", L"q");
  EXPECT_STREQ(wj, L"q");
  // Each result is a heap block of its own that the caller releases with free().
  free(c);
  free(j);
  free(wc);
  free(wj);
}

TEST(StrBounded, FormatResultsWhenCut) {
  // want_result counts the characters stored without the terminator, unlike snprintf, which
  // reports the full length: the ten-character text gives 3 at capacity 4, not 10.
  struct Row { size_t cap; int want_result; const char* want; };
  // "0123456789" formatted as "%s%d" from "012345678" and 9: ten characters.
  const Row rows[] = {
      {4, 3, "012"},  {10, 9, "012345678"},  // cut
      {11, 10, "0123456789"},                 // fits exactly
      {16, 10, "0123456789"},
      {1, 0, ""},
  };
  for (const Row& r : rows) {
    Dest<char> d;
    EXPECT_EQ(sprintf_m(d.buf, r.cap, "%s%d", "012345678", 9), r.want_result) << "cap " << r.cap;
    EXPECT_STREQ(d.buf, r.want);
    EXPECT_TRUE(d.untouched_from(r.cap));
    Dest<wchar_t> w;
    // The wide format needs %ls for a wide argument, because %s in standard wide formatting means
    // a narrow string.
    EXPECT_EQ(swprintf_m(w.buf, r.cap, L"%ls%d", L"012345678", 9), r.want_result) << "cap " << r.cap;
    EXPECT_STREQ(w.buf, widen<wchar_t>(r.want).c_str());
    EXPECT_TRUE(w.untouched_from(r.cap));
  }
  Dest<char> d;
  EXPECT_EQ(sprintf_m(d.buf, 0, "%s", "abc"), 0);
  EXPECT_TRUE(d.untouched_from(0));
  Dest<wchar_t> w;
  EXPECT_EQ(swprintf_m(w.buf, 0, L"%ls", L"abc"), 0);
  EXPECT_TRUE(w.untouched_from(0));
}

TEST(StrBounded, MinAndMaxPreferTheSecondOnTies) {
  int a = 1, b = 1, c = 2;
  // Equal values cannot show which argument was chosen, so the addresses are compared.
  EXPECT_EQ(&min_s(a, b), &b);
  EXPECT_EQ(&max_s(a, b), &b);
  EXPECT_EQ(&min_s(a, c), &a);
  EXPECT_EQ(&max_s(a, c), &c);
  min_s(a, c) = 5;  // a reference into the arguments
  EXPECT_EQ(a, 5);
  EXPECT_EQ(max_s(3, 4), 4);
}

}  // namespace
