// Configuration texts: lines and their result codes, sections from memory
// and files with every error text, reading lines, and the profile calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "misc/config.h"
#include "platform/list.h"

namespace {

using namespace std::string_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A parse result as text: "[section] name=value ..." per section.
std::string show(struct_list* sections) {
  // A failed parse shows as "NULL" and a parse without sections as an empty string, so the tests
  // can tell the two apart.
  if (!sections) return "NULL";
  std::string s;
  for (list_item* it = ListFirst(sections); it; it = ListIteratorNext(it)) {
    // The result is a list of lists: each outer item is itself a list, named after its section,
    // whose items are the variables.
    auto* section = static_cast<struct_list*>(ListIteratorValue(it));
    s += std::string(s.empty() ? "" : " ") + "[" + ListName(section) + "]";
    for (list_item* vi = ListFirst(section); vi; vi = ListIteratorNext(vi)) {
      char text[256];
      VariableStr(text, sizeof text, static_cast<variable*>(ListIteratorValue(vi)));
      s += std::string(" ") + text + ";";
    }
  }
  return s;
}

TEST(ConfigErrors, TextsOfEveryCode) {
  const char* texts[] = {"Success", "Insufficient memory", "Missing '='", "Empty name or value",
                         "Unterminated string", "Missing ']'", "Read error", "Variable assignment expected",
                         "Incorect base unit"};
  // The array index is the result code, so the order of the texts is part of the check. Code 9 is
  // the first one past the table and ends the process.
  for (int code = 0; code <= 8; ++code) EXPECT_STREQ(config_symbol_strerror(code), texts[code]);
  EXPECT_DEATH(config_symbol_strerror(9), "");
}

// A ';' or '#' starts a comment in the first column alone. After a space it is ordinary text: " ;
// x = 1" defines a variable named "; x", and " ; not a comment" fails with code 2 for want of '='.
// Spaces around the brackets are dropped, those inside belong to the name.
TEST(ConfigLines, SymbolsOfOneLine) {
  struct Case {
    const char* line;
    // With 1, a name without '=' is accepted as a variable; with 0, the same line gives code 2.
    int allow_bare;
    // With 1, variable lines are passed over: "a = 1" still succeeds but yields no symbol.
    int sections_only;
    int code;
    const char* symbol;  // "" for none
  } const cases[] = {
      {"[main]\n", 0, 0, 0, "section 'main'"},
      {"  [ a b ]  \r\n", 0, 0, 0, "section ' a b '"},
      {"[x]\n", 0, 1, 0, "section 'x'"},
      {"[]\n", 0, 0, 5, ""},
      {"[abc\n", 0, 0, 5, ""},
      {"[\n", 0, 0, 5, ""},
      {"; comment\n", 0, 0, 0, ""},
      {"# comment = 1\n", 0, 0, 0, ""},
      {" ; not a comment\n", 0, 0, 2, ""},
      {" ; x = 1\n", 0, 0, 0, "variable '; x'"},
      {" \t\r\n", 0, 0, 0, ""},
      {"", 0, 0, 0, ""},
      {"a = 1\n", 0, 0, 0, "variable 'a'"},
      {"a = 1\n", 0, 1, 0, ""},
      {"flag\n", 1, 0, 0, "variable 'flag'"},
      {"flag\n", 0, 0, 2, ""},
      {"s = \"x\n", 0, 0, 4, ""},
  };
  for (const auto& c : cases) {
    config_symbol_t* s = nullptr;
    int code = get_config_symbol_from_mem(c.line, strlen(c.line), &s, c.allow_bare, c.sections_only);
    // Stays empty when no section or variable came back, so a comment line and a failed line look
    // alike here and differ by their code alone.
    std::string symbol;
    if (s && s->type == CONFIG_SYMBOL_SECTION) symbol = std::string("section '") + s->section + "'";
    if (s && s->type == CONFIG_SYMBOL_VARIABLE) symbol = std::string("variable '") + s->var->name + "'";
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(symbol, c.symbol) << c.line;
    config_symbol_destroy(s);
  }
}

// Success does not promise a variable: a comment line returns CONFIG_SYMBOL_SUCCESS and leaves the
// pointer null, so callers must test the pointer too.
TEST(ConfigLines, OneVariable) {
  variable* v = nullptr;
  EXPECT_EQ(get_config_variable_from_mem("[s]\n", 4, &v), CONFIG_SYMBOL_VAR_ASSIGN_EXPECTED);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(get_config_variable_from_mem("; c\n", 4, &v), CONFIG_SYMBOL_SUCCESS);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(get_config_variable_from_mem("bare\n", 5, &v), CONFIG_SYMBOL_MISSING_EQSIGN);
  // The suffix k multiplies by 1024, so "2k" becomes 2048. ASSERT is used because the next lines
  // need a variable to read and free.
  ASSERT_EQ(get_config_variable_from_mem("k = 2k\n", 7, &v), CONFIG_SYMBOL_SUCCESS);
  EXPECT_EQ(VariableInt64Value(v), 2048);
  VariableFree(v);
}

// A filter returns 0 to reject. For the name "n" strcmp gives 0, so the result is 0; any other
// name passes.
int reject_n(const char*, const variable* v) { return strcmp(v->name, "n") != 0; }

TEST(ConfigParseMem, SectionsCommentsAndBareNames) {
  const std::string text =
      "; leading comment\n"
      "\n"
      "[first]\n"
      "a = 1\n"
      "# another comment\n"
      "b = \"two\"\n"
      "[ second ]\n"
      "c = yes\n"
      "bare\n"
      "[empty]\n"
      "ignored = after the last line end";
  // The argument 1 allows bare names, which is why "bare" is kept. The last line has no line end
  // and is left out here, whereas ConfigParse does take such a line from a file.
  struct_list* r = ConfigParseMem(text.data(), text.size(), 1, default_filter);
  EXPECT_EQ(show(r), "[first] a = 1; b = \"two\"; [ second ] c = yes; bare; [empty]");
  ListFree(r);
  const std::string empty = "; nothing\n";
  r = ConfigParseMem(empty.data(), empty.size(), 0, nullptr);
  // A text with nothing but comments is no error: the result is an empty list, not null.
  EXPECT_EQ(show(r), "");
  ListFree(r);
}

// A repeated section is found even with another one in between, as "[a]", "[b]", "[a]" shows, and
// a variable ahead of the first section is refused.
TEST(ConfigParseMem, ErrorsStopTheParseWithTheirText) {
  struct Case {
    const char* text;
    const char* message;
  } const cases[] = {
      {"[a]\n[]\n", "Missing ']'\n"},
      {"[a]\n[b\n", "Missing ']'\n"},
      {"[a]\n ; indented\n", "Missing '='\n"},
      {"[a]\nflag\n", "Missing '='\n"},
      {"[a]\nx =\n", "Empty name or value\n"},
      {"[a]\ns = \"open\n", "Unterminated string\n"},
      {"[a]\nx = 1\n[b]\n[a]\ny = 2\n", "Multiple sections a\n"},
      {"x = 1\n[a]\n", "Section identifier expected\n"},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    struct_list* r = ConfigParseMem(c.text, strlen(c.text), 0, default_filter);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(r, nullptr) << c.text;
    ListFree(r);
    // The message is looked for behind ": " and up to its newline, so whatever place is logged
    // before it does not matter; the line as a whole must begin with "error".
    EXPECT_NE(err.find(std::string(": ") + c.message), std::string::npos) << c.text << " logged: " << err;
    EXPECT_EQ(err.find("error"), 0u) << err;
  }
}

// In a parse from memory the filter's verdict is a warning: n = 5 is logged and stays in the list.
// ConfigParse with the same filter ends the process instead.
TEST(ConfigParseMem, RejectedVariablesAreLoggedAndKept) {
  const std::string text = "[s]\nn = 5\nm = 6\n";
  CaptureStderr();
  struct_list* r = ConfigParseMem(text.data(), text.size(), 0, reject_n);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(show(r), "[s] n = 5; m = 6;");
  EXPECT_NE(err.find("Invalid value of parameter n\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("parameter m"), std::string::npos) << err;
  ListFree(r);
}

// The verdict depends on the type as well as the sign: -1 as an int is rejected, 0 passes, and -1
// as a 64-bit integer passes.
TEST(ConfigFilter, DefaultRejectsOnlyNegativeInts) {
  variable* neg = VariableInitInt("n", newint(-1), 0);
  variable* pos = VariableInitInt("n", newint(0), 0);
  variable* neg64 = VariableInitInt64("n", newint64(-1), 0);
  EXPECT_EQ(default_filter("s", neg), 0);
  EXPECT_NE(default_filter("s", pos), 0);
  EXPECT_NE(default_filter("s", neg64), 0);
  VariableFree(neg);
  VariableFree(pos);
  VariableFree(neg64);
}

// Gives each test a fresh directory of its own, so that files left by one test cannot change the
// outcome of another.
class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tolva_config_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(ConfigFiles, GetdelimReadsLinesOfAnyLength) {
  std::string longline(5000, 'x');
  // The s suffix keeps the NUL inside the text; as a plain literal it would end there.
  std::string path = write("lines", "one\n" + longline + "\nnul\0after"s + "\nlast");
  FILE* f = fopen(path.c_str(), "r");
  // Starting from null and size 0 leaves the allocation to tolva_getdelim, which reuses and grows
  // the buffer on later calls. The caller frees it once at the end.
  char* buf = nullptr;
  size_t size = 0;
  std::vector<std::string> lines;
  ssize_t n;
  while ((n = tolva_getdelim(&buf, &size, '\n', f)) >= 0) {
    EXPECT_EQ(buf[n], '\0');
    lines.emplace_back(buf, n);
  }
  // A NUL byte ends a piece just as the delimiter does, and is counted in its length: "nul" plus
  // NUL comes back as 4 bytes and "after" starts the next piece. The last line comes back without
  // a delimiter.
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", longline + "\n", "nul\0"s, "after\n", "last"}));
  // The long line needs 5000 characters, its newline and the closing NUL, 5002 bytes in all.
  EXPECT_GE(size, 5002u);
  free(buf);
  fclose(f);
  // Cleared first, so that EINVAL can come only from the call below.
  errno = 0;
  EXPECT_EQ(tolva_getdelim(nullptr, &size, '\n', stdin), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The opening callback gets a name and a path but no data pointer, so it has to leave its note in
// a global.
std::string g_opened;
void note_opened(const char* name, const char* path) { g_opened = std::string(name) + "@" + path; }

TEST_F(ConfigFiles, ParseNamesTheResultAndReportsTheOpening) {
  std::string path = write("ok.conf", "[a]\nx = 1\n; c\n[b]\ny = \"s\"\nlast = no");
  g_opened.clear();
  struct_list* r = ConfigParse(path.c_str(), "cfg", note_opened, 0, default_filter);
  EXPECT_EQ(g_opened, "cfg@" + path);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(ListName(r), "cfg");
  EXPECT_EQ(show(r), "[a] x = 1; [b] y = \"s\"; last = no;");  // a last line without LF counts
  ListFree(r);
}

// The fourth argument, 1, asks for a quiet parse: a bad line, a repeated section, a variable
// before any section and a file that is not there all give null, and the process goes on.
TEST_F(ConfigFiles, QuietParseGivesNullWithWarnings) {
  struct Case {
    const char* text;
    const char* warning;  // "" for none
  } const cases[] = {
      {"[a]\n\nbad line\n", ":3: Missing '='\n"},
      {"[a]\n[a]\n", ":2: Multiple sections a\n"},
      {"x = 1\n", ""},
  };
  for (const auto& c : cases) {
    std::string path = write("quiet.conf", c.text);
    CaptureStderr();
    struct_list* r = ConfigParse(path.c_str(), "cfg", nullptr, 1, nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(r, nullptr) << c.text;
    // Warnings go to the event log and syslog, not to standard error.
    EXPECT_EQ(err, "") << c.text;
  }
  EXPECT_EQ(ConfigParse((dir_ + "/missing").c_str(), "cfg", nullptr, 1, nullptr), nullptr);
}

TEST_F(ConfigFiles, LoudParseEndsWithStatus65) {
  std::string bad = write("bad.conf", "[a]\n\nbad line\n");
  EXPECT_EXIT(ConfigParse(bad.c_str(), "cfg", nullptr, 0, nullptr), testing::ExitedWithCode(65),
              "bad.conf:3: Missing '='");
  std::string twice = write("twice.conf", "[a]\n[b]\n[a]\n");
  EXPECT_EXIT(ConfigParse(twice.c_str(), "cfg", nullptr, 0, nullptr), testing::ExitedWithCode(65),
              "twice.conf:3: Multiple sections a");
  std::string early = write("early.conf", "\nx = 1\n");
  EXPECT_EXIT(ConfigParse(early.c_str(), "cfg", nullptr, 0, nullptr), testing::ExitedWithCode(65),
              "early.conf:2: Section identifier expected");
  // Here a rejected variable is fatal, unlike in ConfigParseMem, which logs it and keeps it.
  std::string rejected = write("rejected.conf", "[s]\nn = 1\n");
  EXPECT_EXIT(ConfigParse(rejected.c_str(), "cfg", nullptr, 0, reject_n), testing::ExitedWithCode(65),
              "Invalid value of parameter n");
  EXPECT_EXIT(ConfigParse((dir_ + "/missing").c_str(), "cfg", nullptr, 0, nullptr), testing::ExitedWithCode(65),
              "Cannot open file .*/missing: No such file or directory");
}

TEST_F(ConfigFiles, ProfileReads) {
  std::string path = write("p.ini",
                           "[Main]\nCount = 12\nbig = 8G\nflag = yes\nname = \"a b\"\nCount = 13\n"
                           "[other]\nk = v\n");
  const char* p = path.c_str();
  // Section and key names match without regard to case, and the first of two equal keys wins: 12,
  // not 13.
  EXPECT_EQ(GetPrivateProfileInt("main", "COUNT", -1, p), 12);
  // 8G is 8589934592, too large for an int, so the result is held at the largest int. A value that
  // is no number, such as "yes", gives the default instead.
  EXPECT_EQ(GetPrivateProfileInt("main", "big", -1, p), 2147483647);
  EXPECT_EQ(GetPrivateProfileInt("main", "flag", -1, p), -1);
  EXPECT_EQ(GetPrivateProfileInt("main", "nope", -1, p), -1);
  EXPECT_EQ(GetPrivateProfileInt("main", "count", -1, (dir_ + "/missing").c_str()), -1);

  char out[64];
  // The quotes are not part of the value, and the returned length leaves out the NUL.
  EXPECT_EQ(GetPrivateProfileString("MAIN", "name", "d", out, sizeof out, p), 3);
  EXPECT_STREQ(out, "a b");
  GetPrivateProfileString("main", "flag", "d", out, sizeof out, p);
  EXPECT_STREQ(out, "yes");
  GetPrivateProfileString("main", "big", "d", out, sizeof out, p);
  // Numbers come back in plain digits rather than as written: 8 * 1024 * 1024 * 1024.
  EXPECT_STREQ(out, "8589934592");
  EXPECT_EQ(GetPrivateProfileString("main", "none", "dflt", out, sizeof out, p), 4);
  EXPECT_STREQ(out, "dflt");
  // A size of 3 leaves room for two characters and the NUL, and the result is the cut length.
  EXPECT_EQ(GetPrivateProfileString("main", "name", "d", out, 3, p), 2);
  EXPECT_STREQ(out, "a ");

  // Lists of names, NUL-separated and ended by an extra NUL.
  int n = GetPrivateProfileString(nullptr, nullptr, "", out, sizeof out, p);
  // The count covers the NUL after each name but not the extra one at the end: 5 + 6 = 11, so n +
  // 1 takes in the whole list.
  EXPECT_EQ(std::string(out, n + 1), "Main\0other\0\0"s);
  n = GetPrivateProfileString("other", nullptr, "", out, sizeof out, p);
  EXPECT_EQ(std::string(out, n + 1), "k\0\0"s);
  // Filling the buffer with 'x' makes sure the closing NULs seen below were written by this call.
  memset(out, 'x', sizeof out);
  n = GetPrivateProfileString(nullptr, nullptr, "", out, 8, p);  // cut short
  // Of 8 bytes, "Main" and its NUL take 5 and the two closing NULs take 2, which leaves one for
  // the "o" of "other".
  EXPECT_EQ(std::string(out, n + 1), "Main\0o\0\0"s);

  n = GetPrivateProfileSection("main", out, sizeof out, p);
  // Both Count entries are listed, since nothing is merged here.
  EXPECT_EQ(std::string(out, n + 1), "Count=12\0big=8589934592\0flag=yes\0name=a b\0Count=13\0\0"s);
  EXPECT_EQ(GetPrivateProfileSection("other", out, sizeof out, p), 4);
  EXPECT_EQ(std::string(out, 5), "k=v\0\0"s);
}

TEST_F(ConfigFiles, ProfileRewriteMovesTheSectionLast) {
  std::string path = write("w.ini", "; dropped\n[a]\nx = 1\n\n[b]\nold = 1\n[c]\nf = no\ns = \"q\"\n");
  EXPECT_EQ(WritePrivateProfileSection("B", "new=1\0other = two\0\0", path.c_str()), 1);
  // "B" replaces "[b]" whatever the case, and goes to the end under its new spelling. The other
  // sections are written out from their parsed form, so comments, blank lines, spaces around '='
  // and quotes are lost, while the new lines are copied as given.
  EXPECT_EQ(read(path), "[a]\nx=1\n[c]\nf=no\ns=q\n[B]\nnew=1\nother = two\n");

  std::string fresh = dir_ + "/fresh.ini";
  // A file that does not exist yet counts as empty and is created.
  EXPECT_EQ(WritePrivateProfileSection("s", "k=v\0\0", fresh.c_str()), 1);
  EXPECT_EQ(read(fresh), "[s]\nk=v\n");

  // A file that does not parse is left alone rather than rewritten without
  // its other sections.
  std::string broken = write("broken.ini", "[a]\nx = 1\n[a]\n");
  EXPECT_EQ(WritePrivateProfileSection("b", "k=v\0\0", broken.c_str()), 0);
  EXPECT_EQ(read(broken), "[a]\nx = 1\n[a]\n");
  EXPECT_EQ(WritePrivateProfileSection("b", "k=v\0\0", (dir_ + "/no/such/dir").c_str()), 0);

  // With nothing but nulls the call reports 1; a call with a section, key and value ends the
  // process.
  EXPECT_EQ(WritePrivateProfileString(nullptr, nullptr, nullptr, path.c_str()), 1);
  EXPECT_DEATH(WritePrivateProfileString("a", "x", "2", path.c_str()), "");
}

TEST_F(ConfigFiles, FullNamesBesideTheBase) {
  write("inc.conf", "");
  // The directory has to exist, because "sub/.." is resolved through the file system.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  // The temporary path may itself pass through a link, so the expected name is built from its
  // canonical form.
  char* canon_dir = realpath(dir_.c_str(), nullptr);
  char* full = config_full_name((dir_ + "/sub/../main.conf").c_str(), "inc.conf");
  // The base's directory part is taken as written, then made canonical.
  EXPECT_EQ(std::string(full), std::string(canon_dir) + "/inc.conf");
  free(full);
  full = config_full_name("main.conf", "/abs/x");
  EXPECT_STREQ(full, "/abs/x");
  free(full);
  full = config_full_name((dir_ + "/main.conf").c_str(), "missing.conf");
  // A file that does not exist has no canonical path; the result is then the base's directory and
  // the name, joined as written.
  EXPECT_EQ(std::string(full), dir_ + "/missing.conf");
  free(full);
  free(canon_dir);
  EXPECT_EQ(preserve_atime_default(), access("/emul/linux", F_OK) == 0 ? 0 : 1);
}

}  // namespace
