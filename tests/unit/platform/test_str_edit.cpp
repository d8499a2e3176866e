// Search, ASCII case-insensitive comparison, in-place edits, macro
// expansion, the tokeniser, the field splitter and the number parser.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/str.h"

namespace {

// The locale belongs to the whole process, so TearDown puts "C" back for the tests that run after
// these. The ASSERT in SetUp skips the body of a test when C.UTF-8 is not installed, as its
// non-ASCII expectations would mean nothing then.
class EditUtf8 : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

// Turns a hit into an offset so that tables can state positions as plain numbers, with -1 for
// null. Both pointers must belong to the same string.
ptrdiff_t at(const char* base, const char* hit) { return hit ? hit - base : -1; }
ptrdiff_t at(const wchar_t* base, const wchar_t* hit) { return hit ? hit - base : -1; }

TEST(StrSearch, LastOccurrences) {
  // Matches may overlap: "aa" fits in "aaaa" at 0, 1 and 2, and the last start counts. An empty
  // pattern gives no hit here, whereas strstr would return the text itself.
  struct Row { const char* text; const char* pattern; ptrdiff_t want; };
  const Row rows[] = {
      {"aaaa", "aa", 2}, {"abcabc", "bc", 4}, {"abc", "abc", 0}, {"abc", "x", -1},
      {"ab", "abc", -1}, {"abc", "", -1},     {"", "a", -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(at(r.text, strrstr(r.text, r.pattern)), r.want) << r.text << " / " << r.pattern;
    // Widening char by char is correct for ASCII alone, so a row with other bytes would need its
    // own wide text.
    std::wstring wt(r.text, r.text + strlen(r.text)), wp(r.pattern, r.pattern + strlen(r.pattern));
    EXPECT_EQ(at(wt.c_str(), wcsrstr(wt.c_str(), wp.c_str())), r.want) << r.text << " / " << r.pattern;
  }
  EXPECT_EQ(strrstr(nullptr, "a"), nullptr);
  EXPECT_EQ(strrstr("a", nullptr), nullptr);

  // The zero in the middle splits the block. The 'a' at 4 lies behind it and does not count, so
  // the answer is 2. The zero itself can be found at 3, but a length of 3 covers indexes 0 to 2
  // and misses it.
  const char buf[] = {'a', 'b', 'a', 0, 'a', 'b'};
  EXPECT_EQ(at(buf, strnrchr(buf, 6, 'a')), 2);  // stops after the terminator
  EXPECT_EQ(at(buf, strnrchr(buf, 2, 'a')), 0);
  EXPECT_EQ(at(buf, strnrchr(buf, 6, 0)), 3);
  EXPECT_EQ(at(buf, strnrchr(buf, 3, 0)), -1);
  EXPECT_EQ(at(buf, strnrchr(buf, 6, 'x')), -1);
  EXPECT_EQ(at(L"abab", wcsnrchr(L"abab", 3, L'b')), 1);
}

TEST(StrSearch, BlocksAreSearchedWithinTheirLength) {
  // Exactly sized heap blocks without a terminator: an overread shows up.
  char* block = static_cast<char*>(malloc(6));
  // Copies six bytes, x, 0, A, B, c and D, and leaves out the literal's own terminator. Every hit
  // below lies behind the zero, so a search that stopped there as a string function does would
  // fail.
  memcpy(block, "x\0ABcD", 6);
  EXPECT_EQ(at(block, memstr(block, 6, "cD")), 4);
  // With length 5 the 'c' is the last byte in range and the 'D' is outside, so a match that begins
  // in range must also end in it.
  EXPECT_EQ(memstr(block, 5, "cD"), nullptr);
  EXPECT_EQ(at(block, memstri(block, 6, "abcd")), 2);
  EXPECT_EQ(at(block, memstri(block, 6, "CD")), 4);
  EXPECT_EQ(memstri(block, 5, "cd"), nullptr);
  EXPECT_EQ(memstri(block, 6, "abcde"), nullptr);
  // A pattern longer than the block is the case where "length minus pattern length" would wrap
  // round in unsigned arithmetic and let the search run far past the end.
  EXPECT_EQ(memstri(block, 3, "abcdefgh"), nullptr);
  free(block);
}

TEST_F(EditUtf8, AsciiFoldingIgnoresTheLocale) {
  EXPECT_EQ(_stricmp_ascii("ABC", "abc"), 0);
  // The order is that of the folded letters: 'c' comes before 'd'. Raw bytes would already differ
  // at the first letter, where 'a' (97) is greater than 'A' (65).
  EXPECT_LT(_stricmp_ascii("abc", "ABD"), 0);
  // The result is the difference of the first two folded characters that differ, not just a sign.
  // A string that ends first contributes its terminator, so "ab" against "a" gives 'b' - 0.
  EXPECT_EQ(_stricmp_ascii("b", "A"), 'b' - 'a');
  EXPECT_EQ(_stricmp_ascii("ab", "a"), 'b');
  // Read as signed char the byte would be -23 and the result -120. Unsigned it is 233 - 97 = 136,
  // so bytes above 0x7f sort after ASCII.
  EXPECT_EQ(_stricmp_ascii("\xe9", "a"), 0xe9 - 'a');  // unsigned bytes
  EXPECT_EQ(_strnicmp_ascii("abcX", "ABCY", 3), 0);
  EXPECT_NE(_strnicmp_ascii("abcX", "ABCY", 4), 0);
  EXPECT_EQ(_strnicmp_ascii("a", "b", 0), 0);
  // towlower of this locale folds these, the ASCII forms do not.
  EXPECT_NE(_wcsicmp_ascii(L"\u00c9COLE", L"\u00e9cole"), 0);
  EXPECT_EQ(_wcsicmp_ascii(L"Ecole", L"eCOLE"), 0);
  EXPECT_EQ(_wcsnicmp_ascii(L"ABx", L"aby", 2), 0);
  EXPECT_EQ(towlower_ascii(L'\u00c9'), static_cast<wint_t>(L'\u00c9'));
  EXPECT_EQ(tolower_ascii('Z'), 'z');
  EXPECT_EQ(tolower_ascii(0xC9), 0xC9);
  // '[' directly follows 'Z' in ASCII, so this checks the upper end of the folded range.
  EXPECT_EQ(tolower_ascii('['), '[');

  const char* text = "Hello WORLD";
  EXPECT_EQ(at(text, strcasestr_ascii(text, "world")), 6);
  // An empty pattern is found at the start here, unlike in strrstr.
  EXPECT_EQ(at(text, strcasestr_ascii(text, "")), 0);
  EXPECT_EQ(strcasestr_ascii(text, "worlds"), nullptr);
  EXPECT_EQ(wcscasestr_ascii(L"\u00e9t\u00e9", L"\u00c9"), nullptr);
  EXPECT_NE(wcscasestr_ascii(L"xxABc", L"abC"), nullptr);

  // The 16-bit form folds with the locale.
  EXPECT_EQ(wcsncasecmp(u"\u00c9COLE", u"\u00e9cole", 5), 0);
  // Folding decides this too: as raw units 'a' (97) is greater than 'B' (66).
  EXPECT_LT(wcsncasecmp(u"a", u"B", 1), 0);
  EXPECT_EQ(wcsncasecmp(u"a", u"b", 0), 0);
}

TEST_F(EditUtf8, CaseChangeAndCharacterReplacement) {
  char s[] = "MiXeD 1";
  EXPECT_STREQ(_strlwr(s), "mixed 1");
  EXPECT_STREQ(_strupr(s), "MIXED 1");
  // The wide form changes a letter outside ASCII, which relies on the locale set by the fixture.
  wchar_t w[] = L"\u00c9A";
  EXPECT_STREQ(_wcslwr(w), L"\u00e9a");
  char p[] = "a:b::c";
  EXPECT_STREQ(strreplacechr(p, ':', '/'), "a/b//c");
  wchar_t wp[] = L"a b";
  EXPECT_STREQ(wcsreplacechr(wp, L' ', L'+'), L"a+b");
}

TEST(StrEdit, KeywordsBetweenPercentSignsAreUpperCased) {
  struct Row { const char* in; const char* want; };
  // A percent sign that closes a keyword is used up, so in "%a%b%" the b has no opening sign left.
  // One that ends a failed attempt can still open the next: in "100% sure %ok%" the blanks rule
  // out the first span, and its second sign then starts "%ok%". A ';' rules a span out in the same
  // way.
  const Row rows[] = {
      {"%abc% text", "%ABC% text"}, {"50%% off", "50%% off"},       {"%a b% %c%", "%a b% %C%"},
      {"%x;%y%", "%x;%Y%"},         {"100% sure %ok%", "100% sure %OK%"}, {"%a%b%", "%A%b%"},
      {"%open", "%open"},
  };
  for (const Row& r : rows) {
    // The function writes into its argument, so each row works on a copy and not on the literal.
    std::string s = r.in;
    EXPECT_STREQ(struprkeywords(s.data()), r.want) << r.in;
    std::wstring w(r.in, r.in + strlen(r.in)), want(r.want, r.want + strlen(r.want));
    EXPECT_EQ(std::wstring(wcsuprkeywords(w.data())), want) << r.in;
  }
}

TEST(StrEdit, ReplaceKeepsEarlierReplacementsWhenOutOfRoom) {
  struct Row { const char* text; size_t cap; const char* pattern; const char* repl; int want_n; const char* want; };
  // The capacity counts the terminator. "banana" grows by one per replacement: three need 9 + 1 =
  // 10, two fit in 9, one in 8 and none in 7. As soon as one does not fit the result is 0,
  // although the text keeps those already made, so 0 does not mean "unchanged".
  const Row rows[] = {
      {"banana", 10, "a", "aa", 3, "baanaanaa"},  // the inserted "aa" is not searched again
      {"banana", 9, "a", "aa", 0, "baanaana"},    // the third does not fit: two stay
      {"banana", 8, "a", "aa", 0, "baanana"},
      {"banana", 7, "a", "aa", 0, "banana"},
      {"aXbXc", 6, "X", "", 2, "abc"},
      {"abab", 6, "ab", "xyz", 0, "xyzab"},
      {"abc", 4, "", "x", 0, "abc"},
      {"abc", 4, "z", "x", 0, "abc"},
  };
  for (const Row& r : rows) {
    char buf[16];
    // The filler makes a write beyond the stated capacity visible, since the real buffer is larger
    // than the capacity passed.
    memset(buf, '#', sizeof buf);
    strcpy(buf, r.text);
    EXPECT_EQ(strreplacestr(buf, r.cap, r.pattern, r.repl), r.want_n) << r.text << " cap " << r.cap;
    EXPECT_STREQ(buf, r.want) << r.text << " cap " << r.cap;
    // The guarded part starts behind both the capacity and what strcpy above wrote itself,
    // terminator included.
    for (size_t i = std::max(r.cap, strlen(r.text) + 1); i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#');

    std::wstring w(16, L'#');
    // The bound is inclusive so that the terminator is copied as well; the rest of w stays filler.
    for (size_t i = 0; i <= strlen(r.text); ++i) w[i] = static_cast<wchar_t>(r.text[i]);
    std::wstring wp(r.pattern, r.pattern + strlen(r.pattern)), wr(r.repl, r.repl + strlen(r.repl));
    EXPECT_EQ(wcsreplacestr(w.data(), r.cap, wp.c_str(), wr.c_str()), r.want_n) << r.text << " cap " << r.cap;
    EXPECT_EQ(std::wstring(w.c_str()), std::wstring(r.want, r.want + strlen(r.want)));
  }
}

TEST(StrEdit, MacroExpansion) {
  struct Row { const char* text; size_t cap; const char* list; bool want_ok; const char* want; };
  // In the third row six characters may stay. The tail "-%N%" takes four of them, which leaves two
  // for "abcd" and gives "ab-%N%"; the second value then gets the three places behind "ab-". In
  // the last row the first item makes "bb" and the second turns both into "cc", so the order of
  // items matters.
  const Row rows[] = {
      {"%N% and %M%", 32, "%N%=x|%M%=", true, "x and "},
      {"%N%", 4, "%N%=abcdef", false, "abc"},
      {"%N%-%N%", 7, "%N%=abcd", false, "ab-abc"},  // cut values do not stop the expansion
      {"%N% %N%", 32, "%N%=<%N%>", true, "<%N%> <%N%>"},
      {"abc", 32, "a=1|b|c=3", true, "1bc"},        // an item without '=' ends the list
      {"a", 32, "=x|a=1", true, "1"},               // an empty name is skipped
      {"ab", 32, "a=b|b=c", true, "cc"},            // each item scans the text from its start
  };
  for (const Row& r : rows) {
    char buf[32];
    strcpy(buf, r.text);
    EXPECT_EQ(ExpandMacroA(buf, r.cap, r.list), r.want_ok) << r.text << " / " << r.list;
    EXPECT_STREQ(buf, r.want) << r.text << " / " << r.list;
    // The zero fill supplies the terminator, as the copy below moves the characters alone.
    std::wstring w(32, L'\0');
    std::copy(r.text, r.text + strlen(r.text), w.begin());
    std::wstring wl(r.list, r.list + strlen(r.list));
    EXPECT_EQ(ExpandMacroW(w.data(), r.cap, wl.c_str()), r.want_ok);
    EXPECT_EQ(std::wstring(w.c_str()), std::wstring(r.want, r.want + strlen(r.want)));
  }
  char buf[8] = "x";
  EXPECT_FALSE(ExpandMacroA(buf, 8, nullptr));
}

TEST(StrParse, Tokeniser) {
  // An array and not a literal, because the tokeniser ends tokens by writing into the text.
  // Leading and repeated separators are skipped, so no empty token appears, and once the text is
  // used up each further call returns null.
  char text[] = ",,a,,b,";
  char* cur = nullptr;
  EXPECT_STREQ(strtok_m(text, ",", &cur), "a");
  EXPECT_STREQ(strtok_m(nullptr, ",", &cur), "b");
  EXPECT_EQ(strtok_m(nullptr, ",", &cur), nullptr);
  EXPECT_EQ(strtok_m(nullptr, ",", &cur), nullptr);

  char other[] = "x y";
  // Without a separator set or a place to keep the position there is no token, even though the
  // text has some.
  EXPECT_EQ(strtok_m(other, nullptr, &cur), nullptr);
  EXPECT_EQ(strtok_m(other, " ", nullptr), nullptr);
  // With neither a text nor a saved position there is nothing to continue from.
  cur = nullptr;
  EXPECT_EQ(strtok_m(nullptr, " ", &cur), nullptr);

  wchar_t w[] = L"k=v;;w";
  wchar_t* wc = nullptr;
  // Each character of the set separates on its own; ";=" is not matched as a pair.
  EXPECT_STREQ(wcstok_m(w, L";=", &wc), L"k");
  EXPECT_STREQ(wcstok_m(nullptr, L";=", &wc), L"v");
  EXPECT_STREQ(wcstok_m(nullptr, L";=", &wc), L"w");
  EXPECT_EQ(wcstok_m(nullptr, L";=", &wc), nullptr);
}

TEST(StrParse, FieldSplitting) {
  struct Row { const char* text; const char* delims; int count; int want_n; const char* want[3]; };
  // With null delimiters both ',' and ';' separate, and blanks before a field are dropped. An
  // empty field between two commas counts, in contrast to the tokeniser. A count of 2 ends the
  // split after "b". With ":" given, the blank in "b c" is ordinary text.
  const Row rows[] = {
      {"\"x y\",z", nullptr, 3, 2, {"x y", "z"}},
      {"a,,b", nullptr, 3, 3, {"a", "", "b"}},
      {"  a;  b", nullptr, 3, 2, {"a", "b"}},
      {"a,b,c", nullptr, 2, 2, {"a", "b"}},
      {"\"unclosed", nullptr, 3, 1, {"unclosed"}},
      {"a:b c", ":", 3, 2, {"a", "b c"}},
      {"", nullptr, 3, 0, {}},
  };
  for (const Row& r : rows) {
    std::string s = r.text;
    char* f[3] = {};
    // Three outputs are passed whatever the count is; the result says how many of them may be
    // read.
    EXPECT_EQ(ParseSubstrings(s.data(), r.delims, r.count, &f[0], &f[1], &f[2]), r.want_n) << r.text;
    for (int i = 0; i < r.want_n; ++i) EXPECT_STREQ(f[i], r.want[i]) << r.text << " field " << i;
  }
}

TEST(StrParse, ClosingQuoteAtTheEndStaysInsideTheText) {
  // What lies behind the terminator is neither overwritten nor taken as a field.
  char buf[] = {'"', 'a', 'b', '"', 0, 'X', 'Y', 0};
  char *f1 = nullptr, *f2 = nullptr, *f3 = nullptr;
  // The closing quote is at 3 and the terminator at 4. A scan that skipped one character after the
  // quote without looking would land on the 'X' and report a second field.
  EXPECT_EQ(ParseSubstrings(buf, nullptr, 3, &f1, &f2, &f3), 1);
  EXPECT_STREQ(f1, "ab");
  EXPECT_EQ(f2, nullptr);
  EXPECT_EQ(buf[5], 'X');
  // The same on an exactly sized heap copy, where an overrun is caught.
  char* heap = strcopy("x,\"q\"");
  EXPECT_EQ(ParseSubstrings(heap, nullptr, 3, &f1, &f2, &f3), 2);
  EXPECT_STREQ(f1, "x");
  EXPECT_STREQ(f2, "q");
  free(heap);
}

TEST(StrParse, NumbersInAnyBase) {
  struct Row { const char* text; int base; int want_rc; uint32_t want_value; };
  // The return code is 0 when the whole text is a number, and 1 when it is empty or something is
  // left over; the value is stored in both cases. 4294967297 is 2^32 + 1 and keeps its low 32
  // bits, 1. Base 0 takes the base from the prefix, so "017" is octal 15.
  const Row rows[] = {
      {"", 0, 1, 0},          {"12x", 10, 1, 12},          {"0x1F", 0, 0, 31},
      {"017", 0, 0, 15},      {"ff", 16, 0, 255},          {"4294967297", 10, 0, 1},
      {"-1", 10, 0, 0xFFFFFFFF}, {"z", 10, 1, 0},
  };
  for (const Row& r : rows) {
    // A start value that no row expects, so an output left unwritten is not mistaken for a zero.
    uint32_t v = 12345;
    EXPECT_EQ(_tcsintparse_base(r.text, &v, r.base), r.want_rc) << r.text;
    EXPECT_EQ(v, r.want_value) << r.text;
  }
}

}  // namespace
