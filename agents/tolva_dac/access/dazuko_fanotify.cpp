// The on-access agent's access library on fanotify: the Dazuko calls of
// dazuko.h served by the kernel's permission events, so that an open or an
// exec of a watched file waits in the accessing process until a worker has
// decided it, and a denied one fails there with EPERM.
//
// One fanotify group per registration group and process, shared by the
// group's workers. Its reader thread takes every event from the kernel at
// once: the agent's own accesses (its workers opening a file to scan it) and
// accesses outside the include paths or inside an exclude path are allowed
// there and then and never reach a worker; the rest wait in the group's
// queue for the next worker that asks. The reader never waits on a worker,
// so a worker's own open, which the kernel reports like any other, is always
// answered.
//
// Owns the groups, their fanotify and wake descriptors, the queued accesses
// and the event descriptors until an access is returned. It never leaves a
// permission event unanswered: a queued access that no worker takes before
// the group goes away is denied, and what the kernel still holds when the
// group's descriptor closes (also when the process is killed) is allowed by
// the kernel itself.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dazuko.h"

namespace {

constexpr uint64_t kPermEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// Close notifications waiting for a worker beyond this are dropped, so a
// flood of writers cannot grow the queue without end; permission events
// are bounded by the processes that wait on them and are never dropped.
constexpr size_t kMaxQueuedNotices = 16384;
constexpr const char* kDeleted = " (deleted)";

struct fan_access {
  dazuko_access rec;  // first member: the agent's pointer is this record
  int fd;             // the kernel's descriptor of the accessed file
  bool perm;          // a permission event: the kernel waits for the answer
  std::string name;
};

struct fan_group {
  std::string name;
  int fan_fd = -1;
  int stop_fd = -1;  // eventfd: the reader ends; also set when it failed
  int refs = 0;
  bool lost = false;  // the reader failed; lost_errno says why
  int lost_errno = 0;
  unsigned long mask = 0;  // the Dazuko mask, union of the registrations'
  std::vector<std::string> include, exclude, marked;
  std::deque<fan_access*> queue;
  // Workers waiting for an access, each woken on its own descriptor: one
  // access wakes one worker, not all of them.
  std::deque<dazuko_id*> waiters;
  size_t notices = 0;  // close notifications in the queue
  unsigned long next_id = 1;
  std::string own_exe;
  pthread_t reader{};
  bool reader_running = false;
  std::mutex lock;  // everything above but the descriptors and own_exe
};

std::mutex g_groups_lock;
std::map<std::string, fan_group*> g_groups;  // groups still accepting members

}  // namespace

struct dazuko_id {
  fan_group* group;
  int wake_fd;  // eventfd the reader writes when it hands this worker an access
};

namespace {

// The path equals the directory, continues it with "/", or the directory
// ends in "/" and the path begins with it.
bool lies_in(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || (!dir.empty() && dir.back() == '/');
}

uint64_t fan_mask_of(unsigned long mask) {
  uint64_t m = 0;
  if (mask & DAZUKO_ON_OPEN) m |= FAN_OPEN_PERM;
  if (mask & DAZUKO_ON_EXEC) m |= FAN_OPEN_EXEC_PERM;
  if (mask & DAZUKO_ON_CLOSE_MODIFIED) m |= FAN_CLOSE_WRITE;
  if (mask & DAZUKO_ON_CLOSE) m |= FAN_CLOSE_NOWRITE;
  return m;
}

// The Dazuko event and open flags of a fanotify event. fanotify does not
// report the accessing call's open flags: an open or an exec carries
// O_RDONLY, a close after writing O_WRONLY (the file was open for writing),
// a close without writing O_RDONLY. 0 for an event the mask never asks for.
int event_of(uint64_t mask, int* flags) {
  *flags = O_RDONLY;
  if (mask & FAN_OPEN_EXEC_PERM) return DAZUKO_ON_EXEC;
  if (mask & FAN_OPEN_PERM) return DAZUKO_ON_OPEN;
  if (mask & FAN_CLOSE_WRITE) {
    *flags = O_WRONLY;
    return DAZUKO_ON_CLOSE_MODIFIED;
  }
  if (mask & FAN_CLOSE_NOWRITE) return DAZUKO_ON_CLOSE;
  return 0;
}

bool read_link(const char* link, std::string* out) {
  char buf[PATH_MAX + 16];
  const ssize_t n = readlink(link, buf, sizeof buf);
  if (n < 0 || (size_t)n >= sizeof buf) return false;
  out->assign(buf, (size_t)n);
  return true;
}

// A small /proc file of a process, at most 4095 bytes.
bool read_proc(long pid, const char* what, std::string* out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/%s", pid, what);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
    if (got == sizeof buf - 1) break;
  }
  close(fd);
  out->assign(buf, got);
  return got > 0;
}

long parent_of(long pid) {
  std::string stat;
  if (!read_proc(pid, "stat", &stat)) return -1;
  // "pid (comm) state ppid ...": the name may hold anything, so read after
  // its last ")".
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  char state;
  long ppid;
  if (sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return ppid;
}

// The agent itself: this process, or its supervisor or a sibling child
// running the same program. Their accesses are the agent's scans and must
// never wait on a worker (that would wait on itself).
bool is_agent_process(const fan_group* g, long pid) {
  if (pid == (long)getpid()) return true;
  if (pid <= 0 || g->own_exe.empty()) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/%ld/exe", pid);
  std::string exe;
  if (!read_link(link, &exe) || exe != g->own_exe) return false;
  const long parent = (long)getppid();
  if (parent <= 1) return false;  // no supervisor of ours to be related through
  return pid == parent || parent_of(pid) == parent;
}

// The filesystem user id of a process (the fourth "Uid:" field); -1 when it
// cannot be read (gone, or outside our pid namespace).
unsigned process_fsuid(long pid) {
  std::string status;
  if (pid <= 0 || !read_proc(pid, "status", &status)) return (unsigned)-1;
  const size_t at = status.find("\nUid:");
  long ids[4];
  if (at == std::string::npos ||
      sscanf(status.c_str() + at, "\nUid: %ld %ld %ld %ld", &ids[0], &ids[1], &ids[2], &ids[3]) != 4 || ids[3] < 0)
    return (unsigned)-1;
  return (unsigned)ids[3];
}

int answer(int fan_fd, int fd, bool allow) {
  fanotify_response r = {fd, allow ? (uint32_t)FAN_ALLOW : (uint32_t)FAN_DENY};
  ssize_t n;
  do n = write(fan_fd, &r, sizeof r);
  while (n < 0 && errno == EINTR);
  return n == (ssize_t)sizeof r ? 0 : -1;
}

void settle(int fan_fd, fan_access* a, bool allow) {
  if (a->perm) answer(fan_fd, a->fd, allow);
  close(a->fd);
  delete a;
}

// Mount points from /proc/self/mountinfo (field 5, octal escapes undone).
std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return out;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    char raw[PATH_MAX + 1];
    if (sscanf(line, "%*s %*s %*s %*s %4096s", raw) != 1) continue;
    std::string point;
    for (const char* p = raw; *p; p++) {
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
        point += (char)((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
        p += 3;
      } else {
        point += *p;
      }
    }
    out.push_back(point);
  }
  free(line);
  fclose(f);
  return out;
}

int mark(const fan_group* g, const std::string& path) {
  return fanotify_mark(g->fan_fd, FAN_MARK_ADD | FAN_MARK_MOUNT, fan_mask_of(g->mask), AT_FDCWD, path.c_str());
}

// Marks the mount that holds path and every mount below it. Only the first
// must succeed: pseudo file systems (/proc, /sys) refuse permission events,
// and what is on them is never a file to scan. A directory that does not
// exist yet is held by the mount of its nearest existing parent, so that it
// is watched once it is made. Called with g->lock held.
int mark_include(fan_group* g, const std::string& path) {
  if (!fan_mask_of(g->mask)) return 0;  // no event asked for: nothing to mark
  std::string holder = path;
  while (mark(g, holder) != 0) {
    const size_t slash = holder.find_last_of('/');
    if (errno != ENOENT || holder == "/") return -1;
    holder.resize(slash == 0 ? 1 : slash);
  }
  g->marked.push_back(holder);
  for (const std::string& point : mount_points()) {
    if (point == path || !lies_in(point, path)) continue;
    if (mark(g, point) == 0) g->marked.push_back(point);
  }
  return 0;
}

bool watched(fan_group* g, const std::string& path) {
  std::lock_guard<std::mutex> hold(g->lock);
  for (const std::string& d : g->exclude)
    if (lies_in(path, d)) return false;
  for (const std::string& d : g->include)
    if (lies_in(path, d)) return true;
  return false;
}

// Wakes the worker that has waited longest, if any. Called with g->lock held.
void wake_one(fan_group* g) {
  if (g->waiters.empty()) return;
  dazuko_id* w = g->waiters.front();
  g->waiters.pop_front();
  const uint64_t one = 1;
  (void)!write(w->wake_fd, &one, sizeof one);
}

// One event from the kernel: answered at once, or queued for a worker.
void take_event(fan_group* g, const fanotify_event_metadata* m) {
  if (m->mask & FAN_Q_OVERFLOW || m->fd < 0) return;  // nothing to answer
  const bool perm = m->mask & kPermEvents;
  int flags;
  const int event = event_of(m->mask, &flags);
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
  std::string path;
  if (!event || is_agent_process(g, m->pid)) {
    if (perm) answer(g->fan_fd, m->fd, true);
    close(m->fd);
    return;
  }
  if (!read_link(link, &path)) {
    // Without its name the access cannot be placed: denied like any access
    // that cannot be examined.
    if (perm) answer(g->fan_fd, m->fd, false);
    close(m->fd);
    return;
  }
  bool renamed = false;
  if (path.size() > strlen(kDeleted) && path.compare(path.size() - strlen(kDeleted), std::string::npos, kDeleted) == 0) {
    path.resize(path.size() - strlen(kDeleted));
    renamed = true;
  }
  if (!watched(g, path)) {
    if (perm) answer(g->fan_fd, m->fd, true);
    close(m->fd);
    return;
  }
  auto* a = new fan_access;
  a->fd = m->fd;
  a->perm = perm;
  a->name = path;
  if (perm) {
    // The name must still lead to the file the process is opening; when it
    // was removed or replaced meanwhile the worker gets the kernel's own
    // descriptor to examine, so that what is scanned is what is opened.
    struct stat by_name, by_fd;
    if (renamed || stat(path.c_str(), &by_name) != 0 || fstat(m->fd, &by_fd) != 0 ||
        by_name.st_dev != by_fd.st_dev || by_name.st_ino != by_fd.st_ino)
      a->name = link;
  }
  a->rec = {};
  a->rec.event = event;
  a->rec.flags = flags;
  a->rec.pid = m->pid;
  a->rec.uid = process_fsuid(m->pid);
  a->rec.filename = a->name.data();
  {
    std::lock_guard<std::mutex> hold(g->lock);
    if (!perm && g->notices >= kMaxQueuedNotices) {
      close(a->fd);
      delete a;
      return;
    }
    a->rec.id = g->next_id++;
    if (!perm) g->notices++;
    g->queue.push_back(a);
    wake_one(g);
  }
}

void* reader_main(void* arg) {
  auto* g = static_cast<fan_group*>(arg);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd p[2] = {{g->fan_fd, POLLIN, 0}, {g->stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) return nullptr;
    const ssize_t n = read(g->fan_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::lock_guard<std::mutex> hold(g->lock);
      g->lost = true;
      g->lost_errno = errno;
      break;
    }
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf.data());
    ssize_t left = n;
    for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
      if (m->vers != FANOTIFY_METADATA_VERSION) {
        std::lock_guard<std::mutex> hold(g->lock);
        g->lost = true;
        g->lost_errno = EPROTO;
        break;
      }
      take_event(g, m);
    }
    if (g->lost) break;
  }
  // Failed: the workers learn it from the stop descriptor and leave.
  const uint64_t one = 1;
  (void)!write(g->stop_fd, &one, sizeof one);
  return nullptr;
}

void free_group(fan_group* g) {
  if (g->reader_running) {
    const uint64_t one = 1;
    (void)!write(g->stop_fd, &one, sizeof one);
    pthread_join(g->reader, nullptr);
  }
  for (fan_access* a : g->queue) settle(g->fan_fd, a, false);
  g->queue.clear();
  // What the kernel still holds unread is allowed by it as the descriptor
  // closes: no process stays blocked on a group that is gone.
  if (g->fan_fd >= 0) close(g->fan_fd);
  if (g->stop_fd >= 0) close(g->stop_fd);
  delete g;
}

fan_group* new_group(const char* name) {
  auto* g = new fan_group;
  g->name = name;
  g->fan_fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
  g->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g->fan_fd < 0 || g->stop_fd < 0) {
    const int e = errno;
    free_group(g);
    errno = e;
    return nullptr;
  }
  read_link("/proc/self/exe", &g->own_exe);
  // The reader sees no signal: only the workers are woken at the stop.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&g->reader, nullptr, reader_main, g);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    free_group(g);
    errno = rc;
    return nullptr;
  }
  g->reader_running = true;
  return g;
}

bool valid(const dazuko_id_t* id) {
  if (id && id->group) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

extern "C" int dazukoRegister_TS(dazuko_id_t** out, const char* group_name, const char* mode) {
  if (!out || !group_name || !*group_name || !mode || strcmp(mode, "r+") != 0) {
    // Every registration decides: fanotify has no watch-only permission mode.
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return -1;
  std::lock_guard<std::mutex> hold(g_groups_lock);
  fan_group*& g = g_groups[group_name];
  if (g) {
    std::lock_guard<std::mutex> hold_group(g->lock);
    // A failed group takes no new members; its last members free it.
    if (g->lost) g = nullptr;
  }
  if (!g) {
    g = new_group(group_name);
    if (!g) {
      const int e = errno;
      g_groups.erase(group_name);
      close(wake_fd);
      errno = e;
      return -1;
    }
  }
  g->refs++;
  *out = new dazuko_id{g, wake_fd};
  return 0;
}

extern "C" int dazukoSetAccessMask_TS(dazuko_id_t* id, unsigned long mask) {
  if (!valid(id)) return -1;
  if (mask & ~(unsigned long)(DAZUKO_ON_OPEN | DAZUKO_ON_CLOSE | DAZUKO_ON_EXEC | DAZUKO_ON_CLOSE_MODIFIED)) {
    errno = EINVAL;
    return -1;
  }
  fan_group* g = id->group;
  std::lock_guard<std::mutex> hold(g->lock);
  if ((g->mask | mask) == g->mask) return 0;
  g->mask |= mask;
  g->marked.clear();
  for (const std::string& dir : g->include)
    if (mark_include(g, dir) != 0) return -1;
  return 0;
}

namespace {

// Adds an absolute directory to a list of the group once; an include
// directory is marked first.
int add_path(dazuko_id_t* id, const char* path, bool include) {
  if (!valid(id)) return -1;
  if (!path || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  fan_group* g = id->group;
  std::lock_guard<std::mutex> hold(g->lock);
  std::vector<std::string>& list = include ? g->include : g->exclude;
  for (const std::string& d : list)
    if (d == path) return 0;  // another worker of the group gave it already
  if (include && mark_include(g, path) != 0) return -1;
  list.push_back(path);
  return 0;
}

}  // namespace

extern "C" int dazukoAddIncludePath_TS(dazuko_id_t* id, const char* path) { return add_path(id, path, true); }

extern "C" int dazukoAddExcludePath_TS(dazuko_id_t* id, const char* path) { return add_path(id, path, false); }

extern "C" int dazukoGetAccess_TS(dazuko_id_t* id, dazuko_access** acc) {
  if (!valid(id) || !acc) {
    errno = EINVAL;
    return -1;
  }
  *acc = nullptr;
  fan_group* g = id->group;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g->lock);
      if (g->lost) {
        errno = g->lost_errno ? g->lost_errno : EIO;
        return -1;
      }
      if (!g->queue.empty()) {
        fan_access* a = g->queue.front();
        g->queue.pop_front();
        if (!a->perm) g->notices--;
        *acc = &a->rec;
        return 0;
      }
      g->waiters.push_back(id);
    }
    pollfd p[2] = {{id->wake_fd, POLLIN, 0}, {g->stop_fd, POLLIN, 0}};
    const int rc = poll(p, 2, -1);
    const int e = errno;
    uint64_t count;
    (void)!read(id->wake_fd, &count, sizeof count);
    {
      std::lock_guard<std::mutex> hold(g->lock);
      for (auto it = g->waiters.begin(); it != g->waiters.end(); ++it)
        if (*it == id) {
          g->waiters.erase(it);
          break;
        }
      // Woken for an access but leaving: another waiting worker takes it.
      if (rc < 0 && !g->queue.empty()) wake_one(g);
    }
    if (rc < 0) {
      // Interrupted by a signal: EINTR to the caller, who tests its stop flag.
      errno = e;
      return -1;
    }
  }
}

extern "C" int dazukoReturnAccess_TS(dazuko_id_t* id, dazuko_access** acc) {
  if (!valid(id) || !acc || !*acc) {
    errno = EINVAL;
    return -1;
  }
  auto* a = reinterpret_cast<fan_access*>(*acc);
  *acc = nullptr;
  int rc = 0;
  if (a->perm && answer(id->group->fan_fd, a->fd, !a->rec.deny) != 0) rc = -1;
  const int e = errno;
  close(a->fd);
  delete a;
  errno = e;
  return rc;
}

extern "C" int dazukoUnregister_TS(dazuko_id_t** id) {
  if (!id || !*id) {
    errno = EINVAL;
    return -1;
  }
  dazuko_id* reg = *id;
  *id = nullptr;
  fan_group* g = reg->group;
  close(reg->wake_fd);
  delete reg;
  bool last;
  {
    std::lock_guard<std::mutex> hold(g_groups_lock);
    last = --g->refs == 0;
    auto it = g_groups.find(g->name);
    if (last && it != g_groups.end() && it->second == g) g_groups.erase(it);
  }
  if (last) free_group(g);
  return 0;
}
