// Start-up utilities that need no install layout: edition detection from a
// package identification file, the identity routine's order and failures,
// the ownership walk (never through a link), canonical paths, alert scripts,
// TMPDIR checks, the crash-file template and the scheduler's task lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/startup.h"
#include "platform/buffer.h"

namespace {

// Owns a fresh directory under /tmp and removes it with its contents on destruction, so a test
// that leaves early through a failed ASSERT still cleans up.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char t[] = "/tmp/test_startup.XXXXXX";
    path_ = mkdtemp(t);
  }
  // rm removes symbolic links themselves and not their targets, so a tree linking into another
  // TempDir can be deleted first. The cast and negation discard the result of system without a
  // compiler warning.
  ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // code under test opens the file. Parent directories in the name must already exist.
    std::ofstream(sub(name), std::ios::binary) << content;
  }

 private:
  std::string path_;
};

}  // namespace

TEST(Edition, FirstLinePrefixOfThePackageId) {
  // "ZELKQR" also starts with "ZELK", so the longer prefix has to win and give 2, not 1. Matching
  // is case-sensitive and starts at the first byte: "zelk", a leading space or a leading newline
  // all give 0.
  struct { const char* content; int id; } rows[] = {
      {"ZELKQR-1.0\n", 2}, {"ZELKQR", 2}, {"ZELK\n", 1}, {"ZELKX 4.5\r\nTOLVA\n", 1}, {"TOLVA\n", 3},
      {"TOLVA4.5.11", 3},  {"zelk\n", 0}, {"", 0},        {"\nTOLVA\n", 0},          {" TOLVA", 0},
      {"ZEL", 0},
  };
  for (auto& r : rows) {
    TempDir d;
    d.write("pkgid", r.content);
    const char* line = nullptr;
    EXPECT_EQ(get_install_type(d.path().c_str(), &line), r.id) << r.content;
    if (r.id) {
      // An ASSERT, because the string functions below would dereference a null line.
      ASSERT_NE(line, nullptr);
      // The returned line stops before the line break: for "ZELKX 4.5\r\nTOLVA\n" neither the CR
      // nor the second line may show up in it.
      EXPECT_EQ(strpbrk(line, "\r\n"), nullptr);
      EXPECT_EQ(strncmp(line, r.content, strlen(line)), 0);
    } else {
      EXPECT_EQ(line, nullptr);
    }
    // The one-argument overload returns the table row instead of the id, and null where the other
    // one returns 0.
    const edition_t* e = get_install_type(d.path().c_str());
    if (r.id)
      EXPECT_EQ(e ? (int)e->id : -1, r.id);
    else
      EXPECT_EQ(e, nullptr);
  }
  TempDir empty;  // no pkgid at all
  EXPECT_EQ(get_install_type(empty.path().c_str(), nullptr), 0);
  // The casts select the overload; a bare nullptr would be ambiguous between the two pointer
  // types.
  EXPECT_EQ(get_install_type((const char*)nullptr), nullptr);
  EXPECT_EQ(get_install_type((const install_dirs_t*)nullptr), nullptr);
}

TEST(Edition, TableRows) {
  // The rows are not sorted by id: the order is 3, 1, 2, so an id cannot be used as an index.
  EXPECT_EQ(types[0].id, 3u);
  EXPECT_STREQ(types[0].name, "Vemora Shield");
  EXPECT_STREQ(types[0].key, "tolva");
  EXPECT_EQ(types[1].id, 1u);
  EXPECT_STREQ(types[1].name, "Vemora Sarvik Guard");
  EXPECT_STREQ(types[1].key, "orvo_linux");
  EXPECT_EQ(types[2].id, 2u);
  EXPECT_STREQ(types[2].key, "orvoqr_linux");
}

namespace {
// Call record shared by the fakes below. It outlives a test, so it is cleared before each use.
std::vector<std::string> g_calls;
int g_fail_on = -1;  // index of the call that fails
// Records the call before deciding whether it fails. With g_fail_on at 1, the second call makes
// the size 2, and 2 - 1 matches, so it returns -1 with EPERM. The value -1 matches no call, since
// the size is at least 1 here.
int rec(const char* what, unsigned id) {
  g_calls.push_back(std::string(what) + std::to_string(id));
  if ((int)g_calls.size() - 1 == g_fail_on) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
// set_ids receives these in place of the real calls, so its order can be tested without privileges
// and the process keeps its ids.
int fake_user(uid_t id) { return rec("u", id); }
int fake_group(gid_t id) { return rec("g", id); }
}  // namespace

TEST(SetIds, OrderOfSteps) {
  // An id of -1 means that step is left out. The group goes before the final user change, because
  // a process that has given up root can no longer switch to an arbitrary group.
  struct { uid_t uid; gid_t gid; std::vector<std::string> calls; } rows[] = {
      {0, 5, {"u0", "g5", "u0"}},  // regain root before touching the group
      {7, 5, {"g5", "u7"}},
      {(uid_t)-1, 5, {"g5"}},
      {7, (gid_t)-1, {"u7"}},
      {(uid_t)-1, (gid_t)-1, {}},
  };
  for (auto& r : rows) {
    g_calls.clear();
    g_fail_on = -1;
    set_ids(r.uid, r.gid, fake_user, fake_group);
    EXPECT_EQ(g_calls, r.calls) << r.uid << "/" << r.gid;
  }
}

TEST(SetIds, FailureEndsWithStatus77) {
  init_tsd_log_key();
  g_calls.clear();
  // For 7/5 the group call has index 0 and the user call index 1, so this value fails the group
  // step and the later 1 fails the user step.
  g_fail_on = 0;
  EXPECT_EXIT(set_ids(7, 5, fake_user, fake_group), ::testing::ExitedWithCode(77),
              "error\\[[0-9a-f]+\\]: Cannot change group ID to 5: ");
  g_calls.clear();
  g_fail_on = 1;
  EXPECT_EXIT(set_ids(7, 5, fake_user, fake_group), ::testing::ExitedWithCode(77),
              "Cannot change user ID to 7: ");
}

TEST(ChownR, NeverFollowsLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir d;
  TempDir outside;
  outside.write("secret", "s");
  ASSERT_EQ(mkdir(d.sub("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(d.sub("tree/sub").c_str(), 0755), 0);
  d.write("tree/sub/file", "f");
  // The three links cover an outside file, the tree's own top, which would loop if followed, and
  // an outside directory.
  ASSERT_EQ(symlink(outside.sub("secret").c_str(), d.sub("tree/sub/to_secret").c_str()), 0);
  ASSERT_EQ(symlink(d.sub("tree").c_str(), d.sub("tree/sub/to_top").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), d.sub("tree/to_dir").c_str()), 0);

  EXPECT_EQ(chownR(d.sub("tree").c_str(), 4321, 4322), 0);
  struct stat st;
  // lstat reads the owner of the link itself; stat would report the target's owner and hide a link
  // that was left unchanged.
  for (const char* p : {"tree", "tree/sub", "tree/sub/file", "tree/sub/to_secret", "tree/sub/to_top", "tree/to_dir"}) {
    ASSERT_EQ(lstat(d.sub(p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 4321u) << p;
    EXPECT_EQ(st.st_gid, 4322u) << p;
  }
  for (const std::string& p : {outside.sub("secret"), outside.path()}) {
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  // A link given as the start is changed itself and not walked.
  EXPECT_EQ(chownR(d.sub("tree/to_dir").c_str(), 4323, 4323), ENOTDIR);
  ASSERT_EQ(lstat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(chownR(d.sub("missing").c_str(), 1, 1), 0);
}

TEST(Paths, CanonicalPathModes) {
  init_tsd_log_key();
  TempDir d;
  d.write("f", "x");
  // Mode 1 requires the path to exist and mode 0 also accepts a missing last component. The result
  // is heap memory that the caller frees.
  char* p = getcanonpath((d.path() + "/./f").c_str(), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), d.sub("f"));
  free(p);
  EXPECT_EQ(getcanonpath(d.sub("missing").c_str(), 1), nullptr);
  p = getcanonpath(d.sub("missing").c_str(), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), d.sub("missing"));
  free(p);
}

TEST(Paths, AbsoluteScriptOnlyWhenPresent) {
  TempDir d;
  d.write("alert.sh", "#!/bin/sh\n");
  EXPECT_EQ(find_script_file(nullptr), nullptr);
  char* p = find_script_file(d.sub("alert.sh").c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), d.sub("alert.sh"));
  free(p);
  EXPECT_EQ(find_script_file(d.sub("none.sh").c_str()), nullptr);
}

TEST(TmpDir, ValidInvalidAndUnset) {
  init_tsd_log_key();
  TempDir d;
  unsetenv("TMPDIR");
  unsetenv("TOLVA_TMPDIR");
  EXPECT_EQ(fix_tmpdir(), 0);
  setenv("TMPDIR", d.path().c_str(), 1);
  EXPECT_EQ(fix_tmpdir(), 0);
  // A valid TMPDIR is copied to TOLVA_TMPDIR and stays set itself; an invalid one is removed from
  // the environment.
  ASSERT_NE(getenv("TOLVA_TMPDIR"), nullptr);
  EXPECT_EQ(std::string(getenv("TOLVA_TMPDIR")), d.path());
  EXPECT_EQ(std::string(getenv("TMPDIR")), d.path());
  setenv("TMPDIR", d.sub("missing").c_str(), 1);
  EXPECT_EQ(fix_tmpdir(), -1);
  EXPECT_EQ(getenv("TMPDIR"), nullptr);
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("TOLVA_TMPDIR");
}

TEST(Crash, TemplateKeepsAtMost240CharactersOfTheName) {
  std::string name(300, 'n');
  install_sigsegv_handler(name.c_str());
  // With 240 characters the file name is 3 + 240 + 7 = 250 bytes long, within the usual limit of
  // 255.
  EXPECT_EQ(std::string(crash_file_template()), "/tmp/bt." + std::string(240, 'n') + ".XXXXXX");
  install_sigsegv_handler("/usr/bin/tolva_http");
  EXPECT_STREQ(crash_file_template(), "/tmp/bt.tolva_http.XXXXXX");
  // Restores the default actions, so a crash in a later test is not caught by a handler installed
  // here.
  signal(SIGSEGV, SIG_DFL);
  signal(SIGABRT, SIG_DFL);
}

namespace {
int g_hits = 0;
void count_signal(int) { ++g_hits; }
}  // namespace

TEST(Signals, Sigaction2InstallsAPlainHandler) {
  EXPECT_EQ(sigaction2(SIGUSR1, count_signal, 1), 0);
  struct sigaction sa;
  sigaction(SIGUSR1, nullptr, &sa);
  // Just SA_RESTART may be set of these three: the handler takes a plain int and stays installed
  // after the first signal.
  EXPECT_EQ(sa.sa_flags & (SA_RESTART | SA_SIGINFO | SA_RESETHAND), SA_RESTART);
  raise(SIGUSR1);
  EXPECT_EQ(g_hits, 1);
  sigaction2(SIGUSR1, SIG_DFL, 0);
  sigaction(SIGUSR1, nullptr, &sa);
  EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
}

TEST(Scheduler, DefaultTaskLines) {
  buffer* b = BufferInit(0);
  ASSERT_EQ(default_sched_tasks(b), b);
  // Each task is six fields closed by semicolons, and empty fields keep their place. Nothing
  // separates the tasks, so the second starts right after the sixth field of the first.
  EXPECT_STREQ(BufferString(b),
               "70;Regular update of AntiSpam modules;;;repeat 60;@asupdate;"
               "90;Threat notification;disabled;;threat;daemon_notification_script;");
  BufferFree(b);
}

TEST(OsId, LinuxHere) {
  int id = get_osid();
  EXPECT_TRUE(id == OSID_LINUX || id == OSID_LINUX_EMUL);
  EXPECT_EQ(get_osid(), id);
}

TEST(Users, InvalidNameAndCreationWithoutRoot) {
  init_tsd_log_key();
  EXPECT_EXIT(getuser("bad.name"), ::testing::ExitedWithCode(64), "\\]: Invalid username: bad\\.name\n");
  EXPECT_EXIT(getuser("../x"), ::testing::ExitedWithCode(64), "Invalid username");
  struct passwd* pw = getuser("root");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 0u);
  // A missing user is never created by an unprivileged process.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && seteuid(65534) != 0) _exit(3);
        getuser("nosuchuserzz9");
      },
      ::testing::ExitedWithCode(64), "\\]: Cannot create user nosuchuserzz9: Operation not permitted\n");
}

TEST(Ownership, SetSuidPrivilegesAndSetowndir) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  init_tsd_log_key();
  TempDir d;
  d.write("prog", "x");
  d.write("other", "y");
  struct stat st;
  // Flag 1 gives 04750: setuid root, executable by group 4444, closed to others. Flag 0 gives 0755
  // when the group has to change.
  set_suid_privileges(d.path().c_str(), "prog", 1, 4444);
  ASSERT_EQ(stat(d.sub("prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4444u);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  // The group already matches: nothing changes, not even the mode.
  chmod(d.sub("prog").c_str(), 0700);
  set_suid_privileges(d.path().c_str(), "prog", 0, 4444);
  ASSERT_EQ(stat(d.sub("prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  set_suid_privileges(d.path().c_str(), "other", 0, 4445);
  ASSERT_EQ(stat(d.sub("other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EXIT(set_suid_privileges(d.path().c_str(), "missing", 0, 1), ::testing::ExitedWithCode(77),
              "Cannot get information about file .*/missing: No such file or directory");

  // The empty path is skipped and does not end the list, so "other" is still changed. The end
  // marker is cast because a variadic call does no conversion to char*.
  setowndir(5555, 5556, d.sub("prog").c_str(), "", d.sub("other").c_str(), (char*)nullptr);
  for (const char* n : {"prog", "other"}) {
    ASSERT_EQ(stat(d.sub(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 5555u) << n;
    EXPECT_EQ(st.st_gid, 5556u) << n;
  }
}

TEST(Init, TolvaTmpdirFillsAnUnsetTmpdir) {
  // Both cases run in a child process, so the changed environment and the initialised state do not
  // reach later tests.
  EXPECT_EXIT(
      {
        setenv("TOLVA_TMPDIR", "/from/tolva", 1);
        unsetenv("TMPDIR");
        tolva_init("test_startup", 0, 0);
        const char* t = getenv("TMPDIR");
        _exit(t && strcmp(t, "/from/tolva") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A TMPDIR that is already set wins over TOLVA_TMPDIR. The log session id starts as the process
  // id shifted left by 16 bits: process 1234 gives 80871424.
  EXPECT_EXIT(
      {
        setenv("TOLVA_TMPDIR", "/from/tolva", 1);
        setenv("TMPDIR", "/kept", 1);
        tolva_init("test_startup", 0, 0);
        _exit(strcmp(getenv("TMPDIR"), "/kept") == 0 && log_get_sid() == (unsigned long)getpid() << 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
