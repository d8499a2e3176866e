// writefull: a block larger than a pipe's buffer arrives whole; a write
// that fails, also after a partial one, returns its negative result at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "UnixUtils/writefull.h"

TEST(Writefull, LargeBlockArrivesWhole) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string data(256 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(writefull(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(Writefull, FailingWriteReturnsItsResult) {
  EXPECT_EQ(writefull(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(writefull(fds[1], "", 0), 0);
  close(fds[0]);
  close(fds[1]);
}

// The file size limit cuts the first write short and fails the next one.
void write_past_size_limit() {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {4096, 4096};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
  char path[] = "/tmp/writefull-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) _exit(11);
  unlink(path);
  std::string data(10000, 'x');
  ssize_t r = writefull(fd, data.data(), data.size());
  int err = errno;
  struct stat st;
  fstat(fd, &st);
  _exit(r == -1 && err == EFBIG && st.st_size == 4096 ? 0 : 1);
}

TEST(Writefull, FailureAfterAShortWriteIsReported) {
  EXPECT_EXIT(write_past_size_limit(), testing::ExitedWithCode(0), "");
}
