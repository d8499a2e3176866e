// The GroupWise filter's spool work: rescans of the source directories,
// one file processed under the gateway's byte-range lock, the transcript
// and whole-file scans, and the move, replacement or deletion that follows.
// Everything is done relative to the open source directory with the names
// it lists, so no name can lead outside it or be cut into another name; a
// file is only touched while this process holds its lock and the name still
// names the inode that was scanned, so a file the gateway put in its place
// meanwhile is never moved or deleted unscanned.
#include "tolva_gwia/gwia.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "agent/commands.h"
#include "agent/runloop.h"
#include "agent/watch.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

constexpr char kDataCommand[] = "\r\nDATA\r\n";  // 8 bytes
constexpr char kTerminator[] = ".\r\nQUIT\r\n";  // 9 bytes
constexpr size_t kDataCommandLen = sizeof kDataCommand - 1;
constexpr size_t kTerminatorLen = sizeof kTerminator - 1;
static_assert(kDataCommandLen == 8 && kTerminatorLen == 9);

ERunLoop* g_loop;

void log_error(const char* literal, const char* a, const char* b = nullptr, const char* c = nullptr) {
  do_log(3, 1, "error", getstring(literal), a, b, c);
}

void log_errno(const char* literal, const char* path, int err) { log_error(literal, path, tolva_strerror(err)); }

void log_last(const char* literal, const char* path) { log_error(literal, path, qvn_get_last_strerror()); }

// "%s/%s", cut to the longest path; for messages only, never for access.
struct joined {
  char text[GWIA_PATH_MAX + 1];
  joined(const char* dir, const char* name) { snprintf(text, sizeof text, "%s/%s", dir, name); }
};

char* xjoin(const char* home, const char* leaf) {
  char buf[GWIA_PATH_MAX + 1];
  snprintf(buf, sizeof buf, "%s/%s", home, leaf);
  return xstrdup(buf);
}

bool stopping() { return g_loop && g_loop->stop_requested.load(); }

int fd_of(_qvn_file_t_* f) { return qvn_file_fileno(f); }

// Whether name in dir_fd is still the inode open as f.
bool still_named(int dir_fd, const char* name, _qvn_file_t_* f) {
  struct stat open_st, named_st;
  return fstat(fd_of(f), &open_st) == 0 && fstatat(dir_fd, name, &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

// A temporary file in dir whose name starts with "x", so that neither this
// filter nor the gateway takes it up while it is being written.
_qvn_file_t_* spool_temp(const char* dir, const char* prefix, char* path, size_t size) {
  _qvn_file_t_* f = qvn_get_temp_file(prefix, path, size, dir);
  if (!f) do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_OPEN|Cannot open temporary file: %s"),
                 qvn_get_last_strerror());
  return f;
}

void drop_temp(int dir_fd, const char* path) { unlinkat(dir_fd, qvn_basename(path), 0); }

int write_all(_qvn_file_t_* dst, const char* dst_name, const void* bytes, size_t n) {
  if (qvn_file_write(dst, bytes, n) != (ssize_t)n) {
    log_last("IDBA_ERROR_FILE_WRITE|Cannot write to file %s: %s", dst_name);
    return -1;
  }
  return 0;
}

int flush(_qvn_file_t_* f, const char* name) {
  if (qvn_file_flush(f) != 0) {
    log_last("IDBA_ERROR_FILE_WRITE|Cannot write to file %s: %s", name);
    return -1;
  }
  return 0;
}

// Reads at most n bytes (fewer only at the end of the file); -1 logged.
ssize_t read_some(_qvn_file_t_* src, const char* src_name, char* buf, size_t n) {
  size_t held = 0;
  while (held < n) {
    ssize_t got = qvn_file_read(src, buf + held, n - held);
    if (got < 0) {
      log_last("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", src_name);
      return -1;
    }
    if (got == 0) break;
    held += (size_t)got;
  }
  return (ssize_t)held;
}

// The rewritten transcript: the original up to the message data, the data
// as the daemon left it and the terminator, in a new file beside the
// original with its owner and mode, put in the original's place in one
// rename. A failure or a crash at any point leaves the original whole.
// Returns the new file (open) or null (logged, except when the name no
// longer names the transcript).
_qvn_file_t_* replace_transcript(const GwiaDirPair* pair, int dir_fd, const char* name, const char* path,
                                 _qvn_file_t_* transcript, int64_t data_start, _qvn_file_t_* data,
                                 const char* data_path) {
  char tmp[GWIA_PATH_MAX + 1];
  _qvn_file_t_* out = spool_temp(pair->src, "xgwia_scan", tmp, sizeof tmp);
  if (!out) return nullptr;
  bool ok = true;
  if (qvn_file_seek(transcript, 0, 0) < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", path);
    ok = false;
  }
  ok = ok && file_copy_part(out, tmp, transcript, path, data_start) == 0;
  ok = ok && file_copy_whole(out, tmp, data, data_path) == 0;
  ok = ok && write_all(out, tmp, kTerminator, kTerminatorLen) == 0;
  ok = ok && flush(out, tmp) == 0;
  if (ok) {
    struct stat st;
    if (fstat(fd_of(transcript), &st) != 0 || fchown(fd_of(out), st.st_uid, st.st_gid) != 0 ||
        fchmod(fd_of(out), st.st_mode & 07777) != 0) {
      log_errno("IDBA_ERROR_FILE_CHMOD|Cannot change permissions of %s: %s", tmp, errno);
      ok = false;
    }
  }
  if (ok && !still_named(dir_fd, name, transcript)) ok = false;
  if (ok && renameat(dir_fd, qvn_basename(tmp), dir_fd, name) != 0) {
    log_error("IDBA_ERROR_RENAME|Cannot rename %s to %s: %s", tmp, path, tolva_strerror(errno));
    ok = false;
  }
  if (!ok) {
    drop_temp(dir_fd, tmp);
    qvn_file_close(out);
    return nullptr;
  }
  return out;
}

// Accepted: into the destination directory under the same name. Across file
// systems the file is copied under a temporary name there and renamed into
// place, so the gateway never meets a partial copy, and the source goes only
// after that.
void move_file(const GwiaDirPair* pair, int dir_fd, const char* name, _qvn_file_t_* file) {
  joined from(pair->src, name), to(pair->dst, name);
  int dst_fd = open(pair->dst, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dst_fd < 0) {
    log_errno("IDBA_ERROR_DIR_OPEN|Cannot open directory %s: %s", pair->dst, errno);
    return;
  }
  if (!still_named(dir_fd, name, file)) {
    close(dst_fd);
    return;
  }
  if (renameat(dir_fd, name, dst_fd, name) == 0) {
    close(dst_fd);
    return;
  }
  if (errno != EXDEV) {
    log_error("IDBA_ERROR_RENAME|Cannot rename %s to %s: %s", from.text, to.text, tolva_strerror(errno));
    close(dst_fd);
    return;
  }
  char tmp[GWIA_PATH_MAX + 1];
  _qvn_file_t_* copy = spool_temp(pair->dst, "xgwia_move", tmp, sizeof tmp);
  bool ok = copy && file_copy_whole(copy, tmp, file, from.text) == 0 && flush(copy, tmp) == 0;
  if (copy && ok && fchmod(fd_of(copy), 0660) != 0)
    log_errno("IDBA_ERROR_FILE_CHMOD|Cannot change permissions of %s: %s", to.text, errno);
  if (copy && qvn_file_close(copy) != 0) ok = false;
  if (ok && renameat(dst_fd, qvn_basename(tmp), dst_fd, name) != 0) {
    log_error("IDBA_ERROR_RENAME|Cannot rename %s to %s: %s", tmp, to.text, tolva_strerror(errno));
    drop_temp(dst_fd, tmp);
    close(dst_fd);
    return;
  }
  if (!ok) {
    do_log(3, 1, "error", "Cannot copy file %s to %s", from.text, to.text);
    if (copy) drop_temp(dst_fd, tmp);
    close(dst_fd);
    return;
  }
  close(dst_fd);
  if (still_named(dir_fd, name, file) && unlinkat(dir_fd, name, 0) != 0)
    log_errno("IDBA_ERROR_FILE_DELETE|Cannot delete file %s: %s", from.text, errno);
}

void delete_file(const GwiaDirPair* pair, int dir_fd, const char* name, _qvn_file_t_* file) {
  if (!still_named(dir_fd, name, file)) return;
  if (unlinkat(dir_fd, name, 0) != 0) {
    joined path(pair->src, name);
    log_errno("IDBA_ERROR_FILE_DELETE|Cannot delete file %s: %s", path.text, errno);
  }
}

// A temporary file whose name goes at once: only the open file is left.
_qvn_file_t_* unlinked_temp(const char* prefix, char* path, size_t size) {
  _qvn_file_t_* f = qvn_get_temp_file(prefix, path, size, nullptr);
  if (!f) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_OPEN|Cannot open temporary file: %s"),
           qvn_get_last_strerror());
    return nullptr;
  }
  if (qvn_delete_file(path, nullptr) != 0) {
    log_last("IDBA_ERROR_FILE_DELETE|Cannot delete file %s: %s", path);
    qvn_file_close(f);
    return nullptr;
  }
  return f;
}

// The message data of the transcript scanned; accepted data written back
// through replace_transcript (into *replacement). Any failure defers.
hop_action scan_transcript(const GwiaDirPair* pair, int dir_fd, const char* name, const char* path,
                           _qvn_file_t_* transcript, int64_t size, gwia_scan_fn scan,
                           _qvn_file_t_** replacement) {
  // The bounds first: a transcript the gateway has not finished costs no
  // temporary file and no line.
  if (qvn_file_seek(transcript, 0, 0) < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", path);
    return HOP_ACTION_DEFERRED;
  }
  int64_t start = filemem(transcript, path, kDataCommand, kDataCommandLen);
  if (start < 0 || size < (int64_t)kTerminatorLen) return HOP_ACTION_DEFERRED;
  start += (int64_t)kDataCommandLen;
  const int64_t end = size - (int64_t)kTerminatorLen;
  if (qvn_file_seek(transcript, end, 0) < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", path);
    return HOP_ACTION_DEFERRED;
  }
  if (filemem(transcript, path, kTerminator, kTerminatorLen) != end || start > end) return HOP_ACTION_DEFERRED;

  char data_path[GWIA_PATH_MAX + 1];
  _qvn_file_t_* data = unlinked_temp("gwia_data", data_path, sizeof data_path);
  if (!data) return HOP_ACTION_DEFERRED;
  hop_action action = HOP_ACTION_DEFERRED;
  bool ok = true;
  if (qvn_file_seek(transcript, start, 0) < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", path);
    ok = false;
  }
  ok = ok && file_copy_part(data, data_path, transcript, path, end - start) == 0 && flush(data, data_path) == 0;
  if (ok && qvn_file_seek(data, 0, 0) < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", data_path);
    ok = false;
  }
  if (ok) {
    hop_reason reason = HOP_REASON_UNKNOWN;
    action = scan(data, data_path, &reason);
  }
  // Only accepted data is written back: data that a failing daemon left
  // half rewritten must not replace the message that waits for another try.
  if (action == HOP_ACTION_ACCEPTED) {
    *replacement = replace_transcript(pair, dir_fd, name, path, transcript, start, data, data_path);
    if (!*replacement) action = HOP_ACTION_DEFERRED;
  }
  qvn_file_close(data);
  return action;
}

// The spool entry opened for reading and writing in place: never through a
// symbolic link, only a regular file, never blocking on a FIFO. The
// descriptor of the handle is the one that takes the lock.
_qvn_file_t_* open_entry(int dir_fd, const char* name, const char* path) {
  int fd = openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int e = fd < 0 ? errno : 0;
  struct stat st;
  if (!e && fstat(fd, &st) != 0) e = errno;
  if (!e && !S_ISREG(st.st_mode)) e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (!e && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
  _qvn_file_t_* file = nullptr;
  if (!e) {
    char own[32];
    snprintf(own, sizeof own, "/dev/fd/%d", fd);
    file = qvn_file_open(own, nullptr, QVN_FILE_RDWR, QVN_OPEN_EXISTING);
    if (!file) log_last("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path);
  }
  // Closed before any lock is taken: closing a descriptor of a file drops
  // every lock this process holds on it.
  if (fd >= 0) close(fd);
  if (e) log_errno("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path, e);
  return file;
}

// Room for the copies a file's processing makes, checked before the daemon
// sees it: a transcript is copied twice (its message data into a temporary
// file, the rewritten transcript beside it), and a move to another file
// system copies the file there. Without the room the work would fail after
// the scan, and the file would be sent to the daemon again at every rescan.
struct room_need {
  dev_t dev;
  int64_t bytes;
  const char* where;  // a directory on that file system, for the message
};

bool dir_device(const char* dir, dev_t* dev) {
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  *dev = st.st_dev;
  return true;
}

void add_need(room_need* needs, int* n, const char* where, int64_t bytes) {
  dev_t dev;
  if (bytes <= 0 || !dir_device(where, &dev)) return;
  for (int i = 0; i < *n; ++i)
    if (needs[i].dev == dev) {
      needs[i].bytes += bytes;
      return;
    }
  needs[(*n)++] = {dev, bytes, where};
}

// Files that wait for room, each named once in the log until it gets it.
std::set<std::string> g_waiting;
constexpr size_t kWaitingMax = 4096;

bool have_room(const GwiaDirPair* pair, const char* path, int64_t size) {
  room_need needs[3];
  int n = 0;
  char tmp[GWIA_PATH_MAX + 1];
  if (pair->scan == GWIA_SCAN_TRANSCRIPT) {
    if (qvn_get_temp_dir(tmp, sizeof tmp) == 0) add_need(needs, &n, tmp, size);
    add_need(needs, &n, pair->src, size);
  }
  dev_t src_dev, dst_dev;
  if (dir_device(pair->src, &src_dev) && dir_device(pair->dst, &dst_dev) && src_dev != dst_dev)
    add_need(needs, &n, pair->dst, size);
  for (int i = 0; i < n; ++i) {
    struct statvfs vfs;
    if (statvfs(needs[i].where, &vfs) != 0) continue;  // unknown: the work itself will tell
    const int64_t free_bytes = (int64_t)vfs.f_bavail * (int64_t)vfs.f_frsize;
    if (free_bytes >= needs[i].bytes) continue;
    if (g_waiting.size() >= kWaitingMax) g_waiting.clear();
    if (g_waiting.insert(path).second)
      do_log(2, 2, "warning", "%s waits for %lld bytes free on the file system of %s (%lld free)", path,
             (long long)needs[i].bytes, needs[i].where, (long long)free_bytes);
    return false;
  }
  if (!g_waiting.empty()) g_waiting.erase(path);
  return true;
}

}  // namespace

hop_action gwia_scan_daemon(_qvn_file_t_* file, const char* path, hop_reason* reason) {
  return AgentHOPM(0, "gwia", nullptr, file, path, reason);
}

void gwia_pairs_init(GwiaDirPair pairs[3], const char* smtphome, const char* dhome) {
  pairs[0] = {"send", xjoin(dhome, "send"), xjoin(smtphome, "send"), GWIA_SCAN_TRANSCRIPT, "x", true,
              nullptr, nullptr, nullptr, nullptr};
  pairs[1] = {"receive", xjoin(smtphome, "receive"), xjoin(dhome, "receive"), GWIA_SCAN_WHOLE, "x", true,
              nullptr, nullptr, nullptr, nullptr};
  pairs[2] = {"result", xjoin(smtphome, "result"), xjoin(dhome, "result"), GWIA_SCAN_NONE, "", false,
              nullptr, nullptr, nullptr, nullptr};
}

void gwia_pairs_free(GwiaDirPair pairs[3]) {
  for (int i = 0; i < 3; ++i) {
    free(pairs[i].src);
    free(pairs[i].dst);
    pairs[i].src = pairs[i].dst = nullptr;
  }
}

int64_t filemem(_qvn_file_t_* file, const char* name, const void* pattern, size_t pattern_len) {
  int64_t base = qvn_file_seek(file, 0, 1);
  if (base < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", name);
    return -1;
  }
  if (pattern_len == 0 || pattern_len > GWIA_CHUNK) return -1;
  char buf[GWIA_CHUNK];
  size_t held = 0;
  for (;;) {
    ssize_t got = read_some(file, name, buf + held, GWIA_CHUNK - held);
    if (got < 0) return -1;
    const bool full = held + (size_t)got == GWIA_CHUNK;
    held += (size_t)got;
    if (const void* at = memmem(buf, held, pattern, pattern_len))
      return base + (static_cast<const char*>(at) - buf);
    if (!full) return -1;
    // The longest tail that may begin an occurrence is kept for the next fill.
    size_t keep = pattern_len - 1;
    while (keep > 0 && memcmp(buf + held - keep, pattern, keep) != 0) --keep;
    memmove(buf, buf + held - keep, keep);
    base += (int64_t)(held - keep);
    held = keep;
  }
}

int file_copy_part(_qvn_file_t_* dst, const char* dst_name, _qvn_file_t_* src, const char* src_name,
                   int64_t count) {
  char buf[GWIA_CHUNK];
  while (count > 0) {
    size_t want = count < (int64_t)sizeof buf ? (size_t)count : sizeof buf;
    ssize_t got = read_some(src, src_name, buf, want);
    if (got < 0) return -1;
    if ((size_t)got < want) {  // the file ended early: it changed under us
      log_errno("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", src_name, EIO);
      return -1;
    }
    if (write_all(dst, dst_name, buf, (size_t)got) != 0) return -1;
    count -= got;
  }
  return 0;
}

int file_copy_whole(_qvn_file_t_* dst, const char* dst_name, _qvn_file_t_* src, const char* src_name) {
  if (qvn_file_seek(src, 0, 0) < 0) {
    log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", src_name);
    return -1;
  }
  char buf[GWIA_CHUNK];
  for (;;) {
    ssize_t got = read_some(src, src_name, buf, sizeof buf);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (write_all(dst, dst_name, buf, (size_t)got) != 0) return -1;
  }
}

hop_action gwia_process_file(const GwiaDirPair* pair, int dir_fd, const char* name, gwia_scan_fn scan) {
  joined path(pair->src, name);
  _qvn_file_t_* file = open_entry(dir_fd, name, path.text);
  if (!file) return HOP_ACTION_DEFERRED;

  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 1;
  lk.l_len = 1;
  if (fcntl(fd_of(file), F_SETLK, &lk) != 0) {
    // Held by the gateway's writer: met again at the next rescan.
    if (errno != EAGAIN && errno != EACCES)
      log_errno("IDBA_ERROR_FILE_LOCK|Cannot lock file %s: %s", path.text, errno);
    qvn_file_close(file);
    return HOP_ACTION_DEFERRED;
  }
  struct stat st;
  if (fstat(fd_of(file), &st) != 0 || st.st_size == 0 || !have_room(pair, path.text, st.st_size)) {
    qvn_file_close(file);
    return HOP_ACTION_DEFERRED;
  }

  hop_action action = HOP_ACTION_ACCEPTED;
  _qvn_file_t_* replacement = nullptr;
  switch (pair->scan) {
    case GWIA_SCAN_NONE:
      break;
    case GWIA_SCAN_WHOLE: {
      hop_reason reason = HOP_REASON_UNKNOWN;
      if (qvn_file_seek(file, 0, 0) < 0) {
        log_last("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", path.text);
        action = HOP_ACTION_DEFERRED;
      } else {
        action = scan(file, path.text, &reason);
      }
      break;
    }
    case GWIA_SCAN_TRANSCRIPT:
      action = scan_transcript(pair, dir_fd, name, path.text, file, st.st_size, scan, &replacement);
      break;
  }
  if (pair->action_line) log_mail_scan_action(action);

  // Acted on while the lock is still held, so nothing can slip in between.
  switch (action) {
    case HOP_ACTION_ACCEPTED:
      move_file(pair, dir_fd, name, replacement ? replacement : file);
      break;
    case HOP_ACTION_DEFERRED:
      break;
    case HOP_ACTION_REJECTED:
      do_log(2, 2, "warning", getstring("IDBA_HOP_ACTION_REPLACED|Action %s was replaced by %s."), "rejected",
             "discarded");
      [[fallthrough]];
    case HOP_ACTION_DISCARDED:
      delete_file(pair, dir_fd, name, file);
      break;
  }
  if (replacement) qvn_file_close(replacement);
  qvn_file_close(file);
  return action;
}

void gwia_rescan(const GwiaDirPair* pair, gwia_scan_fn scan) {
  _qvn_dir_t_* dir = qvn_dir_open(pair->src, nullptr);
  if (!dir) {
    log_last("IDBA_ERROR_DIR_OPEN|Cannot open directory %s: %s", pair->src);
    exit(64);
  }
  const int dir_fd = dirfd(dir->stream);
  const char* name;
  while (!stopping() && qvn_dir_next(dir, &name, nullptr) == 0) {
    if (strchr(pair->skip, name[0])) continue;
    gwia_process_file(pair, dir_fd, name, scan);
  }
  qvn_dir_close(dir);
}

void gwia_set_loop(ERunLoop* loop) { g_loop = loop; }

namespace {

void on_created(void* user) { gwia_rescan(static_cast<GwiaDirPair*>(user), gwia_scan_daemon); }

void on_inotify(LoopSocket*, unsigned long, void* user) { qvn_watch_handle(static_cast<GwiaDirPair*>(user)->watch); }

void on_timer(LoopSocket* s, unsigned long, void* user) {
  BufferStripFirst(s->in, s->in->length, 0);
  gwia_rescan(static_cast<GwiaDirPair*>(user), gwia_scan_daemon);
}

// The loop socket owns and closes its descriptor; the watch handle and the
// timer keep theirs, so the socket gets a duplicate.
int dup_for_loop(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

int gwia_start(GwiaDirPair pairs[3], long seconds, long nanoseconds) {
  for (int i = 0; i < 3; ++i) {
    GwiaDirPair& p = pairs[i];
    p.watch = qvn_watch_create();
    int fd = -1;
    if (p.watch && qvn_watch_add(p.watch, p.src, QVN_WATCH_CREATED, on_created, &p) != 0)
      fd = dup_for_loop(qvn_watch_get_handle(p.watch));
    if (fd < 0) {
      do_log(3, 1, "error", "Cannot watch %s", p.src);
      return -1;
    }
    p.watch_socket = new ELoopSocket((unsigned long)fd, LOOPSOCKET_NOTIFY);
    p.watch_socket->RegisterReadAccept(on_inotify, &p);
  }
  for (int i = 0; i < 3; ++i) {
    GwiaDirPair& p = pairs[i];
    p.timer = timerfd_create();
    int fd = dup_for_loop(timerfd_getfd(p.timer));
    if (fd < 0) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_PIPE|Cannot create pipe: %s"), tolva_strerror(errno));
      return -1;
    }
    p.timer_socket = new ELoopSocket((unsigned long)fd, LOOPSOCKET_STREAM | LOOPSOCKET_PLAIN);
    p.timer_socket->RegisterReadAccept(on_timer, &p);
    timerfd_start(p.timer, seconds, nanoseconds);
  }
  return 0;
}

void gwia_stop(GwiaDirPair pairs[3]) {
  for (int i = 0; i < 3; ++i)
    if (pairs[i].timer) timerfd_stop(pairs[i].timer);
  for (int i = 0; i < 3; ++i) {
    GwiaDirPair& p = pairs[i];
    if (p.timer_socket) p.timer_socket->Release();
    p.timer_socket = nullptr;
    if (p.timer) timerfd_free(p.timer);
    p.timer = nullptr;
  }
  for (int i = 0; i < 3; ++i) {
    GwiaDirPair& p = pairs[i];
    if (p.watch_socket) p.watch_socket->Release();
    p.watch_socket = nullptr;
    qvn_watch_destroy(p.watch);
    p.watch = nullptr;
  }
}
