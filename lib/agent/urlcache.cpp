// The HTTP agent's blocked-URL cache, the file through which the agent's
// processes share it, and the URL whitelist. Owns the cache array, its URL
// copies and the whitelist patterns. The file is only read or written under
// its exclusive advisory lock, taken without waiting and always before the
// cache mutex; a process that finds the file busy merges on a later call.
// Nothing here trusts the file: its name is never followed as a link and its
// lines are bounded and parsed strictly.
#include "agent/urlcache.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/log.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/qvn_time.h"

urlb_entry* http_urlb_cache = nullptr;
int http_urlb_cache_counts = 0;
int http_urlb_cache_sync_signal = 0;
int64_t http_urlb_cache_sync_time = 0;
_qvn_lmutex_t_* http_urlb_cache_mutex = nullptr;
struct_list* http_whitelist_url = nullptr;

namespace {

int g_size = 0;    // cache_url_blocked_size, fixed once the array exists
int g_eltime = 0;  // cache_url_blocked_eltime
std::string g_dir;
std::string g_path;
urlb_file_state g_file_state{};

const urlb_cache_ref kHttpRef = {
    &http_urlb_cache, &http_urlb_cache_counts, &http_urlb_cache_sync_signal, &http_urlb_cache_sync_time,
    &http_urlb_cache_mutex, &g_size, &g_eltime, http_urlb_cache_checkadd, &g_file_state,
};

using cache_lock = urlb_cache_lock;

// The bytes at which the reader's URL field ends.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int64_t seconds_of(int eltime) { return (int64_t)eltime * 60; }

// The file's modification time in seconds, 0 when it cannot be had.
int64_t path_mtime(const char* path) {
  FILETIME ft;
  if (qvn_get_file_mtime(path, nullptr, &ft) != 0) return 0;
  return qvn_filetime_to_time(ft);
}

void warn_file(const char* literal, const char* path, const char* cause) {
  do_log(2, 2, "warning", getstring(literal), path, cause);
}

enum class line_end { more, stop };

// Reads a file in pieces of URLB_FILE_LINE_MAX bytes and hands over its
// lines without their line feeds; a line may span two pieces. A line longer
// than the limit is handed over as too long, once, and none of its bytes is
// taken for another line, so the buffer stays bounded. With last_open a last
// line without a line feed counts too. read gives the bytes, 0 at the end or
// -1 on an error (reading ends); take(line, length, too_long) says whether to
// go on.
template <class Read, class Take>
void read_lines(Read read, Take take, bool last_open) {
  char buf[2 * URLB_FILE_LINE_MAX];
  size_t have = 0;
  bool skipping = false;
  for (;;) {
    ssize_t got = read(buf + have, (size_t)URLB_FILE_LINE_MAX);
    if (got < 0) return;
    if (got == 0) {
      if (last_open && (have > 0 || skipping)) take(buf, have, skipping);
      return;
    }
    have += (size_t)got;
    size_t pos = 0;
    while (const char* lf = static_cast<const char*>(memchr(buf + pos, '\n', have - pos))) {
      size_t len = (size_t)(lf - (buf + pos));
      bool too_long = skipping || len >= (size_t)URLB_FILE_LINE_MAX;
      skipping = false;
      if (take(buf + pos, len, too_long) == line_end::stop) return;
      pos += len + 1;
    }
    memmove(buf, buf + pos, have - pos);
    have -= pos;
    if (have >= (size_t)URLB_FILE_LINE_MAX) {
      skipping = true;
      have = 0;
    }
  }
}

}  // namespace

// ----------------------------------------------------------- the HTTP cache

void http_urlb_cache_setup(int cache_url_blocked_size, int cache_url_blocked_eltime, const char* cache_dir) {
  if (http_urlb_cache) abort();  // the array was sized by the settings before
  g_size = cache_url_blocked_size > 0 ? cache_url_blocked_size : 0;
  g_eltime = cache_url_blocked_eltime;
  if (!cache_dir) cache_dir = find_install_dirs(0)->cache_dir;
  g_dir = std::string(cache_dir) + "/http";
  g_path = g_dir + "/tolva_http.lub";
  g_file_state = {};
}

const char* http_urlb_cache_path() { return g_path.c_str(); }

int http_urlb_cache_create() { return urlb_cache_create(&kHttpRef); }

int http_urlb_cache_destroy() { return urlb_cache_destroy(&kHttpRef); }

int http_urlb_cache_hash(const char* url) {
  if (g_size <= 0) return -2;
  if (!url || !*url) {
    do_log(3, 1, "error", "%s", getstring("IDBA_ERROR_HASH_EMPTY_STRING|Cannot evaluate hash for empty string"));
    return -1;
  }
  uint64_t sum = 0;
  for (const unsigned char* p = (const unsigned char*)url; *p; ++p) sum += *p;
  uint64_t h = sum % ((uint64_t)g_size * 1000);
  return (int)(h % ((uint64_t)INT_MAX + 1));
}

int64_t http_urlb_cache_checkadd(const char* url, int64_t t) {
  // The lock comes first so that a cache that was never made is caught
  // even by a lookup.
  cache_lock lock(http_urlb_cache_mutex);
  // A hash of 0 is a real hash (a byte sum that is a multiple of the
  // modulus): refusing it would leave such URLs never blocked.
  int h = http_urlb_cache_hash(url);
  if (h < 0) return -1;
  if (!http_urlb_cache) abort();
  const int64_t life = seconds_of(g_eltime);
  for (int i = 0; i < http_urlb_cache_counts; ++i) {
    urlb_entry& e = http_urlb_cache[i];
    if (e.hash != h || strcmp(e.url, url) != 0) continue;
    if (t != 0) {
      if (t < e.time) e.time = t;
      if (t - e.time >= life) {
        e.time = t;
        http_urlb_cache_sync_signal = 1;
      }
    }
    return e.time;
  }
  if (http_urlb_cache_counts >= g_size) {
    if (t != 0)
      do_log(3, 1, "error", "%s", getstring("IDBA_URLB_CACHE_SIZE_LIMIT_EXCEEDED|URLB cache size exceeds the limit"));
    return -1;
  }
  if (t != 0) {
    http_urlb_cache[http_urlb_cache_counts++] = {t, xstrdup(url), h};
    http_urlb_cache_sync_signal = 1;
  }
  return 0;
}

int http_urlb_cache_sync() {
  if (g_path.empty()) abort();  // http_urlb_cache_setup was not called
  // The first sync runs at start-up, so a fresh install gets its directory
  // before the workers block anything, or one line saying why not.
  if (g_size <= 0 || !urlb_dir_usable(&kHttpRef, g_dir.c_str(), g_path.c_str())) return 0;
  return urlb_file_sync(&kHttpRef, g_path.c_str());
}

int http_urlb_cache_load(QVN_HFILE file, const char* path) {
  return urlb_file_load(&kHttpRef, file, path, qvn_get_time());
}

int http_urlb_cache_dump() { return urlb_cache_dump(&kHttpRef); }

// ------------------------------------------------------------- the file code

int urlb_cache_create(const urlb_cache_ref* c) {
  if (!*c->mutex) *c->mutex = qvn_lmutex_create();
  cache_lock lock(*c->mutex);
  if (*c->cache) abort();
  *c->cache = static_cast<urlb_entry*>(xcalloc(*c->size > 0 ? *c->size : 1, sizeof(urlb_entry)));
  *c->counts = 0;
  *c->sync_signal = 0;
  *c->sync_time = 0;
  *c->state = {};
  return 0;
}

int urlb_cache_destroy(const urlb_cache_ref* c) {
  if (!*c->cache || !*c->mutex) abort();
  cache_lock lock(*c->mutex);
  urlb_entry* cache = *c->cache;
  for (int i = 0; i < *c->counts; ++i) free(cache[i].url);
  free(cache);
  *c->cache = nullptr;
  *c->counts = 0;
  *c->sync_signal = 0;
  *c->sync_time = 0;
  return 0;
}

bool urlb_dir_usable(const urlb_cache_ref* c, const char* dir, const char* path) {
  int cause = 0;
  struct stat st;
  if (mkdir(dir, 0700) != 0 && errno != EEXIST)
    cause = errno;
  else if (lstat(dir, &st) != 0)
    cause = errno;
  else if (!S_ISDIR(st.st_mode))
    cause = ENOTDIR;
  else if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    cause = EPERM;
  if (!cause) {
    c->state->dir_warned = 0;
    return true;
  }
  if (!c->state->dir_warned) {
    c->state->dir_warned = 1;
    warn_file("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path, tolva_strerror(cause));
  }
  return false;
}

QVN_HFILE urlb_file_open(const urlb_cache_ref* c, const char* path) {
  // O_NOFOLLOW and the checks below keep a link planted at the name from
  // making this process empty and rewrite some other file.
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    if (!c->state->warned) {
      c->state->warned = 1;
      warn_file("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path, tolva_strerror(e));
    }
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    if (!c->state->warned) {
      c->state->warned = 1;
      warn_file("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path, tolva_strerror(EPERM));
    }
    close(fd);
    return nullptr;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return nullptr;  // another process holds it: merge later
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  // The handle works on a duplicate of the locked description, which keeps
  // the lock once this descriptor is closed.
  char name[32];
  snprintf(name, sizeof name, "/dev/fd/%d", fd);
  QVN_HFILE f = qvn_file_open(name, nullptr, QVN_FILE_RDWR, QVN_OPEN_EXISTING);
  close(fd);
  if (f) c->state->warned = 0;
  return f;
}

int urlb_file_parse_line(const char* line, size_t length, int* hash, int64_t* time, const char** url,
                         size_t* url_length) {
  std::string_view s(line, length);
  if (s.find('\0') != std::string_view::npos) return -1;
  size_t i = 0;
  auto skip_blanks = [&] {
    size_t from = i;
    while (i < s.size() && is_blank((unsigned char)s[i])) ++i;
    return i > from;
  };
  skip_blanks();
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
  int64_t h = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    h = h * 10 + (s[i++] - '0');
    if (h > (int64_t)INT_MAX + 1) return -1;
  }
  if (negative) h = -h;
  if (h > INT_MAX || h < INT_MIN) return -1;
  if (!skip_blanks()) return -1;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
  int64_t t = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    int d = s[i++] - '0';
    if (t > (INT64_MAX - d) / 10) return -1;
    t = t * 10 + d;
  }
  if (!skip_blanks()) return -1;
  size_t start = i;
  while (i < s.size() && !is_blank((unsigned char)s[i])) ++i;
  if (i == start) return -1;
  *hash = (int)h;
  *time = t;
  *url = line + start;
  *url_length = i - start;
  return 0;
}

int urlb_file_load(const urlb_cache_ref* c, QVN_HFILE file, const char* path, int64_t now) {
  if (!file) return -1;
  cache_lock lock(*c->mutex);
  const int64_t life = seconds_of(*c->eltime);
  if (qvn_file_seek(file, 0, SEEK_SET) < 0) return 0;
  auto read = [&](char* to, size_t n) -> ssize_t {
    if (*c->counts >= *c->size) return 0;
    ssize_t got = qvn_file_read(file, to, n);
    if (got < 0) warn_file("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", path, qvn_get_last_strerror());
    return got;
  };
  auto take = [&](const char* line, size_t len, bool too_long) {
    int hash;
    int64_t t;
    const char* url;
    size_t url_len;
    if (!too_long && urlb_file_parse_line(line, len, &hash, &t, &url, &url_len) == 0 && t != 0 && now - t < life) {
      std::string copy(url, url_len);
      c->checkadd(copy.c_str(), t);
    }
    return *c->counts < *c->size ? line_end::more : line_end::stop;
  };
  // A last line without a line feed is an unfinished write.
  read_lines(read, take, false);
  return 0;
}

int urlb_file_write(const urlb_cache_ref* c, QVN_HFILE file, int64_t now) {
  cache_lock lock(*c->mutex);
  if (qvn_file_truncate(file, 0) != 0) return -1;
  const int64_t life = seconds_of(*c->eltime);
  int result = 0;
  char line[URLB_FILE_LINE_MAX + 1];
  for (int i = 0; i < *c->counts; ++i) {
    const urlb_entry& e = (*c->cache)[i];
    if (now - e.time >= life) continue;
    // An entry the reader would take for another URL (cut short at a blank
    // or at the line limit) would block a URL that was never found
    // infected: it stays in this process only.
    bool whole = true;
    for (const unsigned char* p = (const unsigned char*)e.url; *p && whole; ++p) whole = !is_blank(*p);
    int n = snprintf(line, sizeof line, "%d %llu %s\n", e.hash, (unsigned long long)e.time, e.url);
    if (!whole || n < 0 || n > URLB_FILE_LINE_MAX) continue;
    if (qvn_file_write(file, line, (size_t)n) != n) {
      result = -1;
      break;
    }
  }
  if (qvn_file_flush(file) != 0) result = -1;
  return result;
}

int urlb_file_sync(const urlb_cache_ref* c, const char* path) {
  if (*c->size <= 0) return 0;  // the cache is off: nothing to share
  const int64_t life = seconds_of(*c->eltime);
  const int64_t now = qvn_get_time();
  const int64_t m = path_mtime(path);
  bool due;
  {
    cache_lock lock(*c->mutex);
    due = *c->sync_signal || m > *c->sync_time || c->state->recheck || (*c->counts > 0 && now - m > life);
  }
  if (!due) return 0;
  // File lock first, then the cache mutex.
  QVN_HFILE f = urlb_file_open(c, path);
  if (!f) return 0;
  {
    cache_lock lock(*c->mutex);
    urlb_file_load(c, f, path, now);
    bool stale = *c->counts > 0 && now - m > life;
    if (*c->sync_signal || stale) {
      // A failed write keeps the signal, so the entries are written again
      // on the next call instead of being lost from the file.
      if (urlb_file_write(c, f, qvn_get_time()) == 0) *c->sync_signal = 0;
    }
    FILETIME ft;
    int64_t written = m;
    if (qvn_file_flush(f) == 0 && qvn_file_get_mtime(f, &ft) == 0) written = qvn_filetime_to_time(ft);
    *c->sync_time = written;
    // Modification times count whole seconds: another process may write
    // within the second just seen and leave the same time, so a recent
    // time is looked at once more on the next call.
    c->state->recheck = written >= qvn_get_time() - 1;
  }
  qvn_file_close(f);
  return 0;
}

int urlb_cache_dump(const urlb_cache_ref* c) {
  cache_lock lock(*c->mutex);
  for (int i = 0; i < *c->counts; ++i) {
    const urlb_entry& e = (*c->cache)[i];
    do_log(0, LOG_CLASS_DEBUG, "debug", "URLB cache entry: %d, hash: %d, time: %lli, url_string: %s", i, e.hash,
           (long long)e.time, e.url);
  }
  return 0;
}

// ----------------------------------------------------------- the whitelist

void http_whitelist_url_load() {
  std::string path = std::string(find_install_dirs(0)->etc_dir) + "/http/whitelist_url";
  http_whitelist_url_load_file(path.c_str());
}

int http_whitelist_url_load_file(const char* path) {
  if (!http_whitelist_url) {
    http_whitelist_url = ListInit("whitelist_url", free);
    if (!http_whitelist_url) xalloc_die();
  }
  // Non-blocking, so that a FIFO at the name cannot hold up the start.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return 0;
    warn_file("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path, tolva_strerror(e));
    return -1;
  }
  // A list that every local user may change would let anyone pass any URL
  // unscanned; without it everything is scanned.
  struct stat st;
  int refused = 0;
  if (fstat(fd, &st) != 0)
    refused = errno;
  else if (!S_ISREG(st.st_mode))
    refused = EINVAL;
  else if (st.st_mode & S_IWOTH)
    refused = EPERM;
  if (refused) {
    warn_file("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path, tolva_strerror(refused));
    close(fd);
    return -1;
  }
  int result = 0;
  auto read = [&](char* to, size_t n) -> ssize_t {
    ssize_t got;
    while ((got = ::read(fd, to, n)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
      warn_file("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", path, tolva_strerror(errno));
      result = -1;
    }
    return got;
  };
  auto take = [&](const char* line, size_t len, bool too_long) {
    if (too_long) {
      warn_file("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", path, tolva_strerror(EOVERFLOW));
      result = -1;
    } else if (ListAppend(http_whitelist_url, xstrndup(line, len)) != 0) {
      xalloc_die();
    }
    return line_end::more;
  };
  // The last line counts even without its line feed.
  read_lines(read, take, true);
  close(fd);
  return result;
}

int is_in_whitelist_url(const char* url) {
  if (!http_whitelist_url || !url) return 0;
  for (list_item* it = ListFirst(http_whitelist_url); it; it = ListIteratorNext(it))
    if (fnmatch(static_cast<const char*>(ListIteratorValue(it)), url, 0) == 0) return 1;
  return 0;
}

void http_whitelist_url_free() {
  if (http_whitelist_url) ListFree(http_whitelist_url);
  http_whitelist_url = nullptr;
}
