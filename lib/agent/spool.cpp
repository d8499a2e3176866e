// The spool file of the HTTP and ICAP agents' objects (see spool.h).
#include "agent/spool.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

constexpr unsigned char kZipPrefix[16] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0xfe, 0x04, 0x00, 0x54, 0x4b, 0x00, 0x00};

// The pages of an object up to this size are kept for the next one: a file
// system frees and allocates again every page of a file cut to nothing (on
// tmpfs the larger part of the cost of spooling a large object).
constexpr int64_t kHeldMax = 8 << 20;

// Cuts the file at the offset; a failure ends the process.
void cut_file(agent_tmpfile* t, int64_t at) {
  if (ftruncate(t->fd, (off_t)at) != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_CLEAN|Cannot clean temporary file: %s"),
           tolva_strerror(errno));
    _exit(74);
  }
  t->size_known = at;
  t->held_end = 0;
  // Cutting to nothing takes every page out of the file, lent or not; a
  // receiver keeps the ones it still reads. A cut inside a page zeroes the
  // rest of that page in place, which a lent file cannot have.
  if (at == 0) t->lent = false;
  else if (t->lent) abort();
}

bool write_prefix(agent_tmpfile* t, const void* data, size_t n) {
  if (t->size_known != 0 || t->daemon) cut_file(t, 0);
  if (!agent_spool_write(t, 0, data, n)) return false;
  t->loff_cur = t->prefix_length = (int64_t)n;
  return true;
}

}  // namespace

void agent_spool_open(agent_tmpfile* t, const char* prefix) {
  t->file = qvn_get_temp_file(prefix, t->path, sizeof t->path, nullptr);
  // A second open file of the same file (the daemon's reads move no offset
  // of the stream), reached through the descriptor that made it (the kernel's
  // link to the open file itself): its name may by now lead elsewhere in a
  // spool directory that others can write.
  int fd = -1;
  if (t->file) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(t->file->stream));
    fd = open(self, O_RDWR | O_CLOEXEC);
  }
  if (!t->file || fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s"),
           t->file ? tolva_strerror(errno) : qvn_get_last_strerror());
    if (t->file) unlink(t->path);
    _exit(73);
  }
  // Unbuffered, so that the file's size and contents are what the daemon and
  // the size checks see.
  setvbuf(t->file->stream, nullptr, _IONBF, 0);
  qvn_file_set_fileno(t->file, fd);
  unlink(t->path);
  t->fd = fd;
  t->size_known = 0;
  t->held_end = 0;
  t->lent = false;
}

int64_t agent_spool_size(agent_tmpfile* t) {
  if (t->size_known >= 0 && !t->daemon) return t->size_known;
  struct stat st;
  if (fstat(t->fd, &st) != 0) {
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_ERROR_TEMPFILE_STAT|Cannot get information about temporary file: %s"),
           tolva_strerror(errno));
    _exit(74);
  }
  if (!t->daemon) t->size_known = st.st_size;
  return st.st_size;
}

void agent_spool_truncate(agent_tmpfile* t) {
  if (t->size_known == 0 && !t->held_end && !t->daemon) return;  // nothing to clean: spares a call per message
  cut_file(t, 0);
}

void agent_spool_forget(agent_tmpfile* t) {
  int64_t end = t->held_end ? t->held_end : agent_spool_size(t);
  if (end > kHeldMax || t->lent) {
    agent_spool_truncate(t);
    return;
  }
  t->size_known = 0;
  t->held_end = end;
}

void agent_spool_drop_held(agent_tmpfile* t) {
  if (t->held_end) cut_file(t, t->size_known);
}

namespace {

// A write that failed with err (0 for one that wrote nothing): logged, and
// where the object ends is not known now, so what an earlier one left in the
// file goes and no one takes it for this one's. False, errno err.
bool write_failed(agent_tmpfile* t, int err) {
  if (!err) err = EIO;
  if (t->held_end) cut_file(t, 0);
  t->size_known = -1;
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
         tolva_strerror(err));
  errno = err;
  return false;
}

// The file holds the object's bytes up to end now.
void written_to(agent_tmpfile* t, int64_t end) {
  if (t->size_known >= 0 && end > t->size_known) t->size_known = end;
  if (t->held_end && t->held_end <= t->size_known) t->held_end = 0;
}

}  // namespace

bool agent_spool_write(agent_tmpfile* t, int64_t offset, const void* data, size_t n) {
  // Bytes past the end touch no byte a receiver was given.
  if (t->lent && n && offset < t->size_known) abort();
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = pwrite(t->fd, p, n, (off_t)offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return write_failed(t, w < 0 ? errno : 0);
    p += w;
    n -= (size_t)w;
    offset += w;
  }
  written_to(t, offset);
  return true;
}

bool agent_spool_splice_in(agent_tmpfile* t, int pipe_fd, size_t n) {
  loff_t at = (loff_t)agent_spool_size(t);
  while (n) {
    ssize_t w = splice(pipe_fd, nullptr, t->fd, &at, n, SPLICE_F_MOVE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return write_failed(t, w < 0 ? errno : 0);
    n -= (size_t)w;
  }
  written_to(t, (int64_t)at);
  return true;
}

bool agent_spool_append(agent_tmpfile* t, const void* data, size_t n) {
  return agent_spool_write(t, agent_spool_size(t), data, n);
}

ssize_t agent_spool_sendfile(agent_tmpfile* t, int socket, int64_t* offset, size_t n) {
  off_t at = (off_t)*offset;
  ssize_t w;
  while ((w = sendfile(socket, t->fd, &at, n)) < 0 && errno == EINTR) {
  }
  if (w > 0) t->lent = true;
  *offset = (int64_t)at;
  return w;
}

ssize_t agent_spool_read(agent_tmpfile* t, int64_t offset, char* data, size_t n) {
  ssize_t r;
  while ((r = n ? pread(t->fd, data, n, (off_t)offset) : 0) < 0 && errno == EINTR) {
  }
  if (r < 0)
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
           tolva_strerror(errno));
  return r;
}

bool agent_spool_zip_prefix(agent_tmpfile* t) { return write_prefix(t, kZipPrefix, sizeof kZipPrefix); }

bool agent_spool_zip_fit(agent_tmpfile* t) {
  unsigned char first[2];
  ssize_t got = agent_spool_read(t, (int64_t)sizeof kZipPrefix, reinterpret_cast<char*>(first), sizeof first);
  if (got < 0) return false;
  if (got < 2) return true;  // too early to tell: the next scan fits it
  // A zlib header: method 8 (deflate), a window of at most 32 KiB, its
  // check bits, no preset dictionary.
  const bool zlib = (first[0] & 0x0f) == 8 && (first[0] >> 4) <= 7 && ((first[0] << 8) | first[1]) % 31 == 0 &&
                    !(first[1] & 0x20);
  // XLEN, the subfield's id "TK" and its length.
  const unsigned char extra[6] = {(unsigned char)(zlib ? 6 : 4), 0, 0x54, 0x4b, (unsigned char)(zlib ? 2 : 0), 0};
  ssize_t w;
  while ((w = pwrite(t->fd, extra, sizeof extra, 10)) < 0 && errno == EINTR) {
  }
  if (w == (ssize_t)sizeof extra) return true;
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
         tolva_strerror(w < 0 ? errno : EIO));
  return false;
}

bool agent_spool_multipart_prefix(agent_tmpfile* t, const char* content_type) {
  std::string prefix = std::string("Content-Type: ") + (content_type ? content_type : "") + "\r\n\r\n";
  return write_prefix(t, prefix.data(), prefix.size());
}

int agent_tmpfile_is_sent(agent_tmpfile* t) {
  if (t->state == TMPF_IDLE) return 1;
  if (t->state == TMPF_RECEIVING) return t->loff_cur >= agent_spool_size(t);
  return t->send_state == SEND_DONE;
}
