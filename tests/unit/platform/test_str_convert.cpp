// Conversions between the narrow, wide and 16-bit widths: non-ASCII text
// round-trips through UTF-16LE (surrogate pairs included), cut results stay
// whole characters inside the capacity, bad input gives a cut or empty
// string, and a converter that cannot be set up ends the process.
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/str.h"

namespace {

class ConvertUtf8 : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

// "a", e acute, euro sign, U+1F600 (a surrogate pair in UTF-16).
const char kUtf8[] = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
const wchar_t kWide[] = L"a\u00e9\u20ac\U0001F600";
const char16_t kUnits[] = {0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};

TEST_F(ConvertUtf8, SixteenBitRoundTripsThroughNarrowAndWide) {
  char16_t u[16];
  MakeUnicodeStringFromAnsi(kUtf8, u, 16);
  EXPECT_EQ(std::u16string(u), std::u16string(kUnits));
  EXPECT_EQ(wcslen(u), 5u);
  // Little-endian bytes on the wire form.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(u);
  EXPECT_EQ(bytes[4], 0xAC);
  EXPECT_EQ(bytes[5], 0x20);

  char back[32];
  MakeAnsiStringFromUnicode(u, back, sizeof back);
  EXPECT_STREQ(back, kUtf8);

  wchar_t w[16];
  MakeUnicodeStringFromUnicode16(kUnits, w, 16);
  EXPECT_EQ(std::wstring(w), std::wstring(kWide));
  char16_t u2[16];
  MakeUnicode16StringFromUnicode(kWide, u2, 16);
  EXPECT_EQ(std::u16string(u2), std::u16string(kUnits));
}

TEST_F(ConvertUtf8, SixteenBitConversionsCutAtWholeCharacters) {
  struct Row { size_t cap; size_t want_units; };
  // The pair needs two units: with room for only one it is left out whole.
  const Row rows[] = {{1, 0}, {2, 1}, {4, 3}, {5, 3}, {6, 5}};
  for (const Row& r : rows) {
    char16_t u[8];
    for (auto& c : u) c = 0x2323;
    MakeUnicodeStringFromAnsi(kUtf8, u, r.cap);
    EXPECT_EQ(std::u16string(u), std::u16string(kUnits, r.want_units)) << "cap " << r.cap;
    for (size_t i = r.cap; i < 8; ++i) EXPECT_EQ(u[i], 0x2323) << "wrote past cap " << r.cap;

    char16_t v[8];
    MakeUnicode16StringFromUnicode(kWide, v, r.cap);
    EXPECT_EQ(std::u16string(v), std::u16string(kUnits, r.want_units)) << "cap " << r.cap;
  }
  struct NarrowRow { size_t cap; const char* want; };
  const NarrowRow narrow[] = {{1, ""}, {2, "a"}, {3, "a"}, {4, "a\xc3\xa9"}, {7, "a\xc3\xa9\xe2\x82\xac"}};
  for (const NarrowRow& r : narrow) {
    char out[16];
    memset(out, '#', sizeof out);
    MakeAnsiStringFromUnicode(kUnits, out, r.cap);
    EXPECT_STREQ(out, r.want) << "16-bit, cap " << r.cap;
    EXPECT_EQ(out[r.cap], '#');
    memset(out, '#', sizeof out);
    MakeAnsiStringFromUnicode(kWide, out, r.cap);
    EXPECT_STREQ(out, r.want) << "wide, cap " << r.cap;
    EXPECT_EQ(out[r.cap], '#');
  }
  char16_t u[4] = {0x2323, 0};
  MakeUnicodeStringFromAnsi("abc", u, 0);
  EXPECT_EQ(u[0], 0x2323);
}

TEST_F(ConvertUtf8, BadInputIsSkippedOrGivesEmptyText) {
  // A lone surrogate in 16-bit input is skipped by one unit.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char out[16];
  MakeAnsiStringFromUnicode(lone, out, sizeof out);
  EXPECT_STREQ(out, "ab");
  wchar_t w[16];
  MakeUnicodeStringFromUnicode16(lone, w, 16);
  EXPECT_STREQ(w, L"ab");
  // An invalid byte in narrow input to 16-bit is skipped by one byte.
  char16_t u[16];
  MakeUnicodeStringFromAnsi("a\xff" "b", u, 16);
  EXPECT_EQ(std::u16string(u), u"ab");
  // A sequence cut short at the end of the input ends the conversion.
  MakeUnicodeStringFromAnsi("ab\xe2\x82", u, 16);
  EXPECT_EQ(std::u16string(u), u"ab");
  // The wide conversions give an empty text instead.
  wcscpy(w, L"old");
  MakeUnicodeStringFromAnsi("a\xff" "b", w, 16);
  EXPECT_STREQ(w, L"");
  // NULL sources give empty output.
  MakeUnicodeStringFromAnsi(static_cast<const char*>(nullptr), u, 16);
  EXPECT_EQ(u[0], 0);
}

TEST(StrConvert, UnconvertibleWideCharacterGivesEmptyNarrowText) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  char out[16] = "old";
  MakeAnsiStringFromUnicode(L"a\u00e9", out, sizeof out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(GetAnsiLenW(L"a\u00e9"), 0u);
}

TEST(StrConvert, SixteenBitToNarrowTransliteratesWhatTheLocaleCannotHold) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  const char16_t text[] = {u'a', 0xE9, 0x20AC, u'b', 0};
  char out[16];
  MakeAnsiStringFromUnicode(text, out, sizeof out);
  std::string s = out;
  ASSERT_GT(s.size(), 2u) << s;
  EXPECT_EQ(s.front(), 'a');
  EXPECT_EQ(s.back(), 'b');
  for (unsigned char c : s) EXPECT_LT(c, 0x80) << s;
}

TEST_F(ConvertUtf8, WideFromNarrowCutsWithTerminatorAtCapacityEnd) {
  wchar_t w[8];
  MakeUnicodeStringFromAnsi("abcdef", w, 3);
  EXPECT_STREQ(w, L"ab");
  MakeUnicodeStringFromAnsi(kUtf8, w, 8);
  EXPECT_STREQ(w, kWide);
}

TEST_F(ConvertUtf8, NumericAndUtf8Forms) {
  char out[32];
  MakeAnsiStringFromUnicode_CharsetNumeric(L"a~\u007f\u20ac", out, sizeof out);
  EXPECT_STREQ(out, "a~&#x007F;&#x20AC;");
  MakeAnsiStringFromUnicode_CharsetNumeric(L"ab\u20ac", out, 10);  // 2 + 8 leaves no terminator room
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(GetAnsiLenW_CharsetNumeric(L"a\u20ac"), 10u);
  EXPECT_EQ(GetAnsiLenW_CharsetNumeric(nullptr), 0u);

  EXPECT_TRUE(MakeUTF8StringFromUnicode(L"a\u00e9\u20ac", out, sizeof out));
  EXPECT_STREQ(out, "a\xc3\xa9\xe2\x82\xac");
  // Each character needs two bytes of capacity left after it.
  EXPECT_FALSE(MakeUTF8StringFromUnicode(L"a\u00e9\u20ac", out, 5));
  EXPECT_STREQ(out, "a\xc3\xa9");
  EXPECT_FALSE(MakeUTF8StringFromUnicode(L"a\u00e9", out, 4));
  EXPECT_STREQ(out, "a");
  EXPECT_TRUE(MakeUTF8StringFromUnicode(L"a\u00e9", out, 5));
  EXPECT_STREQ(out, "a\xc3\xa9");
  EXPECT_TRUE(MakeUTF8StringFromUnicode(L"\U0001F600", out, sizeof out));
  EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
  EXPECT_FALSE(MakeUTF8StringFromUnicode(L"a", out, 0));
}

TEST_F(ConvertUtf8, Lengths) {
  EXPECT_EQ(_tcsclen(kUtf8), 4u);
  EXPECT_EQ(GetAnsiLenA("abc"), 4u);
  EXPECT_EQ(GetAnsiLenW(kWide), strlen(kUtf8));
  const struct { uint32_t c; size_t n; } rows[] = {
      {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4},
      {0x1FFFFF, 4}, {0x200000, 5}, {0x3FFFFFF, 5}, {0x4000000, 6}, {0x80000041, 1},
  };
  for (auto r : rows) EXPECT_EQ(UTF8Len(r.c), r.n) << std::hex << r.c;
  EXPECT_EQ(GetUTF8LenW(kWide), 1u + 1 + 2 + 3 + 4);
}

TEST(StrConvert, SevenBitFolding) {
  struct Row { const char* src; size_t cap; const char* want; };
  const Row rows[] = {
      {"\x82t\xb3", 16, "et?"}, {"\x80\xaf\xb0", 16, "C>?"}, {"\xfa\xfd\xff", 16, ".2 "},
      {"abc\x81", 4, "abc"},
  };
  for (const Row& r : rows) {
    char out[16];
    EXPECT_EQ(str27bit(r.src, out, r.cap), strlen(r.want));
    EXPECT_STREQ(out, r.want);
  }
  char out[4] = "old";
  EXPECT_EQ(str27bit("x", out, 0), 0u);
  EXPECT_STREQ(out, "old");
  EXPECT_EQ(wcs27bit(L"abc", out, 4), 3u);
  EXPECT_STREQ(out, "abc");
}

TEST(StrConvertDeath, InvalidSequenceInCharacterCountAborts) {
  EXPECT_EXIT(
      {
        setlocale(LC_ALL, "C.UTF-8");
        _tcsclen("a\xff");
      },
      testing::KilledBySignal(SIGABRT), "");
  // A sequence cut short by the terminator is invalid too.
  EXPECT_EXIT(
      {
        setlocale(LC_ALL, "C.UTF-8");
        _tcsclen("a\xc3");
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(StrConvertDeath, AFullDescriptorTableConvertsTheSevenBitText) {
  // The event log's report of a full table comes through the 16-bit
  // conversion: it must not end the process for want of a descriptor.
  EXPECT_EXIT(
      {
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        char16_t out[16];
        MakeUnicodeStringFromAnsi("too many", out, 16);
        std::u16string got(out);
        _exit(got == u"too many" ? 0 : 1);  // no leak check: it would want a descriptor
      },
      testing::ExitedWithCode(0), "");
}

TEST(StrConvertDeath, ConverterThatCannotBeSetUpAborts) {
  char out[8];
  EXPECT_EXIT(iconv2("NO-SUCH-CODESET", "UTF-8", "a", 1, out, sizeof out, 1), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(iconv2("UTF-8", "NO-SUCH-CODESET", "a", 1, out, sizeof out, 1), testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
