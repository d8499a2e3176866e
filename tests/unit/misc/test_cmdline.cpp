// The command-line parser's events for each kind of word and the exact
// layout of the help text, wrapping included.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "misc/cmdline.h"

namespace {

// The all-null last row ends the table. Rows without a letter arrive with code 0, so "name" and
// "flag" can be told apart by their row alone; row c has no long name and shows up as "c[]".
const cmdl_option kTable[] = {
    {'a', "all", nullptr, "all"},
    {'b', "base", "DIR", "base"},
    {'c', nullptr, nullptr, "c"},
    {0, "name", "VALUE", "variable option"},
    {0, "flag", nullptr, "variable flag"},
    {'s' | CMDL_HIDDEN, "secret", nullptr, "hidden"},
    {0, nullptr, nullptr, nullptr},
};

// One event as "code[row]:text", the code as its letter where it has one.
std::string describe(int code, const cmdl_option* row, const char* text) {
  std::string s;
  switch (code) {
    case CMDL_ARGUMENT: s = "ARG"; break;
    case CMDL_UNKNOWN_OPTION: s = "UNKNOWN"; break;
    case CMDL_MISSING_VALUE: s = "NOVALUE"; break;
    case CMDL_UNEXPECTED_VALUE: s = "EXTRA"; break;
    default: s = code ? std::string(1, (char)code) : std::string("0");
  }
  // Words that match no row, such as plain arguments and errors, come with a null row and get no
  // brackets; a row without a long name gets empty ones.
  if (row) s += std::string("[") + (row->name ? row->name : "") + "]";
  s += ":";
  // Null text stays distinct from empty text: "--flag" gives "0[flag]:(null)", while "--name="
  // gives "0[name]:" because an empty value was supplied.
  s += text ? text : "(null)";
  return s;
}

void collect(int code, const cmdl_option* row, const char* text, void* data) {
  auto* events = static_cast<std::vector<std::string>*>(data);
  // The row must be null exactly when the code is CMDL_ARGUMENT or above. A breach adds an extra
  // entry, which makes the list comparison in the test fail.
  if ((code >= CMDL_ARGUMENT) != (row == nullptr)) events->push_back("ROW MISMATCH");
  events->push_back(describe(code, row, text));
}

// Builds an argv as main would get it. The words are taken by value because argv needs writable
// char pointers, and they must outlive the cmdl_parse call.
std::vector<std::string> parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string prog = "prog";
  argv.push_back(prog.data());
  // The reference matters: a copy made per turn would be gone before the parser reads its pointer.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> events;
  // The closing null pointer is in the vector but must not be counted, hence the minus one.
  cmdl_parse((int)argv.size() - 1, argv.data(), kTable, collect, &events);
  return events;
}

struct ParseCase {
  std::vector<std::string> words;
  std::vector<std::string> events;
};

// In "-abc" the letter b takes a value, so the rest "c" becomes that value and row c is not
// reported. An unknown letter is named alone ("-z") and the cluster goes on, but a missing value
// reports the whole word. A lone "-" gives no event before "--" and is an argument after it.
TEST(CmdlParse, EventsPerWord) {
  const ParseCase cases[] = {
      // Clusters: letters without value go on, a letter with value takes the rest.
      {{"-ac"}, {"a[all]:(null)", "c[]:(null)"}},
      {{"-abc"}, {"a[all]:(null)", "b[base]:c"}},
      {{"-ab", "dir", "x"}, {"a[all]:(null)", "b[base]:dir", "ARG:x"}},
      {{"-ab"}, {"a[all]:(null)", "NOVALUE:-ab"}},
      {{"-azc"}, {"a[all]:(null)", "UNKNOWN:-z", "c[]:(null)"}},
      {{"-b", "-a"}, {"b[base]:-a"}},
      // Long options: exact names, "=value" or the next word.
      {{"--base=/x", "--base", "/y"}, {"b[base]:/x", "b[base]:/y"}},
      {{"--name="}, {"0[name]:"}},
      {{"--name=a=b"}, {"0[name]:a=b"}},
      {{"--name"}, {"NOVALUE:--name"}},
      {{"--flag", "--flag=1"}, {"0[flag]:(null)", "EXTRA:--flag=1"}},
      {{"--al", "--alll", "--all"}, {"UNKNOWN:--al", "UNKNOWN:--alll", "a[all]:(null)"}},
      {{"--nope=3"}, {"UNKNOWN:--nope=3"}},
      // Hidden rows work and arrive without the hidden bit.
      {{"-s", "--secret"}, {"s[secret]:(null)", "s[secret]:(null)"}},
      // Plain arguments, "--" and a lone "-".
      {{"file", "-", "", "x"}, {"ARG:file", "ARG:", "ARG:x"}},
      {{"-a", "--", "-b", "--", "-"}, {"a[all]:(null)", "ARG:-b", "ARG:--", "ARG:-"}},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += "'" + w + "' ";
    EXPECT_EQ(parse(c.words), c.events) << words;
  }
}

std::string help_of(const cmdl_option* table) {
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates and grows the buffer itself; text and size can be relied on only after a
  // flush or close.
  FILE* f = open_memstream(&text, &size);
  cmdl_help(table, f);
  // Closing must come before the string is built, since it settles text and size. The buffer then
  // belongs to this function and is released with free.
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

// The longest entry, "-v, --version", has 13 characters; with 2 of indent before it and 2 of gap
// after it, help starts at column 17. A row with nothing but a help text is printed as a heading
// at the left edge, so the end row is the one whose help is null too.
TEST(CmdlHelp, HelpAndVersionStartAtColumn17) {
  const cmdl_option table[] = {
      {0, nullptr, nullptr, "Common options:"},
      {'h', "help", nullptr, "show help and quit"},
      {'v', "version", nullptr, "show version information and quit"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_EQ(help_of(table),
            "Common options:\n"
            "  -h, --help     show help and quit\n"
            "  -v, --version  show version information and quit\n");
}

TEST(CmdlHelp, ColumnsHiddenRowsAndWrapping) {
  // The hidden row's name (18 characters) sets the column: help at 28, so a
  // line holds 50 characters of help text.
  const cmdl_option table[] = {
      {'q', nullptr, nullptr, "quiet"},
      {0, "log-file", "PATH", "write the log to PATH"},
      {'x' | CMDL_HIDDEN, "secret-option-name", nullptr, "not shown"},
      {'n', "count", "N",
       "number of objects to scan before the program stops and reports what it has found so far, "
       "then waits for the next command from its peer"},
      {0, "exact", nullptr, "12345678901234567890123456789012345678901234567890"},
      {0, "over", nullptr, "123456789012345678901234567890123456789012345678901"},
      {0, "word", nullptr, "XxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxY end"},
      {0, nullptr, nullptr, nullptr},
  };
  // Lines end at column 78. Continuation lines are indented 2 more than the help column, so they
  // hold 48 characters: "and reports what it has found so far, then waits" fills one exactly. A
  // text of 50 digits still fits on the first line, while with 51 the last digit moves down.
  EXPECT_EQ(help_of(table),
            "  -q                        quiet\n"
            "      --log-file=PATH       write the log to PATH\n"
            "  -n, --count=N             number of objects to scan before the program stops\n"
            "                              and reports what it has found so far, then waits\n"
            "                              for the next command from its peer\n"
            "      --exact               12345678901234567890123456789012345678901234567890\n"
            "      --over                12345678901234567890123456789012345678901234567890\n"
            "                              1\n"
            "      --word                Xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
            "                              xxxxxxxxxY end\n");
}

TEST(CmdlHelp, WideColumnPutsHelpOnNextLineAt54) {
  // 46 characters of name: the help column would be 56.
  const cmdl_option table[] = {
      {'l', "a-very-long-option-name-for-testing", "SOMEVALUE", "help text that starts on a line of its own and wraps there"},
      {0, nullptr, nullptr, nullptr},
  };
  // From column 54 to 78 there is room for 24 characters, just enough for "help text that starts
  // on". Continuation lines start at 56 and hold 22.
  EXPECT_EQ(help_of(table),
            "  -l, --a-very-long-option-name-for-testing=SOMEVALUE\n"
            "                                                      help text that starts on\n"
            "                                                        a line of its own and\n"
            "                                                        wraps there\n");
}

TEST(CmdlHelp, WidthsCountCharactersNotBytes) {
  // Multi-byte characters can be decoded only under a UTF-8 locale, so it has to be set before the
  // help is printed.
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  const cmdl_option table[] = {
      {'g', "gr\u00f6\u00dfe", nullptr, "\u00e4"},
      {0, nullptr, nullptr, nullptr},
  };
  std::string help = help_of(table);
  // The locale belongs to the whole process, so it is put back as soon as the text is captured,
  // ahead of the check.
  setlocale(LC_ALL, "C");
  EXPECT_EQ(help, "  -g, --gr\u00f6\u00dfe  \u00e4\n");
}

TEST(CmdlHelp, TextsTheCLocaleCannotDecodeArePrintedAsTheirBytes) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  // A name and a help of UTF-8 bytes: columns count bytes, nothing is dropped.
  const cmdl_option table[] = {
      {'g', "gr\u00f6\u00dfe", nullptr, "pr\u00fcft die Datei"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_EQ(help_of(table), "  -g, --gr\u00f6\u00dfe  pr\u00fcft die Datei\n");

  // A hard cut through such bytes keeps each sequence whole on one line.
  std::string umlauts;
  // 40 characters of two bytes make 80 bytes, more than a whole line holds when columns count
  // bytes, so a cut is certain.
  for (int i = 0; i < 40; ++i) umlauts += "\u00e4";
  const cmdl_option wide[] = {
      {'w', "wrap", nullptr, umlauts.c_str()},
      {0, nullptr, nullptr, nullptr},
  };
  const std::string help = help_of(wide);
  std::string joined;
  // The option name is plain ASCII, so the first umlaut marks the start of the help text.
  size_t start = help.find("\u00e4");
  for (size_t pos = start; pos < help.size();) {
    // The walk needs a newline at the end of every line, the last one included; with npos, end + 1
    // would wrap round to 0.
    size_t end = help.find('\n', pos);
    std::string line = help.substr(pos, end - pos);
    // Drops the indent of continuation lines, so that the joined pieces can be compared with the
    // original text.
    line.erase(0, line.find_first_not_of(' '));
    EXPECT_EQ(line.size() % 2, 0u) << help;  // only whole two-byte characters
    joined += line;
    pos = end + 1;
  }
  EXPECT_EQ(joined, umlauts);
  // The first newline must not be the last byte. Without this check, a help text left on a single
  // line would pass the comparison above.
  EXPECT_NE(help.find('\n'), help.size() - 1) << "wrapped";
}

// The value is printed behind the long name, as in "--count=N", so a row with a value and no long
// name is a table error. The call runs in a child process, which lets the test program survive the
// abort.
TEST(CmdlHelpDeathTest, ValueWithoutLongNameAborts) {
  const cmdl_option table[] = {
      {'z', nullptr, "V", "value without long name"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_DEATH(help_of(table), "");
}

}  // namespace
