// The HTTP agent's blocked-URL cache, its shared file and the URL
// whitelist: lookup, addition and expiry; the merge of several processes'
// caches through the file (forked peers), also under contention and within
// one second; hostile and malformed file content; the whitelist patterns.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/file_test_util.h"
#include "platform/qvn_time.h"
#include "agent/urlcache.h"

namespace {

constexpr const char* kSizeError = "URLB cache size exceeds the limit";
constexpr const char* kHashError = "Cannot evaluate hash for empty string";

template <class F>
std::string capture_stderr(F fn) {
  testing::internal::CaptureStderr();
  fn();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// Runs fn in a forked child; its return value is the child's exit status.
template <class F>
int in_child(F fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0, lf;
  while ((lf = text.find('\n', pos)) != std::string::npos) {
    out.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

class UrlCache : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string file;
  int64_t now = qvn_get_time();

  void SetUp() override { start(8, 10); }
  void TearDown() override {
    if (http_urlb_cache) http_urlb_cache_destroy();
  }
  void start(int size, int eltime) {
    if (http_urlb_cache) http_urlb_cache_destroy();
    mkdir((dir.path + "/http").c_str(), 0755);
    http_urlb_cache_setup(size, eltime, dir.path.c_str());
    file = http_urlb_cache_path();
    http_urlb_cache_create();
  }
  void set_mtime(int64_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  }
};

// A forked process of the agent, driven line by line over two pipes; it
// starts with the parent's cache, as a child of the supervisor does.
class Peer {
 public:
  Peer() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) abort();
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    close(to_);
    close(from_);
    int status;
    waitpid(pid_, &status, 0);
  }
  // "add URL T", "has URL", "sync", "signal": the reply is a number.
  long long ask(const std::string& command) {
    std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != (ssize_t)line.size()) return -100;
    std::string reply = read_line(from_);
    return reply.empty() ? -100 : atoll(reply.c_str());
  }

 private:
  static std::string read_line(int fd) {
    std::string s;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  static void serve(int in, int out) {
    for (;;) {
      std::string cmd = read_line(in);
      if (cmd.empty()) return;
      char url[4096] = "";
      long long t = 0, r = 0;
      if (sscanf(cmd.c_str(), "add %4095s %lld", url, &t) == 2)
        r = http_urlb_cache_checkadd(url, t);
      else if (sscanf(cmd.c_str(), "has %4095s", url) == 1)
        r = http_urlb_cache_checkadd(url, 0);
      else if (cmd == "sync")
        r = http_urlb_cache_sync();
      else if (cmd == "signal")
        r = http_urlb_cache_sync_signal;
      std::string reply = std::to_string(r) + "\n";
      if (write(out, reply.data(), reply.size()) < 0) return;
    }
  }
  pid_t pid_;
  int to_, from_;
};

TEST_F(UrlCache, Hash) {
  struct { int size; const char* url; int hash; } rows[] = {
      {8, "a", 97},
      {8, "\xff\xfe", 255 + 254},  // bytes count as unsigned
      {1, "ddddddddddd", 100},  // 1100
  };
  for (auto& r : rows) {
    start(r.size, 10);
    EXPECT_EQ(http_urlb_cache_hash(r.url), r.hash) << r.url;
  }
  std::string out = capture_stderr([] { EXPECT_EQ(http_urlb_cache_hash(""), -1); });
  EXPECT_NE(out.find(kHashError), std::string::npos) << out;
  start(0, 10);
  EXPECT_EQ(http_urlb_cache_hash("a"), -2);
}

TEST_F(UrlCache, LookupAddRenewAndExpiry) {
  const int64_t T = 1'000'000;
  const char* u = "www.example.com:80/file.exe";
  http_urlb_cache_sync_signal = 0;
  EXPECT_EQ(http_urlb_cache_checkadd(u, 0), 0);  // a lookup adds nothing
  EXPECT_EQ(http_urlb_cache_counts, 0);
  EXPECT_EQ(http_urlb_cache_sync_signal, 0);

  struct { int64_t t; int64_t result; int64_t stored; int signal; } steps[] = {
      {T, 0, T, 1},                       // added
      {0, T, T, 0},                       // found
      {T + 5, T, T, 0},                   // still blocked: the first time stays
      {T - 100, T - 100, T - 100, 0},     // an earlier time wins
      {T - 100 + 599, T - 100, T - 100, 0},
      {T - 100 + 600, T + 500, T + 500, 1},  // expired: renewed
  };
  for (auto& s : steps) {
    http_urlb_cache_sync_signal = 0;
    EXPECT_EQ(http_urlb_cache_checkadd(u, s.t), s.result) << s.t;
    EXPECT_EQ(http_urlb_cache[0].time, s.stored) << s.t;
    EXPECT_EQ(http_urlb_cache_sync_signal, s.signal) << s.t;
  }
  EXPECT_EQ(http_urlb_cache_counts, 1);

  // Same hash, other URL: its own entry, compared byte for byte.
  EXPECT_EQ(http_urlb_cache_checkadd("ab", T), 0);
  EXPECT_EQ(http_urlb_cache_checkadd("ba", 0), 0);
  EXPECT_EQ(http_urlb_cache_checkadd("ba", T + 1), 0);
  EXPECT_EQ(http_urlb_cache_checkadd("ab", 0), T);
  EXPECT_EQ(http_urlb_cache_checkadd("ba", 0), T + 1);

  // A byte sum that is a multiple of the modulus gives hash 0; such a URL
  // is blocked like any other.
  start(1, 10);
  std::string zero(10, 'd');  // 1000
  ASSERT_EQ(http_urlb_cache_hash(zero.c_str()), 0);
  EXPECT_EQ(http_urlb_cache_checkadd(zero.c_str(), T), 0);
  EXPECT_EQ(http_urlb_cache_checkadd(zero.c_str(), 0), T);

  std::string out = capture_stderr([] { EXPECT_EQ(http_urlb_cache_checkadd(nullptr, 5), -1); });
  EXPECT_NE(out.find(kHashError), std::string::npos) << out;
}

TEST_F(UrlCache, FullCacheRefusesNewUrlsAndStillAnswersOldOnes) {
  start(2, 10);
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/1", 100), 0);
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/2", 200), 0);
  std::string out = capture_stderr([] { EXPECT_EQ(http_urlb_cache_checkadd("a:80/3", 300), -1); });
  EXPECT_NE(out.find(kSizeError), std::string::npos) << out;
  // A lookup of an absent URL says -1 without a message.
  EXPECT_EQ(capture_stderr([] { EXPECT_EQ(http_urlb_cache_checkadd("a:80/3", 0), -1); }), "");
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/1", 0), 100);
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/2", 200 + 600), 800);  // renewal needs no new slot
  EXPECT_EQ(http_urlb_cache_counts, 2);
}

TEST_F(UrlCache, SizeZeroBlocksNothingAndWritesNothing) {
  start(0, 10);
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/1", now), -1);
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/1", 0), -1);
  EXPECT_EQ(http_urlb_cache_sync(), 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(UrlCache, SyncWritesYoungEntriesInOrderWithMode0600) {
  std::string long_url = "h:80/" + std::string(4100, 'x');
  http_urlb_cache_checkadd("b:80/young", now - 10);
  http_urlb_cache_checkadd("b:80/old", now - 600);
  http_urlb_cache_checkadd("b:80/tab\there", now - 10);  // would read back as "b:80/tab"
  http_urlb_cache_checkadd(long_url.c_str(), now - 10);  // would be cut to another URL
  http_urlb_cache_checkadd("a:80/second", now - 5);
  ASSERT_EQ(http_urlb_cache_sync(), 0);
  EXPECT_EQ(http_urlb_cache_sync_signal, 0);
  std::vector<std::string> want = {
      std::to_string(http_urlb_cache_hash("b:80/young")) + " " + std::to_string(now - 10) + " b:80/young",
      std::to_string(http_urlb_cache_hash("a:80/second")) + " " + std::to_string(now - 5) + " a:80/second",
  };
  EXPECT_EQ(lines_of(read_file(file)), want);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(http_urlb_cache_sync_time, (int64_t)st.st_mtime);
  // Every entry stays in memory.
  EXPECT_EQ(http_urlb_cache_counts, 5);
  EXPECT_EQ(http_urlb_cache_checkadd("b:80/tab\there", 0), now - 10);
}

TEST_F(UrlCache, LoadTakesOnlyWellFormedYoungLines) {
  const std::string t = std::to_string(now - 10);
  // Its tail past the line limit looks like an entry of its own.
  std::string long_line = "1 " + t + " long:80/";
  long_line += std::string(URLB_FILE_LINE_MAX - long_line.size(), 'x') + "1 " + t + " evil:80/tail";
  std::string content =
      "5 " + t + " good:80/a\n" +
      "5 " + t + " good:80/b trailing words\n" +
      "  -7\t" + t + "\tgood:80/c\n" +
      "x " + t + " bad:80/hash\n" +
      "5 -" + t + " bad:80/negative\n" +
      "5 " + t + "\n" +
      "5 " + t + " \n" +
      "99999999999 " + t + " bad:80/bighash\n" +
      "5 99999999999999999999999 bad:80/bigtime\n" +
      "5 " + std::to_string(now - 600) + " bad:80/old\n" +
      "5 0 bad:80/zero\n" +
      "5 " + t + "bad:80/joined\n" +
      "5 " + t + " bad:80/nul" + std::string(1, '\0') + "x\n" +
      "\n" +
      long_line + "\n" +
      "5 " + t + " good:80/d\n" +
      "5 " + t + " bad:80/unfinished";
  write_file(file, content);
  QVN_HFILE f = qvn_file_open(file.c_str(), nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(http_urlb_cache_load(f, file.c_str()), 0);
  qvn_file_close(f);
  std::set<std::string> got;
  for (int i = 0; i < http_urlb_cache_counts; ++i) {
    got.insert(http_urlb_cache[i].url);
    EXPECT_EQ(http_urlb_cache[i].time, now - 10);
    EXPECT_EQ(http_urlb_cache[i].hash, http_urlb_cache_hash(http_urlb_cache[i].url));
  }
  EXPECT_EQ(got, (std::set<std::string>{"good:80/a", "good:80/b", "good:80/c", "good:80/d"}));
  EXPECT_EQ(http_urlb_cache_load(nullptr, file.c_str()), -1);
}

TEST_F(UrlCache, LoadJoinsLinesAcrossPiecesAndStopsWhenFull) {
  start(1000, 10);
  std::string content;
  for (int i = 0; i < 600; ++i) content += "1 " + std::to_string(now - 1) + " host:80/" + std::to_string(i) + "\n";
  ASSERT_GT(content.size(), 3u * URLB_FILE_LINE_MAX);
  write_file(file, content);
  QVN_HFILE f = qvn_file_open(file.c_str(), nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  http_urlb_cache_load(f, file.c_str());
  EXPECT_EQ(http_urlb_cache_counts, 600);
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(http_urlb_cache_checkadd(("host:80/" + std::to_string(i)).c_str(), 0), now - 1) << i;

  start(3, 10);
  std::string out = capture_stderr([&] { http_urlb_cache_load(f, file.c_str()); });
  EXPECT_EQ(http_urlb_cache_counts, 3);
  EXPECT_EQ(out, "");  // a full cache ends the load, it is not an error per line
  qvn_file_close(f);
}

TEST_F(UrlCache, BlockedInOneProcessIsBlockedInTheOthers) {
  Peer a, b;
  ASSERT_EQ(a.ask("add a:80/virus " + std::to_string(now)), 0);
  ASSERT_EQ(a.ask("sync"), 0);
  EXPECT_EQ(b.ask("has a:80/virus"), 0);
  ASSERT_EQ(b.ask("sync"), 0);
  EXPECT_EQ(b.ask("has a:80/virus"), now);
  // Both directions, and the parent (a third process) sees both.
  ASSERT_EQ(b.ask("add b:80/worm " + std::to_string(now + 1)), 0);
  ASSERT_EQ(b.ask("sync"), 0);
  ASSERT_EQ(a.ask("sync"), 0);
  EXPECT_EQ(a.ask("has b:80/worm"), now + 1);
  EXPECT_EQ(a.ask("signal"), 0);  // merging what the file holds is no change of its own
  http_urlb_cache_sync();
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/virus", 0), now);
  EXPECT_EQ(http_urlb_cache_checkadd("b:80/worm", 0), now + 1);
  EXPECT_EQ(lines_of(read_file(file)).size(), 2u);
}

TEST_F(UrlCache, WriteWithinTheSecondLastSeenIsNotMissed) {
  // Two writes within one second leave the file the same modification time;
  // the second must still reach the process that synced after the first.
  Peer a, b;
  a.ask("add a:80/one " + std::to_string(now));
  a.ask("sync");
  b.ask("sync");  // learns "one" and writes the file itself
  EXPECT_EQ(b.ask("has a:80/one"), now);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const int64_t seen = st.st_mtime;
  a.ask("add a:80/two " + std::to_string(now));
  a.ask("sync");
  set_mtime(seen);
  b.ask("sync");
  EXPECT_EQ(b.ask("has a:80/two"), now);
}

TEST_F(UrlCache, StaleFileIsRewrittenWithoutExpiredEntries) {
  http_urlb_cache_checkadd("a:80/young", now - 10);
  http_urlb_cache_sync();
  // Another process left an expired entry; the file then goes stale.
  write_file(file, read_file(file) + "1 " + std::to_string(now - 700) + " a:80/expired\n");
  set_mtime(now - 601);
  http_urlb_cache_sync_time = now - 601;
  http_urlb_cache_sync();
  EXPECT_EQ(http_urlb_cache_checkadd("a:80/expired", 0), 0);
  std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" a:80/young"), std::string::npos);
  // A fresh file with nothing new is only looked at, never rewritten.
  set_mtime(now - 30);
  http_urlb_cache_sync_time = now - 30;
  http_urlb_cache_sync();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ((int64_t)st.st_mtime, now - 30);
}

TEST_F(UrlCache, BusyFileDefersTheMergeAndKeepsTheSignal) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another process's lock (a separate open)
  http_urlb_cache_checkadd("a:80/x", now);
  EXPECT_EQ(http_urlb_cache_sync(), 0);
  EXPECT_EQ(http_urlb_cache_sync_signal, 1);
  EXPECT_EQ(read_file(file), "");
  close(fd);
  http_urlb_cache_sync();
  EXPECT_EQ(http_urlb_cache_sync_signal, 0);
  EXPECT_EQ(lines_of(read_file(file)).size(), 1u);
}

TEST_F(UrlCache, FailedWriteKeepsTheSignal) {
  int status = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old, small;
    getrlimit(RLIMIT_FSIZE, &old);
    small = old;
    small.rlim_cur = 8;  // no whole line fits
    setrlimit(RLIMIT_FSIZE, &small);
    http_urlb_cache_checkadd("a:80/x", now);
    http_urlb_cache_sync();
    if (http_urlb_cache_sync_signal != 1) return 1;
    setrlimit(RLIMIT_FSIZE, &old);
    http_urlb_cache_sync();
    if (http_urlb_cache_sync_signal != 0) return 2;
    return lines_of(read_file(file)).size() == 1 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(UrlCache, NoLinkAtTheFileNameIsFollowed) {
  const std::string victim = dir / "victim";
  const std::string kept = "precious\n";
  struct { const char* what; int (*make)(const char*, const char*); } rows[] = {
      {"symbolic link", symlink},
      {"hard link", link},
  };
  for (auto& r : rows) {
    write_file(victim, kept);
    unlink(file.c_str());
    ASSERT_EQ(r.make(victim.c_str(), file.c_str()), 0) << r.what;
    http_urlb_cache_checkadd("a:80/x", now);
    http_urlb_cache_sync_signal = 1;
    EXPECT_EQ(http_urlb_cache_sync(), 0);
    EXPECT_EQ(read_file(victim), kept) << r.what;
    EXPECT_EQ(http_urlb_cache_sync_signal, 1) << r.what;
  }
  // Once the name is a plain file again, the merge goes ahead.
  unlink(file.c_str());
  http_urlb_cache_sync();
  EXPECT_EQ(http_urlb_cache_sync_signal, 0);
  EXPECT_EQ(lines_of(read_file(file)).size(), 1u);
}

TEST_F(UrlCache, ConcurrentProcessesAndThreadsConverge) {
  // Four processes, each with a worker thread that blocks its own URLs
  // while the main thread syncs as fast as it can; each must end up with
  // every URL, and the file with each URL once.
  constexpr int kProcs = 4, kUrls = 25;
  start(kProcs * kUrls, 10);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      std::thread worker([p, this] {
        for (int i = 0; i < kUrls; ++i) {
          std::string u = "p" + std::to_string(p) + ":80/" + std::to_string(i);
          http_urlb_cache_checkadd(u.c_str(), now);
          http_urlb_cache_checkadd(u.c_str(), 0);
          sched_yield();
        }
      });
      const uint64_t start_ms = qvn_clock_start();
      bool all = false;
      while (!all && qvn_clock_delta(start_ms) < 30'000) {
        http_urlb_cache_sync();
        all = true;
        for (int q = 0; q < kProcs && all; ++q)
          for (int i = 0; i < kUrls && all; ++i)
            all = http_urlb_cache_checkadd(("p" + std::to_string(q) + ":80/" + std::to_string(i)).c_str(), 0) == now;
        sched_yield();
      }
      worker.join();
      // Whatever this process still owes the file is written before it ends.
      while (http_urlb_cache_sync_signal && qvn_clock_delta(start_ms) < 30'000) http_urlb_cache_sync();
      _exit(all ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> lines = lines_of(read_file(file));
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), (size_t)kProcs * kUrls);
  EXPECT_EQ(unique.size(), lines.size());
}

// ---------------------------------------------------------------- whitelist

class Whitelist : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir / "whitelist_url";
  void TearDown() override { http_whitelist_url_free(); }
  std::vector<std::string> patterns() {
    std::vector<std::string> out;
    if (!http_whitelist_url) return out;
    for (list_item* it = ListFirst(http_whitelist_url); it; it = ListIteratorNext(it))
      out.push_back(static_cast<const char*>(ListIteratorValue(it)));
    return out;
  }
};

TEST_F(Whitelist, PatternMatching) {
  write_file(path, "update.example.com:80/*\n*.cdn.example.net:443/static/*.js\nexact:80/a?c\n[ab]x:80/\n");
  ASSERT_EQ(http_whitelist_url_load_file(path.c_str()), 0);
  struct { const char* url; int match; } rows[] = {
      {"update.example.com:80/", 1},
      {"update.example.com:80/a/b/c.exe", 1},  // '*' crosses slashes
      {"update.example.com:8080/x", 0},
      {"xupdate.example.com:80/x", 0},
      {"a.cdn.example.net:443/static/app.js", 1},
      {"a.cdn.example.net:443/static/sub/app.js", 1},
      {"a.cdn.example.net:443/static/app.jsx", 0},
      {"exact:80/abc", 1},
      {"exact:80/ac", 0},
      {"ax:80/", 1},
      {"cx:80/", 0},
      {"", 0},
  };
  for (auto& r : rows) EXPECT_EQ(is_in_whitelist_url(r.url), r.match) << r.url;
  EXPECT_EQ(is_in_whitelist_url(nullptr), 0);
}

TEST_F(Whitelist, LoadKeepsLinesAsTheyStand) {
  std::string filler(URLB_FILE_LINE_MAX - 10, 'f');  // puts the next line across two pieces
  std::string too_long(URLB_FILE_LINE_MAX + 100, 'z');
  write_file(path, "a:80/*\nb:80/x\r\n" + filler + "\nspan:80/*\n" + too_long + "\n\nlast:80/*");
  EXPECT_EQ(http_whitelist_url_load_file(path.c_str()), -1);  // the over-long line is reported
  EXPECT_EQ(ListName(http_whitelist_url), std::string("whitelist_url"));
  EXPECT_EQ(patterns(), (std::vector<std::string>{"a:80/*", "b:80/x\r", filler, "span:80/*", "", "last:80/*"}));
  EXPECT_EQ(is_in_whitelist_url("b:80/x"), 0);
  EXPECT_EQ(is_in_whitelist_url("b:80/x\r"), 1);
  EXPECT_EQ(is_in_whitelist_url("last:80/y"), 1);
}

TEST_F(Whitelist, MissingUnusableAndUnsafeFiles) {
  EXPECT_EQ(http_whitelist_url_load_file((dir / "none").c_str()), 0);
  EXPECT_TRUE(patterns().empty());
  EXPECT_EQ(http_whitelist_url_load_file(dir.path.c_str()), -1);  // a directory
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(http_whitelist_url_load_file((dir / "fifo").c_str()), -1);  // and no hang
  write_file(path, "*\n");
  chmod(path.c_str(), 0666);
  EXPECT_EQ(http_whitelist_url_load_file(path.c_str()), -1);  // anyone could pass anything
  EXPECT_TRUE(patterns().empty());
  EXPECT_EQ(is_in_whitelist_url("a:80/"), 0);
}

}  // namespace
