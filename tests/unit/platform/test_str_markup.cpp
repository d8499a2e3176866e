// Entity escaping and decoding, tag removal, attribute lookup, numbers
// with grammatical forms and percent escaping: pieces never cut in the
// middle, outputs terminated within the capacity.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "platform/str.h"

namespace {

// The narrow inputs hold UTF-8 bytes, and c3 a9 becomes the one character U+00E9 in a UTF-8
// locale. The tests that need no such conversion use plain TEST.
class MarkupUtf8 : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

// Widens byte by byte, which is right for ASCII text; s must not be null.
std::wstring W(const char* s) { return std::wstring(s, s + strlen(s)); }

TEST_F(MarkupUtf8, EntityEscapingStopsBeforeAPieceThatDoesNotFit) {
  struct Row { const wchar_t* src; size_t cap; const char* want; };
  // The markup characters & < > " get named entities, while the apostrophe, line ends and
  // characters beyond ASCII become hexadecimal references without leading zeros. A capacity of 6
  // holds the five characters of "&amp;" and the terminator, so the x needs 7.
  const Row rows[] = {
      {L"<a href=\"x\">", 64, "&lt;a href=&quot;x&quot;&gt;"},
      {L"&'\r\n\u00e9\u20ac.", 64, "&amp;&#x27;&#xD;&#xA;&#xE9;&#x20AC;."},
      {L"&x", 3, ""},       // "&amp;" does not fit
      {L"&x", 6, "&amp;"},  // fits, and then no room is left
      {L"&x", 7, "&amp;x"},
      {L"", 8, ""},
      {nullptr, 8, ""},
  };
  for (const Row& r : rows) {
    char out[64];
    memset(out, '#', sizeof out);
    MakeTagStringFromUnicode(r.src, out, r.cap);
    EXPECT_STREQ(out, r.want);
    // out[cap] is the first byte the function must leave alone. At full capacity that index lies
    // outside the array, hence the condition.
    if (r.cap < sizeof out) {
      EXPECT_EQ(out[r.cap], '#');
    }
  }
  char out[8] = "old";
  // With capacity 0 not even a terminator may be written, so the old content has to survive.
  MakeTagStringFromUnicode(L"x", out, 0);
  EXPECT_STREQ(out, "old");
  MakeTagStringFromAnsi("caf\xc3\xa9 <b>", out, 0);
  EXPECT_STREQ(out, "old");
  char big[32];
  MakeTagStringFromAnsi("caf\xc3\xa9 <b>", big, sizeof big);
  EXPECT_STREQ(big, "caf&#xE9; &lt;b&gt;");
}

TEST_F(MarkupUtf8, EntityDecoding) {
  struct Row { const char* src; const wchar_t* want_wide; const char* want_narrow; };
  // Decoding makes a single pass: "&amp;amp;" becomes "&amp;" and is not decoded again. U+0141 cut
  // to its low byte is 0x41, which is why the narrow result ends in a second 'A'. Unknown names
  // and a reference without digits are copied as they stand.
  const Row rows[] = {
      {"&lt;b&gt; &quot;&apos;&amp;amp;", L"<b> \"'&amp;", "<b> \"'&amp;"},
      {"&#x41;&#66;&#x141;", L"AB\u0141", "ABA"},  // the narrow form keeps the low byte
      {"&#65x;y", L"Ay", "Ay"},                    // the reference runs to the ';'
      {"x&#65", L"x&#65", "x&#65"},                // no ';' after it: not a reference
      {"&bogus; &#;", L"&bogus; &#;", "&bogus; &#;"},
      {"caf\xc3\xa9", L"caf\u00e9", "caf\xc3\xa9"},
  };
  for (const Row& r : rows) {
    wchar_t w[32];
    MakeUnicodeStringFromTag(r.src, w, 32);
    EXPECT_STREQ(w, r.want_wide) << r.src;
    char n[32];
    MakeAnsiStringFromTag(r.src, n, 32);
    EXPECT_STREQ(n, r.want_narrow) << r.src;
  }
  char n[3];
  // Room for two characters and the terminator: the third entity is dropped and the result still
  // ends properly.
  MakeAnsiStringFromTag("&lt;&lt;&lt;", n, 3);
  EXPECT_STREQ(n, "<<");
  wchar_t w[4] = L"old";
  MakeUnicodeStringFromTag("x", w, 0);
  EXPECT_STREQ(w, L"old");
  // A null source acts like an empty one and clears the output, whereas capacity 0 leaves it as it
  // was.
  MakeUnicodeStringFromTag(nullptr, w, 4);
  EXPECT_STREQ(w, L"");
}

TEST(StrMarkup, TagsAreRemoved) {
  struct Row { const char* src; size_t cap; const char* want; };
  // A '<' that is never closed swallows the rest of the text, while a '>' with no tag open is
  // ordinary text.
  const Row rows[] = {
      {"a<b>c</b>d", 16, "acd"}, {"a<b", 16, "a"}, {"x>y", 16, "x>y"}, {"abcdef", 3, "ab"}, {"", 4, ""},
  };
  for (const Row& r : rows) {
    char out[16];
    RemoveTagA(r.src, out, r.cap);
    EXPECT_STREQ(out, r.want) << r.src;
    wchar_t w[16];
    // The temporary wide string lives until the call has returned, so passing its c_str() is fine;
    // the pointer must not be kept longer.
    RemoveTagW(W(r.src).c_str(), w, r.cap);
    EXPECT_EQ(std::wstring(w), W(r.want)) << r.src;
  }
  char out[4] = "old";
  RemoveTagA("x", out, 0);
  EXPECT_STREQ(out, "old");
}

TEST(StrMarkup, AttributeLookup) {
  struct Row { const char* tag; const char* name; size_t cap; bool want_ok; const char* want; };
  // The name must stand at the start or after a separator, and '=' and the quote must follow it
  // without blanks. A value that is too long returns false yet leaves its cut form: capacity 3
  // gives "a.". The other failures leave an empty text.
  const Row rows[] = {
      {"img src=\"a.png\" alt=\"x\"", "src", 32, true, "a.png"},
      {"img src=\"a.png\" alt=\"x\"", "alt", 32, true, "x"},
      {"img src=\"a.png\"", "rc", 32, false, ""},           // inside another name
      {"img data-src=\"q\" src=\"r\"", "src", 32, true, "r"},
      {"a=\"1\"src=\"2\"", "src", 32, true, "2"},           // after a quote counts
      {"src=\"open", "src", 32, false, ""},
      {"src = \"x\"", "src", 32, false, ""},
      {"src=\"a.png\"", "src", 3, false, "a."},
      {"src=\"a.png\"", "src", 6, true, "a.png"},
      {"src=\"\"", "src", 1, true, ""},
  };
  for (const Row& r : rows) {
    // The junk shows that a failed lookup clears the output instead of leaving the caller's old
    // text.
    char out[32] = "junk";
    EXPECT_EQ(GetTagAttribTextA(r.tag, r.name, out, r.cap), r.want_ok) << r.tag << " / " << r.name;
    EXPECT_STREQ(out, r.want) << r.tag << " / " << r.name;
    wchar_t w[32] = L"junk";
    EXPECT_EQ(GetTagAttribTextW(W(r.tag).c_str(), W(r.name).c_str(), w, r.cap), r.want_ok);
    EXPECT_EQ(std::wstring(w), W(r.want));
  }
  EXPECT_FALSE(GetTagAttribTextA("a=\"1\"", "a", nullptr, 4));

  struct Num { const char* tag; bool want_ok; uint32_t want; };
  // Failure stores 0xFFFFFFFF, which "-1" also yields on success, so the return value alone tells
  // them apart. Trailing text is accepted here: "12px" is 12, while _tcsintparse_base reports such
  // a rest with 1.
  const Num nums[] = {
      {"w=\"0x10\"", true, 16}, {"w=\"010\"", true, 8}, {"w=\"-1\"", true, 0xFFFFFFFF},
      {"w=\"12px\"", true, 12}, {"w=\"abc\"", false, 0xFFFFFFFF}, {"h=\"1\"", false, 0xFFFFFFFF},
  };
  for (const Num& n : nums) {
    uint32_t v = 7;
    EXPECT_EQ(GetTagAttribValueA(n.tag, "w", &v), n.want_ok) << n.tag;
    EXPECT_EQ(v, n.want) << n.tag;
  }
  // Any shortened run of ones is still a number, so false shows that an overlong value is refused
  // and not parsed from a cut copy.
  std::string long_value = "w=\"" + std::string(300, '1') + "\"";
  uint32_t v = 7;
  EXPECT_FALSE(GetTagAttribValueA(long_value.c_str(), "w", &v));
}

TEST(StrMarkup, NumbersWithGrammaticalForms) {
  struct Row { const char* forms; int number; size_t cap; const char* want; };
  const char* three = "%d file|%d files|%d of files";
  // With three forms, 1 takes the first, 2 to 4 the second, and 0, 5, 9 and negative numbers the
  // third. With two, 1 takes the first and the other numbers the second. A form is used as a
  // format only if it has a single integer conversion; otherwise the bare number is written, so
  // "%s" never reads an argument of the wrong type.
  const Row rows[] = {
      {three, 1, 32, "1 file"},   {three, 3, 32, "3 files"},       {three, 5, 32, "5 of files"},
      {three, 0, 32, "0 of files"}, {three, -2, 32, "-2 of files"}, {three, 4, 32, "4 files"},
      {three, 1, 5, "1 fi"},
      {nullptr, 7, 32, "7"},
      {"%d a|%d b", 7, 32, "7 b"},  {"%d a|%d b", 1, 32, "1 a"},    {"%d a|%d b", 3, 32, "3 b"},
      {"%d x", 9, 32, "9 x"},       {"|%d b", 1, 32, "1"},          // an empty form keeps the number
      {"one|%03d few|%%%d", 2, 32, "002 few"}, {"one|%03d few|%%%d", 9, 32, "%9"},
      {"%s file|%d files", 1, 32, "1"},  // not a form for one number: the number stays
      {"%d%d", 1, 32, "1"},
  };
  for (const Row& r : rows) {
    char out[32];
    // The result is the length actually written, 4 for "1 fi" at capacity 5, and not the length
    // needed, as snprintf would return.
    int n = MakeLiteralNumberA(r.forms, r.number, out, r.cap);
    // Streaming a null char pointer is undefined, so the row without forms is given a printable
    // name.
    EXPECT_STREQ(out, r.want) << (r.forms ? r.forms : "(null)") << " " << r.number;
    EXPECT_EQ(n, static_cast<int>(strlen(r.want)));
  }
}

TEST(StrMarkup, PercentEscaping) {
  struct Row { const wchar_t* src; size_t cap; const char* want; };
  // Values below 256 that need escaping become "%" and two digits, larger ones "%u" and four. Four
  // digits hold 16 bits, so U+1F600 leaves f600. '%' is itself escaped, or decoding could not tell
  // it from an escape. "a" and "%e9" need 4 + 1 places, so capacity 4 keeps just the "a".
  const Row rows[] = {
      {L"a%b", 32, "a%25b"},
      {L"\u00e9", 32, "%e9"},
      {L"\u20ac", 32, "%u20ac"},
      {L"\U0001F600", 32, "%uf600"},
      {L"\x1f \x7f", 32, "%1f \x7f"},
      {L"ab\u20ac", 8, "ab"},        // "%u20ac" needs 6 + the terminator
      {L"ab\u20ac", 9, "ab%u20ac"},
      {L"a\u00e9", 4, "a"},
      {L"", 4, ""},
  };
  for (const Row& r : rows) {
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(EncodeEscapedStringA(r.src, out, r.cap), strlen(r.want));
    EXPECT_STREQ(out, r.want);
    if (r.cap < sizeof out) {
      EXPECT_EQ(out[r.cap], '#');
    }
    wchar_t w[32];
    // For the wide form the capacity counts characters and not bytes, so both forms cut at the
    // same place.
    EXPECT_EQ(EncodeEscapedStringW(r.src, w, r.cap), strlen(r.want));
    EXPECT_EQ(std::wstring(w), W(r.want));
  }
  char out[4] = "old";
  EXPECT_EQ(EncodeEscapedStringA(L"x", out, 0), 0u);
  EXPECT_STREQ(out, "old");
}

TEST(StrMarkup, PercentDecoding) {
  struct Row { const char* src; size_t len; size_t cap; const wchar_t* want_wide; const char* want_narrow; };
  // The largest size_t as length means "up to the terminator".
  const size_t all = static_cast<size_t>(-1);
  // An incomplete or malformed escape is copied literally. A length of 5 shows the decoder
  // "%41%4": the first escape gives 'A', and the "%4" that remains is text.
  const Row rows[] = {
      {"%4z", all, 32, L"%4z", "%4z"},
      {"%41%62", all, 32, L"Ab", "Ab"},
      {"%u20AC%U00e9x", all, 32, L"\u20ac\u00e9x", "%u20AC%U00e9x"},  // the narrow form knows only %XX
      {"%u12", all, 32, L"%u12", "%u12"},
      {"a%", all, 32, L"a%", "a%"},
      {"%41%42", 3, 32, L"A", "A"},
      {"%41%42", 5, 32, L"A%4", "A%4"},  // the length cuts the escape
      {"abc", all, 3, L"ab", "ab"},
      {"%e9", all, 32, L"\u00e9", "\xe9"},
  };
  for (const Row& r : rows) {
    wchar_t w[32];
    EXPECT_EQ(DecodeEscapedStringA(r.src, r.len, w, r.cap), wcslen(r.want_wide)) << r.src;
    EXPECT_STREQ(w, r.want_wide) << r.src;
    EXPECT_EQ(DecodeEscapedStringW(W(r.src).c_str(), r.len, w, r.cap), wcslen(r.want_wide)) << r.src;
    EXPECT_STREQ(w, r.want_wide) << r.src;
    char n[32];
    // The narrow form stores the decoded byte as it is: "%e9" gives the single byte e9, not the
    // UTF-8 pair.
    EXPECT_EQ(DecodeEscapedStringA2A(r.src, r.len, n, r.cap), strlen(r.want_narrow)) << r.src;
    EXPECT_STREQ(n, r.want_narrow) << r.src;
  }
  wchar_t w[4] = L"old";
  EXPECT_EQ(DecodeEscapedStringA("x", all, w, 0), 0u);
  EXPECT_STREQ(w, L"old");
  // Escaping and decoding are inverse for text of the 16-bit range.
  const wchar_t* text = L"50% of caf\u00e9 \u20ac\t";
  char esc[64];
  // The text covers each kind of output: '%' gives %25, U+00E9 gives %e9, U+20AC gives %u20ac and
  // the tab %09.
  EncodeEscapedStringA(text, esc, sizeof esc);
  wchar_t back[32];
  DecodeEscapedStringA(esc, all, back, 32);
  EXPECT_STREQ(back, text);
}

}  // namespace
