// The DazukoFS side of the on-access agent without the kernel module: the
// control listing, the event text, one served event over a socket pair in
// place of the event device, the file name behind a descriptor, the
// filesystem user id of a process and the decisions that need no daemon.
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/supervisor.h"
#include "dac.h"
#include "platform/list.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/dac_fs_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name, const std::string& data) {
    std::string p = path + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)!write(fd, data.data(), data.size());
      close(fd);
    }
    return p;
  }
};

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int g_seen_fd = -1, g_seen_pid = -1;
bool g_allow = true;
bool recording_decide(int fd, int pid, char**, size_t*) {
  g_seen_fd = fd;
  g_seen_pid = pid;
  return g_allow;
}

std::string read_answer(int fd) {
  char buf[200];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

}  // namespace

TEST(DazukofsFindGroupId, Listing) {
  struct Case {
    const char* listing;
    long id;
  } cases[] = {
      {"0:other\n7:tolva_dac\n", 7},
      {"3:tolva_dac\n4:tolva_dac\n", 3},
      {"1:tolva_dac_x\n2:tolva_da\n", -1},
      {"x:bad\n5:tolva_dac\n", -1},   // an id that is not a number ends the search
      {"-1:tolva_dac\n", -1},
      {" 2:tolva_dac\n", -1},
      {"2:tolva_dac", -1},            // the listing ends before the newline
      {"2 tolva_dac\n", -1},
      {"", -1},
      {"12:tolva_dac\n", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(dazukofs_find_group_id("tolva_dac", c.listing), c.id) << c.listing;
}

TEST(DazukofsParseEvent, Format) {
  unsigned long id;
  int fd, pid;
  ASSERT_TRUE(dazukofs_parse_event("id=42\nfd=5\npid=1234\n", &id, &fd, &pid));
  EXPECT_EQ(id, 42ul);
  EXPECT_EQ(fd, 5);
  EXPECT_EQ(pid, 1234);
  const char* bad[] = {"id=42\nfd=5\n", "id=42\nfd=5\npid=\n", "id=x\nfd=5\npid=1\n", "fd=5\nid=42\npid=1\n",
                       "id=1\nfd=-3\npid=1\n", "id=1\nfd=99999999999\npid=1\n", "id=1\nfd=5\npid=1", ""};
  for (const char* text : bad) EXPECT_FALSE(dazukofs_parse_event(text, &id, &fd, &pid)) << text;
}

TEST(ServeAccess, AnswersEachEventAndClosesItsDescriptor) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  handle_dazukofs handle = {};
  handle.event_fd = pair[0];
  handle.ign_fd = -1;
  char* buffer = nullptr;
  size_t length = 0;

  for (bool allow : {true, false}) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string event = "id=" + std::to_string(allow ? 11 : 12) + "\nfd=" + std::to_string(fd) + "\npid=77\n";
    ASSERT_EQ(write(pair[1], event.data(), event.size()), (ssize_t)event.size());
    g_allow = allow;
    EXPECT_EQ(serve_access(&handle, recording_decide, &buffer, &length), 0);
    EXPECT_EQ(g_seen_fd, fd);
    EXPECT_EQ(g_seen_pid, 77);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(read_answer(pair[1]), allow ? "id=11 r=0" : "id=12 r=1");
  }

  // An event without its pid is refused and not answered.
  const char malformed[] = "id=13\nfd=3\n";
  ASSERT_EQ(write(pair[1], malformed, sizeof malformed - 1), (ssize_t)(sizeof malformed - 1));
  g_seen_fd = -1;
  EXPECT_EQ(serve_access(&handle, recording_decide, &buffer, &length), -1);
  EXPECT_EQ(g_seen_fd, -1);

  signal_invoked = SIGTERM;
  EXPECT_EQ(serve_access(&handle, recording_decide, &buffer, &length), 1);
  signal_invoked = 0;
  free(buffer);
  close(pair[0]);
  close(pair[1]);
}

TEST(GetFilename, GrowsForLongNames) {
  TempDir dir;
  std::string path = dir.path;
  // Nested directories make a name longer than the first 1024 bytes.
  while (path.size() < 3000) {
    path += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  path += "/file";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  char* buffer = nullptr;
  size_t length = 0;
  const char* name = get_filename(fd, &buffer, &length);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), path);
  EXPECT_EQ(length, 4096u);
  close(fd);
  errno = 0;
  EXPECT_EQ(get_filename(fd, &buffer, &length), nullptr);
  EXPECT_EQ(errno, ENOENT);
  free(buffer);
}

TEST(GetProcessFsuid, OwnAndMissingProcess) {
  EXPECT_EQ(get_process_fsuid((long)getpid()), (long)geteuid());
  errno = 0;
  EXPECT_EQ(get_process_fsuid(999999999L), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(GetFileAccess, DecisionsBeforeTheScan) {
  TempDir dir;
  std::string watched = dir.path + "/watched";
  ASSERT_EQ(mkdir(watched.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((watched + "/skip").c_str(), 0700), 0);
  std::string content = dir.file("watched/content", "some bytes\n");
  std::string empty = dir.file("watched/empty", "");
  std::string excluded = dir.file("watched/skip/content", "x");
  std::string outside = dir.file("outside", "x");
  std::string sibling_dir = dir.path + "/watched2";
  ASSERT_EQ(mkdir(sibling_dir.c_str(), 0700), 0);
  std::string sibling = dir.file("watched2/content", "x");

  setup.ctl_incl = ListInit("ctl_incl", free);
  setup.ctl_excl = ListInit("ctl_excl", free);
  ListAppend(setup.ctl_incl, strdup(watched.c_str()));
  ListAppend(setup.ctl_excl, strdup((watched + "/skip").c_str()));
  char* buffer = nullptr;
  size_t length = 0;
  // A pid without a process: anything that reaches the user lookup is denied
  // there, before any scan.
  const int no_pid = 999999999;
  struct Case {
    std::string path;
    unsigned mask;
    bool allow;
  } cases[] = {
      {content, DAC_EVENT_CLOSE | DAC_EVENT_EXEC, true},  // opens are not asked for
      {empty, DAC_EVENT_OPEN, true},
      {watched, DAC_EVENT_OPEN, true},  // a directory
      {excluded, DAC_EVENT_OPEN, true},
      {outside, DAC_EVENT_OPEN, true},
      {sibling, DAC_EVENT_OPEN, true},  // "watched2" does not lie in "watched"
      {content, DAC_EVENT_OPEN, false},
  };
  for (const Case& c : cases) {
    setup.event_mask = c.mask;
    int fd = open(c.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(get_file_access(fd, no_pid, &buffer, &length), c.allow) << c.path << " " << c.mask;
    close(fd);
  }
  // A descriptor that cannot be examined is denied.
  setup.event_mask = DAC_EVENT_OPEN;
  EXPECT_FALSE(get_file_access(-1, no_pid, &buffer, &length));
  free(buffer);
  ListFree(setup.ctl_incl);
  ListFree(setup.ctl_excl);
  setup.ctl_incl = setup.ctl_excl = nullptr;
}
