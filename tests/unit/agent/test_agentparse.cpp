// The common command line: variable options and arguments collected, the
// help layout, and the exits of help, version and the parser's errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agentparse.h"
#include "misc/variable.h"
#include "platform/list.h"

namespace {

// Two rows here are not options: a null name with a text is a heading line, and a row of nulls
// ends the table. A string in the third column, as CLASSES has, makes the option take a value.
const cmdl_option kTable[] = {
    {0 | CMDL_HIDDEN, "subdir", nullptr, nullptr},
    {0, "no-subdir", nullptr, "do not descend"},
    {0, "syslog_class", "CLASSES", "syslog classes"},
    {0, nullptr, nullptr, "Common options:"},
    {'h', "help", nullptr, "show help and quit"},
    {'v', "version", nullptr, "show version information and quit"},
    {0, nullptr, nullptr, nullptr},
};

struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  // The pointers are taken after words has its final size, because they point into the strings'
  // own storage. Adding a word later, or copying an Argv, would leave ptrs aimed at another
  // object's memory. The closing null is the argv[argc] of a real command line and is not counted
  // by argc().
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return (int)words.size(); }
  char** argv() { return ptrs.data(); }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string usage_of(AgentParse* p) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  print_usage(f, p);
  // The stream must be closed before text and len are read, since open_memstream settles both at a
  // flush or close. The buffer is then the caller's to free.
  fclose(f);
  std::string out(text, len);
  free(text);
  return out;
}

}  // namespace

TEST(AgentParse, VariableOptionsAndArgumentsAreCollectedInOrder) {
  // The words after "--" are plain arguments, so the last "--help" lands in args instead of
  // printing the help and ending the test process.
  Argv a({"/usr/bin/prog", "one", "--subdir", "--no-subdir", "--syslog_class=summ", "two", "--", "--help"});
  struct_list* vars = ListInit("vars", VariableFree);
  // The list is given free as its element destructor, so what the parser adds must be heap blocks
  // and not pointers into argv.
  struct_list* args = ListInit("args", free);
  AgentParse p{a.argc(), a.argv(), kTable, nullptr, nullptr, nullptr, nullptr, vars, args};
  AgentParseArgv(&p);

  // The two forms of subdir stay as separate entries in command line order; the later one does not
  // replace the earlier.
  ASSERT_EQ(ListSize(vars), 3u);
  list_item* it = ListFirst(vars);
  auto* v = static_cast<variable*>(ListIteratorValue(it));
  EXPECT_STREQ(v->name, "subdir");
  EXPECT_EQ(v->type, VAR_BOOL);
  EXPECT_EQ(VariableBoolValue(v), 1);
  v = static_cast<variable*>(ListIteratorValue(it = ListIteratorNext(it)));
  EXPECT_STREQ(v->name, "subdir");  // "no-" names the boolean by the rest, with 0
  EXPECT_EQ(VariableBoolValue(v), 0);
  v = static_cast<variable*>(ListIteratorValue(ListIteratorNext(it)));
  EXPECT_STREQ(v->name, "syslog_class");
  EXPECT_EQ(v->type, VAR_STR);
  EXPECT_STREQ(VariableStringValue(v), "summ");

  std::vector<std::string> got;
  for (list_item* i = ListFirst(args); i; i = ListIteratorNext(i))
    got.push_back(static_cast<const char*>(ListIteratorValue(i)));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "--help"}));
  ListFree(vars);
  ListFree(args);
}

TEST(AgentParse, UsageLayout) {
  Argv a({"/opt/x/bin/tolva_http"});
  AgentParse p{a.argc(), a.argv(), kTable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::string plain = usage_of(&p);
  // rfind with position 0 can match at the very start alone, so this is a prefix test. The name is
  // shown without its directories.
  EXPECT_EQ(plain.rfind("Usage: tolva_http [OPTIONS..]\n\n", 0), 0u) << plain;
  EXPECT_EQ(plain.find("--subdir"), std::string::npos);  // the hidden row stays out

  p.usage = "Usage: x FILES..";
  p.description = "DESC";
  p.footer = "FOOT";
  p.trailer = "TRAIL";
  std::string full = usage_of(&p);
  EXPECT_EQ(full.rfind("Usage: x FILES..\nDESC\n\n", 0), 0u) << full;
  // The footer's place is kept as a mark: the options must come before it and the line about
  // reporting issues after it.
  const size_t foot = full.find("\nFOOT\n\n");
  ASSERT_NE(foot, std::string::npos) << full;
  EXPECT_LT(full.find("Common options:"), foot);
  EXPECT_NE(full.find("To report issues, please visit ", foot), std::string::npos);
  // "\nTRAIL\n" is 7 characters, so the trailer has to be the very last thing printed.
  EXPECT_EQ(full.substr(full.size() - 7), "\nTRAIL\n");

  // The default usage line is cut to 127 characters.
  Argv longname({"/" + std::string(300, 'p')});
  AgentParse q{longname.argc(), longname.argv(), kTable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::string cut = usage_of(&q);
  // A newline at index 127 means 127 characters stand before it: the 7 of "Usage: " and 120 of the
  // 300 letters. The " [OPTIONS..]" part is cut off as well.
  EXPECT_EQ(cut.find('\n'), 127u);
}

TEST(AgentParseDeathTest, HelpAndVersionExitWithZeroBeforeLaterWords) {
  char path[] = "/tmp/agentparse.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case { std::vector<std::string> words; std::string expect; } cases[] = {
      {{"./bin/prog", "-hv", "--bogus"}, "Usage: prog [OPTIONS..]\n"},
      {{"./bin/prog", "--version", "-h"}, "./bin/prog (tolva) 4.5.11\n"},
  };
  for (auto& c : cases) {
    Argv a(c.words);
    // This runs in the death test's child, so the parent's stdout is untouched. The output goes
    // through a file because EXPECT_EXIT matches stderr alone. Codes 99 and 98 tell a failed
    // redirect and a parser that returned apart from the expected 0.
    auto run = [&] {
      if (!freopen(path, "w", stdout)) _exit(99);
      AgentParse p{a.argc(), a.argv(), kTable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
      AgentParseArgv(&p);
      _exit(98);
    };
    EXPECT_EXIT(run(),
        ::testing::ExitedWithCode(0), "");
    std::string out = slurp(path);
    // Help is compared by its first line, as the option list follows it. In "-hv" the h acts
    // first, and "--bogus" is not reported because the exit comes before it is reached.
    EXPECT_EQ(out.substr(0, c.expect.size()), c.expect) << c.words[1];
    if (c.words[1] == "--version") {
      // The version output is compared whole, which shows that the later "-h" added nothing.
      // Unlike the usage line, it prints argv[0] with its path.
      EXPECT_EQ(out, c.expect);
    }
  }
  unlink(path);
}

TEST(AgentParseDeathTest, CommandLineErrorsExitWith64) {
  struct Case { std::vector<std::string> words; const char* message; } cases[] = {
      {{"prog", "stray"}, "Unknown argument `stray'"},
      {{"prog", "--bogus"}, "Unknown option `--bogus'"},
      {{"prog", "-x"}, "Unknown option `-x'"},
      {{"prog", "--syslog_class"}, "`--syslog_class' option requires argument"},
      {{"prog", "--version=1"}, "`--version=1' option does not accept argument"},
  };
  for (auto& c : cases) {
    Argv a(c.words);
    // No arguments list here: a plain argument is an error too.
    AgentParse p{a.argc(), a.argv(), kTable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // 64 is EX_USAGE of sysexits.h. The message is a pattern searched for in the child's stderr,
    // so text around it does not matter.
    EXPECT_EXIT(AgentParseArgv(&p), ::testing::ExitedWithCode(64), c.message) << c.words[1];
  }
  Argv common({"tolva_http", "--subdir"});
  // The common form knows nothing of kTable, so an option that table accepts is an unknown one
  // here.
  EXPECT_EXIT(AgentParseCommonArgv(common.argc(), common.argv(), "DESC", nullptr, nullptr),
              ::testing::ExitedWithCode(64), "Unknown option `--subdir'");
  Argv arg({"tolva_http", "x"});
  EXPECT_EXIT(AgentParseCommonArgv(arg.argc(), arg.argv(), "DESC", nullptr, nullptr),
              ::testing::ExitedWithCode(64), "Unknown argument `x'");
  // An option code the default handler does not know ends the process; the empty pattern accepts
  // whatever it prints.
  EXPECT_DEATH(AgentParseDefault(12345, "x", nullptr), "");
}
