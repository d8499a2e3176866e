// Typed variables: the settings-line grammar, loading into settings tables,
// the queries, the list movers and the writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/variable.h"
#include "platform/buffer.h"
#include "platform/list.h"

namespace {

// Owns the parsed variable for one scope. Members are initialised in declaration order, so if the
// code came first, the null initialiser of v would run after the parse and wipe the pointer it had
// stored.
struct Parsed {
  variable* v = nullptr;  // declared first: the parse below sets it
  config_symbol_err code;
  explicit Parsed(const std::string& line, int allow_bare = 0)
      : code(VariableInit(&v, line.data(), line.size(), allow_bare)) {}
  ~Parsed() { VariableFree(v); }
};

// The parse result as one comparable text: "CODE", or "KIND name=value".
std::string show(const std::string& line, int allow_bare = 0) {
  Parsed p(line, allow_bare);
  if (p.code != CONFIG_SYMBOL_SUCCESS) {
    // A failed parse must leave the pointer null; otherwise the caller would have a record to free
    // along with an error.
    if (p.v) return "record with error";
    return "error " + std::to_string(p.code);
  }
  const variable* v = p.v;
  // A parsed variable owns its name, which shows as both pointers being equal. Table rows have a
  // null owned_name instead.
  if (v->owned_name != v->name) return "name not owned";
  std::string name = std::string("'") + v->name + "'";
  // A bare name has no value, so this test has to come before the casts below, which dereference
  // it.
  if (!v->value) return (v->type == VAR_INT ? "bare INT " : "bare other ") + name;
  switch (v->type) {
    // The kind decides what the untyped value pointer refers to. Parsed numbers arrive as
    // VAR_INT64; a VAR_INT with a value would fall to the default and fail the comparison.
    case VAR_INT64: return "INT64 " + name + "=" + std::to_string(*static_cast<int64_t*>(v->value));
    case VAR_BOOL: return "BOOL " + name + "=" + std::to_string(*static_cast<int*>(v->value));
    case VAR_STR: return "STR " + name + "='" + static_cast<char*>(v->value) + "'";
    default: return "kind " + std::to_string(v->type);
  }
}

// Units multiply by powers of 1024, so 10k is 10 * 1024 = 10240. Too many digits saturate, but the
// multiplication wraps: 8388608T is 2^23 * 2^40 = 2^63, which becomes the lowest int64, and
// 16777217T is 2^64 + 2^40, which leaves 2^40.
TEST(VariableInit, SettingsLineGrammar) {
  struct Case {
    const char* line;
    // Accepts a name without an equals sign. It does not excuse an empty value: "x =" stays error
    // 3 with the flag set, and a blank line stays error 2.
    int allow_bare;
    // Error 2 means no equals sign was found, 3 an empty name or value, and 4 an opening quote
    // whose closing quote is not the last character of the value.
    const char* expected;
  } const cases[] = {
      // Numbers in C notation, with units.
      {"n=10", 0, "INT64 'n'=10"},
      {"  n \t=  -1 \r\n", 0, "INT64 'n'=-1"},
      {"n=0x10", 0, "INT64 'n'=16"},
      {"n=-0x10", 0, "INT64 'n'=-16"},
      {"n=010", 0, "INT64 'n'=8"},
      {"n=+7", 0, "INT64 'n'=7"},
      {"n=10k", 0, "INT64 'n'=10240"},
      {"n=10 k", 0, "INT64 'n'=10240"},
      {"n=10ki", 0, "INT64 'n'=10240"},
      {"n=3K", 0, "INT64 'n'=3072"},
      {"n=2Ki", 0, "INT64 'n'=2048"},
      {"n=1M", 0, "INT64 'n'=1048576"},
      {"n=1Mi", 0, "INT64 'n'=1048576"},
      {"n=2G", 0, "INT64 'n'=2147483648"},
      {"n=1Gi", 0, "INT64 'n'=1073741824"},
      {"n=1T", 0, "INT64 'n'=1099511627776"},
      {"n=1Ti", 0, "INT64 'n'=1099511627776"},
      {"n=9223372036854775807", 0, "INT64 'n'=9223372036854775807"},
      {"n=99999999999999999999", 0, "INT64 'n'=9223372036854775807"},  // saturates
      {"n=8388608T", 0, "INT64 'n'=-9223372036854775808"},            // wraps
      {"n=16777217T", 0, "INT64 'n'=1099511627776"},
      // Digits followed by anything but a unit are strings as written.
      {"n=08", 0, "STR 'n'='08'"},
      {"n=10kB", 0, "STR 'n'='10kB'"},
      {"n=10m", 0, "STR 'n'='10m'"},
      {"n=10KI", 0, "STR 'n'='10KI'"},
      {"n=1e3", 0, "STR 'n'='1e3'"},
      {"addr=127.0.0.1", 0, "STR 'addr'='127.0.0.1'"},
      {"n=0x", 0, "STR 'n'='0x'"},
      {"n=-", 0, "STR 'n'='-'"},
      {"n=k", 0, "STR 'n'='k'"},
      // Booleans are yes, true, no and false, in any case; other words
      // are strings (which a boolean row refuses).
      {"b=YES", 0, "BOOL 'b'=1"},
      {"b=no", 0, "BOOL 'b'=0"},
      {"b=True", 0, "BOOL 'b'=1"},
      {"b=false", 0, "BOOL 'b'=0"},
      {"b=FaLsE", 0, "BOOL 'b'=0"},
      {"b=\"true\"", 0, "STR 'b'='true'"},
      {"b=yess", 0, "STR 'b'='yess'"},
      {"b=truee", 0, "STR 'b'='truee'"},
      {"b=on", 0, "STR 'b'='on'"},
      // Strings: quotes removed, nothing else interpreted.
      {"s=\"yes\"", 0, "STR 's'='yes'"},
      {"s=\"10\"", 0, "STR 's'='10'"},
      {"s=\"\"", 0, "STR 's'=''"},
      {"s=\" a \\n \"", 0, "STR 's'=' a \\n '"},
      {"s=\"a\"b\"", 0, "STR 's'='a\"b'"},
      {"s=a b  c", 0, "STR 's'='a b  c'"},
      {"s=b\"", 0, "STR 's'='b\"'"},
      {"a=b=c", 0, "STR 'a'='b=c'"},
      {"my name.x = v", 0, "STR 'my name.x'='v'"},
      // Errors.
      {"s=\"", 0, "error 4"},
      {"s=\"abc", 0, "error 4"},
      {"s = \"abc\" x", 0, "error 4"},
      {"x =", 0, "error 3"},
      {"x =  \t", 0, "error 3"},
      {"= x", 0, "error 3"},
      {"=", 0, "error 3"},
      {"name", 0, "error 2"},
      {"", 0, "error 2"},
      {" \t\r\n", 0, "error 2"},
      {"", 1, "error 2"},
      {" \r\n", 1, "error 2"},
      // Bare names when allowed.
      {" name \n", 1, "bare INT 'name'"},
      {"x =", 1, "error 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.line, c.allow_bare), c.expected) << "line: " << c.line;
}

TEST(VariableInit, ReadsOnlyTheGivenBytes) {
  const char text[] = "a = 12345";
  variable* v = nullptr;
  ASSERT_EQ(VariableInit(&v, text, 6, 0), CONFIG_SYMBOL_SUCCESS);  // "a = 12"
  EXPECT_EQ(VariableInt64Value(v), 12);
  VariableFree(v);
  // A NUL ends the line.
  const char with_nul[] = "a = 1\0 junk";
  // sizeof minus 1 drops the terminating NUL but keeps the inner one, so 11 bytes are passed and
  // parsing has to stop after the fifth.
  ASSERT_EQ(VariableInit(&v, with_nul, sizeof with_nul - 1, 0), CONFIG_SYMBOL_SUCCESS);
  EXPECT_EQ(VariableInt64Value(v), 1);
  VariableFree(v);
}

// A list of parsed variables from settings lines (bare names allowed).
struct_list* parse_list(std::initializer_list<const char*> lines) {
  struct_list* list = ListInit("vars", VariableFree);
  for (const char* line : lines) {
    variable* v = nullptr;
    EXPECT_EQ(VariableInit(&v, line, strlen(line), 1), CONFIG_SYMBOL_SUCCESS) << line;
    if (v) {
      EXPECT_EQ(VariableAddReplaceList(list, v), 0);
    }
  }
  return list;
}

// The numbers start at -1, so a field the load left alone differs from one loaded with 0. The name
// buffer holds three characters and a NUL; path is heap memory that the load replaces.
struct Settings {
  int num = -1;
  int flag = -1;
  char name[4] = "-";
  char* path = nullptr;
  int64_t big = -1;
  int mirror = -1;
  ~Settings() { free(path); }
};

// The rows hold pointers into the Settings of the same object, so a Table must not be copied: the
// copy's rows would still write to the original.
struct Table {
  Settings s;
  // Tests address these rows by index, so their order matters. The last field is a buffer size and
  // counts for VAR_STRBUF; the row with a null name ends the table.
  variable rows[8] = {
      {"num", nullptr, VAR_INT, &s.num, 0},
      {"flag", nullptr, VAR_BOOL, &s.flag, 0},
      {"name", nullptr, VAR_STRBUF, s.name, sizeof s.name},
      {"path", nullptr, VAR_PSTR, &s.path, 0},
      {"big", nullptr, VAR_INT64, &s.big, 0},
      {"num", nullptr, VAR_INT64, &s.big, 0},  // a second row of the same name
      {"str", nullptr, VAR_STR, nullptr, 0},
      {nullptr, nullptr, VAR_INT, nullptr, 0},
  };
};

TEST(VariableListLoad, ConvertsClampsAndCopies) {
  Table t;
  t.s.path = strdup("old");  // replaced and freed by the load
  // 5000000000 does not fit an int and is clamped to 2147483647, while "abcdef" is cut to "abc"
  // for the four-byte buffer.
  struct_list* vars = parse_list({"num = 5000000000", "flag = YES", "name = abcdef", "path = \"/x y\"",
                                  "big = 1Ti", "unknown = 3"});
  // The unknown key does not count as refused, so the result is still null.
  EXPECT_EQ(VariableListLoad(vars, t.rows), nullptr);
  EXPECT_EQ(t.s.num, 2147483647);
  EXPECT_EQ(t.s.flag, 1);
  EXPECT_STREQ(t.s.name, "abc");
  EXPECT_STREQ(t.s.path, "/x y");
  // The "num" line also wrote 5000000000 here through the second "num" row. The "big" line comes
  // later in the list and overwrites it, so list order decides and not row order.
  EXPECT_EQ(t.s.big, 1099511627776);
  ListFree(vars);

  // A later variable of the same name wins; both rows of a name are filled;
  // a bare name loads 0.
  vars = parse_list({"num = -5000000000", "big = 0"});
  EXPECT_EQ(VariableListLoad(vars, t.rows), nullptr);
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would not be
  // an int literal.
  EXPECT_EQ(t.s.num, -2147483647 - 1);
  EXPECT_EQ(t.s.big, 0);
  ListFree(vars);
  vars = parse_list({"num = 7"});
  EXPECT_EQ(VariableListLoad(vars, t.rows), nullptr);
  EXPECT_EQ(t.s.num, 7);
  EXPECT_EQ(t.s.big, 7);
  ListFree(vars);
  // Sections written with true and false load as yes and no.
  for (const auto& [line, want] : {std::pair{"flag = false", 0}, {"flag = TRUE", 1}, {"flag = False", 0}}) {
    vars = parse_list({line});
    EXPECT_EQ(VariableListLoad(vars, t.rows), nullptr) << line;
    EXPECT_EQ(t.s.flag, want) << line;
    ListFree(vars);
  }
  vars = parse_list({"num"});
  EXPECT_EQ(VariableListLoad(vars, t.rows), nullptr);
  EXPECT_EQ(t.s.num, 0);
  ListFree(vars);
}

// The load carries on past bad lines. It returns the row of the first refused one, while the
// callback hears about refused and unknown keys in list order.
TEST(VariableListLoad, LoadsTheRestAndReportsEachRefusedAndUnknownKey) {
  struct Case {
    std::initializer_list<const char*> lines;
    int refused_row;  // -1: none
    // One "line@row;" entry per report, with "-" when no row has that name. The text is the
    // printed variable, so "num = false" shows up as "num=no".
    const char* reported;
  } const cases[] = {
      {{"name = ok", "flag = 1", "big = 9"}, 1, "flag=1@flag;"},   // booleans arrive only as words
      {{"flag = \"true\"", "big = 9"}, 1, "flag=true@flag;"},  // a quoted word is a string
      {{"flag = off", "big = 9"}, 1, "flag=off@flag;"},
      {{"flag = TRUE", "num = false", "big = 9"}, 0, "num=no@num;"},  // a boolean, but not for a number
      {{"num = yes", "big = 9"}, 0, "num=yes@num;"},           // a boolean into an int row
      {{"name = 5", "big = 9"}, 2, "name=5@name;"},            // a number into a string row
      {{"flag = \"yes\"", "big = 9"}, 1, "flag=yes@flag;"},  // a quoted word is a string
      {{"num = 10MB", "big = 9"}, 0, "num=10MB@num;"},        // no such unit: a string
      {{"str = x", "big = 9"}, 6, "str=x@str;"},               // VAR_STR rows take nothing
      {{"flag = 1", "sizee = 3", "big = 9", "name = 7"}, 1, "flag=1@flag;sizee=3@-;name=7@name;"},
      {{"big = 9", "misspelt = x"}, -1, "misspelt=x@-;"},
  };
  for (const auto& c : cases) {
    Table t;
    struct_list* vars = parse_list(c.lines);
    std::string reported;
    // The lambda captures nothing so that it can convert to a plain function pointer; the result
    // string travels through ctx instead. Spaces and quotes are stripped to keep the expected
    // texts short.
    auto report = [](void* ctx, const variable* v, const variable* row) {
      char* text = VariableStr(v);
      std::string line(text);
      free(text);
      line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
      line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
      *static_cast<std::string*>(ctx) += line + "@" + (row ? row->name : "-") + ";";
    };
    // In the case with both "flag = 1" and "name = 7" refused, this is the row of flag, the
    // earlier line.
    variable* refused = VariableListLoad(vars, t.rows, report, &reported);
    EXPECT_EQ(refused, c.refused_row < 0 ? nullptr : &t.rows[c.refused_row]) << *c.lines.begin();
    EXPECT_EQ(reported, c.reported) << *c.lines.begin();
    // A refused line loses only itself: the lines after it are loaded.
    EXPECT_EQ(t.s.big, 9) << *c.lines.begin();
    ListFree(vars);
  }
  EXPECT_STREQ(VariableKindExpected(VAR_BOOL), "yes or no");
  EXPECT_STREQ(VariableKindExpected(VAR_INT64), "a number");
  EXPECT_STREQ(VariableKindExpected(VAR_PSTR), "a text");
}

TEST(VariableList, AddReplaceKeepsOneVariablePerName) {
  // The second "a" replaces the first, changing its kind from number to string, and the list keeps
  // two entries.
  struct_list* list = parse_list({"a = 1", "b = 2", "a = x"});
  ASSERT_EQ(ListSize(list), 2u);
  auto* a = static_cast<variable*>(ListFind(list, "a", find_variable_by_name));
  EXPECT_STREQ(VariableStringValue(a), "x");
  EXPECT_STREQ(ListFindStrVar(list, "a"), "x");

  struct_list* more = parse_list({"b = yes", "c = 3"});
  // Moves the variables instead of copying them: the source ends up empty but must still be freed.
  // Kinds are not compared, so "b = yes" may replace the number 2.
  EXPECT_EQ(VariableListAddReplaceList(list, more), 0);
  EXPECT_EQ(ListSize(more), 0u);
  EXPECT_EQ(ListSize(list), 3u);
  EXPECT_EQ(ListFindBoolVar(list, "b"), 1);
  ListFree(more);
  ListFree(list);
}

// Variables move one by one from the front, and nothing is undone on a refusal. Here n and s have
// already moved when flag is refused, and "late" has not been looked at.
TEST(VariableList, CheckedMoveStopsAtAKindThatDoesNotFit) {
  struct_list* dst = parse_list({"n = 1", "flag = no", "s = x"});
  struct_list* src = parse_list({"n = 2Ki", "s = \"y\"", "flag = text", "late = 1"});
  variable* refused = VariableListAddReplaceListCheckTypes(dst, src);
  ASSERT_NE(refused, nullptr);
  EXPECT_STREQ(refused->name, "flag");
  EXPECT_STREQ(VariableStringValue(refused), "text");
  // The refused variable is in neither list any more, so the caller has to free it.
  VariableFree(refused);
  EXPECT_EQ(ListSize(src), 1u);  // "late" stays
  EXPECT_EQ(ListSize(dst), 3u);
  EXPECT_EQ(VariableInt64Value(static_cast<variable*>(ListFind(dst, "n", find_variable_by_name))), 2048);
  EXPECT_STREQ(ListFindStrVar(dst, "s"), "y");
  // The old value survives the refusal, since the kinds are compared before the replacement.
  EXPECT_EQ(ListFindBoolVar(dst, "flag"), 0);
  // A second call resumes with what is left. "late" has no counterpart in the target and so no
  // kind to clash with; it is added as the fourth entry.
  EXPECT_EQ(VariableListAddReplaceListCheckTypes(dst, src), nullptr);
  EXPECT_EQ(ListSize(dst), 4u);
  ListFree(src);
  ListFree(dst);
}

// Names play no part in the comparison, and kinds must agree: the number 1 differs from the string
// "1" and from yes. A bare name equals nothing, not even another bare name.
TEST(VariableQueries, EqualityAcrossKinds) {
  struct Case {
    const char* a;
    const char* b;
    int equal;
  } const cases[] = {
      {"x = 5", "y = 5", 1},           {"x = 5", "y = 0x5", 1},        {"x = 1k", "y = 1024", 1},
      {"x = 5", "y = 6", 0},           {"x = yes", "y = TRUE", 1},     {"x = yes", "y = no", 0},
      {"x = a", "y = \"a\"", 1},     {"x = a", "y = b", 0},          {"x = 1", "y = \"1\"", 0},
      {"x = 1", "y = yes", 0},         {"x", "y", 0},                  {"x", "y = 0", 0},
  };
  for (const auto& c : cases) {
    Parsed a(c.a, 1), b(c.b, 1);
    EXPECT_EQ(VariableEq(a.v, b.v), c.equal) << c.a << " / " << c.b;
  }
  // A VAR_INT and a VAR_INT64 compare by value.
  variable* i = VariableInitInt("i", newint(-3), 0);
  variable* l = VariableInitInt64("l", newint64(-3), 0);
  EXPECT_EQ(VariableEq(i, l), 1);
  EXPECT_EQ(VariableIntValue(l), -3);
  EXPECT_EQ(VariableInt64Value(i), -3);
  VariableFree(i);
  VariableFree(l);
}

TEST(VariableQueries, CastsAndCopiesOfRows) {
  Table t;
  strcpy(t.s.name, "abc");
  t.s.path = strdup("/p");
  const variable& strbuf = t.rows[2];
  const variable& pstr = t.rows[3];
  // The string cast works one way between these two row kinds. Numbers of either width are
  // compatible, but a boolean and an int are not, although both are stored in an int.
  EXPECT_TRUE(VariableCanCast(VAR_STRBUF, &pstr));
  EXPECT_FALSE(VariableCanCast(VAR_PSTR, &strbuf));
  EXPECT_TRUE(VariableCanCast(VAR_INT, &t.rows[4]));
  EXPECT_FALSE(VariableCanCast(VAR_BOOL, &t.rows[0]));
  EXPECT_TRUE(VariableHasValue(&strbuf));
  // For VAR_PSTR the value is the address of the field and not the text, so reading it takes one
  // more dereference than for VAR_STRBUF.
  EXPECT_STREQ(VariableStringValue(&pstr), "/p");

  variable* copy = VariableCopy(&strbuf);
  ASSERT_NE(copy, nullptr);
  // The copy is a VAR_STR with its own name and text whatever the string kind of the row, so it
  // can be freed, which a row cannot.
  EXPECT_EQ(copy->type, VAR_STR);
  EXPECT_STREQ(copy->name, "name");
  EXPECT_EQ(copy->owned_name, copy->name);
  EXPECT_STREQ(VariableStringValue(copy), "abc");
  VariableFree(copy);
  free(t.s.path);
  // Reset so that the copy below sees an unset field and the destructor of Settings does not free
  // the old block again.
  t.s.path = nullptr;
  copy = VariableCopy(&pstr);  // an unset field copies as a bare string
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(VariableHasValue(copy));
  VariableFree(copy);

  Parsed parsed("n = 12");
  copy = VariableCopy(parsed.v);
  EXPECT_EQ(VariableEq(copy, parsed.v), 1);
  // The storage must be separate, because both variables are freed.
  EXPECT_NE(copy->value, parsed.v->value);
  VariableFree(copy);
}

TEST(VariableConstructors, BareAndNullValues) {
  variable* v = VariableInitStr("s", strdup("given"), 1);  // bare: the value is freed
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(VariableHasValue(v));
  VariableFree(v);
  // Without the bare flag a null value is refused, and no record is created.
  EXPECT_EQ(VariableInitStr("s", nullptr, 0), nullptr);
  EXPECT_EQ(VariableInitBool("b", nullptr, 0), nullptr);
  // Null is accepted; the destructor of Parsed relies on this after a failed parse.
  VariableFree(nullptr);
}

std::string printed(const struct_list* list) {
  buffer* b = BufferInit(0);
  VariableListPrint(list, b);
  // The text is copied out here because the buffer's memory goes away with the next statement.
  std::string s(BufferString(b), BufferLen(b));
  BufferFree(b);
  return s;
}

TEST(VariablePrint, LinesReadBackAsTheSameVariables) {
  // Inner quotes are printed without escapes. This still reads back, because the parser removes
  // just the outer pair and takes what lies between as written.
  struct_list* list = parse_list({"n = 0x10", "b = Yes", "s = \" quoted \"yes\" \"", "bare", "e = \"\""});
  ListAppend(list, VariableInitInt("i", newint(-7), 0));
  ListAppend(list, VariableInitBool("off", newint(0), 0));
  std::string text = printed(list);
  EXPECT_EQ(text,
            "n = 16\n"
            "b = yes\n"
            "s = \" quoted \"yes\" \"\n"
            "bare\n"
            "e = \"\"\n"
            "i = -7\n"
            "off = no\n");
  // Each line parses back to an equal variable (bare ones stay bare).
  size_t pos = 0;
  // Walks the text and the list in step, one line per variable, and passes the line feed to the
  // parser along with the line.
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    size_t lf = text.find('\n', pos);
    Parsed back(text.substr(pos, lf + 1 - pos), 1);
    const variable* v = static_cast<const variable*>(ListIteratorValue(it));
    EXPECT_STREQ(back.v->name, v->name);
    // Bare variables are left out because VariableEq returns 0 for them even when both sides are
    // bare.
    if (VariableHasValue(v)) {
      EXPECT_EQ(VariableEq(back.v, v), 1) << v->name;
    }
    pos = lf + 1;
  }
  ListFree(list);
}

TEST(VariablePrint, FileFormAndBoundedText) {
  Table t;
  strcpy(t.s.name, "ab");
  Parsed n("n = -2"), s("s = x y"), bare("bare", 1);
  struct Case {
    const variable* v;
    const char* text;
  } const cases[] = {
      {n.v, "n = -2"}, {s.v, "s = \"x y\""}, {bare.v, "bare"}, {&t.rows[2], "name = \"ab\""},
      {&t.rows[3], "path = \"\""},
  };
  for (const auto& c : cases) {
    char* mem = nullptr;
    size_t size = 0;
    // The stream sets mem and size when it is flushed or closed, so they are read after fclose.
    // The memory belongs to the caller.
    FILE* f = open_memstream(&mem, &size);
    VariablePrint(c.v, f);
    fclose(f);
    // Strings are quoted even if they were read without quotes, an unset path prints as an empty
    // string, and no line feed is added, unlike in the list printer.
    EXPECT_EQ(std::string(mem, size), c.text);
    free(mem);
    char* heap = VariableStr(c.v);
    EXPECT_STREQ(heap, c.text);
    free(heap);
  }
  // "n = -2" is 6 characters: it needs 8 bytes to fit with room to spare.
  char buf[16];
  EXPECT_EQ(VariableStr(buf, 8, n.v), 0);
  EXPECT_STREQ(buf, "n = -2");
  // Seven bytes would hold the six characters and the NUL exactly, yet this already counts as not
  // fitting: a return of 0 needs one byte to spare.
  EXPECT_EQ(VariableStr(buf, 7, n.v), 1);
  EXPECT_EQ(VariableStr(buf, 0, n.v), 1);

  // Texts longer than the first heap try.
  std::string line = "long = " + std::string(3000, 'z');
  Parsed big(line);
  char* heap = VariableStr(big.v);
  EXPECT_EQ(std::string(heap), "long = \"" + std::string(3000, 'z') + "\"");
  free(heap);
  EXPECT_STREQ(YesNo(5), "yes");
  EXPECT_STREQ(YesNo(0), "no");
}

// These calls abort on misuse instead of returning an error. They run in a child process, so the
// test goes on with its data intact; the empty pattern accepts any message.
TEST(VariableDeathTest, TableRowsAreNotParsedVariables) {
  Table t;
  EXPECT_DEATH(VariableFree(&t.rows[2]), "");
  Parsed a("a = 1");
  EXPECT_DEATH(VariableEq(a.v, &t.rows[3]), "");
  buffer* b = BufferInit(0);
  // The buffer form aborts on a table row, while the FILE form prints rows as well.
  EXPECT_DEATH(VariablePrint(&t.rows[2], b), "");
  BufferFree(b);
  struct_list* list = parse_list({"a = 1"});
  // The typed lookups abort on a wrong kind and on a missing name, so callers must know beforehand
  // that the variable exists and what kind it has.
  EXPECT_DEATH(ListFindBoolVar(list, "a"), "");
  EXPECT_DEATH(ListFindStrVar(list, "missing"), "");
  ListFree(list);
}

}  // namespace
