// The HTTP and ICAP agents' spool file: made unlinked and re-opened apart
// from its stream, its kept size against the file's while the daemon holds
// it, the pages an earlier object leaves for the next one, the prefixes that
// replace each other, and a failed write's error kept past its log line.
#include "agent/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"

namespace {

struct Spool : testing::Test {
  agent_tmpfile t{};
  void SetUp() override { agent_spool_open(&t, "spooltest"); }
  void TearDown() override {
    t.daemon = nullptr;
    qvn_file_close(t.file);
  }
  // The daemon holds the file: only whether it does counts here.
  void hold() { t.daemon = reinterpret_cast<SLoopSocket*>(&t); }
  int64_t real_size() {
    struct stat st;
    return fstat(t.fd, &st) == 0 ? (int64_t)st.st_size : -1;
  }
  std::string contents() {
    std::string s(1 << 16, '\0');
    ssize_t n = pread(t.fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? (size_t)n : 0);
    return s;
  }
};

TEST_F(Spool, UnlinkedFileWhoseSizeIsAskedOnlyWhileTheDaemonHoldsIt) {
  struct stat st;
  ASSERT_EQ(fstat(t.fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_NE(access(t.path, F_OK), 0);
  EXPECT_NE(t.fd, fileno(t.file->stream));  // the daemon's reads move no offset of the stream
  EXPECT_EQ(qvn_file_fileno(t.file), t.fd);

  ASSERT_TRUE(agent_spool_append(&t, "abc", 3));
  ASSERT_EQ(pwrite(t.fd, "de", 2, 3), 2);  // as a daemon that rewrites the object
  EXPECT_EQ(agent_spool_size(&t), 3);
  hold();
  EXPECT_EQ(agent_spool_size(&t), 5);
  ASSERT_TRUE(agent_spool_append(&t, "f", 1));
  EXPECT_EQ(contents(), "abcdef");
  t.daemon = nullptr;
  t.size_known = -1;  // after the verdict
  EXPECT_EQ(agent_spool_size(&t), 6);
  char data[8];
  EXPECT_EQ(agent_spool_read(&t, 2, data, sizeof data), 4);
  EXPECT_EQ(std::string(data, 4), "cdef");

  agent_spool_truncate(&t);
  EXPECT_EQ(real_size(), 0);
  EXPECT_EQ(agent_spool_size(&t), 0);
}

TEST_F(Spool, HeldPagesAreOverwrittenAndCutBeforeAnyoneElseReads) {
  ASSERT_TRUE(agent_spool_append(&t, std::string(100, 'x').data(), 100));
  agent_spool_forget(&t);
  EXPECT_EQ(agent_spool_size(&t), 0);
  EXPECT_EQ(real_size(), 100);
  ASSERT_TRUE(agent_spool_zip_prefix(&t));
  ASSERT_TRUE(agent_spool_append(&t, "new", 3));
  EXPECT_EQ(agent_spool_size(&t), 19);
  EXPECT_EQ(real_size(), 100);
  agent_spool_drop_held(&t);
  EXPECT_EQ(real_size(), 19);
  EXPECT_EQ(contents().substr(16), "new");

  // A large object's pages are not kept.
  const int64_t large = (8 << 20) + 1;
  ASSERT_TRUE(agent_spool_write(&t, large - 1, "y", 1));
  EXPECT_EQ(agent_spool_size(&t), large);
  agent_spool_forget(&t);
  EXPECT_EQ(real_size(), 0);
}

TEST_F(Spool, PrefixReplacesAnEarlierOneWhole) {
  ASSERT_TRUE(agent_spool_multipart_prefix(&t, "multipart/mixed; boundary=b"));
  EXPECT_EQ(contents(), "Content-Type: multipart/mixed; boundary=b\r\n\r\n");
  EXPECT_EQ(t.prefix_length, 45);
  ASSERT_TRUE(agent_spool_zip_prefix(&t));
  EXPECT_EQ(contents(), std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xfe\x04\0TK\0\0", 16));
  EXPECT_EQ(t.loff_cur, 16);
  EXPECT_EQ(t.prefix_length, 16);
  EXPECT_EQ(agent_spool_size(&t), 16);
}

TEST_F(Spool, ZipPrefixTakesTheZlibHeaderIn) {
  // The extra field's length and its subfield's, by the body's first bytes.
  struct Row {
    std::string body;
    const char* extra;
  } rows[] = {
      {"", "\x04\0TK\0\0"},               // nothing to tell by yet
      {"\x78", "\x04\0TK\0\0"},
      {"\x78\x9c\xcb\x48", "\x06\0TK\x02\0"},  // zlib, default level
      {"\x78\x01\x01\x00", "\x06\0TK\x02\0"},  // zlib, fastest
      {"\x78\xbb", "\x04\0TK\0\0"},        // a preset dictionary: no zlib this reads
      {"\x79\x9c", "\x04\0TK\0\0"},        // no deflate
      {"\xcb\x48\xcd\xc9", "\x04\0TK\0\0"},  // raw deflate
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(agent_spool_zip_prefix(&t));
    ASSERT_TRUE(agent_spool_append(&t, r.body.data(), r.body.size()));
    t.lent = true;  // the prefix is never a receiver's
    ASSERT_TRUE(agent_spool_zip_fit(&t));
    t.lent = false;
    EXPECT_EQ(contents(), std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xfe", 10) + std::string(r.extra, 6) + r.body)
        << r.body.size();
    agent_spool_truncate(&t);
  }
}

TEST_F(Spool, FailedWriteKeepsItsErrorAndForgetsTheSize) {
  int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  int saved = dup(t.fd);
  ASSERT_EQ(dup2(ro, t.fd), t.fd);
  errno = 0;
  EXPECT_FALSE(agent_spool_multipart_prefix(&t, nullptr));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(t.prefix_length, 0);
  errno = 0;
  EXPECT_FALSE(agent_spool_append(&t, "abc", 3));
  EXPECT_EQ(errno, EBADF);
  dup2(saved, t.fd);
  close(saved);
  close(ro);
  EXPECT_EQ(t.size_known, -1);
  EXPECT_EQ(agent_spool_size(&t), 0);
}

}  // namespace
