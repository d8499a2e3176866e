// Cursor printers, path and memory-block helpers, the %name% formatter,
// the protocol line matcher and parse_mask_int.
#include "misc/format.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/buffer.h"

namespace {

// Takes the length from the buffer and not from a NUL, so that results with NUL bytes inside
// compare in full.
std::string data(buffer* b) { return std::string(BufferString(b), BufferLen(b)); }

// Owns one buffer and frees it at the end of the scope, also when an ASSERT leaves the test early.
// It must not be copied, as both copies would free the same buffer.
struct BufferHolder {
  buffer* b = BufferInit(0);
  ~BufferHolder() { BufferFree(b); }
};

}  // namespace

TEST(Format, CursorPrinterCutsAndThenWritesOnlyItsNul) {
  char area[16];
  // The filler shows up any write past the 8 bytes that the cursor is told about.
  memset(area, 'z', sizeof area);
  char* pos = area;
  size_t left = 8;
  // The result is the number of characters stored, 7, and not the 10 that snprintf would report.
  // The remaining size still counts the place of the NUL, so 8 - 7 leaves 1.
  EXPECT_EQ(vemora_snprintf(&pos, &left, "%s", "abcdefghij"), 7);
  EXPECT_STREQ(area, "abcdefg");
  EXPECT_EQ(pos, area + 7);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(vemora_snprintf(&pos, &left, "more"), 0);
  EXPECT_EQ(pos, area + 7);
  EXPECT_EQ(area[8], 'z');  // nothing written past the area

  pos = area;
  left = 16;
  EXPECT_EQ(vemora_snprintf(&pos, &left, "%d", 12), 2);
  // The second print starts on the NUL of the first, so the texts join up: 2 + 3 characters leave
  // 16 - 5 = 11.
  EXPECT_EQ(vemora_snprintf(&pos, &left, "-%s", "ab"), 3);
  EXPECT_STREQ(area, "12-ab");
  EXPECT_EQ(left, 11u);

  // With no room at all not even a NUL is written, so the area keeps its 'q'.
  left = 0;
  area[0] = 'q';
  pos = area;
  EXPECT_EQ(vemora_snprintf(&pos, &left, "x"), 0);
  EXPECT_EQ(area[0], 'q');
}

TEST(Format, StrftimeIntoCursor) {
  // The expected date holds in UTC; in a zone west of it, time 0 would fall on the last day of
  // 1969. tzset makes the new TZ take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  char area[32];
  char* pos = area;
  size_t left = sizeof area;
  EXPECT_EQ(my_strftime(&pos, &left, "%Y-%m-%d", 0), 10);
  EXPECT_STREQ(area, "1970-01-01");
  EXPECT_EQ(left, 22u);
  pos = area;
  left = 5;  // too short: NUL only
  // The date needs 11 bytes with its NUL. When it does not fit, strftime leaves the area
  // undefined, so an empty string is stored and the cursor stays where it was.
  EXPECT_EQ(my_strftime(&pos, &left, "%Y-%m-%d", 0), 0);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(left, 5u);
  left = 1;
  area[0] = 'x';
  EXPECT_EQ(my_strftime(&pos, &left, "%Y", 0), 0);
  EXPECT_EQ(area[0], 0);
}

TEST(Format, DirBaseSplitAndKillnl) {
  const char* base = nullptr;
  // The result is the length of the directory part with its last slash, and base points at what
  // follows. Without a slash the length is 0 and base is the whole name; after a trailing slash
  // base is empty.
  EXPECT_EQ(dir_base_split("/usr/bin/x", &base), 9u);
  EXPECT_STREQ(base, "x");
  EXPECT_EQ(dir_base_split("x", &base), 0u);
  EXPECT_STREQ(base, "x");
  EXPECT_EQ(dir_base_split("/dir/", &base), 5u);
  EXPECT_STREQ(base, "");
  EXPECT_EQ(dir_base_split("/a", nullptr), 1u);

  // Writable arrays, because killnl cuts the string in place, at the first CR or LF.
  char s1[] = "line\r\nrest", s2[] = "a\nb", s3[] = "plain";
  EXPECT_STREQ(killnl(s1), "line");
  EXPECT_STREQ(killnl(s2), "a");
  EXPECT_STREQ(killnl(s3), "plain");
}

// Each call takes a string with its NUL off the remaining size: 8 - 3 = 5, then 1 for the empty
// string and 2 for "c", which leaves 2. A piece without a NUL gives null and does not move the
// cursor.
TEST(Format, GetMemStrWalksPackedStrings) {
  const char block[] = {'a', 'b', 0, 0, 'c', 0, 'd', 'e'};
  const char* pos = block;
  size_t left = sizeof block;
  EXPECT_STREQ(get_mem_str(&pos, &left), "ab");
  EXPECT_EQ(left, 5u);
  EXPECT_STREQ(get_mem_str(&pos, &left), "");
  EXPECT_STREQ(get_mem_str(&pos, &left), "c");
  EXPECT_EQ(left, 2u);
  const char* before = pos;
  EXPECT_EQ(get_mem_str(&pos, &left), nullptr);  // "de" has no NUL within the block
  EXPECT_EQ(pos, before);
  EXPECT_EQ(left, 2u);
}

TEST(Format, DebugPrint) {
  testing::internal::CaptureStdout();
  int n = debug_print("f.c", "fn", 12, "v=%d", 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "file: f.c function: fn line: 12 message: v=3");
  // The result counts the place prefix as well as the message; no newline is added.
  EXPECT_EQ(n, (int)out.size());
}

TEST(Format, FormatterExpandsTemplates) {
  formatter_def_t table[] = {
      {"virus", FORMATTER_STRING, {.s = "EICAR"}},
      {"none", FORMATTER_STRING, {.s = nullptr}},
      {"i", FORMATTER_INT, {.i = -5}},
      {"u", FORMATTER_UINT, {.u = 4000000000u}},
      {"l", FORMATTER_LONG, {.l = -9000000000LL}},
      {"ul", FORMATTER_ULONG, {.ul = 18000000000000000000ULL}},
      {"skip", 9, {.i = 1}},
      {"vir", FORMATTER_STRING, {.s = "wrong"}},
      {nullptr, FORMATTER_END, {}},
  };
  // A name that is not in the table, a row of unknown type and an unclosed '%' are copied as they
  // stand, while "%%" gives one '%'. Backslash escapes are expanded too: an unknown one such as
  // "\q" is kept, a single backslash at the end is dropped, and "\0" puts a real NUL into the
  // result.
  struct {
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"Virus %virus% at %%100%%\\n", "Virus EICAR at %100%\n"},
      {"%other% and 50%", "%other% and 50%"},
      {"%none%|%i%|%u%|%l%|%ul%", "<none>|-5|4000000000|-9000000000|18000000000000000000"},
      {"%skip%", "%skip%"},
      {"%virus", "%virus"},
      {"%", "%"},
      {"a\\\"b\\\\c\\t\\a\\b\\f\\r\\v", std::string("a\"b\\c\t\a\b\f\r\v")},
      {"x\\0y", std::string("x\0y", 3)},
      {"\\q\\", "\\q"},
      {"", ""},
  };
  for (const auto& c : cases) {
    BufferHolder h;
    ASSERT_EQ(formatter(h.b, c.tmpl, table), h.b);
    EXPECT_EQ(data(h.b), c.want) << c.tmpl;
  }
  // Without a buffer the formatter makes one, which the caller must free.
  buffer* made = formatter(nullptr, "%i%", table);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(data(made), "-5");
  BufferFree(made);
  // A null table is allowed and leaves every name unexpanded.
  made = formatter(nullptr, "%i%", nullptr);
  EXPECT_EQ(data(made), "%i%");
  BufferFree(made);
}

TEST(Format, ParseLineWords) {
  BufferHolder a, b, c;
  // "#s" reads up to the byte that follows it in the pattern, here a space; "# " then skips the
  // blanks in the line. The last "#s" has no stop byte and runs to the line end, without CR and
  // LF.
  EXPECT_EQ(parse_line("GET /a HTTP/1.1\r\n", "#s # #s # #s", a.b, b.b, c.b), 0);
  EXPECT_EQ(data(a.b), "GET");
  EXPECT_EQ(data(b.b), "/a");
  EXPECT_EQ(data(c.b), "HTTP/1.1");

  // The stop byte stays in the line.
  EXPECT_EQ(parse_line("host:21", "#s:#s", a.b, b.b), 0);
  EXPECT_EQ(data(a.b), "host");
  EXPECT_EQ(data(b.b), ":21");
  int port = 0;
  // The first colon is the stop byte for "#s" and the second one matches the colon still in the
  // line, so "#d" starts at 21.
  EXPECT_EQ(parse_line("host:21", "#s::#d", a.b, &port), 0);
  EXPECT_EQ(port, 21);

  // A literal in "#[" and "#]" is optional: it is skipped where the line has it and ignored where
  // it has not, so one pattern serves addresses with and without a scheme.
  EXPECT_EQ(parse_line("http://example.org/x/y\n", "#[http:#]#[//#]#s/#s", a.b, b.b), 0);
  EXPECT_EQ(data(a.b), "example.org");
  EXPECT_EQ(data(b.b), "/x/y");
  EXPECT_EQ(parse_line("example.org/x", "#[http:#]#[//#]#s/#s", a.b, b.b), 0);
  EXPECT_EQ(data(a.b), "example.org");

  // A null store pointer consumes the piece.
  EXPECT_EQ(parse_line("one two", "#s # #s", nullptr, b.b), 0);
  EXPECT_EQ(data(b.b), "two");
}

TEST(Format, ParseLinePatternEndingInStringStopsAtThePatternsEnd) {
  // The pattern is placed at the very end of its own allocation, so that
  // reading one byte past its NUL is caught by AddressSanitizer.
  const char pat[] = "#s";
  // The array has exactly the size of the pattern and its NUL. A closing "#s" has no stop byte to
  // step over, so the matcher must stay on the NUL.
  char* heap = new char[sizeof pat];
  memcpy(heap, pat, sizeof pat);
  BufferHolder a;
  EXPECT_EQ(parse_line("rest of line\r\n", heap, a.b), 0);
  EXPECT_EQ(data(a.b), "rest of line");
  const char pat2[] = "X-Y: #s";
  char* heap2 = new char[sizeof pat2];
  memcpy(heap2, pat2, sizeof pat2);
  // Garbage that could be read as directives after the NUL must not be.
  EXPECT_EQ(parse_line("X-Y: value", heap2, a.b), 0);
  EXPECT_EQ(data(a.b), "value");
  delete[] heap;
  delete[] heap2;
}

TEST(Format, ParseLineNumbers) {
  int d = -1;
  long long l = -1, x = -1;
  BufferHolder h;
  // "#{" and "#}" enclose a literal that must be there but matches in either case:
  // "Content-length:" passes, "Content-Type:" gives -1.
  EXPECT_EQ(parse_line("Content-length: 42\r\n", "#{Content-Length:#}# #l", &l), 0);
  EXPECT_EQ(l, 42);
  EXPECT_EQ(parse_line("Content-Type: text/html", "#{Content-Length:#}# #l", &l), -1);
  EXPECT_EQ(parse_line("size ff0A;", "size #x;", &x), 0);
  EXPECT_EQ(x, 0xff0a);

  // Long digit strings from the network are clamped, not overflowed.
  EXPECT_EQ(parse_line("99999999999999999999999999999999999999", "#d", &d), 0);
  EXPECT_EQ(d, INT_MAX);
  // The limit follows the type stored: 3000000000 would fit a long long, but "#d" writes an int.
  EXPECT_EQ(parse_line("3000000000", "#d", &d), 0);
  EXPECT_EQ(d, INT_MAX);
  EXPECT_EQ(parse_line("99999999999999999999999999999999999999", "#l", &l), 0);
  EXPECT_EQ(l, LLONG_MAX);
  EXPECT_EQ(parse_line("fffffffffffffffffffffffffffffffffff", "#x", &x), 0);
  EXPECT_EQ(x, LLONG_MAX);
  // Clamping goes by value and not by the number of digits, so leading zeros do no harm.
  EXPECT_EQ(parse_line("000000000000000000000000000000000000017", "#d", &d), 0);
  EXPECT_EQ(d, 17);

  // No digits: nothing stored, no failure; the pattern goes on.
  d = 5;
  EXPECT_EQ(parse_line("a:b", "a:#d#s", &d, h.b), 0);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(data(h.b), "b");
  // A minus sign is no digit, so nothing is read and d keeps its 5. As the result is still 0, a
  // caller must set the variable beforehand to notice a missing number.
  EXPECT_EQ(parse_line("-12", "#d", &d), 0);
  EXPECT_EQ(d, 5);
}

TEST(Format, ParseLineMatching) {
  BufferHolder h;
  int d = 0;
  // Reaching the end of the line ends the match with 0, even when the pattern has more to ask. The
  // result -1 needs a byte that differs, a faulty directive, or a braced literal that would run
  // past the line end.
  struct {
    const char* line;
    const char* pattern;
    int want;
  } cases[] = {
      {"", "#s # #s", 0},           // empty line matches anything
      {"\r\n", "USER #s", 0},
      {"US", "USER #s", 0},         // a line that ends early matches
      {"user x", "USER #s", -1},    // plain bytes are case-sensitive
      {"USER x", "USER #s", 0},
      {"abc", "#q", -1},            // unknown directive
      {"abc", "a#", -1},            // '#' at the pattern's end
      {"abc", "#[ab", -1},          // unclosed literal
      {"abc", "#{ABC#}", 0},
      {"abd", "#{ABC#}", -1},
      {"ab", "#{ABC#}x", -1},       // the literal may not run past the line
      {"ab\n", "#{ab\n#}x", -1},    // nor over its end
      {"a \t\tb", "a# b", 0},
      {"ab", "a# b", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line, c.pattern, h.b, h.b), c.want) << c.line << " ~ " << c.pattern;
  EXPECT_EQ(parse_line(nullptr, "#s", h.b), -1);
  // Nothing is stored for a line that is already at its end.
  BufferClear(h.b);
  // The old content serves as a marker: had "#s" stored an empty string, "keep" would be gone.
  BufferCatS(h.b, "keep");
  EXPECT_EQ(parse_line("", "#s", h.b), 0);
  EXPECT_EQ(data(h.b), "keep");
  // "#d" takes the 7 and the LF ends the line, so "#s" finds nothing to store and "rest" is not
  // touched.
  EXPECT_EQ(parse_line("7\nrest", "#d#s", &d, h.b), 0);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(data(h.b), "keep");
}

TEST(Format, ParseMaskInt) {
  const mask_int_def defs[] = {{"error", 1}, {"warning", 2}, {"info", 4}, {"err", 64}, {nullptr, 0}};
  // The values of the words found are combined: 1 and 2 give 3.
  EXPECT_EQ(parse_mask_int("syslog_class", "error:warning", defs, ":"), 3u);
  // Each character of the last argument separates words, and empty words are skipped. Names must
  // match in full, so "err" is 64 and not the 1 of "error": 4 + 64 = 68.
  EXPECT_EQ(parse_mask_int("syslog_class", "::info, err,", defs, ":, "), 68u);
  EXPECT_EQ(parse_mask_int("syslog_class", "", defs, ":"), 0u);
  testing::internal::CaptureStderr();
  // Case matters, so "Error" is as unknown as "bogus". Unknown words add nothing and do not stop
  // the parse, which leaves the 4 of "info".
  EXPECT_EQ(parse_mask_int("syslog_class", "info:Error:bogus", defs, ":"), 4u);
  std::string err = testing::internal::GetCapturedStderr();
  // The warning goes to the event log only, never to standard error.
  EXPECT_EQ(err.find("Invalid value"), std::string::npos);
}
