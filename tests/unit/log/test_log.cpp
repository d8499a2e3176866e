// The log core: session ids, line composition on standard error, routing,
// the class, priority and facility tables, the syslog set-up, log_var's
// descriptor table and lines, the event-log record bytes and the levels that
// reach the event-log queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "log/eventlog.h"
#include "log/ipckey.h"
#include "log/log.h"

namespace {

// Runs fn with standard error captured through a pipe; returns what it wrote.
template <class F>
std::string capture_stderr(F fn) {
  fflush(stderr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  return out;
}

std::string own_sid() {
  char s[32];
  snprintf(s, sizeof s, "[%.8lx]", (unsigned long)getpid() << 16);
  return s;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    init_tsd_log_key();
    log_set_sid(get_tolva_sid((unsigned long)getpid(), 0, 0));
    saved_ = log_tolva;
  }
  void TearDown() override { log_tolva = saved_; }
  log_tolva_s saved_;
};

}  // namespace

TEST(LogSid, FormulaKeepsLargeProcessIds) {
  struct { unsigned long pid, a, b, sid; } rows[] = {
      {1234, 2, 5, 0x04d20205},
      {1234, 0, 0, 0x04d20000},
      {100000, 0, 0, 0x186a00000},          // above 65535: not cut
      {4194304, 0, 0, 0x4000000000},        // the largest pid_max
      {1, 0x1ff, 0x1ff, 0x1ffff},           // worker and slot masked to their bytes
  };
  for (auto& r : rows) EXPECT_EQ(get_tolva_sid(r.pid, r.a, r.b), r.sid) << r.pid;
}

TEST_F(Log, LineFormatOnStandardError) {
  const std::string sid = own_sid();
  EXPECT_EQ(capture_stderr([] { do_log(1, 1, "error", "x %d", 5); }), "error" + sid + ": x 5\n");
  EXPECT_EQ(capture_stderr([] { do_log(1, 1, nullptr, "bare"); }), sid + "bare\n");
  log_set_sid(get_tolva_sid(1234, 2, 5));
  EXPECT_EQ(capture_stderr([] { do_log(3, 1, "error", "t"); }), "error[04d20205]: t\n");
  log_set_sid(get_tolva_sid(100000, 0, 0));
  EXPECT_EQ(capture_stderr([] { do_log(1, 1, "error", "t"); }), "error[186a00000]: t\n");
}

TEST_F(Log, LongLineIsCutAt2047Bytes) {
  std::string big(5000, 'a');
  std::string out = capture_stderr([&] { do_log(1, 1, "error", "%s", big.c_str()); });
  ASSERT_EQ(out.size(), 2048u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.substr(0, 5), "error");
}

TEST_F(Log, WarningsAndDebugNeverReachStandardError) {
  log_tolva.syslog_on = 0;
  EXPECT_EQ(capture_stderr([] {
              do_log(2, 2, "warning", "w");
              do_log(0, 0x80, "debug", "d");
              do_log(0, 4, "summ", "s");
            }),
            "");
}

TEST_F(Log, NoDestinationFormatsNothing) {
  // Syslog on, but for other classes only: a debug line must not even be
  // formatted, so an argument that cannot be read is never touched.
  log_tolva.syslog_on = 1;
  log_tolva.classes = 0x3;
  const char* poison = reinterpret_cast<const char*>(16);
  EXPECT_EQ(capture_stderr([&] { do_log(0, 0x80, "debug", "%s", poison); }), "");
  log_tolva.syslog_on = 0;
  log_tolva.classes = 0x80;
  EXPECT_EQ(capture_stderr([&] { do_log(0, 0x80, "debug", "%s", poison); }), "");
}

TEST_F(Log, EachThreadHasItsOwnSession) {
  log_set_sid(get_tolva_sid((unsigned long)getpid(), 3, 7));
  unsigned long other = 1;
  pthread_t t;
  pthread_create(&t, nullptr, [](void* p) -> void* {
    *static_cast<unsigned long*>(p) = log_get_sid();
    return nullptr;
  }, &other);
  pthread_join(t, nullptr);
  EXPECT_EQ(other, (unsigned long)getpid() << 16);
  EXPECT_EQ(log_get_sid(), get_tolva_sid((unsigned long)getpid(), 3, 7));
}

TEST(LogNoKey, LinesBeforeTheKeyCarrySessionZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process in which init_tsd_log_key has not run.
  EXPECT_EXIT(
      {
        do_log(1, 1, "error", "early");
        fflush(stderr);
        _exit(log_get_sid() == 0 && log_get_eventlog() == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "error\\[00000000\\]: early");
}

TEST(LogTables, ClassPriorities) {
  struct { int cls, prio; } rows[] = {
      {0x1, 3}, {0x2, 4}, {0x4, 5}, {0x8, 5}, {0xC, 5}, {0x10, 5}, {0x20, 5}, {0x40, 6},
      {0x80, 7}, {0x100, 7}, {0x200, 7}, {0x400, 7}, {0x800, 4}, {0x84, 7}, {0x81, 7},
      {0, 0}, {0x1000, 0},
  };
  for (auto& r : rows) EXPECT_EQ(log_class_priority(r.cls), r.prio) << std::hex << r.cls;
}

TEST(LogTables, EventLogLevels) {
  unsigned want[] = {0xC0000000u, 0xC0000000u, 0xC0000000u, 0x80000000u, 0x40000000u,
                     0x10000000u, 0x10000000u, 0, 0};
  for (int p = 0; p <= 8; ++p) EXPECT_EQ(priority2elevel(p), want[p]) << p;
}

TEST(LogTables, FacilityNames) {
  struct { const char* name; int code; } rows[] = {
      {"kern", 0}, {"user", 8}, {"mail", 16}, {"daemon", 24}, {"auth", 32}, {"syslog", 40},
      {"lpr", 48}, {"news", 56}, {"uucp", 64}, {"cron", 72}, {"local0", 128}, {"local7", 184},
      {"none", -1}, {"Mail", -1}, {"", -1},
  };
  for (auto& r : rows) EXPECT_EQ(log_facility_code(r.name), r.code) << r.name;
}

TEST_F(Log, SyslogSetUp) {
  log_init_syslog_log("test_log", "local3", "error::debug");
  EXPECT_EQ(log_tolva.syslog_on, 1);
  EXPECT_EQ(log_tolva.facility, 152);
  EXPECT_EQ(log_tolva.classes, 0x81);  // the empty name is ignored

  log_init_syslog_log("test_log", "mail", "summall:errors");
  EXPECT_EQ(log_tolva.facility, 16);
  EXPECT_EQ(log_tolva.classes, 0xC);  // "errors" contributes nothing

  // An unknown facility is an error on standard error; syslog stays as it was.
  std::string out = capture_stderr([] { log_init_syslog_log("test_log", "local9", "debug"); });
  EXPECT_NE(out.find("]: Invalid value of parameter syslog_facility\n"), std::string::npos) << out;
  EXPECT_EQ(log_tolva.facility, 16);
  EXPECT_EQ(log_tolva.classes, 0xC);
  EXPECT_EQ(log_tolva.syslog_on, 1);

  log_init_syslog_log("test_log", "none", "debug");
  EXPECT_EQ(log_tolva.syslog_on, 0);
  EXPECT_EQ(log_tolva.classes, 0xC);
}

TEST(LogDeath, BrokenInvariantsAbort) {
  EXPECT_DEATH(log_var(8, 1), "");        // 8 has no descriptor
  EXPECT_DEATH(log_var(59, 1), "");
  EXPECT_DEATH(log_var(0, 1), "");        // log_format_summ is a string
  EXPECT_DEATH(log_var(4, "x"), "");      // num_proc is an integer
  EXPECT_DEATH(log_var(11, "yes"), "");   // samples_enabled is a boolean
  EXPECT_DEATH(log_init_syslog_log(nullptr, "mail", "error"), "");
  EXPECT_DEATH(log_init_syslog_log("x", nullptr, "error"), "");
  EXPECT_DEATH(log_init_syslog_log("x", "mail", nullptr), "");
}

TEST(LogDeath, EventLogFlagWithoutContextAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(log_set_eventlog(0), "");
}

// Runs fn with syslog on for the given classes and echoed on standard error
// (LOG_PERROR): the lines it wrote there, each without its end.
template <class F>
std::vector<std::string> syslog_lines(int classes, F fn) {
  const log_tolva_s saved = log_tolva;
  log_tolva.syslog_on = 1;
  log_tolva.classes = classes;
  log_tolva.facility = LOG_USER;
  openlog("test_log", LOG_PERROR, LOG_USER);
  const std::string out = capture_stderr(fn);
  closelog();
  log_tolva = saved;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  return lines;
}

TEST(LogVar, ListedIdsOfEachKindAreAccepted) {
  // Each listed id writes one debug line, its key padded to 40 columns and
  // its value shown by the id's kind; no two ids share a key. Without debug
  // in the syslog classes they write nothing.
  const std::vector<unsigned> ints = {4, 5, 9, 14, 17, 19, 22, 26, 27, 28, 30, 33, 34, 38, 39, 41, 43, 44, 45, 50,
                                      53, 57};
  const std::vector<unsigned> bools = {11, 21, 29, 31, 35, 36, 46, 47, 49};
  const std::vector<unsigned> strings = {0,  1,  2,  3,  6,  7,  10, 12, 13, 15, 16, 18, 20, 23,
                                         24, 25, 32, 37, 40, 42, 48, 51, 52, 54, 55, 56, 58};
  struct Kind {
    const std::vector<unsigned>& ids;
    void (*call)(unsigned);
    const char* shown;
  } kinds[] = {
      {ints, [](unsigned id) { log_var(id, 7); }, "7"},
      {bools, [](unsigned id) { log_var(id, 1); }, "yes"},
      {strings, [](unsigned id) { log_var(id, "v"); }, "\"v\""},
  };
  const std::regex line("debug\\[[0-9a-f]+\\]: ([a-z_]+) += (.*)");
  std::set<std::string> keys;
  size_t listed = 0;
  for (const Kind& k : kinds) {
    for (unsigned id : k.ids) {
      SCOPED_TRACE(id);
      ++listed;
      EXPECT_TRUE(syslog_lines(LOG_CLASS_ERROR, [&] { k.call(id); }).empty());
      const std::vector<std::string> lines = syslog_lines(LOG_CLASS_DEBUG, [&] { k.call(id); });
      ASSERT_EQ(lines.size(), 1u);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(lines[0], m, line)) << lines[0];
      EXPECT_EQ(m[2].str(), k.shown);
      const std::string key = m[1].str();
      keys.insert(key);
      const std::string padded = key + std::string(key.size() < 40 ? 40 - key.size() : 0, ' ') + " = ";
      EXPECT_NE(lines[0].find("]: " + padded + k.shown), std::string::npos) << lines[0];
    }
  }
  EXPECT_EQ(keys.size(), listed);
  // Values that a narrower type or a careless format would change.
  const std::vector<std::string> odd = syslog_lines(LOG_CLASS_DEBUG, [] {
    log_var(4, (int64_t)1 << 40);
    log_var(11, 0);
    log_var(48, (const char*)nullptr);
    log_var(7, "%s %n");
  });
  ASSERT_EQ(odd.size(), 4u);
  const char* want[] = {"]: num_proc                                 = 1099511627776",
                        "]: samples_enabled                          = no",
                        "]: smfi_sock_path                           = null",
                        "]: daemon_sock_path                         = \"%s %n\""};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(odd[i].find(want[i]), std::string::npos) << odd[i];
}

TEST(EventLogRecord, LayoutOfHeaderAndTexts) {
  setlocale(LC_ALL, "C.UTF-8");
  CParamStructHelper<_DISKLOG_WARNING_RECORD> rec;
  ASSERT_TRUE(el_build_record(rec, 0x02000104, 0x80000000u, "Caf\xc3\xa9 \xf0\x9f\x98\x80"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(rec.GetData());
  ASSERT_NE(p, nullptr);
  auto word = [&](size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
  };
  // "Café 😀": 6 code points, 7 UTF-16 units (a surrogate pair), then 0.
  const unsigned char text[] = {'C', 0, 'a', 0, 'f', 0, 0xe9, 0, ' ', 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0};
  ASSERT_EQ(rec.GetSize(), 24u + sizeof text + 2 + 2);
  EXPECT_EQ(word(0), 24u);
  EXPECT_EQ(word(4), 0x02000104u);
  EXPECT_EQ(word(8), 0x80000000u);
  EXPECT_EQ(word(12), 24u);
  EXPECT_EQ(word(16), 24u + sizeof text);
  EXPECT_EQ(word(20), 24u + sizeof text + 2);
  EXPECT_EQ(memcmp(p + 24, text, sizeof text), 0);
  EXPECT_EQ(memcmp(p + 24 + sizeof text, "\0\0\0\0", 4), 0);
}

TEST(EventLogRecord, EmptyMessage) {
  CParamStructHelper<_DISKLOG_WARNING_RECORD> rec;
  ASSERT_TRUE(el_build_record(rec, 1, 0x40000000u, ""));
  ASSERT_EQ(rec.GetSize(), 30u);
  EXPECT_EQ(rec->text1, 24u);
  EXPECT_EQ(rec->text2, 26u);
  EXPECT_EQ(rec->text3, 28u);
}

// In a child of its own mount and IPC namespaces, with the daemon's program
// on a tmpfs over /opt and a queue that root made under its key: sends one
// record per level (the top debug level, the lowest level that is sent, an
// error, the debug level 0) and exits with 0 when the queue holds exactly
// the records of the levels above debug, in order.
int send_every_level() {
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/opt", "tmpfs", 0, nullptr) != 0) {
    perror("namespaces");
    return 10;
  }
  for (const char* dir : {"/opt/vemora", "/opt/vemora/tolva", "/opt/vemora/tolva/sbin"})
    if (mkdir(dir, 0755) != 0) return 11;
  const int program = open("/opt/vemora/tolva/sbin/tolva_daemon", O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
  if (program < 0) return 11;
  close(program);
  const key_t key = ipc_get_key(PROJ_ID_EVENTLOG, 1);
  const int queue = key == (key_t)-1 ? -1 : msgget(key, IPC_CREAT | IPC_EXCL | 0600);
  if (queue < 0) {
    perror("queue");
    return 12;
  }
  const unsigned levels[] = {0x0FFFFFFFu, 0x10000000u, 0x80000000u, 0u};
  for (unsigned level : levels) send_el(0x02000104, level, "record");
  std::vector<unsigned> got;
  struct {
    long mtype;
    char body[EL_RECORD_MAX];
  } msg;
  while (msgrcv(queue, &msg, sizeof msg.body, 0, IPC_NOWAIT) >= 24) {
    unsigned level;
    memcpy(&level, msg.body + 8, 4);
    got.push_back(level);
  }
  for (unsigned level : got) fprintf(stderr, "sent level 0x%x\n", level);
  return got == std::vector<unsigned>{0x10000000u, 0x80000000u} ? 0 : 20;
}

TEST(EventLog, DebugLevelIsNeverSent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(send_every_level()), ::testing::ExitedWithCode(0), "");
}

TEST_F(Log, ReferenceObjectFailures) {
  log_tolva.syslog_on = 0;
  // Socket failures are warnings: never on standard error.
  EXPECT_EQ(capture_stderr([] {
              for (int e = 1; e <= 5; ++e) refobj_log(nullptr, (RefObjLogType)e);
            }),
            "");
  EXPECT_EXIT(refobj_log(nullptr, REFOBJ_LOG_NOMEM), ::testing::ExitedWithCode(71),
              "error\\[[0-9a-f]+\\]: Cannot allocate memory: ");
}
