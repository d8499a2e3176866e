// The GroupWise filter's pattern search, transcript scan and write-back
// (with a scan that stands in for the daemon and may change the data), and
// what drives the rescans: the watch alone with a timer too slow to matter,
// and the timer alone for a file the watch does not report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/runloop.h"
#include "platform/file.h"
#include "tolva_gwia/gwia.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Polls with a time bound; never a fixed wait.
template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

struct Spool {
  std::string root;
  GwiaDirPair pairs[3];
  Spool() {
    char tmpl[] = "/tmp/gwia-unit-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* home : {"/smtp", "/gw"}) {
      mkdir((root + home).c_str(), 0700);
      for (const char* leaf : {"/send", "/receive", "/result"}) mkdir((root + home + leaf).c_str(), 0700);
    }
    gwia_pairs_init(pairs, (root + "/smtp").c_str(), (root + "/gw").c_str());
  }
  ~Spool() {
    gwia_pairs_free(pairs);
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // Processes one file of the pair with scan.
  hop_action process(int pair, const char* name, gwia_scan_fn scan) {
    int fd = open(pairs[pair].src, O_RDONLY | O_DIRECTORY);
    hop_action a = gwia_process_file(&pairs[pair], fd, name, scan);
    close(fd);
    return a;
  }
};

std::string transcript(const std::string& data) {
  return "HELO gw\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n" + data + ".\r\nQUIT\r\n";
}

// What the stand-in scan saw, and what it does to the data.
std::string g_seen;
std::string g_new_data;
hop_action g_verdict;

hop_action fake_scan(_qvn_file_t_* file, const char*, hop_reason* reason) {
  *reason = HOP_REASON_UNKNOWN;
  int fd = qvn_file_fileno(file);
  char buf[65536];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  g_seen.assign(buf, n > 0 ? (size_t)n : 0);
  if (g_new_data != "\x01") {  // rewrite through the descriptor, as the daemon does
    if (ftruncate(fd, 0) != 0 || pwrite(fd, g_new_data.data(), g_new_data.size(), 0) != (ssize_t)g_new_data.size())
      return HOP_ACTION_DEFERRED;
  }
  return g_verdict;
}

TEST(GwiaFilemem, FindsOccurrencesAcrossTheBufferBoundary) {
  const std::string pat = "\r\nDATA\r\n";
  struct Case {
    size_t at;     // where the pattern is put (npos: nowhere)
    size_t from;   // where the search starts
    int64_t want;  // -1: not found
  } cases[] = {
      {0, 0, 0},
      {100, 0, 100},
      {GWIA_CHUNK - 3, 0, (int64_t)GWIA_CHUNK - 3},  // straddles the first fill
      {GWIA_CHUNK - 8, 0, (int64_t)GWIA_CHUNK - 8},  // ends right at it
      {GWIA_CHUNK, 0, (int64_t)GWIA_CHUNK},
      {3 * GWIA_CHUNK - 1, 0, 3 * (int64_t)GWIA_CHUNK - 1},
      {100, 101, -1},  // only at or after the position
      {GWIA_CHUNK + 5, 7, (int64_t)GWIA_CHUNK + 5},
      {std::string::npos, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::string text(4 * GWIA_CHUNK, 'a');
    // Beginnings of the pattern just before the boundary must not hide it.
    text.replace(GWIA_CHUNK - 4, 4, "\r\nDA");
    if (c.at != std::string::npos) text.replace(c.at, pat.size(), pat);
    char path[] = "/tmp/gwia-mem-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    spit(path, text);
    _qvn_file_t_* f = qvn_file_open(path, nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(qvn_file_seek(f, (int64_t)c.from, 0), (int64_t)c.from);
    EXPECT_EQ(filemem(f, path, pat.data(), pat.size()), c.want);
    qvn_file_close(f);
    unlink(path);
  }
}

TEST(GwiaTranscript, DataScannedAloneAndWrittenBackOnlyWhenAccepted) {
  const std::string data = std::string(GWIA_CHUNK - 40, 'p') + "\r\nSubject: x\r\n\r\nvirus here\r\n";
  struct Case {
    std::string name;
    std::string text;
    std::string new_data;  // "\x01": left as it is
    hop_action verdict;
    hop_action want;
    std::string moved;  // "" : not moved
    bool deleted;
  } cases[] = {
      {"same", transcript(data), "\x01", HOP_ACTION_ACCEPTED, HOP_ACTION_ACCEPTED, transcript(data), false},
      {"shorter", transcript(data), "clean\r\n", HOP_ACTION_ACCEPTED, HOP_ACTION_ACCEPTED, transcript("clean\r\n"),
       false},
      {"longer", transcript("a\r\n"), data + data, HOP_ACTION_ACCEPTED, HOP_ACTION_ACCEPTED,
       transcript(data + data), false},
      // A daemon that failed half-way through a rewrite: the message waits as it came.
      {"deferred", transcript(data), "half", HOP_ACTION_DEFERRED, HOP_ACTION_DEFERRED, "", false},
      {"rejected", transcript(data), "\x01", HOP_ACTION_REJECTED, HOP_ACTION_REJECTED, "", true},
      {"discarded", transcript(data), "\x01", HOP_ACTION_DISCARDED, HOP_ACTION_DISCARDED, "", true},
      {"empty_data", transcript(""), "\x01", HOP_ACTION_ACCEPTED, HOP_ACTION_ACCEPTED, transcript(""), false},
  };
  Spool s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = std::string(s.pairs[0].src) + "/" + c.name;
    const std::string dst = std::string(s.pairs[0].dst) + "/" + c.name;
    spit(src, c.text);
    g_new_data = c.new_data;
    g_verdict = c.verdict;
    g_seen.clear();
    EXPECT_EQ(s.process(0, c.name.c_str(), fake_scan), c.want);
    const size_t start = c.text.find("\r\nDATA\r\n") + 8;
    EXPECT_EQ(g_seen, c.text.substr(start, c.text.size() - 9 - start));
    if (!c.moved.empty()) {
      EXPECT_FALSE(exists(src));
      EXPECT_EQ(slurp(dst), c.moved);
    } else if (c.deleted) {
      EXPECT_FALSE(exists(src));
      EXPECT_FALSE(exists(dst));
    } else {
      EXPECT_EQ(slurp(src), c.text);
      EXPECT_FALSE(exists(dst));
    }
  }
  // Nothing of the work is left in the gateway's directory.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + std::string(s.pairs[0].src) + "' | grep -v deferred)\"").c_str()), 0);
}

TEST(GwiaTranscript, UnfinishedTranscriptsAreNotScanned) {
  Spool s;
  const char* texts[] = {
      "HELO gw\r\nMAIL FROM:<a@x>\r\n.\r\nQUIT\r\n",  // no DATA
      "HELO gw\r\nDATA\r\nbody\r\n.\r\nQUIT\r",       // not ended yet
      "HELO gw\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n\r\n",  // not the last bytes
      "QUIT\r\n",
  };
  int i = 0;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    std::string name = "t" + std::to_string(i++);
    spit(std::string(s.pairs[0].src) + "/" + name, t);
    g_seen = "none";
    EXPECT_EQ(s.process(0, name.c_str(), fake_scan), HOP_ACTION_DEFERRED);
    EXPECT_EQ(g_seen, "none");
    EXPECT_EQ(slurp(std::string(s.pairs[0].src) + "/" + name), t);
  }
}

// Runs the loop on a thread for the life of the object.
struct Running {
  ERunLoop* loop;
  GwiaDirPair* pairs;
  std::thread thread;
  Running(GwiaDirPair* p, long sec, long nsec) : loop(ERunLoopGet()), pairs(p) {
    gwia_set_loop(loop);
    EXPECT_EQ(gwia_start(pairs, sec, nsec), 0);
    thread = std::thread([this] { loop->Run(); });
  }
  ~Running() {
    loop->Stop();
    thread.join();
    gwia_stop(pairs);
    gwia_set_loop(nullptr);
    loop->Unref();
  }
};

TEST(GwiaRescan, AFileCreatedInASourceDirectoryIsTakenUpAtOnce) {
  Spool s;
  Running r(s.pairs, 3600, 0);  // the timer never comes in this test
  // Complete from the start: linked in, as a created entry.
  const std::string ready = s.root + "/ready";
  spit(ready, "result\n");
  const std::string src = std::string(s.pairs[2].src) + "/r", dst = std::string(s.pairs[2].dst) + "/r";
  ASSERT_EQ(link(ready.c_str(), src.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return exists(dst) && !exists(src); }));
  EXPECT_EQ(slurp(dst), "result\n");
}

TEST(GwiaRescan, TheTimerTakesUpWhatTheWatchDoesNotReport) {
  Spool s;
  Running r(s.pairs, 0, 20000000);
  // A rename into the directory is no creation for the watch.
  const std::string outside = s.root + "/xmoving";
  spit(outside, "result\n");
  const std::string src = std::string(s.pairs[2].src) + "/r", dst = std::string(s.pairs[2].dst) + "/r";
  ASSERT_EQ(rename(outside.c_str(), src.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return exists(dst) && !exists(src); }));
}

}  // namespace
