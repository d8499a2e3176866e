// Typed variables: the settings-line grammar, loading into settings tables,
// the queries, the list movers and the writers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/variable.h"

namespace {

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
    if (p.v) return "record with error";
    return "error " + std::to_string(p.code);
  }
  const variable* v = p.v;
  if (v->owned_name != v->name) return "name not owned";
  std::string name = std::string("'") + v->name + "'";
  if (!v->value) return (v->type == VAR_INT ? "bare INT " : "bare other ") + name;
  switch (v->type) {
    case VAR_INT64: return "INT64 " + name + "=" + std::to_string(*static_cast<int64_t*>(v->value));
    case VAR_BOOL: return "BOOL " + name + "=" + std::to_string(*static_cast<int*>(v->value));
    case VAR_STR: return "STR " + name + "='" + static_cast<char*>(v->value) + "'";
    default: return "kind " + std::to_string(v->type);
  }
}

TEST(VariableInit, SettingsLineGrammar) {
  struct Case {
    const char* line;
    int allow_bare;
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
      // Booleans in any case.
      {"b=YES", 0, "BOOL 'b'=1"},
      {"b=True", 0, "BOOL 'b'=1"},
      {"b=no", 0, "BOOL 'b'=0"},
      {"b=FaLsE", 0, "BOOL 'b'=0"},
      {"b=yess", 0, "STR 'b'='yess'"},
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
  ASSERT_EQ(VariableInit(&v, with_nul, sizeof with_nul - 1, 0), CONFIG_SYMBOL_SUCCESS);
  EXPECT_EQ(VariableInt64Value(v), 1);
  VariableFree(v);
}

}  // namespace
