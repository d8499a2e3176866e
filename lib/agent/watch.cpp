// Path watching over inotify and pipe-backed periodic timers. inotify is
// looked up at run time and reached through the raw system calls where the
// C library lacks it. Records are kept by id across every step that may
// remove records (an origin's handling, a callback), so nothing is touched
// after it has been freed. The timer's signal handler only writes one byte,
// found through a slot table, so a freed timer's late signal writes nothing.
#include "agent/watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/socket.h"

namespace {

// ------------------------------------------------------------ inotify access

typedef int (*init_fn)();
typedef int (*add_fn)(int, const char*, uint32_t);
typedef int (*rm_fn)(int, int);

std::once_flag g_lookup_once;
init_fn g_init;
add_fn g_add;
rm_fn g_rm;

void lookup() {
  std::call_once(g_lookup_once, [] {
    g_init = reinterpret_cast<init_fn>(dlsym(RTLD_DEFAULT, "inotify_init"));
    g_add = reinterpret_cast<add_fn>(dlsym(RTLD_DEFAULT, "inotify_add_watch"));
    g_rm = reinterpret_cast<rm_fn>(dlsym(RTLD_DEFAULT, "inotify_rm_watch"));
  });
}

int in_init() {
  lookup();
  if (g_init) return g_init();
#ifdef SYS_inotify_init
  return (int)syscall(SYS_inotify_init);
#else
  return (int)syscall(SYS_inotify_init1, 0);
#endif
}

int in_add(int fd, const char* path, uint32_t mask) {
  lookup();
  return g_add ? g_add(fd, path, mask) : (int)syscall(SYS_inotify_add_watch, fd, path, mask);
}

int in_rm(int fd, int wd) {
  lookup();
  return g_rm ? g_rm(fd, wd) : (int)syscall(SYS_inotify_rm_watch, fd, wd);
}

// ------------------------------------------------------------ records

constexpr uint32_t kClassCreate = IN_CREATE;
constexpr uint32_t kClassChange = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr uint32_t kClassMove = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
static_assert(kClassCreate == 0x100 && kClassChange == 0xE && kClassMove == 0x2EC0);
static_assert(IN_ONESHOT == 0x80000000u);

// Links followed from one caller's record at most; a loop of links would
// otherwise make records without end.
constexpr int kMaxLinks = 40;
constexpr size_t kEventRead = 1024;

uint32_t mask_of(uint32_t classes) {
  uint32_t m = IN_ONESHOT;
  if (classes & QVN_WATCH_CREATED) m |= kClassCreate;
  if (classes & QVN_WATCH_CHANGED) m |= kClassChange;
  if (classes & QVN_WATCH_MOVED) m |= kClassMove;
  return m;
}

void copy_path(char* dst, const char* src) {
  size_t n = strnlen(src, QVN_WATCH_PATH);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

qvn_watch_rec* find_id(_qvn_watch_t_* h, uint64_t id) {
  for (list_item* it = ListFirst(h->files); it; it = ListIteratorNext(it)) {
    auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
    if (r->id == id) return r;
  }
  return nullptr;
}

// Records watching the same inode share its watch descriptor: only the last
// one of them takes the inotify watch away.
void drop_watch(_qvn_watch_t_* h, qvn_watch_rec* rec) {
  if (rec->wd < 0) return;
  bool shared = false;
  for (list_item* it = ListFirst(h->files); it && !shared; it = ListIteratorNext(it)) {
    auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
    shared = r != rec && r->wd == rec->wd;
  }
  if (!shared) in_rm(h->ifd, rec->wd);
  rec->wd = -1;
}

void remove_record(_qvn_watch_t_* h, qvn_watch_rec* rec) {
  if (rec->derived) remove_record(h, rec->derived);
  drop_watch(h, rec);
  if (rec->parent) rec->parent->derived = nullptr;
  for (list_item* it = ListFirst(h->files); it; it = ListIteratorNext(it)) {
    auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
    if (r->origin == rec) r->origin = nullptr;
  }
  size_t before = ListSize(h->files);
  ListRemove(h->files, rec);  // frees the record
  if (ListSize(h->files) == before) free(rec);  // still being made: not listed yet
}

uint64_t add_record(_qvn_watch_t_* h, uint32_t flags, const char* path, uint32_t mask, qvn_watch_callback cb,
                    void* user, qvn_watch_rec* origin, int depth);

// A link's target as an absolute path; a relative one counts from the
// link's own directory.
bool link_target(const char* link, char* out) {
  char buf[QVN_WATCH_PATH + 1];
  ssize_t n = readlink(link, buf, QVN_WATCH_PATH);
  if (n <= 0) return false;
  buf[n] = '\0';
  if (buf[0] == '/') {
    copy_path(out, buf);
    return true;
  }
  std::string dir(link);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash ? slash : 1);
  // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in
  // the concatenation of temporaries.
  std::string full = dir;
  if (full != "/") full += '/';
  full += buf;
  copy_path(out, full.c_str());
  return true;
}

// Arms the record on its path or its nearest existing ancestor. *at_path
// tells whether the path itself is watched. 0, or -1 when nothing is.
int arm(_qvn_watch_t_* h, qvn_watch_rec* rec, int depth, bool* at_path) {
  char cand[QVN_WATCH_PATH + 1];
  copy_path(cand, rec->path);
  int wd = -1;
  while (cand[0]) {
    wd = in_add(h->ifd, cand, rec->mask);
    if (wd >= 0) break;
    if (!(rec->flags & QVN_WATCH_ANCESTOR)) break;
    struct stat st;
    // A record keeps the derived record of an earlier arming: its link is
    // still the same dangling link.
    if ((rec->flags & QVN_WATCH_FOLLOW) && !rec->derived && depth < kMaxLinks && lstat(cand, &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      char target[QVN_WATCH_PATH + 1];
      if (link_target(cand, target)) {
        qvn_watch_rec* root = rec->origin ? rec->origin : rec;
        uint64_t did = add_record(h, rec->flags, target, rec->mask, rec->callback, rec->user, root, depth + 1);
        qvn_watch_rec* d = did ? find_id(h, did) : nullptr;
        if (d) {
          rec->derived = d;
          d->parent = rec;
        }
      }
    }
    char* slash = strrchr(cand, '/');
    if (!slash)
      cand[0] = '\0';
    else if (slash == cand)
      cand[cand[1] ? 1 : 0] = '\0';  // "/x" goes on to "/", "/" ends the walk
    else
      *slash = '\0';
  }
  if (wd < 0) {
    rec->watched[0] = '\0';
    rec->wd = -1;
    *at_path = false;
    return -1;
  }
  copy_path(rec->watched, cand);
  rec->wd = wd;
  *at_path = strcmp(cand, rec->path) == 0;
  return 0;
}

uint64_t add_record(_qvn_watch_t_* h, uint32_t flags, const char* path, uint32_t mask, qvn_watch_callback cb,
                    void* user, qvn_watch_rec* origin, int depth) {
  char abs[QVN_WATCH_PATH + 1];
  if (path[0] == '/') {
    copy_path(abs, path);
  } else {
    char* real = realpath(path, nullptr);
    if (!real) return 0;
    copy_path(abs, real);
    free(real);
  }
  for (list_item* it = ListFirst(h->files); it; it = ListIteratorNext(it)) {
    auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
    if (r->mask == mask && r->callback == cb && r->user == user && strcmp(r->path, abs) == 0) return 0;
  }
  auto* rec = static_cast<qvn_watch_rec*>(calloc(1, sizeof(qvn_watch_rec)));
  if (!rec) return 0;
  memcpy(rec->path, abs, sizeof abs);
  rec->mask = mask;
  rec->flags = flags;
  rec->callback = cb;
  rec->user = user;
  rec->wd = -1;
  rec->origin = origin;
  bool at_path = false;
  if (arm(h, rec, depth, &at_path) != 0 || ListAppend(h->files, rec) != 0) {
    remove_record(h, rec);
    return 0;
  }
  if (++h->next_id == 0) ++h->next_id;
  rec->id = h->next_id;
  rec->present = at_path ? 1 : 0;
  return rec->id;
}

void send_ctl(_qvn_watch_t_* h, uint32_t cmd) {
  for (;;) {
    ssize_t n = write(h->ctl_wr, &cmd, sizeof cmd);
    if (n == (ssize_t)sizeof cmd) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    abort();
  }
}

// The control lock, a word to a running loop, then the main lock.
void enter(_qvn_watch_t_* h) {
  qvn_lmutex_lock(h->ctl_lock);
  if (h->running.load()) send_ctl(h, 2);
  qvn_lmutex_lock(h->main_lock);
  qvn_lmutex_unlock(h->ctl_lock);
}

// Handles one event for one record; true when the record is gone.
bool handle_record(_qvn_watch_t_* h, uint64_t id, uint32_t ev) {
  qvn_watch_rec* rec = find_id(h, id);
  if (!rec) return true;
  if (rec->origin) {
    handle_record(h, rec->origin->id, ev);
    if (!(rec = find_id(h, id))) return true;
  }
  drop_watch(h, rec);
  bool was_present = rec->present != 0;
  bool at_path = false;
  if (arm(h, rec, 0, &at_path) != 0) {
    remove_record(h, rec);
    return true;
  }
  if (!(ev & rec->mask & ~IN_ONESHOT)) return false;
  qvn_watch_callback cb = rec->callback;
  void* user = rec->user;
  if (!at_path) {
    rec->present = 0;
    if (!was_present) return false;
  } else {
    if (!rec->origin && rec->derived) remove_record(h, rec->derived);
    rec->present = 1;
  }
  cb(user);
  return find_id(h, id) == nullptr;
}

// ------------------------------------------------------------ timers

constexpr int kTimerSlots = 256;
// Write ends plus one; 0 marks a free slot.
std::atomic<int> g_timer_fd[kTimerSlots];

// The handler's failure line, taken from the catalogue before any timer can
// fire: signal context can neither look it up nor format it.
char g_pipe_write_text[256];
std::once_flag g_pipe_write_once;

void prepare_pipe_write_text() {
  std::string text = std::string("error: ") + getstring("IDBA_ERROR_PIPE_WRITE|Cannot write to pipe: %s");
  const size_t cut = text.find("%s");
  if (cut != std::string::npos) text.erase(cut);
  snprintf(g_pipe_write_text, sizeof g_pipe_write_text, "%s", text.c_str());
}

void write_stderr(const char* text) { (void)!write(2, text, strlen(text)); }

void timer_signal(int, siginfo_t* si, void*) {
  int saved = errno;
  int slot = si->si_value.sival_int;
  int fd1 = slot >= 0 && slot < kTimerSlots ? g_timer_fd[slot].load() : 0;
  if (fd1 > 0) {
    ssize_t n;
    do n = write(fd1 - 1, "1", 1);
    while (n < 0 && errno == EINTR);
    // A full pipe already holds expiries the reader has not taken.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // strerrordesc_np reads a constant table: no locale, no allocation.
      const char* cause = strerrordesc_np(errno);
      write_stderr(g_pipe_write_text);
      write_stderr(cause ? cause : "unknown error");
      write_stderr("\n");
      abort();
    }
  }
  errno = saved;
}

[[noreturn]] void timer_fail(const char* literal, int err) {
  do_log(3, 1, "error", getstring(literal), tolva_strerror(err));
  abort();
}

}  // namespace

// ------------------------------------------------------------ watch handle

_qvn_watch_t_* qvn_watch_create() {
  auto* h = new (std::nothrow) _qvn_watch_t_;
  if (!h) return nullptr;
  h->ifd = in_init();
  h->ctl_rd = h->ctl_wr = -1;
  h->next_id = 1;
  h->files = nullptr;
  h->running.store(0);
  h->main_lock = qvn_lmutex_create();
  h->ctl_lock = qvn_lmutex_create();
  int p[2];
  bool ok = h->ifd >= 0 && fcntl(h->ifd, F_SETFL, O_NONBLOCK) == 0 && fcntl(h->ifd, F_SETFD, FD_CLOEXEC) == 0 &&
            pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0;
  if (ok) {
    h->ctl_rd = p[0];
    h->ctl_wr = p[1];
    h->files = ListInit("watched files", free);
  }
  if (!ok || !h->files || !h->main_lock || !h->ctl_lock) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno ? errno : ENOMEM);
    qvn_watch_destroy(h);
    return nullptr;
  }
  return h;
}

uint64_t qvn_watch_add(_qvn_watch_t_* h, const char* path, uint32_t classes, qvn_watch_callback cb, void* user) {
  return qvn_watch_add_file(h, 0, path, classes, cb, user);
}

uint64_t qvn_watch_add_file(_qvn_watch_t_* h, uint32_t flags, const char* path, uint32_t classes,
                            qvn_watch_callback cb, void* user) {
  if (!h || !path || !path[0]) return 0;
  enter(h);
  uint64_t id = add_record(h, flags, path, mask_of(classes), cb, user, nullptr, 0);
  qvn_lmutex_unlock(h->main_lock);
  return id;
}

void qvn_watch_remove(_qvn_watch_t_* h, uint64_t id) {
  if (!h) return;
  enter(h);
  if (qvn_watch_rec* rec = find_id(h, id)) remove_record(h, rec);
  qvn_lmutex_unlock(h->main_lock);
}

int qvn_watch_get_handle(_qvn_watch_t_* h) { return h ? h->ifd : -1; }

void qvn_watch_handle(_qvn_watch_t_* h) {
  qvn_lmutex_lock(h->main_lock);
  alignas(struct inotify_event) char buf[kEventRead];
  ssize_t n = read(h->ifd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    qvn_lmutex_unlock(h->main_lock);
    return;
  }
  if (n <= 0) abort();
  size_t off = 0;
  while (off + sizeof(struct inotify_event) <= (size_t)n) {
    struct inotify_event ev;
    memcpy(&ev, buf + off, sizeof ev);
    off += sizeof ev + ev.len;
    // Every record on this descriptor, taken before any of them changes: a
    // record re-armed meanwhile (as another's origin) has been handled.
    std::vector<uint64_t> ids;
    for (list_item* it = ListFirst(h->files); it; it = ListIteratorNext(it)) {
      auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
      if (r->wd == ev.wd) ids.push_back(r->id);
    }
    for (uint64_t id : ids) {
      qvn_watch_rec* r = find_id(h, id);
      if (r && r->wd == ev.wd) handle_record(h, id, ev.mask);
    }
  }
  qvn_lmutex_unlock(h->main_lock);
}

void qvn_watch_run(_qvn_watch_t_* h) {
  qvn_lmutex_lock(h->main_lock);
  h->running.store(1);
  qvn_lmutex_unlock(h->main_lock);
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  if (!sets) abort();
  for (;;) {
    qvn_lmutex_lock(h->ctl_lock);  // an add or remove in progress ends first
    qvn_lmutex_unlock(h->ctl_lock);
    qvn_fdsets_zero(sets);
    if (qvn_fdsets_set(sets, QVN_FDSET_READ, h->ifd) != 0 || qvn_fdsets_set(sets, QVN_FDSET_READ, h->ctl_rd) != 0)
      abort();
    if (qvn_select(sets, -1) < 0) abort();
    if (qvn_fdsets_isset(sets, QVN_FDSET_READ, h->ctl_rd)) {
      uint32_t cmd;
      ssize_t n = read(h->ctl_rd, &cmd, sizeof cmd);
      if (n == (ssize_t)sizeof cmd) {
        if (cmd == 1) {
          qvn_lmutex_lock(h->main_lock);
          h->running.store(0);
          qvn_lmutex_unlock(h->main_lock);
          break;
        }
        if (cmd != 2) abort();
        continue;
      }
      if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) abort();
    }
    if (qvn_fdsets_isset(sets, QVN_FDSET_READ, h->ifd)) qvn_watch_handle(h);
  }
  qvn_fdsets_destroy(sets);
}

void qvn_watch_stop(_qvn_watch_t_* h) {
  if (!h) return;
  qvn_lmutex_lock(h->ctl_lock);
  if (h->running.load()) send_ctl(h, 1);
  qvn_lmutex_unlock(h->ctl_lock);
}

void qvn_watch_destroy(_qvn_watch_t_* h) {
  if (!h) return;
  if (h->files) {
    for (list_item* it = ListFirst(h->files); it; it = ListIteratorNext(it)) {
      auto* r = static_cast<qvn_watch_rec*>(ListIteratorValue(it));
      if (r->wd >= 0) in_rm(h->ifd, r->wd);
    }
    ListFree(h->files);
  }
  if (h->ctl_rd >= 0) close(h->ctl_rd);
  if (h->ctl_wr >= 0) close(h->ctl_wr);
  if (h->ifd >= 0) close(h->ifd);
  qvn_lmutex_destroy(h->main_lock);
  qvn_lmutex_destroy(h->ctl_lock);
  delete h;
}

// ------------------------------------------------------------ timers

timerfd* timerfd_create() {
  std::call_once(g_pipe_write_once, prepare_pipe_write_text);
  struct sigaction sa {};
  sa.sa_sigaction = timer_signal;
  // Restarted calls: a periodic signal must not break other threads' I/O.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGRTMIN, &sa, nullptr) != 0) abort();
  auto* t = static_cast<timerfd*>(calloc(1, sizeof(timerfd)));
  if (!t) timer_fail("IDBA_ERROR_MALLOC|Cannot allocate memory: %s", ENOMEM);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) timer_fail("IDBA_ERROR_PIPE|Cannot create pipe: %s", errno);
  t->rd = p[0];
  t->wr = p[1];
  if (fcntl(t->wr, F_SETFL, O_NONBLOCK) != 0) timer_fail("IDBA_ERROR_PIPE|Cannot create pipe: %s", errno);
  t->slot = -1;
  for (int i = 0; i < kTimerSlots && t->slot < 0; ++i) {
    int expected = 0;
    if (g_timer_fd[i].compare_exchange_strong(expected, t->wr + 1)) t->slot = i;
  }
  if (t->slot < 0) timer_fail("IDBA_ERROR_SET_TIMER|Cannot set timer: %s", EAGAIN);
  struct sigevent sev {};
  sev.sigev_notify = SIGEV_SIGNAL;
  sev.sigev_signo = SIGRTMIN;
  sev.sigev_value.sival_int = t->slot;
  if (timer_create(CLOCK_REALTIME, &sev, &t->id) != 0) timer_fail("IDBA_ERROR_SET_TIMER|Cannot set timer: %s", errno);
  return t;
}

int timerfd_start(timerfd* t, long seconds, long nanoseconds) {
  struct itimerspec its {};
  its.it_value.tv_sec = its.it_interval.tv_sec = seconds;
  its.it_value.tv_nsec = its.it_interval.tv_nsec = nanoseconds;
  if (timer_settime(t->id, 0, &its, nullptr) != 0) timer_fail("IDBA_ERROR_SET_TIMER|Cannot set timer: %s", errno);
  return 0;
}

int timerfd_stop(timerfd* t) { return timerfd_start(t, 0, 0); }

int timerfd_getfd(timerfd* t) { return t->rd; }

void timerfd_free(timerfd* t) {
  if (!t) return;
  timer_delete(t->id);
  g_timer_fd[t->slot].store(0);
  close(t->rd);
  close(t->wr);
  free(t);
}
