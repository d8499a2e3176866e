// The integrator's pure pieces: the shell quoting (checked by running the
// quoted words through a real shell), the menus, cmd_args, the dump reader,
// the file searches, the ed edit step and block ranges, comsubst, and the
// query pool's rules (run once, stay failed, abort on a cycle).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "misc/xalloc.h"
#include "platform/list.h"
#include "tolva_inst/inst_util.h"
#include "tolva_inst/sysquery.h"

namespace {

// Runs shell fragments and small inputs through the integrator's helpers and compares the text,
// the status and the files left behind. Most shell checks go through run, which hands a command to
// comsubst, copies the returned text and frees it, while TempDir gives the file tests a directory
// of their own. The pool tests put their own functions into the shared query records, count the
// calls, and rely on the fixture to empty the pool and restore the records.
std::string run(const std::string& command, int* status = nullptr) {
  char* out = nullptr;
  const int r = comsubst(command.c_str(), &out);
  if (status) *status = r;
  std::string text = out;
  free(out);
  return text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of stopping the test.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

struct TempDir {
  std::string path;
  TempDir() {
    // A writable array is needed here, because mkdtemp replaces the six X characters in place.
    char t[] = "/tmp/inst-unit-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Covers what the shell or printf would act on: quotes, blanks, command substitution, percent
// signs, backslashes, separators and the empty word. None ends in a line feed, which comsubst
// would strip from the result.
const char* const kNasty[] = {"plain", "it's", "'", "''", "a b", "$(touch /tmp/inst-pwned)", "`id`", "100%s\\n%d",
                              "back\\slash", "\"dq\"", "semi;colon|pipe&", ""};

}  // namespace

TEST(InstQuote, WordsReachTheShellUnchanged) {
  for (const char* v : kNasty) {
    EXPECT_EQ(run("printf '%s' " + sh_word(v)), v) << v;
    EXPECT_EQ(run("printf '%s' " + sh_word_min(v)), v) << v;
    // sh_inner gives text for use inside single quotes that are already open, so it is placed
    // between x and y within one quoted word.
    EXPECT_EQ(run("printf '%s' 'x" + sh_inner(v) + "y'"), std::string("x") + v + "y") << v;
    // Here the value is part of the printf format itself, so percent signs and backslashes must be
    // escaped as well as quotes.
    EXPECT_EQ(run("printf '<" + sh_printf_inner(v) + ">'"), std::string("<") + v + ">") << v;
  }
  // The file would exist if the command substitution in the list had been run by any of the four
  // forms.
  EXPECT_EQ(access("/tmp/inst-pwned", F_OK), -1);
  EXPECT_EQ(sh_word_min("eth0"), "eth0");
  EXPECT_EQ(sh_word_min("a$b"), "'a$b'");
  // A single quote cannot appear inside single quotes, so the word is closed, an escaped quote
  // added, and the word opened again.
  EXPECT_EQ(sh_word("it's"), "'it'\\''s'");
}

TEST(InstComsubst, OutputOnSuccessErrorTextOnFailure) {
  int status = -1;
  EXPECT_EQ(run("echo a", &status), "a");
  EXPECT_EQ(status, 0);
  // On failure the text comes from standard error and "out" is dropped; exit code 3 is reported as
  // 1.
  EXPECT_EQ(run("echo x >&2; echo out; exit 3", &status), "x");
  EXPECT_EQ(status, 1);
  // Only one final line feed goes; standard input is empty.
  EXPECT_EQ(run("printf 'a\\n\\n'; cat"), "a\n");
  // Death by a signal counts as failure too, here with no error text.
  EXPECT_EQ(run("kill -9 $$", &status), "");
  EXPECT_EQ(status, 1);
  // The output pointer may be null when only the status matters.
  EXPECT_EQ(comsubst("exit 0", nullptr), 0);
  EXPECT_EQ(comsubst("exit 1", nullptr), 1);
  // More than a pipe's worth on both streams at once does not block.
  EXPECT_EQ(run("head -c 200000 /dev/zero | tr '\\0' a >&2; head -c 300000 /dev/zero | tr '\\0' b").size(), 300000u);
}

// The result is the length of the first word, and rest points into the line at the last blank
// before the arguments. For "mail.local   -l" that is 10 and " -l": two of the three blanks are
// skipped. Blanks with nothing after them give an empty rest.
TEST(InstCmdArgs, FirstWordAndArguments) {
  struct {
    const char* line;
    size_t first;
    const char* rest;
  } rows[] = {
      {"/usr/bin/procmail -d \"$USER\"", 17, " -d \"$USER\""},
      {"procmail", 8, ""},
      {"mail.local   -l", 10, " -l"},
      {"prog \t", 4, ""},
      {"", 0, ""},
  };
  for (const auto& r : rows) {
    const char* rest = nullptr;
    EXPECT_EQ(cmd_args(r.line, &rest), r.first) << r.line;
    EXPECT_STREQ(rest, r.rest) << r.line;
  }
}

TEST(InstDumpcfg, ExactSectionAndKey) {
  // The near misses come before the real entry, so a match on a mere prefix of section or key
  // would return "no". The last line has no line feed, and its value contains a colon that must be
  // kept.
  const char* dump = "icap:agent_enabled_x:no\nicapx:agent_enabled:no\nicap:agent_enabled:yes\ngwia:gwia_dhome:/a:b";
  struct {
    const char *section, *key, *value;
  } rows[] = {
      {"icap", "agent_enabled", "yes"}, {"gwia", "gwia_dhome", "/a:b"}, {"icap", "agent", nullptr},
      {"ica", "agent_enabled", nullptr}, {"http", "agent_enabled", nullptr},
  };
  for (const auto& r : rows) {
    char* v = dumpcfg_update(dump, r.section, r.key);
    if (r.value)
      EXPECT_STREQ(v, r.value) << r.section << ":" << r.key;
    else
      EXPECT_EQ(v, nullptr) << r.section << ":" << r.key;
    // The value is an allocated copy owned by the caller; freeing null after a miss does nothing.
    free(v);
  }
  EXPECT_EQ(dumpcfg_update("", "icap", "agent_enabled"), nullptr);
  // The malformed line aborts even though the wanted section is not in the dump.
  EXPECT_DEATH(dumpcfg_update("icap:agent_enabled:no\nbroken\n", "x", "y"), "");
}

namespace {

// Builds a menu of count options, feeds it the answers from memory and returns everything it
// printed; the chosen command goes to value.
std::string menu(int count, const std::string& answers, int ask, int hide, std::string* value) {
  struct_list* opts = new_opts();
  for (int i = 1; i <= count; ++i) add_opt(opts, ("label" + std::to_string(i)).c_str(), ("cmd" + std::to_string(i)).c_str());
  FILE* in = fmemopen(const_cast<char*>(answers.data()), answers.size() ? answers.size() : 1, "r");
  // With no answers the stream still has one byte, the string's terminator. Reading it here leaves
  // the menu at end of input.
  if (answers.empty()) fgetc(in);
  char* out_text = nullptr;
  size_t out_len = 0;
  FILE* out = open_memstream(&out_text, &out_len);
  char* choice = opt_select_io(in, out, "Pick:", opts, ask, hide);
  fclose(in);
  // The memory stream sets its buffer and length for good only when closed, so this must come
  // before the text is read.
  fclose(out);
  *value = choice;
  free(choice);
  std::string shown(out_text, out_len);
  free(out_text);
  return shown;
}

}  // namespace

TEST(InstMenu, NumbersAnswersAndQuit) {
  std::string value;
  // Ten options make quit number 11, so one-digit numbers are padded to two columns. The answer
  // 0x2 is read as hexadecimal and picks the second command.
  const std::string shown = menu(10, "0x2\n", 1, 0, &value);
  EXPECT_EQ(value, "cmd2");
  EXPECT_NE(shown.find("Pick:\n 1) label1: cmd1\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n10) label10: cmd10\n11) quit\nYour selection (1-11): "), std::string::npos) << shown;

  struct {
    const char* answers;
    const char* value;
  } rows[] = {{"\n", ""}, {"", ""}, {"3\n", ""}, {"two\n", ""}, {"02\n", "cmd2"}, {"0x1\n", "cmd1"}, {"1 \n", ""}};
  // With two options, 3 is quit. Quit, an empty line, end of input, a word and a number followed
  // by a blank all give an empty choice, while a leading zero or 0x is accepted.
  for (const auto& r : rows) {
    menu(2, r.answers, 1, 0, &value);
    EXPECT_EQ(value, r.value) << r.answers;
  }
  // An unknown number asks again; the rest of an overlong answer is dropped.
  const std::string again = menu(2, "7\n" + std::string(300, '9') + "\n2\n", 1, 1, &value);
  EXPECT_EQ(value, "cmd2");
  EXPECT_NE(again.find("Unknown selection: 7\n"), std::string::npos) << again;
  // The last argument hides the commands, so only the labels are listed.
  EXPECT_NE(again.find("1) label1\n2) label2\n3) quit\n"), std::string::npos) << again;
  EXPECT_EQ(again.find("cmd1"), std::string::npos);
  // One option without asking: no question at all; no options: empty.
  EXPECT_EQ(menu(1, "", 0, 0, &value), "");
  EXPECT_EQ(value, "cmd1");
  EXPECT_EQ(menu(0, "1\n", 1, 0, &value), "");
  EXPECT_EQ(value, "");
}

TEST(InstFind, DirectoryListsAndEmptyEntries) {
  TempDir t;
  mkdir((t.path + "/b").c_str(), 0755);
  write_file(t.path + "/b/tool", "x");
  symlink((t.path + "/b/tool").c_str(), (t.path + "/link").c_str());
  char* out = nullptr;
  // The first directory does not exist, and the search must go on to the second.
  const std::string dirs = t.path + "/a:" + t.path + "/b";
  ASSERT_EQ(find_file_in_dirs("tool", dirs.c_str(), &out), 0);
  EXPECT_EQ(std::string(out), t.path + "/b/tool");
  free(out);
  ASSERT_EQ(find_file_in_dirs("link", (t.path + "/a:" + t.path).c_str(), &out), 0);
  EXPECT_EQ(std::string(out), t.path + "/b/tool");  // canonical
  free(out);
  // The list ends in an empty entry, so a name that is already a full path is found without a
  // directory in front.
  ASSERT_EQ(find_file_in_dirs((t.path + "/b/tool").c_str(), (t.path + "/a:").c_str(), &out), 0);
  free(out);
  // A miss returns 1 and puts a message in the same pointer, which the caller frees as well.
  ASSERT_EQ(find_file_in_dirs("none", dirs.c_str(), &out), 1);
  EXPECT_EQ(std::string(out), "No file none in " + dirs);
  free(out);
  // Only the directory of the given path counts; other.cf itself does not exist.
  ASSERT_EQ(find_file_in_same_dir("tool", (t.path + "/b/other.cf").c_str(), &out), 0);
  free(out);
}

TEST(InstEdit, EditStepReplacesOnlyOnSuccess) {
  TempDir t;
  // The quote and the blank in the name check that ed_step quotes the path.
  const std::string file = t.path + "/it's main.cf";
  write_file(file, "a\nb\nc\n");
  chmod(file.c_str(), 0640);
  int status = -1;
  // The edit script carries backslash and n as two characters, not real line feeds. The mode set
  // above must survive the replacement.
  run(ed_step(file.c_str(), "/^b/d\\nw\\nq\\n"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file), "a\nc\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A failing command (ed still writes what it had) leaves the file whole.
  run(ed_step(file.c_str(), "/^a/d\\n/^zz/d\\nw\\nq\\n"), &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(file), "a\nc\n");
  // One entry in the directory means that neither the good nor the failed edit left a working file
  // behind.
  EXPECT_EQ(run("ls -A '" + t.path + "' | wc -l"), "1");
}

TEST(InstEdit, BlockRange) {
  TempDir t;
  const std::string file = t.path + "/master.cf";
  write_file(file,
             "smtp inet n - y - - smtpd\n"
             "localhost:2525 inet  n - n - - smtpd\n"
             "  -o content_filter=\n"
             "# a comment\n"
             "  -o mynetworks=127.0.0.0/8\n"
             "\n"
             "pickup unix n - y 60 1 pickup\n");
  // The block starts at the first match and ends before the next line that matches the second
  // pattern. Two option lines and a comment follow the start, then the empty line matches, so the
  // range is the start plus 3. The semicolon makes ed count from the matched line.
  char* range = ed_range(file.c_str(), "^localhost:2525", "(^$)|(^[^# \\t\\v])");
  ASSERT_NE(range, nullptr);
  EXPECT_STREQ(range, "/^localhost:2525/;+3");
  run(ed_step(file.c_str(), std::string(range) + "d\\nw\\nq\\n"));
  free(range);
  EXPECT_EQ(read_file(file), "smtp inet n - y - - smtpd\n\npickup unix n - y 60 1 pickup\n");
  // The block is gone after the edit, so there is nothing to find; a missing file gives the same
  // null.
  EXPECT_EQ(ed_range(file.c_str(), "^localhost:2525", "(^$)"), nullptr);
  EXPECT_EQ(ed_range((t.path + "/missing").c_str(), "^x", "^y"), nullptr);
}

// ---- the pool -------------------------------------------------------------------

namespace {

// Counts the runs of the two functions below that raise it; SetUp sets it back to zero.
int calls = 0;
const char* fake_cfg = "/etc/opt/vemora/tolva/tolva.cfg";
std::string fake_kernel = "Linux";

sq_token counting_hostname(_sysquery_t_* q) {
  ++calls;
  return sysquerypool_ret(q, xstrdup("host.example"));
}
sq_token failing_release(_sysquery_t_* q) {
  ++calls;
  return sysquerypool_eret(q, xstrdup("no release"));
}
sq_token fixed_cfg(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup(fake_cfg)); }
sq_token fixed_kernel(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup(fake_kernel.c_str())); }
// Together with asks_hostname this closes a loop: each asks for the other's query before it
// answers.
sq_token asks_release(_sysquery_t_* q) {
  const char* t;
  sysquerypool_query(SQ_UNAMER, &t);
  return sysquerypool_ret(q, xstrdup("x"));
}
sq_token asks_hostname(_sysquery_t_* q) {
  const char* t;
  sysquerypool_query(SQ_HOSTNAME, &t);
  return sysquerypool_ret(q, xstrdup("x"));
}
// Returns without handing in an answer, which breaks the contract that sysquerypool_ret or
// sysquerypool_eret fulfils.
sq_token no_token(_sysquery_t_*) { return 0; }

// Saves the functions of four records by query id and puts them back after each test, so a test
// may overwrite any of the four. SetUp itself replaces only the configuration path and the kernel
// name.
struct PoolTest : ::testing::Test {
  sysquery_fn saved[SQ_COUNT];
  _sysquery_t_* recs[4] = {&sq_SQ_HOSTNAME, &sq_SQ_UNAMER, &sq_SQ_TOLVA_CFG, &sq_SQ_UNAMES};
  void SetUp() override {
    for (auto* r : recs) saved[r->id] = r->fn;
    sq_SQ_TOLVA_CFG.fn = fixed_cfg;
    sq_SQ_UNAMES.fn = fixed_kernel;
    calls = 0;
  }
  void TearDown() override {
    // Answers made by the test's functions must not stay in the pool once the records are
    // restored.
    sysquerypool_free();
    for (auto* r : recs) r->fn = saved[r->id];
  }
};

}  // namespace

TEST_F(PoolTest, QueriesRunOnceAndFailuresStay) {
  sq_SQ_HOSTNAME.fn = counting_hostname;
  sq_SQ_UNAMER.fn = failing_release;
  const char* a = nullptr;
  const char* b = nullptr;
  EXPECT_EQ(sysquerypool_query(SQ_HOSTNAME, &a), 0);
  EXPECT_EQ(sysquerypool_query(SQ_HOSTNAME, &b), 0);
  // Equal pointers show that the second query returned the stored text, not a new copy.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "host.example");
  EXPECT_EQ(sysquerypool_query(SQ_UNAMER, &a), 1);
  EXPECT_EQ(sysquerypool_query(SQ_UNAMER, &b), 1);
  EXPECT_STREQ(b, "no release");
  // Four queries, two runs: the failed one is not tried again either.
  EXPECT_EQ(calls, 2);
  EXPECT_STREQ(sysquerypool_name(SQ_GWIA_IS_INSTALLED), "GWIA check is installed ");
  EXPECT_STREQ(sysquerypool_name(SQ_ZMAILER_CNTF_U), "ZMailer contentfilter uninstall");
}

TEST_F(PoolTest, BrokenInvariantsAbort) {
  EXPECT_DEATH(sysquerypool_query(93, nullptr), "");
  EXPECT_DEATH(sysquerypool_query(-1, nullptr), "");
  // The records are changed in the death test's child process only, so the parent's table stays as
  // it was.
  EXPECT_DEATH(
      {
        sq_SQ_HOSTNAME.fn = asks_release;
        sq_SQ_UNAMER.fn = asks_hostname;
        sysquerypool_query(SQ_HOSTNAME, nullptr);
      },
      "");
  EXPECT_DEATH(
      {
        sq_SQ_HOSTNAME.fn = no_token;
        sysquerypool_query(SQ_HOSTNAME, nullptr);
      },
      "");
}

TEST_F(PoolTest, DaemonRestartByKernel) {
  struct {
    const char *kernel, *command;
  } rows[] = {
      {"Linux", "/etc/init.d/tolva restart"},
      {"FreeBSD", "/usr/local/etc/rc.d/tolva.sh restart"},
      {"NetBSD", "/etc/rc.d/tolva restart"},
      {"SunOS", "/etc/init.d/tolva restart"},
      {"Darwin", "echo '!!! Reboot this machine !!!'"},
  };
  for (const auto& r : rows) {
    fake_kernel = r.kernel;
    const char* c = nullptr;
    ASSERT_EQ(sysquerypool_query(SQ_TOLVA_DAEMON_RESTART, &c), 0);
    EXPECT_STREQ(c, r.command);
    // Without this the next row would get the command stored for the previous kernel.
    sysquerypool_free();
  }
}

TEST_F(PoolTest, BackupArchivesEveryPathAsOneWord) {
  TempDir t;
  const std::string cfg = t.path + "/tolva.cfg", odd = t.path + "/it's $(x).cf";
  write_file(cfg, "[icap]\n");
  write_file(odd, "x\n");
  // Only the pointer is kept, so cfg must outlive every query that uses it; the last line of the
  // test sets it back.
  fake_cfg = cfg.c_str();
  char* backup = tolva_backup(odd.c_str(), nullptr);
  const std::string text = backup;
  free(backup);
  // HOME stays unexpanded inside double quotes, so the commands below can direct the archive into
  // the temporary directory.
  EXPECT_NE(text.find("\"$HOME/tolva_backup-"), std::string::npos) << text;
  // Twice in one second: the second archive gets a name of its own; an
  // archive name held by a link is never written through.
  int status = -1;
  run("HOME='" + t.path + "'; " + text + "true && " + text + "true", &status);
  EXPECT_EQ(status, 0);
  const std::string archives = run("cd '" + t.path + "' && ls tolva_backup-*");
  // Two names give one line feed, because comsubst strips the last one.
  EXPECT_EQ(std::count(archives.begin(), archives.end(), '\n'), 1) << archives;
  const std::string listing = run("cd '" + t.path + "' && tar tf tolva_backup-*.tar");
  // The first character is cut off because tar stores absolute paths without the leading slash.
  EXPECT_NE(listing.find(cfg.substr(1)), std::string::npos) << listing;
  EXPECT_NE(listing.find(odd.substr(1)), std::string::npos) << listing;
  EXPECT_EQ(run("cd '" + t.path + "' && stat -c %a tolva_backup-*.tar"), "600");
  run("cd '" + t.path + "' && rm tolva_backup-*");
  // Takes the archive's file name out of the text. The start skips the 7 characters of the quote,
  // $HOME and the slash; the length is the distance between the two matches minus those 7 plus 4
  // for ".tar", hence minus 3.
  const std::string name = text.substr(text.find("\"$HOME/") + 7, text.find(".tar\"") - text.find("\"$HOME/") - 3);
  write_file(t.path + "/victim", "keep\n");
  symlink((t.path + "/victim").c_str(), (t.path + "/" + name).c_str());
  // The first-choice name is now a link to victim. The backup must still succeed, and victim must
  // keep its content.
  run("HOME='" + t.path + "'; " + text + "true", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(t.path + "/victim"), "keep\n");
  EXPECT_EXIT(tolva_backup("relative/path", nullptr), ::testing::ExitedWithCode(1), "Not an absolute path");
  fake_cfg = "/etc/opt/vemora/tolva/tolva.cfg";
}
