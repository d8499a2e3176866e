// Verdict names and the mappings from engine results and texts.
#include <gtest/gtest.h>

#include "agent/verdict.h"

// Rows are plain ints cast to the enums, so a renumbered value fails here just as a reworded name
// does.
TEST(Verdict, NamesOfEveryTableValue) {
  struct { int v; const char* action; } actions[] = {{0, "accepted"}, {1, "deferred"}, {2, "discarded"}, {3, "rejected"}};
  for (auto& c : actions) EXPECT_STREQ(hop_action_name((hop_action)c.v), c.action);

  struct { int v; const char* text; } av[] = {{100, "clean (unused)"}, {200, "clean"}, {201, "clean (cleaned)"},
      {202, "clean (deleted)"}, {203, "excluded"}, {300, "infected"}, {400, "not scanned"},
      {500, "not scanned (daemon error)"}};
  for (auto& c : av) EXPECT_STREQ(get_scan_av_code_name((scan_av_code)c.v), c.text) << c.v;

  struct { int v; const char* text; } as[] = {{100, "ok (unused)"}, {200, "ok"}, {201, "ok (hold)"}, {300, "spam"},
      {400, "not scanned (timeout)"}, {500, "not scanned (error)"}};
  for (auto& c : as) EXPECT_STREQ(get_scan_as_code_name((scan_as_code)c.v), c.text) << c.v;

  EXPECT_STREQ(hop_event_name(32), "open");
  EXPECT_STREQ(hop_event_name(64), "create");
  EXPECT_STREQ(hop_event_name(128), "exec");
}

// Unlike the name lookups, which abort on a value outside their table, this one falls back to
// "unknown". Codes 3 and 7 share a text, so a reason can't be told from its text alone.
TEST(Verdict, ReasonsOutsideTheTableReadUnknown) {
  struct { int v; const char* text; } cases[] = {{0, "unknown"}, {1, "I/O error"}, {2, "daemon error"}, {3, "forced"},
      {5, "infected"}, {7, "forced"}, {9, "anti-spam not scanned"}, {10, "unknown"}, {-1, "unknown"}};
  for (auto& c : cases) EXPECT_STREQ(get_reason((hop_reason)c.v), c.text) << c.v;
}

// Whatever isn't recognised, null and empty included, becomes 3, a rejection. The input words
// aren't the display names: "accepted" is what action 0 prints as, yet it reads back as 3.
TEST(Verdict, ActionFromStringIgnoresCaseAndRejectsTheRest) {
  struct { const char* text; int action; } cases[] = {{"ACCEPT", 0}, {"accept", 0}, {"Scan", 0}, {"defer", 1},
      {"DISCARD", 2}, {"reject", 3}, {"accepted", 3}, {"", 3}, {nullptr, 3}};
  for (auto& c : cases) EXPECT_EQ(hop_action_from_string(c.text), c.action) << (c.text ? c.text : "(null)");
}

TEST(Verdict, EngineResultsAndScoreClasses) {
  // With a result of 0 the second argument picks the code: 0, 1, 2 give 200, 201, 202.
  EXPECT_EQ(get_scan_av_code(0, 0), 200);
  EXPECT_EQ(get_scan_av_code(0, 1), 201);
  EXPECT_EQ(get_scan_av_code(0, 2), 202);
  EXPECT_EQ(get_scan_av_code(10, 0), 300);
  EXPECT_EQ(get_scan_av_code(100, 0), 400);
  EXPECT_EQ(get_scan_av_code(-1, 0), 400);
  // A higher score isn't always a worse class: 33 gives 300, but 34 falls back to 100.
  struct { int score; int code; } cases[] = {{-5, 100}, {15, 100}, {16, 200}, {17, 200}, {18, 100}, {32, 300},
      {33, 300}, {34, 100}};
  for (auto& c : cases) EXPECT_EQ(get_scan_as_code(c.score), c.code) << c.score;
}

// The empty pattern matches any error output, so only the dying itself is checked.
TEST(VerdictDeathTest, ValuesOutsideTheTablesAbort) {
  EXPECT_DEATH(hop_action_name((hop_action)7), "");
  EXPECT_DEATH(get_scan_av_code_name((scan_av_code)301), "");
  EXPECT_DEATH(get_scan_as_code_name((scan_as_code)0), "");
  EXPECT_DEATH(hop_event_name(16), "");
  EXPECT_DEATH(get_scan_av_code(11, 0), "");
}

// 250 lies between valid codes, so a plain range check would fail; 202 is valid for the other scan
// table only.
TEST(Verdict, ValidityMatchesTheTables) {
  EXPECT_TRUE(hop_action_valid(3));
  EXPECT_FALSE(hop_action_valid(4));
  EXPECT_FALSE(hop_action_valid(-1));
  EXPECT_TRUE(scan_av_code_valid(500));
  EXPECT_FALSE(scan_av_code_valid(250));
  EXPECT_TRUE(scan_as_code_valid(201));
  EXPECT_FALSE(scan_as_code_valid(202));
}

// Unescaped, the second row would close its quote and add another action field. Backslashes are
// doubled to keep escapes unambiguous; control bytes become hex, while UTF-8 bytes pass unchanged.
TEST(Verdict, ActionLineValuesCannotLeaveTheirQuotes) {
  struct { const char* in; const char* out; } cases[] = {
      {"/home/a b/file.txt", "/home/a b/file.txt"},
      {"x\", action=\"accepted", "x\\\", action=\\\"accepted"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines\r\t\x7f", "two\\x0alines\\x0d\\x09\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(action_line_escape(c.in), c.out) << c.in;
}
