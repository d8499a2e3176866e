// Open files over stdio with optional advisory locking, /dev/fd/N paths, file
// information as FILETIME with attribute bits, the portable raw record, and
// the path operations (delete, rename, copy and append). Owns the handles it
// returns; every failure goes to the per-thread error state. It never changes
// a file's mode or owner unless asked to by a raw record.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/qvn_time.h"

thread_local char last_filename[1024];

namespace {


void set_errno_state(int e) { qvn_set_errno(QVN_ETYPE_ERRNO, e); }
int fail_errno(int e) {
  set_errno_state(e);
  return -1;
}
int fail_layer(unsigned code) {
  qvn_set_last_error(code);
  return -1;
}

struct open_mode {
  int flags;
  const char* stream_mode;
  int lock_type;
};

// Decodes an access code and creation kind; anything outside the lists is a
// programming error of the caller.
open_mode decode_open(unsigned access, int kind) {
  constexpr unsigned kIgnored = 0x10 | 0x20 | 0x00FF0000;
  constexpr unsigned kKnown = 3 | QVN_FILE_LOCK | QVN_FILE_UNBUFFERED | kIgnored;
  if (access & ~kKnown) abort();
  open_mode m{};
  switch (access & 3) {
    case 0:
    case 1: m = {O_RDONLY, "r", LOCK_SH}; break;
    case 2: m = {O_WRONLY, "w", LOCK_EX}; break;
    default: m = {O_RDWR, "r+", LOCK_EX}; break;
  }
  switch (kind) {
    case QVN_CREATE_NEW: m.flags |= O_CREAT | O_EXCL | O_TRUNC; break;
    case QVN_CREATE_ALWAYS: m.flags |= O_CREAT | O_TRUNC; break;
    case QVN_OPEN_EXISTING: break;
    case QVN_OPEN_ALWAYS: m.flags |= O_CREAT; break;
    case QVN_TRUNCATE_EXISTING: m.flags |= O_TRUNC; break;
    default: abort();
  }
  return m;
}

// Reuses an already open descriptor N of a /dev/fd/N path: checks that it
// allows the access, then works on a positioned duplicate.
int open_dev_fd(int n, const open_mode& m) {
  int fl = fcntl(n, F_GETFL);
  if (fl < 0) return fail_errno(errno);
  int acc = fl & O_ACCMODE;
  int want = m.flags & O_ACCMODE;
  bool reads = want == O_RDONLY || want == O_RDWR;
  bool writes = want == O_WRONLY || want == O_RDWR;
  if ((reads && acc == O_WRONLY) || (writes && (acc == O_RDONLY || (fl & O_APPEND)))) return fail_errno(EACCES);
  if ((m.flags & O_TRUNC) && ftruncate(n, 0) != 0) return fail_errno(errno);
  if (lseek(n, 0, SEEK_SET) < 0) return fail_errno(errno);
  int d = fcntl(n, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail_errno(errno);
  return d;
}

}  // namespace

// Wraps an open descriptor into a handle; on failure the descriptor is closed.
static _qvn_file_t_* file_from_fd(int fd, const char* mode, bool unbuffered) {
  qvn_setfd_cloexec(fd);
  FILE* f = fdopen(fd, mode);
  if (!f) {
    int e = errno;
    close(fd);
    set_errno_state(e);
    return nullptr;
  }
  if (unbuffered && setvbuf(f, nullptr, _IONBF, 0) != 0) {
    int e = errno;
    fclose(f);
    set_errno_state(e ? e : EINVAL);
    return nullptr;
  }
  auto* h = static_cast<_qvn_file_t_*>(malloc(sizeof(_qvn_file_t_)));
  if (!h) {
    fclose(f);
    set_errno_state(ENOMEM);
    return nullptr;
  }
  h->stream = f;
  h->attached_fd = -1;
  h->last_op = 0;
  return h;
}

// Used by the temporary-file functions.
_qvn_file_t_* qvn_file_from_fd_internal(int fd, const char* mode) { return file_from_fd(fd, mode, false); }

_qvn_file_t_* qvn_file_open(const char* path, const _qvn_filename_attrs_t_* attrs, unsigned access, int kind) {
  return qvn_file_open_timeout(path, attrs, access, kind, 0);
}

_qvn_file_t_* qvn_file_open_timeout(const char* path, const _qvn_filename_attrs_t_*, unsigned access, int kind,
                                    int timeout_ms) {
  open_mode m = decode_open(access, kind);
  int step = std::max(timeout_ms / 5, 200);
  int fd;
  int n = qvn_fd_parse(path);
  if (n >= 0) {
    fd = open_dev_fd(n, m);
    if (fd < 0) return nullptr;
  } else {
    // With the lock bit the file is emptied only once the lock is held:
    // emptying it first would destroy what another holder of the lock is
    // working on, even when this open then gives up.
    bool lock = access & QVN_FILE_LOCK;
    int flags = lock ? m.flags & ~O_TRUNC : m.flags;
    fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
      set_errno_state(errno);
      return nullptr;
    }
    if (lock) {
      int remaining = timeout_ms;
      while (flock(fd, m.lock_type | LOCK_NB) != 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) {
          close(fd);
          set_errno_state(e);
          return nullptr;
        }
        if (remaining <= 0) {
          close(fd);
          qvn_set_last_error(15);
          return nullptr;
        }
        qvn_msleep(std::min(remaining, step));
        remaining -= step;
      }
      if ((m.flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        set_errno_state(e);
        return nullptr;
      }
    }
  }
  snprintf(last_filename, sizeof last_filename, "%s", path);
  return file_from_fd(fd, m.stream_mode, access & QVN_FILE_UNBUFFERED);
}

namespace {
// Holds the stream's own lock for one call, so a handle shared by two threads
// is never corrupted.
struct stream_lock {
  FILE* f;
  explicit stream_lock(FILE* s) : f(s) { flockfile(f); }
  ~stream_lock() { funlockfile(f); }
  stream_lock(const stream_lock&) = delete;
  stream_lock& operator=(const stream_lock&) = delete;
};

// stdio needs a positioning call between a read and a write on one stream.
int turn_direction(_qvn_file_t_* file, int op) {
  if (file->last_op != 0 && file->last_op != op && fseeko(file->stream, 0, SEEK_CUR) != 0) return -1;
  file->last_op = op;
  return 0;
}
}  // namespace

ssize_t qvn_file_read(_qvn_file_t_* file, void* buffer, size_t n) {
  stream_lock lk(file->stream);
  if (turn_direction(file, 1) != 0) return fail_errno(errno);
  size_t got = fread(buffer, 1, n, file->stream);
  if (got < n && ferror(file->stream)) return fail_errno(errno ? errno : EIO);
  return (ssize_t)got;
}

ssize_t qvn_file_write(_qvn_file_t_* file, const void* bytes, size_t n) {
  stream_lock lk(file->stream);
  if (turn_direction(file, 2) != 0) return fail_errno(errno);
  size_t put = fwrite(bytes, 1, n, file->stream);
  if (put < n) return fail_errno(errno ? errno : EIO);
  return (ssize_t)n;
}

int qvn_file_flush(_qvn_file_t_* file) {
  stream_lock lk(file->stream);
  file->last_op = 0;
  if (fflush(file->stream) != 0) return fail_errno(errno);
  return 0;
}

int64_t qvn_file_seek(_qvn_file_t_* file, int64_t offset, int whence) {
  int w;
  switch (whence) {
    case 0: w = SEEK_SET; break;
    case 1: w = SEEK_CUR; break;
    case 2: w = SEEK_END; break;
    default: abort();
  }
  stream_lock lk(file->stream);
  if (fseeko(file->stream, offset, w) != 0) return fail_errno(errno);
  file->last_op = 0;
  off_t pos = ftello(file->stream);
  if (pos < 0) return fail_errno(errno);
  return pos;
}

int qvn_file_truncate(_qvn_file_t_* file, int64_t length) {
  stream_lock lk(file->stream);
  if (fflush(file->stream) != 0) {
    // A full disk (or a size limit) refused the buffered bytes. Where they
    // would all lie at or past the new end they are cut off anyway: they are
    // dropped, so that emptying a spool needs no space. Below it they were
    // data the caller keeps, and the truncation fails.
    int e = errno;
    off_t written = lseek(fileno(file->stream), 0, SEEK_CUR);
    if (written < 0 || length > written) return fail_errno(e);
    __fpurge(file->stream);
  }
  file->last_op = 0;
  if (ftruncate(fileno(file->stream), length) != 0) return fail_errno(errno);
  if (fseeko(file->stream, length, SEEK_SET) != 0) return fail_errno(errno);
  clearerr(file->stream);
  return 0;
}

int64_t qvn_file_get_size(_qvn_file_t_* file) {
  struct stat st;
  if (fstat(fileno(file->stream), &st) != 0) return fail_errno(errno);
  return st.st_size;
}

int qvn_file_get_mtime(_qvn_file_t_* file, FILETIME* mtime) {
  struct stat st;
  if (fstat(fileno(file->stream), &st) != 0) return fail_errno(errno);
  if (mtime) *mtime = qvn_time_to_filetime(st.st_mtime);
  return 0;
}

int qvn_file_get_info(_qvn_file_t_* file, FILETIME* mtime, int64_t* size, uint32_t* attributes) {
  if (qvn_file_flush(file) != 0) return -1;
  _qvn_file_info info;
  int r = qvn_fill_info(nullptr, fileno(file->stream), &info);
  if (mtime) *mtime = info.mtime;
  if (size) *size = info.size;
  if (attributes) *attributes = info.attributes;
  return r;
}

void qvn_file_set_fileno(_qvn_file_t_* file, int fd) {
  if (file->attached_fd != -1 || fd < 0) abort();
  file->attached_fd = fd;
}

int qvn_file_fileno(_qvn_file_t_* file) {
  stream_lock lk(file->stream);
  file->last_op = 0;
  // Whoever takes the descriptor reads the file through it: bytes that
  // could not leave the buffer (a full disk) make the file incomplete, and
  // a descriptor to it would hand over a cut copy as if it were whole.
  if (fflush(file->stream) != 0) return fail_errno(errno);
  return file->attached_fd != -1 ? file->attached_fd : fileno(file->stream);
}

int qvn_file_close(_qvn_file_t_* file) {
  if (!file) return 0;
  int r = 0, e = 0;
  if (fclose(file->stream) != 0) {
    r = -1;
    e = errno;
  }
  if (file->attached_fd != -1 && close(file->attached_fd) != 0 && r == 0) {
    r = -1;
    e = errno;
  }
  free(file);
  if (r) set_errno_state(e);
  return r;
}

ssize_t qvn_file_getdelim(_qvn_file_t_* file, char** line, size_t* capacity, int delimiter) {
  if (!*line) {
    *line = static_cast<char*>(malloc(1024));
    if (!*line) return fail_errno(ENOMEM);
    *capacity = 1024;
  } else if (*capacity == 0) {
    abort();
  }
  stream_lock lk(file->stream);
  if (turn_direction(file, 1) != 0) return fail_errno(errno);
  size_t count = 0;
  for (;;) {
    int c = getc_unlocked(file->stream);
    if (c == EOF) {
      if (ferror(file->stream)) return fail_errno(errno ? errno : EIO);
      break;
    }
    if (count + 1 >= *capacity) {
      if (*capacity > SIZE_MAX / 2) return fail_errno(ENOMEM);
      char* grown = static_cast<char*>(realloc(*line, *capacity * 2));
      if (!grown) return fail_errno(ENOMEM);
      *line = grown;
      *capacity *= 2;
    }
    (*line)[count++] = (char)c;
    if (c == (unsigned char)delimiter) break;
  }
  (*line)[count] = '\0';
  return (ssize_t)count;
}

// ------------------------------------------------------------- raw records

static void raw_from_stat(const struct stat& st, qvn_file_raw_info* r) {
  memcpy(r->magic, "UNIX", 4);
  r->mode = st.st_mode;
  r->uid = st.st_uid;
  r->gid = st.st_gid;
  r->times.atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  r->times.mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Reads the raw record of the path (links followed) or, with a null path, of fd.
static int get_raw(const char* path, int fd, void* buffer, size_t* length) {
  size_t have = *length;
  *length = QVN_FILE_RAW_INFO_SIZE;
  if (have < QVN_FILE_RAW_INFO_SIZE) return fail_layer(8);
  struct stat st;
  if ((path ? stat(path, &st) : fstat(fd, &st)) != 0) return fail_errno(errno);
  qvn_file_raw_info r;
  raw_from_stat(st, &r);
  memcpy(buffer, &r, sizeof r);
  return 0;
}

static int set_raw(const char* path, int fd, const void* record, size_t length) {
  if (length != QVN_FILE_RAW_INFO_SIZE || memcmp(record, "UNIX", 4) != 0) return fail_layer(10);
  qvn_file_raw_info r;
  memcpy(&r, record, sizeof r);
  int result = 0;
  if ((path ? chmod(path, r.mode & 07777) : fchmod(fd, r.mode & 07777)) != 0) {
    set_errno_state(errno);
    result = -1;
  }
  if (qvn_utimens(fd, path, &r.times) != 0) result = -1;
  // The owner is applied when the caller may; a failure is not the caller's concern.
  if (path) {
    if (chown(path, r.uid, r.gid) != 0) {
    }
  } else if (fchown(fd, r.uid, r.gid) != 0) {
  }
  return result;
}

int qvn_file_get_raw_info(_qvn_file_t_* file, void* buffer, size_t* length) {
  return get_raw(nullptr, fileno(file->stream), buffer, length);
}

int qvn_file_set_raw_info(_qvn_file_t_* file, const void* record, size_t length) {
  if (qvn_file_flush(file) != 0) return -1;
  return set_raw(nullptr, fileno(file->stream), record, length);
}

int qvn_file_lock(_qvn_file_t_*, int64_t, int64_t) { return fail_errno(EOPNOTSUPP); }
int qvn_file_unlock(_qvn_file_t_*, int64_t, int64_t) { return fail_errno(EOPNOTSUPP); }

// -------------------------------------------------------------------- paths

int qvn_fd_parse(const char* path) {
  static constexpr char kPrefix[] = "/dev/fd/";
  if (!path || strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* p = path + sizeof kPrefix - 1;
  if (*p < '0' || *p > '9') return -1;
  return atoi(p);
}

static void fill_from_stat(const struct stat& st, _qvn_file_info* info) {
  info->mtime = qvn_time_to_filetime(st.st_mtime);
  info->size = st.st_size;
  info->attributes = 0;
  if (S_ISDIR(st.st_mode)) info->attributes = QVN_FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(st.st_mode)) info->attributes = QVN_FILE_ATTRIBUTE_NORMAL;
}

int qvn_fill_info(const char* path, int fd, _qvn_file_info* info) {
  if (!info) return 0;
  struct stat st;
  if (!path) {
    if (fstat(fd, &st) != 0) {
      int e = errno;
      *info = {~0ULL, -1, QVN_FILE_ATTRIBUTE_NORMAL};
      return fail_errno(e);
    }
    fill_from_stat(st, info);
    return 0;
  }
  int n = qvn_fd_parse(path);
  if (n >= 0) return qvn_fill_info(nullptr, n, info);
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  uint32_t link = 0;
  int r = lstat(p.c_str(), &st);
  if (r == 0 && S_ISLNK(st.st_mode)) {
    link = QVN_FILE_ATTRIBUTE_SYMLINK;
    r = stat(p.c_str(), &st);
  }
  if (r != 0) {
    int e = errno;
    *info = {~0ULL, -1, QVN_FILE_ATTRIBUTE_NORMAL | link};
    return fail_errno(e);
  }
  fill_from_stat(st, info);
  info->attributes |= link;
  return 0;
}

int qvn_fill_info2(const char* dir, const char* name, _qvn_file_info* info) {
  std::string p(dir);
  p += '/';
  p += name;
  return qvn_fill_info(p.c_str(), -1, info);
}

int qvn_filename_get_info(const char* path, const _qvn_filename_attrs_t_*, FILETIME* mtime, int64_t* size,
                          uint32_t* attributes) {
  _qvn_file_info info;
  int r = qvn_fill_info(path, -1, &info);
  if (mtime) *mtime = info.mtime;
  if (size) *size = info.size;
  if (attributes) *attributes = info.attributes;
  return r;
}

int qvn_filename_get_attributes(const char* path, const _qvn_filename_attrs_t_* attrs, uint32_t* attributes) {
  return qvn_filename_get_info(path, attrs, nullptr, nullptr, attributes);
}

int qvn_get_file_mtime(const char* path, const _qvn_filename_attrs_t_* attrs, FILETIME* mtime) {
  return qvn_filename_get_info(path, attrs, mtime, nullptr, nullptr);
}

int qvn_set_file_attributes(const char*, const _qvn_filename_attrs_t_*, uint32_t) { return 0; }

int qvn_filename_get_raw_info(const char* path, const _qvn_filename_attrs_t_*, void* buffer, size_t* length) {
  int n = qvn_fd_parse(path);
  return n >= 0 ? get_raw(nullptr, n, buffer, length) : get_raw(path, -1, buffer, length);
}

int qvn_filename_set_raw_info(const char* path, const _qvn_filename_attrs_t_*, const void* record, size_t length) {
  int n = qvn_fd_parse(path);
  return n >= 0 ? set_raw(nullptr, n, record, length) : set_raw(path, -1, record, length);
}

// Empties the file first so that holders of open descriptors see no content,
// then removes the name. A symbolic link is only removed: emptying through it
// would destroy the data of the file it points to, which is not being deleted.
int qvn_delete_file(const char* path, const _qvn_filename_attrs_t_*) {
  int n = qvn_fd_parse(path);
  if (n >= 0) return ftruncate(n, 0) == 0 ? 0 : fail_errno(errno);
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ELOOP) return fail_errno(errno);
  } else {
    struct stat st;
    int r = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ftruncate(fd, 0) : 0;
    int e = errno;
    close(fd);
    if (r != 0) return fail_errno(e);
  }
  if (unlink(path) != 0) return fail_errno(errno);
  return 0;
}

int qvn_rename_file(const char* from, const _qvn_filename_attrs_t_*, const char* to, const _qvn_filename_attrs_t_*,
                    unsigned flags) {
  if (qvn_fd_parse(from) >= 0 || qvn_fd_parse(to) >= 0) return fail_errno(EXDEV);
  if (flags & QVN_RENAME_REPLACE) return rename(from, to) == 0 ? 0 : fail_errno(errno);
  // Without replace the check and the rename are one step, so a target made
  // meanwhile is never overwritten.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return fail_errno(errno);
  struct stat st;
  if (lstat(to, &st) == 0) return fail_errno(EEXIST);
  return rename(from, to) == 0 ? 0 : fail_errno(errno);
}

int qvn_copy_file(const char* from, const _qvn_filename_attrs_t_* fa, const char* to,
                  const _qvn_filename_attrs_t_* ta, unsigned flags) {
  return qvn_copy_file_common(from, fa, to, ta, flags);
}

int qvn_copy_file_common(const char* from, const _qvn_filename_attrs_t_* fa, const char* to,
                         const _qvn_filename_attrs_t_* ta, unsigned flags) {
  _qvn_file_t_* src = qvn_file_open(from, fa, QVN_FILE_READ, QVN_OPEN_EXISTING);
  if (!src) return -1;
  int kind = (flags & QVN_COPY_APPEND) ? QVN_OPEN_EXISTING
             : (flags & QVN_COPY_REPLACE) ? QVN_CREATE_ALWAYS
                                          : QVN_CREATE_NEW;
  _qvn_file_t_* dst = qvn_file_open(to, ta, QVN_FILE_WRITE, kind);
  if (!dst) {
    qvn_file_close(src);
    return -1;
  }
  int result = 0;
  if (flags & QVN_COPY_APPEND) {
    int64_t old_end = qvn_file_get_size(dst);
    int64_t add = qvn_file_get_size(src);
    if (old_end < 0 || add < 0 || qvn_file_truncate(dst, old_end + add) != 0 || qvn_file_seek(dst, old_end, 0) < 0)
      result = -1;
  }
  char block[4096];
  while (result == 0) {
    ssize_t got = qvn_file_read(src, block, sizeof block);
    if (got < 0) result = -1;
    if (got <= 0) break;
    if (qvn_file_write(dst, block, (size_t)got) != got) result = -1;
  }
  if (qvn_file_close(dst) != 0) result = -1;
  qvn_file_close(src);
  return result;
}

int qvn_get_link_destination(const char* path, const _qvn_filename_attrs_t_*, char* buffer, size_t size) {
  char* real = canonicalize_file_name(path);
  if (!real) return fail_errno(errno);
  if (size) snprintf(buffer, size, "%s", real);
  free(real);
  return 0;
}

int qvn_get_long_path_name(const char* path, const _qvn_filename_attrs_t_*, char* buffer, size_t size) {
  if (size == 0) return fail_layer(8);
  snprintf(buffer, size, "%s", path);
  return (int)strlen(buffer);
}

int64_t qvn_disk_free_space(const char* path) {
  struct statvfs sv;
  if (statvfs(path, &sv) != 0) return fail_errno(errno);
  return (int64_t)sv.f_bavail * (int64_t)sv.f_frsize;
}

int qvn_utimens(int fd, const char* path, const QVN_FILE_UTIMENS* times) {
  struct timespec ts[2] = {{(time_t)times->atime.sec, (long)times->atime.nsec},
                           {(time_t)times->mtime.sec, (long)times->mtime.nsec}};
  long r = path ? syscall(SYS_utimensat, AT_FDCWD, path, ts, 0) : syscall(SYS_utimensat, fd, nullptr, ts, 0);
  if (r == 0) return 0;
  if (errno == ENOSYS) {
    struct timeval tv[2] = {{ts[0].tv_sec, ts[0].tv_nsec / 1000}, {ts[1].tv_sec, ts[1].tv_nsec / 1000}};
    char proc[64];
    if (!path) snprintf(proc, sizeof proc, "/proc/self/fd/%i", fd);
    if (utimes(path ? path : proc, tv) == 0) return 0;
  }
  set_errno_state(errno);
  return 1;
}

int qvn_fd_get_utimens(int fd, QVN_FILE_UTIMENS* times) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_errno_state(errno);
    return 1;
  }
  times->atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  times->mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return 0;
}

const char* qvn_basename(const char* path) {
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}
char* qvn_basename(char* path) {
  char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}

template <typename C>
static void append_sep(C* text, size_t capacity) {
  size_t len = 0;
  while (len < capacity && text[len]) ++len;
  if (len == 0 || len >= capacity || text[len - 1] == C('/') || len + 2 > capacity) return;
  text[len] = C('/');
  text[len + 1] = C(0);
}
void qvn_append_dir_separator_m(char* text, size_t capacity) { append_sep(text, capacity); }
void qvn_append_dir_separator_m(wchar_t* text, size_t capacity) { append_sep(text, capacity); }
void qvn_append_dir_separator_m(char16_t* text, size_t capacity) { append_sep(text, capacity); }

// ------------------------------------------------- descriptors and processes

int qvn_setfd_cloexec(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl < 0) abort();
  if (!(fl & FD_CLOEXEC) && fcntl(fd, F_SETFD, fl | FD_CLOEXEC) != 0) abort();
  return 0;
}

int qvn_fcntl_flags(int fd, int flags) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return fail_errno(errno);
  if ((fl & flags) == 0 && fcntl(fd, F_SETFL, fl | flags) != 0) return fail_errno(errno);
  return 0;
}

int qvn_setfd_noatime(int fd) {
  // -1 not yet known; concurrent first calls store the same value.
  static std::atomic<int> supported{-1};
  if (supported.load(std::memory_order_relaxed) < 0) {
    struct ::utsname u;
    if (uname(&u) != 0) abort();
    int a, b, c;
    bool ok = sscanf(u.release, "%i.%i.%i", &a, &b, &c) == 3 &&
              (a > 2 || (a == 2 && (b > 6 || (b == 6 && c >= 8))));
    supported.store(ok ? 1 : 0, std::memory_order_relaxed);
  }
  if (!supported.load(std::memory_order_relaxed)) return 2;
  return qvn_fcntl_flags(fd, O_NOATIME);
}

// Starts the program detached: the intermediate child ends at once, so the
// program is inherited by init and never waited for. The program file itself
// is left as it is (no mode change: that would strip set-id bits or open a
// private program to everyone).
int qvn_execute(const char* path, char* const argv[]) {
  pid_t child = fork();
  if (child < 0) return fail_errno(errno);
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(1);
    if (grandchild > 0) _exit(0);
    if (setpgid(0, 0) != 0) abort();
    execv(path, argv);
    _exit(1);
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail_errno(ENOMEM);
  return 0;
}

const qvn_osdata_t qvn_osdata = {"Linux", '/'};
