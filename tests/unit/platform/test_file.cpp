// Open files, /dev/fd paths, file information, raw records, path operations,
// directories and temporary files of the platform layer.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

// Exercises the file layer on the real file system and compares its results with direct system
// calls such as stat, fcntl and access. Handles come from the open or temporary file calls, go
// through read, write, seek and truncate, and end in a close that also closes their descriptor. A
// failure is read from the per-thread error state right after the failing call, before another
// call can replace it. Checks that must abort, or that lower a process limit, run in a child so
// that the test process and its handles stay usable.
constexpr FILETIME kEpoch = 116444736000000000ULL;

// One open attempt: the kind, whether the file exists beforehand, and the expected outcome. The
// errno counts only when the open fails, and a null content means there should be no file to read
// afterwards.
struct OpenKindCase {
  int kind;
  bool exists;
  bool opens;
  int err;
  const char* content_after;
};

TEST(FileOpen, CreationKinds) {
  const OpenKindCase cases[] = {
      {QVN_CREATE_NEW, true, false, EEXIST, "old"},  {QVN_CREATE_NEW, false, true, 0, ""},
      {QVN_CREATE_ALWAYS, true, true, 0, ""},        {QVN_OPEN_EXISTING, true, true, 0, "old"},
      {QVN_OPEN_EXISTING, false, false, ENOENT, nullptr}, {QVN_OPEN_ALWAYS, true, true, 0, "old"},
      {QVN_OPEN_ALWAYS, false, true, 0, ""},        {QVN_TRUNCATE_EXISTING, true, true, 0, ""},
      {QVN_TRUNCATE_EXISTING, false, false, ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " exists " << c.exists);
    // A new directory for each row, so a file left by the previous kind cannot decide whether this
    // one exists.
    ScratchDir d;
    std::string p = d / "f";
    if (c.exists) write_file(p, "old");
    _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_WRITE, c.kind);
    EXPECT_EQ(f != nullptr, c.opens);
    if (f) {
      EXPECT_TRUE(is_cloexec(qvn_file_fileno(f)));
      EXPECT_EQ(qvn_file_close(f), 0);
    } else {
      // Compares texts because they can tell apart errno values that share one layer code.
      EXPECT_STREQ(qvn_get_last_strerror(), strerror(c.err));
    }
    // Read after the close, so it shows what reached the disk. For a refused create-new, "old"
    // proves that the failed open did not touch the existing file.
    if (c.content_after) {
      EXPECT_EQ(read_file(p), c.content_after);
    }
    // Only a file this call created gets its mode from the layer, and that must leave group and
    // others without access.
    if (c.opens && !c.exists) {
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(FileOpen, BrokenAccessCodesAndKindsAbort) {
  ScratchDir d;
  std::string p = d / "f";
  write_file(p, "x");
  // A bad access value or a kind outside the known ones ends the process instead of returning
  // null, so callers cannot handle it as an ordinary failure.
  EXPECT_DEATH(qvn_file_open(p.c_str(), nullptr, 0x4, QVN_OPEN_EXISTING), "");
  EXPECT_DEATH(qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ, 6), "");
  EXPECT_DEATH(qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ, 0), "");
  // Accepted and ignored bits.
  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ | 0x10 | 0x20 | 0x10000 | 0x800000, 3);
  ASSERT_NE(f, nullptr);
  // The abort happens in the death test's child, so f is still open here and has to be closed
  // below.
  EXPECT_DEATH(qvn_file_seek(f, 0, 3), "");
  EXPECT_DEATH(qvn_file_set_fileno(f, -1), "");
  qvn_file_close(f);
}

TEST(FileOpen, DevFdPathUsesAPositionedDuplicate) {
  ScratchDir d;
  std::string p = d / "f";
  write_file(p, "hello world");
  // Three descriptors on one file with different rights, to show that the rights of the descriptor
  // itself, not those of the file, limit what can be opened through its path.
  int ro = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  int ap = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int rw = open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  auto devfd = [](int fd) { return "/dev/fd/" + std::to_string(fd); };

  // Writing through a read-only descriptor and reading through a write-only one are both refused
  // with EACCES.
  EXPECT_EQ(qvn_file_open(devfd(ro).c_str(), nullptr, QVN_FILE_WRITE, QVN_OPEN_EXISTING), nullptr);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(EACCES));
  EXPECT_EQ(qvn_file_open(devfd(ap).c_str(), nullptr, QVN_FILE_RDWR, QVN_OPEN_EXISTING), nullptr);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(EACCES));

  // Parks the offset at 6. A handle that kept it would read "world"; the expected "hello" shows
  // that the open starts at offset 0.
  ASSERT_EQ(lseek(rw, 6, SEEK_SET), 6);
  _qvn_file_t_* f = qvn_file_open(devfd(rw).c_str(), nullptr, QVN_FILE_RDWR | QVN_FILE_LOCK, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(qvn_file_fileno(f), rw);
  char buf[6] = {};
  EXPECT_EQ(qvn_file_read(f, buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  // The handle owns only its duplicate, so closing it must leave the caller's descriptor open.
  EXPECT_EQ(qvn_file_close(f), 0);
  EXPECT_TRUE(fd_is_open(rw));

  // The truncating kind works through such a path too, and it empties the file itself.
  f = qvn_file_open(devfd(rw).c_str(), nullptr, QVN_FILE_WRITE, QVN_TRUNCATE_EXISTING);
  ASSERT_NE(f, nullptr);
  qvn_file_close(f);
  EXPECT_EQ(read_file(p), "");
  close(ro);
  close(ap);
  close(rw);
}

TEST(FileIo, ChangeOfDirectionKeepsThePosition) {
  ScratchDir d;
  std::string p = d / "f";
  write_file(p, "abcdefgh");
  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_RDWR, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  ASSERT_EQ(qvn_file_read(f, buf, 3), 3);
  // ISO C streams need a flush or seek between a read and a write, but the caller makes none here.
  // After reading "abc" the position is 3, even if more was read ahead, so "XY" replaces "de" and
  // the next read starts at 5 with "fgh".
  ASSERT_EQ(qvn_file_write(f, "XY", 2), 2);
  ASSERT_EQ(qvn_file_read(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "fgh");
  EXPECT_EQ(qvn_file_read(f, buf, 3), 0);  // end of file is not an error
  ASSERT_EQ(qvn_file_close(f), 0);
  EXPECT_EQ(read_file(p), "abcXYfgh");
}

// A spool on a full disk: the buffered bytes the disk refused are dropped by
// a truncation to at or below what reached the file, never by one above it,
// and the emptied file takes writes again. Runs in a child: 0 when it holds.
void truncate_on_a_full_disk(const std::string& p) {
  // With the signal ignored, a write past the limit fails with an error. By default the signal
  // would kill the child before it could check anything.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{8192, 8192};  // the file size limit stands in for the full disk
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_RDWR, QVN_CREATE_NEW);
  if (!f) _exit(3);
  std::string block(1000, 'x');
  // 20 blocks of 1000 bytes make 20000, well over the limit of 8192. The results are ignored
  // because some of these writes may fail; what matters is the state they leave behind.
  for (int k = 0; k < 20; k++) qvn_file_write(f, block.data(), block.size());
  if (qvn_file_truncate(f, 9000) == 0) _exit(4);  // above what the file holds: data would be lost
  // Nothing that reached the file lies below size 0, so the refused bytes can be dropped and the
  // handle must recover.
  if (qvn_file_truncate(f, 0) != 0) _exit(5);
  if (qvn_file_write(f, "after", 5) != 5 || qvn_file_seek(f, 0, 0) != 0) _exit(6);
  char buf[16] = {};
  if (qvn_file_read(f, buf, sizeof buf) != 5 || strcmp(buf, "after") != 0) _exit(7);
  // A size of 5 shows that the new write began at offset 0 and that none of the refused blocks
  // were written later.
  if (qvn_file_get_size(f) != 5) _exit(8);
  _exit(0);
}

TEST(FileIo, TruncateDropsBytesAFullDiskRefused) {
  ScratchDir d;
  // The child's exit code names the step that failed, from 2 to 8. It leaves through _exit, so the
  // destructor of d runs only in the parent.
  EXPECT_EXIT(truncate_on_a_full_disk(d / "spool"), testing::ExitedWithCode(0), "");
}

TEST(FileIo, TruncateSizeAndAttachedDescriptor) {
  ScratchDir d;
  std::string p = d / "f";
  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_RDWR | QVN_FILE_UNBUFFERED, QVN_CREATE_NEW);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qvn_file_write(f, "0123456789", 10), 10);
  EXPECT_EQ(qvn_file_get_size(f), 10);  // unbuffered: already on disk
  char c;
  // The position is at the end after the write, so there is nothing to read and the result is 0,
  // not an error.
  EXPECT_EQ(qvn_file_read(f, &c, 1), 0);
  ASSERT_EQ(qvn_file_truncate(f, 4), 0);
  // Truncation also moves the position to the new end. Had it stayed at 10, "ab" would land there
  // and leave a gap of zero bytes from 4 to 9, instead of giving "0123ab".
  EXPECT_EQ(qvn_file_seek(f, 0, 1), 4);
  ASSERT_EQ(qvn_file_write(f, "ab", 2), 2);
  ASSERT_EQ(qvn_file_seek(f, 0, 0), 0);
  char buf[7] = {};
  EXPECT_EQ(qvn_file_read(f, buf, 6), 6);
  EXPECT_STREQ(buf, "0123ab");

  int extra = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // The handle takes ownership of the new descriptor: the close below must close it, and the test
  // does not do so itself.
  qvn_file_set_fileno(f, extra);
  EXPECT_EQ(qvn_file_fileno(f), extra);
  EXPECT_DEATH(qvn_file_set_fileno(f, 0), "");
  FILETIME mt = 0;
  int64_t size = 0;
  uint32_t attrs = 0;
  EXPECT_EQ(qvn_file_get_info(f, &mt, &size, &attrs), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(attrs, QVN_FILE_ATTRIBUTE_NORMAL);
  struct stat st;
  stat(p.c_str(), &st);
  // FILETIME counts 100 ns ticks from 1601, so Unix seconds are multiplied by 10,000,000 and
  // shifted by the ticks between 1601 and 1970. Second 1 becomes 116444736010000000. Equality with
  // whole seconds means the layer drops the fraction.
  EXPECT_EQ(mt, (FILETIME)st.st_mtime * 10000000ULL + kEpoch);
  EXPECT_EQ(qvn_file_close(f), 0);
  EXPECT_FALSE(fd_is_open(extra));
  EXPECT_EQ(qvn_file_close(nullptr), 0);
}

// A descriptor is only handed out for a file that holds every byte
// written: bytes the disk refused make it an error with the write's text.
TEST(FileIo, DescriptorOfAFileWhoseBufferCannotBeWrittenIsAnError) {
  // On Linux each write to this device fails with ENOSPC, which gives a full disk without filling
  // one.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  _qvn_file_t_* f = qvn_file_open("/dev/full", nullptr, QVN_FILE_WRITE, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  // Succeeds because the 18 bytes only reach the buffer. Asking for the descriptor then has to
  // write them out, and that is where the device refuses.
  ASSERT_EQ(qvn_file_write(f, "held in the buffer", 18), 18);
  EXPECT_EQ(qvn_file_fileno(f), -1);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(ENOSPC));
  qvn_file_close(f);
}

TEST(FileIo, GetdelimGrowsAndStopsAtTheDelimiter) {
  ScratchDir d;
  std::string p = d / "f";
  std::string longline(5000, 'x');
  write_file(p, "ab\ncd" + std::string("\n") + longline);
  _qvn_file_t_* f = qvn_file_open(p.c_str(), nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  char* line = nullptr;
  // A null line with capacity 0 asks the call to allocate. Line and capacity belong together and
  // are passed back unchanged, because the call may move the buffer when it grows.
  size_t cap = 0;
  // The count includes the delimiter: "ab" plus the newline is 3.
  EXPECT_EQ(qvn_file_getdelim(f, &line, &cap, '\n'), 3);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(cap, 1024u);
  EXPECT_EQ(qvn_file_getdelim(f, &line, &cap, '\n'), 3);
  // The last line ends at the end of the file without a delimiter. Its 5000 characters need 5001
  // bytes with the terminator, so the first buffer of 1024 has to grow.
  EXPECT_EQ(qvn_file_getdelim(f, &line, &cap, '\n'), 5000);
  EXPECT_EQ(std::string(line), longline);
  EXPECT_GE(cap, 5001u);
  // End of file returns 0 and empties the line, so the previous line is not mistaken for a new
  // one.
  EXPECT_EQ(qvn_file_getdelim(f, &line, &cap, '\n'), 0);
  EXPECT_STREQ(line, "");
  // A buffer that exists but claims capacity 0 is a contradiction and aborts.
  size_t zero = 0;
  EXPECT_DEATH(qvn_file_getdelim(f, &line, &zero, '\n'), "");
  free(line);
  qvn_file_close(f);
}

TEST(FileInfo, AttributesOfPathsAndLinks) {
  ScratchDir d;
  write_file(d / "reg", "12345");
  mkdir((d / "dir").c_str(), 0700);
  symlink((d / "dir").c_str(), (d / "ldir").c_str());
  symlink((d / "reg").c_str(), (d / "lreg").c_str());
  symlink((d / "none").c_str(), (d / "dangling").c_str());
  int fd = open((d / "reg").c_str(), O_RDONLY | O_CLOEXEC);
  // A dangling link fails like a missing file but still reports the symlink attribute, because the
  // link itself exists. For a link that resolves, size and time are those of its target.
  struct Case {
    std::string path;
    int result;
    uint32_t attrs;
    // -2 marks a size that is not compared, since the size of a directory depends on the file
    // system. -1 is a real expectation: the size reported when the lookup fails.
    int64_t size;
  } cases[] = {
      {"/tmp/", 0, QVN_FILE_ATTRIBUTE_DIRECTORY, -2},
      {d / "dir///", 0, QVN_FILE_ATTRIBUTE_DIRECTORY, -2},
      {d / "reg", 0, QVN_FILE_ATTRIBUTE_NORMAL, 5},
      {d / "ldir", 0, QVN_FILE_ATTRIBUTE_DIRECTORY | QVN_FILE_ATTRIBUTE_SYMLINK, -2},
      {d / "lreg", 0, QVN_FILE_ATTRIBUTE_NORMAL | QVN_FILE_ATTRIBUTE_SYMLINK, 5},
      {d / "dangling", -1, QVN_FILE_ATTRIBUTE_NORMAL | QVN_FILE_ATTRIBUTE_SYMLINK, -1},
      {d / "none", -1, QVN_FILE_ATTRIBUTE_NORMAL, -1},
      {"/dev/fd/" + std::to_string(fd), 0, QVN_FILE_ATTRIBUTE_NORMAL, 5},
      {"/dev/null", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FILETIME mt = 0;
    int64_t size = 0;
    uint32_t attrs = 0;
    EXPECT_EQ(qvn_filename_get_info(c.path.c_str(), nullptr, &mt, &size, &attrs), c.result);
    EXPECT_EQ(attrs, c.attrs);
    if (c.size != -2) {
      EXPECT_EQ(size, c.size);
    }
    if (c.result == 0) {
      struct stat st;
      stat(c.path.c_str(), &st);
      EXPECT_EQ(mt, (FILETIME)st.st_mtime * 10000000ULL + kEpoch);
    } else {
      // A failed lookup sets the time to all ones, so it cannot pass for a real date.
      EXPECT_EQ(mt, ~0ULL);
      EXPECT_STREQ(qvn_get_last_strerror(), strerror(ENOENT));
    }
  }
  _qvn_file_info info;
  // Directory and name are passed separately and joined by the call; the next call takes a
  // descriptor and no path at all.
  EXPECT_EQ(qvn_fill_info2(d.path.c_str(), "reg", &info), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(qvn_fill_info(nullptr, fd, &info), 0);
  EXPECT_EQ(info.attributes, QVN_FILE_ATTRIBUTE_NORMAL);
  // With no record to fill the call succeeds without regard to the path, even one that does not
  // exist.
  EXPECT_EQ(qvn_fill_info("/nonexistent", -1, nullptr), 0);
  close(fd);
}

TEST(FileInfo, RawRecordRoundTrip) {
  ScratchDir d;
  write_file(d / "a", "a");
  write_file(d / "b", "b");
  chmod((d / "a").c_str(), 0640);
  // Access time first, then modification time. The values differ in both seconds and nanoseconds,
  // so swapped or shortened fields would show.
  QVN_FILE_UTIMENS t = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(qvn_utimens(-1, (d / "a").c_str(), &t), 0);

  unsigned char rec[64];
  // The length is both input and output. 40 is too small for the record, so the call fails with
  // code 8 and stores the needed 48, which lets a caller size its buffer and try again.
  size_t len = 40;
  EXPECT_EQ(qvn_filename_get_raw_info((d / "a").c_str(), nullptr, rec, &len), -1);
  EXPECT_EQ(qvn_get_last_error(), 8u);
  EXPECT_EQ(len, 48u);
  len = sizeof rec;
  ASSERT_EQ(qvn_filename_get_raw_info((d / "a").c_str(), nullptr, rec, &len), 0);
  EXPECT_EQ(len, 48u);
  qvn_file_raw_info r;
  // Copied out because a plain byte array need not be aligned for the struct.
  memcpy(&r, rec, 48);
  EXPECT_EQ(memcmp(r.magic, "UNIX", 4), 0);
  EXPECT_EQ(r.mode & 07777, 0640u);
  EXPECT_EQ(r.times.mtime.sec, 1100000000);
  EXPECT_EQ(r.times.mtime.nsec, 987654321);

  _qvn_file_t_* fb = qvn_file_open((d / "b").c_str(), nullptr, QVN_FILE_RDWR, QVN_OPEN_EXISTING);
  ASSERT_NE(fb, nullptr);
  // Applies the mode and times taken from a to b, which are then read back through other calls.
  ASSERT_EQ(qvn_file_set_raw_info(fb, rec, 48), 0);
  QVN_FILE_UTIMENS got;
  ASSERT_EQ(qvn_fd_get_utimens(qvn_file_fileno(fb), &got), 0);
  EXPECT_EQ(got.atime.sec, 1000000000);
  EXPECT_EQ(got.atime.nsec, 123456789);
  EXPECT_EQ(got.mtime.sec, 1100000000);
  struct stat st;
  stat((d / "b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The length must match exactly: one byte short is rejected as an invalid argument, code 10, and
  // so is a full record whose magic is damaged.
  EXPECT_EQ(qvn_file_set_raw_info(fb, rec, 47), -1);
  EXPECT_EQ(qvn_get_last_error(), 10u);
  rec[0] = 'X';
  EXPECT_EQ(qvn_filename_set_raw_info((d / "b").c_str(), nullptr, rec, 48), -1);
  EXPECT_EQ(qvn_get_last_error(), 10u);
  qvn_file_close(fb);
}

TEST(FilePaths, DeleteEmptiesForHoldersAndSparesLinkTargets) {
  ScratchDir d;
  write_file(d / "f", "secret");
  // Opened before the deletion, so the file can still be examined once its name is gone. Unlinking
  // alone would leave "secret" readable here; size 0 shows that the content was cut as well.
  int holder = open((d / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(qvn_delete_file((d / "f").c_str(), nullptr), 0);
  EXPECT_NE(access((d / "f").c_str(), F_OK), 0);
  struct stat st;
  fstat(holder, &st);
  EXPECT_EQ(st.st_size, 0);
  close(holder);

  // Deleting a link removes the link, never the content of what it points to.
  write_file(d / "target", "keep me");
  symlink((d / "target").c_str(), (d / "link").c_str());
  ASSERT_EQ(qvn_delete_file((d / "link").c_str(), nullptr), 0);
  EXPECT_NE(access((d / "link").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(d / "target"), "keep me");

  int fd = open((d / "target").c_str(), O_RDWR | O_CLOEXEC);
  // A descriptor path leads to the open file itself, so here the content is emptied.
  ASSERT_EQ(qvn_delete_file(("/dev/fd/" + std::to_string(fd)).c_str(), nullptr), 0);
  EXPECT_EQ(read_file(d / "target"), "");
  close(fd);
  EXPECT_EQ(qvn_delete_file((d / "none").c_str(), nullptr), -1);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(ENOENT));
}

TEST(FilePaths, RenameAndCopy) {
  ScratchDir d;
  write_file(d / "a", "AAA");
  write_file(d / "b", "BB");
  // With a last argument of 0 an existing target is left alone; the same call with 1 further down
  // replaces it.
  EXPECT_EQ(qvn_rename_file((d / "a").c_str(), nullptr, (d / "b").c_str(), nullptr, 0), -1);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(EEXIST));
  EXPECT_EQ(read_file(d / "b"), "BB");
  // A descriptor path cannot be renamed, even with replacement allowed. The error is EXDEV, which
  // rename also gives for a move between file systems.
  EXPECT_EQ(qvn_rename_file("/dev/fd/0", nullptr, (d / "c").c_str(), nullptr, 1), -1);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(EXDEV));
  ASSERT_EQ(qvn_rename_file((d / "a").c_str(), nullptr, (d / "c").c_str(), nullptr, 0), 0);
  ASSERT_EQ(qvn_rename_file((d / "c").c_str(), nullptr, (d / "b").c_str(), nullptr, 1), 0);
  EXPECT_EQ(read_file(d / "b"), "AAA");

  std::string big;
  // The letters repeat every 26 bytes, which divides no power of two, so a lost or doubled block
  // of such a size would shift the rest and fail the comparison.
  for (int i = 0; i < 10000; ++i) big += char('a' + i % 26);
  write_file(d / "src", big);
  write_file(d / "dst", "old");
  // Without a flag an existing destination is refused and keeps its content. Appending and
  // replacing must be asked for.
  EXPECT_EQ(qvn_copy_file((d / "src").c_str(), nullptr, (d / "dst").c_str(), nullptr, 0), -1);
  EXPECT_EQ(read_file(d / "dst"), "old");
  ASSERT_EQ(qvn_copy_file((d / "src").c_str(), nullptr, (d / "dst").c_str(), nullptr, QVN_COPY_APPEND), 0);
  EXPECT_EQ(read_file(d / "dst"), "old" + big);
  ASSERT_EQ(qvn_copy_file((d / "src").c_str(), nullptr, (d / "dst").c_str(), nullptr, QVN_COPY_REPLACE), 0);
  EXPECT_EQ(read_file(d / "dst"), big);
  ASSERT_EQ(qvn_copy_file((d / "src").c_str(), nullptr, (d / "new").c_str(), nullptr, 0), 0);
  EXPECT_EQ(read_file(d / "new"), big);
  // Appending needs a destination that already exists; it does not create one.
  EXPECT_EQ(qvn_copy_file((d / "src").c_str(), nullptr, (d / "absent").c_str(), nullptr, QVN_COPY_APPEND), -1);
}

TEST(FilePaths, SmallPathHelpers) {
  EXPECT_EQ(qvn_fd_parse("/dev/fd/12"), 12);
  EXPECT_EQ(qvn_fd_parse("/dev/fd/x"), -1);
  EXPECT_EQ(qvn_fd_parse("/dev/fd/"), -1);
  EXPECT_EQ(qvn_fd_parse("/tmp/x"), -1);
  EXPECT_STREQ(qvn_basename("/a/b/c.txt"), "c.txt");
  EXPECT_STREQ(qvn_basename("plain"), "plain");
  EXPECT_STREQ(qvn_basename("/a/"), "");

  // The capacity includes the terminator. "/tmp" plus a slash needs 6, so with 5 the text stays as
  // it was instead of being cut. An empty string stays empty, since a slash would turn it into the
  // root directory.
  struct {
    const char* in;
    size_t cap;
    const char* out;
  } seps[] = {{"", 8, ""}, {"/tmp", 8, "/tmp/"}, {"/tmp/", 8, "/tmp/"}, {"/tmp", 5, "/tmp"}, {"/tmp", 6, "/tmp/"}};
  for (const auto& c : seps) {
    char buf[16] = {};
    strcpy(buf, c.in);
    qvn_append_dir_separator_m(buf, c.cap);
    EXPECT_STREQ(buf, c.out) << c.in << " cap " << c.cap;
  }
  wchar_t w[8] = L"ab";
  qvn_append_dir_separator_m(w, 8);
  EXPECT_EQ(std::wstring(w), L"ab/");
  char16_t u[8] = u"ab";
  qvn_append_dir_separator_m(u, 8);
  EXPECT_EQ(std::u16string(u), u"ab/");

  char buf[8];
  // A path that does not fit is cut, not refused: 8 bytes hold 7 characters and the terminator,
  // and the result is the stored length. With size 0 there is no room even for the terminator,
  // hence -1.
  EXPECT_EQ(qvn_get_long_path_name("/a/long/path", nullptr, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "/a/long");
  EXPECT_EQ(qvn_get_long_path_name("/a", nullptr, buf, 0), -1);

  ScratchDir d;
  write_file(d / "t", "");
  symlink((d / "t").c_str(), (d / "l").c_str());
  char real[1024];
  ASSERT_EQ(qvn_get_link_destination((d / "l").c_str(), nullptr, real, sizeof real), 0);
  // Resolving the target as well allows for links in the path of the scratch directory. With a
  // null buffer realpath allocates the result, which is why it is freed below.
  char* expect = realpath((d / "t").c_str(), nullptr);
  EXPECT_STREQ(real, expect);
  free(expect);
  EXPECT_GT(qvn_disk_free_space(d.path.c_str()), 0);
  EXPECT_EQ(qvn_disk_free_space((d / "none").c_str()), -1);
  EXPECT_EQ(qvn_file_lock(nullptr, 0, 1), -1);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(EOPNOTSUPP));
}

TEST(Directories, CreateParentsAndListWithoutDots) {
  ScratchDir d;
  mkdir((d / "a").c_str(), 0700);
  std::string abc = d / "a/b/c";
  ASSERT_EQ(qvn_directory_create(abc.c_str()), 0);
  // Repeating the call on an existing directory is a success, so callers need not check first.
  EXPECT_EQ(qvn_directory_create(abc.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(abc.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  write_file(d / "a/file", "xyz");
  write_file(d / "blocker", "");
  // A regular file stands where a parent directory is needed, so the path cannot be created.
  EXPECT_EQ(qvn_directory_create((d / "blocker/sub").c_str()), -1);

  _qvn_dir_t_* dir = qvn_dir_open((d / "a").c_str(), nullptr);
  ASSERT_NE(dir, nullptr);
  std::set<std::string> names;
  const char* name;
  _qvn_file_info info;
  while (qvn_dir_next(dir, &name, &info) == 0) {
    // The set copies the name at once, so the test does not depend on how long the pointer stays
    // valid.
    names.insert(name);
    if (std::string(name) == "file") {
      EXPECT_EQ(info.size, 3);
      EXPECT_EQ(info.attributes, QVN_FILE_ATTRIBUTE_NORMAL);
    } else {
      EXPECT_EQ(info.attributes, QVN_FILE_ATTRIBUTE_DIRECTORY);
    }
  }
  // No dot entries, and no "c" either: the listing does not go down into subdirectories.
  EXPECT_EQ(names, (std::set<std::string>{"b", "file"}));
  // The end is stable: a further call still returns -1, and both outputs may be null.
  EXPECT_EQ(qvn_dir_next(dir, nullptr, nullptr), -1);
  EXPECT_EQ(qvn_dir_close(dir), 0);
  EXPECT_EQ(qvn_dir_close(nullptr), 0);
  EXPECT_EQ(qvn_dir_open((d / "none").c_str(), nullptr), nullptr);
  // Deletion is not recursive. Here b still holds c, so it must stay.
  EXPECT_EQ(qvn_directory_delete((d / "a/b").c_str()), -1);  // not empty
  EXPECT_EQ(qvn_directory_delete(abc.c_str()), 0);
}

// Checks what every spool file must be: a fresh private file, close-on-exec,
// readable and writable through one handle.
void expect_private_rw_file(_qvn_file_t_* f) {
  int fd = qvn_file_fileno(f);
  struct stat st;
  // A failed assertion leaves only this helper; the calling test carries on with its own cleanup.
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Must come before the write below, which makes the file 10 bytes long.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(is_cloexec(fd));
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  ASSERT_EQ(qvn_file_write(f, "spool data", 10), 10);
  ASSERT_EQ(qvn_file_seek(f, 0, 0), 0);
  char buf[11] = {};
  EXPECT_EQ(qvn_file_read(f, buf, 10), 10);
  EXPECT_STREQ(buf, "spool data");
}

TEST(TempFiles, NamePatternModeAndDirectory) {
  const char* old = getenv("TMPDIR");
  // Changing the environment can invalidate the pointer from getenv, so the value is copied.
  // Afterwards old serves only to tell a variable that was unset from one that was empty.
  std::string saved = old ? old : "";
  unsetenv("TMPDIR");
  char dir[64];
  EXPECT_EQ(qvn_get_temp_dir(dir, sizeof dir), 0);
  EXPECT_STREQ(dir, "/tmp");
  char path[1024];
  _qvn_file_t_* f = qvn_get_temp_file("httptmp", path, sizeof path, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/httptmp\\.[A-Za-z0-9]{6}"))) << path;
  expect_private_rw_file(f);
  EXPECT_EQ(access(path, F_OK), 0);  // the plain form leaves the name to its caller
  // This file lies in /tmp, outside any scratch directory, so nothing else would remove it.
  unlink(path);
  qvn_file_close(f);

  ScratchDir d;
  setenv("TMPDIR", d.path.c_str(), 1);
  // The form that returns only a name still creates the file, which reserves the name.
  ASSERT_EQ(qvn_get_temp_file_name("x", path, sizeof path, nullptr), 0);
  EXPECT_EQ(std::string(path).rfind(d.path + "/x.", 0), 0u) << path;
  EXPECT_EQ(access(path, F_OK), 0);
  // The given directory ends in a slash, and the expected prefix shows that no second one is
  // added.
  f = qvn_get_temp_file("y", path, sizeof path, (d.path + "/").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(path).rfind(d.path + "/y.", 0), 0u) << path;
  qvn_file_close(f);
  // A missing directory is neither created nor replaced by TMPDIR, which is valid at this point.
  EXPECT_EQ(qvn_get_temp_file("z", path, sizeof path, (d.path + "/none").c_str()), nullptr);
  EXPECT_STREQ(qvn_get_last_strerror(), strerror(ENOENT));
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(TempFiles, SpoolFileIsAlreadyUnlinked) {
  ScratchDir d;
  char path[1024];
  _qvn_file_t_* f = qvn_get_temp_file_unlinked("smfitmp", path, sizeof path, d.path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(std::regex_match(path, std::regex(d.path + "/smfitmp\\.[A-Za-z0-9]{6}"))) << path;
  // The name is still reported but no longer exists. The file lives on through the handle with a
  // link count of 0, and the system frees it when the last descriptor closes.
  EXPECT_NE(access(path, F_OK), 0);
  struct stat st;
  ASSERT_EQ(fstat(qvn_file_fileno(f), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  expect_private_rw_file(f);
  qvn_file_close(f);
}

// Shared by the two callbacks below, which are plain functions and receive only the path. It has
// to be cleared before a run whose calls are counted.
std::vector<std::string> g_seen;
int refuse_three(const char* path) {
  g_seen.push_back(path);
  // Nonzero refuses a candidate and asks for another. The path is added before the size is tested,
  // so calls one to three return 1 and the fourth returns 0.
  return g_seen.size() <= 3 ? 1 : 0;
}
int refuse_all(const char* path) {
  g_seen.push_back(path);
  return 1;
}

TEST(TempFiles, NameFormatTriesDistinctCandidates) {
  ScratchDir d;
  // The number fills in as eight hex digits. Neither sub nor dir exists yet, so the call has to
  // create the parents too.
  std::string format = d.path + "/sub/dir/q%08x.tmp";
  char path[1024];
  g_seen.clear();
  ASSERT_EQ(qvn_create_temp_file_name_format(format.c_str(), path, sizeof path, refuse_three), 0);
  ASSERT_EQ(g_seen.size(), 4u);
  EXPECT_EQ(std::set<std::string>(g_seen.begin(), g_seen.end()).size(), 4u);
  // The result is the candidate the callback accepted, which is the last one it saw.
  EXPECT_EQ(g_seen.back(), path);
  EXPECT_TRUE(std::regex_match(path, std::regex(d.path + "/sub/dir/q[0-9a-f]{8}\\.tmp"))) << path;
  struct stat st;
  EXPECT_EQ(stat((d.path + "/sub/dir").c_str(), &st), 0);

  g_seen.clear();
  EXPECT_EQ(qvn_create_temp_file_name_format(format.c_str(), path, sizeof path, refuse_all), -1);
  // The search is bounded: after 32 refusals it gives up with code 20 and empties the path, so a
  // refused name cannot be used by mistake.
  EXPECT_EQ(g_seen.size(), 32u);
  EXPECT_EQ(qvn_get_last_error(), 20u);
  EXPECT_STREQ(path, "");

  char small[8];
  // The formatted path does not fit in 8 bytes, which is reported as code 8 and not as a run of
  // refusals.
  EXPECT_EQ(qvn_create_temp_file_name_format(format.c_str(), small, sizeof small, refuse_all), -1);
  EXPECT_EQ(qvn_get_last_error(), 8u);

  // This variant takes no callback and creates the file itself.
  ASSERT_EQ(qvn_get_temp_file_name_format(format.c_str(), path, sizeof path), 0);
  EXPECT_EQ(stat(path, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Descriptors, CloexecFlagsAndNoatime) {
  ScratchDir d;
  write_file(d / "f", "x");
  // Opened without O_CLOEXEC on purpose, so the flag seen below can only come from the call under
  // test.
  int fd = open((d / "f").c_str(), O_RDONLY);
  EXPECT_EQ(qvn_setfd_cloexec(fd), 0);
  EXPECT_TRUE(is_cloexec(fd));
  EXPECT_EQ(qvn_fcntl_flags(fd, O_NONBLOCK), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int r = qvn_setfd_noatime(fd);
  // Linux allows O_NOATIME only to the owner of the file or a privileged process. A result of 2 is
  // therefore accepted too, and the flag is checked only after 0.
  EXPECT_TRUE(r == 0 || r == 2);
  if (r == 0) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NOATIME);
  }
  close(fd);
  // The two calls treat a closed descriptor differently: this one aborts, the next returns -1.
  EXPECT_DEATH(qvn_setfd_cloexec(fd), "");
  EXPECT_EQ(qvn_fcntl_flags(fd, O_NONBLOCK), -1);
}

// Waits for a file to appear, bounded; the started program is not ours to wait for.
bool wait_for_file(const std::string& p, std::chrono::seconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Tests for content, not mere existence: a file that is still empty counts as not there yet.
    if (!read_file(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Execute, StartsDetachedAndLeavesTheProgramModeAlone) {
  ScratchDir d;
  std::string prog = d / "prog";
  // The script writes its first argument, its process group and its process id to a temporary name
  // and then renames it. The rename is atomic, so the waiting test sees the complete line or no
  // file.
  write_file(prog, "#!/bin/sh\necho \"$1 $(ps -o pgid= -p $$ | tr -d ' ') $$\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n");
  // Includes the set-user-ID bit, so the last check would notice if starting the program cleared
  // it or changed any permission.
  ASSERT_EQ(chmod(prog.c_str(), 04710), 0);
  std::string out = d / "out";
  std::string arg1 = "hello";
  // Holds pointers into the strings above, which must stay alive for the call. The first entry is
  // the program itself and a null ends the list.
  char* argv[] = {prog.data(), arg1.data(), out.data(), nullptr};
  ASSERT_EQ(qvn_execute(prog.c_str(), argv), 0);
  // A result of 0 from the start says only that the program was launched, so its output has to be
  // awaited separately.
  ASSERT_TRUE(wait_for_file(out, std::chrono::seconds(20)));
  std::istringstream in(read_file(out));
  std::string word;
  long pgid = 0, pid = 0;
  in >> word >> pgid >> pid;
  EXPECT_EQ(word, "hello");
  EXPECT_EQ(pgid, pid);  // leader of its own process group
  struct stat st;
  ASSERT_EQ(stat(prog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04710u);
}

}  // namespace
