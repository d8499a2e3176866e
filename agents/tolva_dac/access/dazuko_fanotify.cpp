// The on-access agent's access library on fanotify: the Dazuko calls of
// dazuko.h served by the kernel's permission events, so that an open or an
// exec of a watched file waits in the accessing process until a worker has
// decided it, and a denied one fails there with EPERM.
//
// What is watched is a set of directory inodes, not mounts or names: every
// directory of the include trees (but the exclude trees), as the agent's
// own mount namespace shows them, carries an inode mark that asks for the
// events of its entries, so that an open is judged whatever mount
// namespace, bind mount, mount or name it comes through; nothing is
// excluded by name at an event (the name is the opener's). The trees are
// walked and marked by descriptors, whatever their depth. The set follows
// the trees: an inotify watch on each marked directory and on each parent
// of an include directory reports directories made or moved in, and the
// process's mount table (polled) reports mounts made or removed below or
// above an include directory; what appears is walked and marked. Mounts of
// other mount namespaces, found by a scan of /proc, are followed by their
// mount tables in the same way: one over a directory the agent watches
// (told by its device and inode) is walked and marked. A directory that
// cannot carry a mark has its mount marked instead, and the agent is told.
// Files outside the trees cost the kernel nothing: no event is made for
// them.
//
// One fanotify group per registration group and process, shared by the
// group's workers, for the permission events. Every waiting worker waits on
// the group's descriptor as an exclusive waiter, so that the kernel wakes
// one of them for an event and an open costs no hand-over between threads:
// the worker woken reads what the kernel holds, judges there and then the
// accesses that need no scan (the agent's own, files with nothing to scan)
// and takes the first access that needs one itself. The rest wait in the
// group's queue, each waking a worker, which gets the kernel's descriptor of
// the very file being opened. While no worker waits (all of them busy) the
// group's reader thread reads the events instead, so that what needs no
// scan is still answered at once; the reader never waits on a worker.
//
// The close notices after writing come on a fanotify group of their own,
// marked on the same directories, which no process waits on: the reader
// takes them as they come while they are few, and while they keep coming it
// takes them every kNoticeTickMs without being woken for each, so that a
// process that writes file after file wakes nobody at its closes and a
// worker woken for an open finds no notice in its way. They wait in a queue
// of their own, after the permission events, and at most half the group's
// workers (one at least) scan notices at a time: the others stay free for
// the opens, on each of which a process waits, however many files are
// being written.
//
// A clean verdict is remembered in the kernel as an ignore mark on the
// file, which the kernel drops as soon as the file is written to (only on
// file systems where every change is such a write); a new
// number in the daemon's answers (new engine or signatures) drops them all
// by moving the watch to a new fanotify descriptor.
//
// Owns the groups, their fanotify (permission events and close notices),
// inotify, mount-table and wake descriptors, the roots and mount tables of the other namespaces followed, the queued accesses and the event descriptors until an access
// is returned. It never leaves a permission event unanswered: a queued
// access that no worker takes before the group goes away is denied, and what
// the kernel still holds when the group's descriptor closes (also when the
// process is killed) is allowed by the kernel itself.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dazuko.h"

namespace {

constexpr uint64_t kPermEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// Close notifications waiting for a worker beyond a bound are dropped, so a
// flood of writers cannot grow the queue without end; permission events
// are bounded by the processes that wait on them and are never dropped.
// Each queued notice holds its file's descriptor, and an event the kernel
// finds no descriptor for is lost (a permission event denied): the bound is
// a quarter of the descriptors the process may have (the soft limit, read
// once per group), between 64 and 16384, which leaves the 256 of one read
// of events (below) and what the agent holds beside it room at the usual
// soft limit of 1024. The limit is never raised: code elsewhere in the
// process may select() on its descriptors.
constexpr size_t kMinQueuedNotices = 64;
constexpr size_t kMaxQueuedNotices = 16384;
constexpr const char* kDeleted = " (deleted)";
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// How often /proc is looked through for new mount namespaces.
constexpr int kSpaceScanMs = 100;
// While close notices keep coming, the reader takes them this often instead
// of sleeping on their descriptor: a written file is scanned within about
// this much of its close, and a busy writer wakes the agent once a tick,
// not once a file.
constexpr int kNoticeTickMs = 5;
// The bytes one read of events may take. Each event read takes a
// descriptor for the file and one for its process, and an event the kernel
// finds no descriptor for is lost (a permission event denied): a read takes
// at most 128 events, 256 descriptors, well inside the usual soft limit of
// 1024 beside what the agent holds.
constexpr size_t kEventBytes = 4096;
// The tags of a worker's epoll entries.
enum : uint32_t { kWakeTag, kStopTag, kFanTag };

struct fan_access {
  dazuko_access rec;  // first member: the agent's pointer is this record
  bool perm;          // a permission event: the kernel waits for the answer
  int fan_fd;         // the permission descriptor it belongs to: answered on, and its clean verdict marked on
  struct stat st;     // the file as the event came: a change since forbids remembering it clean
  std::string name;
  int pidfd = -1;     // the event's pidfd while a worker has it (else -1): closed once the access is answered
};

// A fanotify descriptor of an earlier generation: its marks are gone, the
// events it still holds are judged like any, and it closes once it has
// been quiet for a while with none of its accesses out.
struct retired_fd {
  int fd;
  time_t since;
};

using file_id = std::pair<dev_t, ino_t>;
using mount_set = std::set<std::pair<int, std::string>>;  // mounts: id and point

// Another mount namespace, whose mounts at or below a watched directory are
// walked and marked as well (see "other mount namespaces" below). Found by
// a scan of /proc, held while some process is in it.
struct fan_ns {
  ino_t id = 0;       // the inode of its /proc/PID/ns/mnt
  int root_fd = -1;   // the root of a process in it (O_PATH): its paths are opened from here
  int table_fd = -1;  // that process's mountinfo: POLLPRI when the namespace's mounts change
  mount_set mounts;   // mounts last seen
  bool seen = false;  // found in the last scan
};

// Where a watched directory lies: a path of the agent's own view (ns
// null), or of another mount namespace's, from its root.
struct dir_place {
  std::string path;
  fan_ns* ns = nullptr;
};

struct watched_dir {
  dir_place place;
  int wd = -1;          // its inotify watch (-1: none could be had)
  bool marked = false;  // carries the fanotify mark; else only watched as the way to an include directory
};

struct fan_group {
  std::string name;
  int fan_fd = -1;    // the permission events (renewed with the daemon's number)
  int note_fd = -1;   // the close notices after writing
  int ino_fd = -1;    // inotify: directories made or moved in
  int mnt_fd = -1;    // /proc/self/mountinfo, polled for mount changes
  int stop_fd = -1;   // eventfd: the reader ends; also set when it failed
  int kick_fd = -1;   // eventfd: the reader builds its poll set anew (new descriptor, waiting workers come or go)
  long self_pid = 0;  // this process and its supervisor: the agent itself
  long parent_pid = 0;
  int refs = 0;
  bool lost = false;  // the reader failed; lost_errno says why
  int lost_errno = 0;
  size_t max_notices = kMaxQueuedNotices;  // close notices queued at most (see kMaxQueuedNotices)

  // The watch: read and changed by registrations and by the reader, under
  // this lock.
  std::mutex watch_lock;
  unsigned long mask = 0;  // the Dazuko mask, union of the registrations'
  std::vector<std::string> include, exclude;
  std::map<file_id, watched_dir> dirs;        // the directories watched, by device and inode
  std::unordered_map<int, file_id> watches;   // inotify watch -> directory
  mount_set mounts;                           // the agent's own mounts last seen
  ino_t own_ns = 0;                           // the agent's own mount namespace
  std::map<ino_t, fan_ns*> spaces;            // the other mount namespaces followed
  std::set<std::string> unmarkable;           // directories told of that could carry no mark

  // The queues: accesses waiting for a worker, and the waiting workers,
  // each woken on its own descriptor (one access wakes one worker) or by
  // the kernel for an event. The reader polls the current descriptor too
  // while no worker waits; fan_serial counts the descriptors, so that a
  // worker knows whether it waits on the current one.
  std::mutex lock;
  std::deque<fan_access*> perms, notices;
  std::deque<dazuko_id*> waiters;
  int workers = 0;       // registrations
  int notice_scans = 0;  // notices out with a worker
  int called = 0;        // workers woken for a queued access and not yet back
  bool reader_reads = false;
  unsigned long fan_serial = 1;
  unsigned long next_id = 1;
  // The daemon's number under which clean verdicts are remembered (as
  // ignore marks of the current fanotify descriptor), and the earlier
  // descriptors with the accesses of each still out.
  unsigned long generation = 0;
  bool have_generation = false;
  std::vector<retired_fd> retired;
  std::map<int, int> out;
  pthread_t reader{};
  bool reader_running = false;
};

std::mutex g_groups_lock;
std::map<std::string, fan_group*> g_groups;  // groups still accepting members

}  // namespace

struct dazuko_id {
  fan_group* group;
  int wake_fd;  // eventfd written when an access waits for this worker, or the descriptor changed
  int ep_fd;    // epoll: wake_fd, the group's stop descriptor and (exclusive) its fanotify descriptor
  int polled_fd = -1;              // the fanotify descriptor in ep_fd
  unsigned long polled_serial = 0;  // its number (0: none)
};

namespace {

// The path equals the directory, continues it with "/", or the directory
// ends in "/" and the path begins with it.
bool lies_in(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || (!dir.empty() && dir.back() == '/');
}

std::string join(const std::string& dir, const char* name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The kernel's masks of a directory mark: the permission events on the
// permission descriptor, the closes on the notice descriptor. A close is
// reported only when the file was open for writing: a close after reading
// changed nothing, and its open was judged.
struct fan_masks {
  uint64_t perm, notice;
  bool any() const { return perm || notice; }
};

fan_masks fan_masks_of(unsigned long mask) {
  uint64_t perm = 0;
  if (mask & DAZUKO_ON_OPEN) perm |= FAN_OPEN_PERM;
  if (mask & DAZUKO_ON_EXEC) perm |= FAN_OPEN_EXEC_PERM;
  const bool closes = mask & (DAZUKO_ON_CLOSE_MODIFIED | DAZUKO_ON_CLOSE);
  const uint64_t notice = closes ? FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD : 0;
  return {perm ? perm | FAN_EVENT_ON_CHILD : 0, notice};
}

// The Dazuko event and open flags of a fanotify event. fanotify does not
// report the accessing call's open flags: an open or an exec carries
// O_RDONLY, a close after writing O_WRONLY (the file was open for writing).
// 0 for an event the mask never asks for.
int event_of(uint64_t mask, int* flags) {
  *flags = O_RDONLY;
  if (mask & FAN_OPEN_EXEC_PERM) return DAZUKO_ON_EXEC;
  if (mask & FAN_OPEN_PERM) return DAZUKO_ON_OPEN;
  if (mask & FAN_CLOSE_WRITE) {
    *flags = O_WRONLY;
    return DAZUKO_ON_CLOSE_MODIFIED;
  }
  return 0;
}

bool read_link(const char* link, std::string* out) {
  char buf[PATH_MAX + 16];
  const ssize_t n = readlink(link, buf, sizeof buf);
  if (n >= 0 && (size_t)n >= sizeof buf) errno = ENAMETOOLONG;
  if (n < 0 || (size_t)n >= sizeof buf) return false;
  out->assign(buf, (size_t)n);
  return true;
}

// The filesystem user id of a process (the fourth "Uid:" field); -1 when it
// cannot be read (gone, or outside our pid namespace).
unsigned process_fsuid(long pid) {
  if (pid <= 0) return (unsigned)-1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (unsigned)-1;
  char buf[4096];
  size_t got = 0;
  const char* at = nullptr;
  // Read until the "Uid:" line is whole (the first read gives it).
  for (;;) {
    const ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
    buf[got] = 0;
    at = strstr(buf, "\nUid:");
    if (got == sizeof buf - 1 || (at && strchr(at + 1, '\n'))) break;
  }
  close(fd);
  buf[got] = 0;
  long ids[4];
  if (!at || sscanf(at, "\nUid: %ld %ld %ld %ld", &ids[0], &ids[1], &ids[2], &ids[3]) != 4 || ids[3] < 0)
    return (unsigned)-1;
  return (unsigned)ids[3];
}

// The credentials the kernel tells of the process behind a pidfd (Linux
// 6.13 on; the first version of the record).
struct pidfd_creds {
  uint64_t mask, cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid, spare;
};
static_assert(sizeof(pidfd_creds) == 64, "the record's first version is 64 bytes");
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, pidfd_creds);
constexpr uint64_t kPidfdInfoCreds = 1u << 1;

// The filesystem user id of the process an event's pidfd stands for, as
// its "Uid:" line would tell it, without reading /proc; -1 when it is gone.
// A kernel without the call is asked through /proc by the event's pid.
unsigned event_fsuid(int pidfd, long pid) {
  if (pidfd >= 0) {
    pidfd_creds info = {};
    info.mask = kPidfdInfoCreds;
    if (ioctl(pidfd, kPidfdGetInfo, &info) == 0) return info.mask & kPidfdInfoCreds ? info.fsuid : (unsigned)-1;
    // The pid may name another process by now.
    if (errno == ESRCH) return (unsigned)-1;
  }
  return process_fsuid(pid);
}

// The pidfd an event carries (the kernel made it for the reader: it is
// closed by whoever reads the event), or -1.
int event_pidfd(const fanotify_event_metadata* m) {
  const char* at = reinterpret_cast<const char*>(m) + m->metadata_len;
  const char* end = reinterpret_cast<const char*>(m) + m->event_len;
  while ((size_t)(end - at) >= sizeof(fanotify_event_info_header)) {
    fanotify_event_info_header h;
    memcpy(&h, at, sizeof h);
    if (h.len < sizeof h || h.len > (size_t)(end - at)) break;
    if (h.info_type == FAN_EVENT_INFO_TYPE_PIDFD && h.len >= sizeof(fanotify_event_info_pidfd)) {
      fanotify_event_info_pidfd p;
      memcpy(&p, at, sizeof p);
      return p.pidfd >= 0 ? p.pidfd : -1;
    }
    at += h.len;
  }
  return -1;
}

int answer(int fan_fd, int fd, bool allow) {
  fanotify_response r = {fd, allow ? (uint32_t)FAN_ALLOW : (uint32_t)FAN_DENY};
  ssize_t n;
  do n = write(fan_fd, &r, sizeof r);
  while (n < 0 && errno == EINTR);
  return n == (ssize_t)sizeof r ? 0 : -1;
}

// Closes what an access holds and frees it.
void drop(fan_access* a) {
  close(a->rec.fd);
  if (a->pidfd >= 0) close(a->pidfd);
  delete a;
}

void settle(int fan_fd, fan_access* a, bool allow) {
  if (a->perm) answer(fan_fd, a->rec.fd, allow);
  drop(a);
}

// The mounts of a mount table (a mountinfo file, read from its start): each
// one's id (field 1) and mount point (field 5, octal escapes undone). The
// id tells a mount made over a mount point from the one it covers.
mount_set read_mount_table(int fd) {
  mount_set out;
  if (lseek(fd, 0, SEEK_SET) != 0) return out;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, (size_t)n);
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string_view field[5];
    size_t n = 0;
    while (n < 5 && !line.empty()) {
      const size_t sp = line.find(' ');
      field[n++] = line.substr(0, sp);
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    int id = 0;
    if (n < 5 || std::from_chars(field[0].data(), field[0].data() + field[0].size(), id).ec != std::errc()) continue;
    std::string point;
    const std::string_view raw = field[4];
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' && raw[i + 2] >= '0' &&
          raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
        point += (char)((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    out.emplace(id, std::move(point));
  }
  return out;
}

// ---- the watch (called with g->watch_lock held) ---------------------------

bool excluded(const fan_group* g, const std::string& path) {
  for (const std::string& d : g->exclude)
    if (lies_in(path, d)) return true;
  return false;
}

bool included(const fan_group* g, const std::string& path) {
  if (excluded(g, path)) return false;
  for (const std::string& d : g->include)
    if (lies_in(path, d)) return true;
  return false;
}

// Opens the directory at a place, for reading or (O_PATH) only to stand
// for it. A place of another namespace, or a name too long for one call,
// is opened a step at a time from its root, following no symbolic link: a
// directory of any depth is reached, and what a process of that namespace
// puts on the way cannot lead the walk out of it.
int open_dir(const dir_place& at, int mode) {
  constexpr int kDir = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!at.ns && at.path.size() < PATH_MAX) return open(at.path.c_str(), mode | kDir);
  int cur = at.ns ? openat(at.ns->root_fd, ".", O_PATH | kDir) : open("/", O_PATH | kDir);
  std::string_view rest(at.path);
  while (cur >= 0) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    const int next = openat(cur, name.c_str(), (last ? mode : O_PATH) | kDir);
    const int e = errno;
    close(cur);
    errno = e;
    if (last) return next;
    cur = next;
  }
  if (cur < 0) return -1;
  const int fd = openat(cur, ".", mode | kDir);  // the root itself
  const int e = errno;
  close(cur);
  errno = e;
  return fd;
}

// Marks or unmarks (flags) the directory at a place, or with FAN_MARK_MOUNT
// its mount, by its parent's descriptor and its name: the kernel takes no
// O_PATH descriptor of the object itself, and this reaches a directory that
// cannot be opened for reading too.
int mark_place(int fan_fd, const dir_place& at, unsigned flags, uint64_t mask) {
  const size_t slash = at.path.rfind('/');
  const bool root = slash == std::string::npos || at.path.find_first_not_of('/') == std::string::npos;
  const int parent = open_dir({root ? at.path : slash == 0 ? "/" : at.path.substr(0, slash), at.ns}, O_PATH);
  if (parent < 0) return -1;
  const std::string name = root ? "." : at.path.substr(slash + 1);
  const int rc = fanotify_mark(fan_fd, flags | FAN_MARK_DONT_FOLLOW, mask, parent, name.c_str());
  const int e = errno;
  close(parent);
  errno = e;
  return rc;
}

// An inotify watch for the directories made in or moved into the directory
// of a descriptor (the link of /proc/self/fd leads to the directory itself,
// whatever its name); -1 when it cannot be had.
int watch_entries(fan_group* g, int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return inotify_add_watch(g->ino_fd, link, kDirEvents);
}

std::string place_text(const dir_place& at) {
  if (!at.ns) return at.path;
  return at.path + " (mount namespace " + std::to_string((unsigned long)at.ns->id) + ")";
}

// Records a directory watched at a place. A place of the agent's own view
// stands before one of another namespace's: the own view decides what is
// excluded below it.
watched_dir& note_dir(fan_group* g, int fd, const dir_place& at, int wd, bool marked) {
  struct stat st;
  file_id id{0, 0};
  if (fstat(fd, &st) == 0) id = {st.st_dev, st.st_ino};
  watched_dir& d = g->dirs[id];
  if (d.place.path.empty() || !at.ns || d.place.ns) d.place = at;
  if (wd >= 0) {
    if (d.wd >= 0 && d.wd != wd) g->watches.erase(d.wd);
    d.wd = wd;
    g->watches[wd] = id;
  }
  d.marked = d.marked || marked;
  return d;
}

// A directory of the watched trees that cannot carry a mark: its files
// would be opened unjudged. Its mount is marked instead, so that every
// open through that mount comes to the agent and is judged (an open the
// kernel cannot make a descriptor for, on a file system that refuses the
// agent, is denied by the kernel), and the agent is told which directory
// it is, once.
void cannot_mark(fan_group* g, const dir_place& at, int fd, int err, const fan_masks& m) {
  bool mount_marked = true;
  for (const auto& [group_fd, mask] : {std::pair{g->fan_fd, m.perm}, std::pair{g->note_fd, m.notice}}) {
    const uint64_t mmask = mask & ~(uint64_t)FAN_EVENT_ON_CHILD;
    if (!mmask) continue;
    const int rc = fd >= 0 ? fanotify_mark(group_fd, FAN_MARK_ADD | FAN_MARK_MOUNT, mmask, fd, nullptr)
                           : mark_place(group_fd, at, FAN_MARK_ADD | FAN_MARK_MOUNT, mmask);
    mount_marked = mount_marked && rc == 0;
  }
  const std::string text = place_text(at);
  if (g->unmarkable.insert(text).second) dazuko_unwatched(text.c_str(), err, mount_marked);
}

// Adds (or removes) a directory's marks of both descriptors, by its
// descriptor; -1 with errno set when either fails.
int mark_dir(fan_group* g, int fd, unsigned flags, const fan_masks& m) {
  if (m.perm && fanotify_mark(g->fan_fd, flags | FAN_MARK_ONLYDIR, m.perm, fd, nullptr) != 0) return -1;
  if (m.notice && fanotify_mark(g->note_fd, flags | FAN_MARK_ONLYDIR, m.notice, fd, nullptr) != 0) return -1;
  return 0;
}

// Marks the directory at a place and every directory below it but the
// excluded ones of the agent's own view, by descriptors (whatever their
// depth). The entry watch goes on before the mark and both before the
// directory is read, so that a directory made meanwhile is either read here
// or reported. Returns -1 with errno set when the top cannot be opened.
int watch_tree(fan_group* g, const dir_place& top) {
  const fan_masks fmask = fan_masks_of(g->mask);
  if (!fmask.any()) return 0;
  std::vector<dir_place> todo{top};
  int rc = 0;
  bool first = true;
  while (!todo.empty()) {
    const dir_place at = std::move(todo.back());
    todo.pop_back();
    const bool is_top = first;
    first = false;
    if (!at.ns && excluded(g, at.path)) continue;
    const int fd = open_dir(at, O_RDONLY);
    if (fd < 0) {
      const int e = errno;
      // Gone meanwhile, or no directory: nothing to watch.
      if (e != ENOENT && e != ENOTDIR && e != ELOOP) cannot_mark(g, at, -1, e, fmask);
      if (is_top) rc = -1;
      errno = e;
      continue;
    }
    // Without an entry watch (the user's inotify watches are used up) the
    // directory is still marked: its files are judged, only directories
    // made in it later go unseen.
    const int wd = watch_entries(g, fd);
    if (mark_dir(g, fd, FAN_MARK_ADD, fmask) != 0) {
      const int e = errno;
      if (wd >= 0 && !g->watches.count(wd)) inotify_rm_watch(g->ino_fd, wd);
      cannot_mark(g, at, fd, e, fmask);
      close(fd);
      continue;
    }
    note_dir(g, fd, at, wd, true);
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      continue;
    }
    while (const dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      struct stat st;
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISDIR(st.st_mode)))
        todo.push_back({join(at.path, e->d_name), at.ns});
    }
    closedir(d);
  }
  return rc;
}

// Watches the way down to an include directory: every existing parent gets
// an entry watch (so that the next step is seen when it is made), and the
// include directory, once it exists, is marked with its tree.
int resolve_include(fan_group* g, const std::string& include) {
  std::string at = "/";
  for (;;) {
    if (at == include || lies_in(at, include)) return watch_tree(g, {include, nullptr});
    const int fd = open_dir({at, nullptr}, O_PATH);
    if (fd < 0) return 0;  // watched once it is made
    note_dir(g, fd, {at, nullptr}, watch_entries(g, fd), false);
    close(fd);
    const size_t from = at.size() == 1 ? 1 : at.size() + 1;
    const size_t slash = include.find('/', from);
    at = include.substr(0, slash);
  }
}

// A directory appeared at a path of the agent's own view (made, moved in,
// or a mount): watched as the include lists say.
void appeared(fan_group* g, const std::string& path) {
  if (excluded(g, path)) return;
  if (included(g, path)) {
    watch_tree(g, {path, nullptr});
    return;
  }
  for (const std::string& inc : g->include)
    if (lies_in(inc, path)) resolve_include(g, inc);
}

// Forgets the directories recorded at the places of one namespace (its
// marks stay: what they judge is judged a while longer, never less).
void forget_places(fan_group* g, const fan_ns* ns) {
  for (auto it = g->dirs.begin(); it != g->dirs.end();) {
    if (it->second.place.ns != ns) {
      ++it;
      continue;
    }
    if (it->second.wd >= 0) {
      inotify_rm_watch(g->ino_fd, it->second.wd);
      g->watches.erase(it->second.wd);
    }
    it = g->dirs.erase(it);
  }
}

void unwatch_excluded(fan_group* g, const std::string& dir) {
  for (auto it = g->dirs.begin(); it != g->dirs.end();) {
    const watched_dir& d = it->second;
    if (d.place.ns || !lies_in(d.place.path, dir)) {
      ++it;
      continue;
    }
    if (d.marked) {
      const fan_masks m = fan_masks_of(g->mask);
      if (m.perm) mark_place(g->fan_fd, d.place, FAN_MARK_REMOVE, m.perm);
      if (m.notice) mark_place(g->note_fd, d.place, FAN_MARK_REMOVE, m.notice);
    }
    if (d.wd >= 0) {
      inotify_rm_watch(g->ino_fd, d.wd);
      g->watches.erase(d.wd);
    }
    it = g->dirs.erase(it);
  }
}

// ---- other mount namespaces ----------------------------------------------
//
// A process of another mount namespace can mount below a watched directory
// what the agent's view never shows: a tmpfs, a bind of another tree, an
// overlay. Such a mount is walked and marked like one of the agent's own,
// when the directory it covers lies where the agent watches: the covered
// directory's parent is one the agent marked (and the covered one is no
// excluded place of the agent's view), or, for a mount over an include
// directory itself, the way to it. The test is of the directory itself
// (device and inode), never of the name the namespace gives it.

// A mount of another namespace made (or gone) at a point.
void foreign_mount(fan_group* g, fan_ns* ns, const std::string& point) {
  const size_t slash = point.rfind('/');
  if (slash == std::string::npos || point.size() < 2) return;  // the root
  const std::string parent = slash == 0 ? "/" : point.substr(0, slash);
  const std::string base = point.substr(slash + 1);
  const int fd = open_dir({parent, ns}, O_PATH);
  if (fd < 0) return;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  close(fd);
  const auto it = known ? g->dirs.find({st.st_dev, st.st_ino}) : g->dirs.end();
  if (it == g->dirs.end()) return;
  const watched_dir& d = it->second;
  if (!d.place.ns) {
    const std::string own = join(d.place.path, base.c_str());
    if (d.marked ? excluded(g, own) : !included(g, own)) return;
  } else if (!d.marked) {
    return;
  }
  watch_tree(g, {point, ns});
}

void read_ns_mounts(fan_group* g, fan_ns* ns) {
  mount_set now = read_mount_table(ns->table_fd);
  for (const auto& mount : now)
    if (!ns->mounts.count(mount)) foreign_mount(g, ns, mount.second);
  // An unmount uncovers what lay below its mount point.
  for (const auto& mount : ns->mounts)
    if (!now.count(mount)) foreign_mount(g, ns, mount.second);
  ns->mounts = std::move(now);
}

// Every mount of every namespace followed, looked at again (the include
// list or the mask grew, or the marks moved to a new descriptor).
void follow_spaces(fan_group* g) {
  for (auto& [id, ns] : g->spaces)
    for (const auto& mount : ns->mounts) foreign_mount(g, ns, mount.second);
}

void forget_ns(fan_group* g, fan_ns* ns) {
  forget_places(g, ns);
  close(ns->root_fd);
  close(ns->table_fd);
  delete ns;
}

// The mount namespace of a process, by the inode of its /proc/PID/ns/mnt;
// 0 when it cannot be read.
ino_t ns_of(const char* pid) {
  char path[32 + NAME_MAX];  // a /proc entry's name is up to NAME_MAX
  snprintf(path, sizeof path, "/proc/%s/ns/mnt", pid);
  struct stat st;
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Takes up a namespace found at a process: its root and mount table, held
// from then on (the process may leave it), and its mounts walked.
void take_ns(fan_group* g, ino_t id, const char* pid) {
  char path[32 + NAME_MAX];
  snprintf(path, sizeof path, "/proc/%s/root", pid);
  const int root_fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  snprintf(path, sizeof path, "/proc/%s/mountinfo", pid);
  const int table_fd = open(path, O_RDONLY | O_CLOEXEC);
  // Still the same namespace once both are open, or the next scan tries.
  if (root_fd < 0 || table_fd < 0 || ns_of(pid) != id) {
    if (root_fd >= 0) close(root_fd);
    if (table_fd >= 0) close(table_fd);
    return;
  }
  auto* ns = new fan_ns;
  ns->id = id;
  ns->root_fd = root_fd;
  ns->table_fd = table_fd;
  ns->seen = true;
  g->spaces[id] = ns;
  read_ns_mounts(g, ns);
}

// Looks through /proc for mount namespaces: new ones are taken up, those
// no process is in any more are let go (their mounts went with them).
void scan_spaces(fan_group* g) {
  DIR* d = opendir("/proc");
  if (!d) return;
  for (auto& [id, ns] : g->spaces) ns->seen = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const ino_t id = ns_of(e->d_name);
    if (!id || id == g->own_ns) continue;
    const auto it = g->spaces.find(id);
    if (it != g->spaces.end())
      it->second->seen = true;
    else
      take_ns(g, id, e->d_name);
  }
  closedir(d);
  for (auto it = g->spaces.begin(); it != g->spaces.end();) {
    if (it->second->seen) {
      ++it;
      continue;
    }
    forget_ns(g, it->second);
    it = g->spaces.erase(it);
  }
}

void read_dir_events(fan_group* g) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(g->ino_fd, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(g->watch_lock);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += (ssize_t)(sizeof *e + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        // Reports were lost: walk everything again.
        for (const std::string& inc : g->include) resolve_include(g, inc);
        follow_spaces(g);
        continue;
      }
      const auto w = g->watches.find(e->wd);
      if (w == g->watches.end()) continue;
      if (e->mask & IN_IGNORED) {
        // Gone: its record goes, unless its inode number already belongs
        // to a directory watched anew.
        const auto it = g->dirs.find(w->second);
        if (it != g->dirs.end() && it->second.wd == e->wd) g->dirs.erase(it);
        g->watches.erase(w);
        continue;
      }
      if (!(e->mask & IN_ISDIR) || !e->len) continue;
      const auto it = g->dirs.find(w->second);
      if (it == g->dirs.end()) continue;
      const dir_place& p = it->second.place;
      if (p.ns)
        watch_tree(g, {join(p.path, e->name), p.ns});
      else
        appeared(g, join(p.path, e->name));
    }
  }
}

void read_mounts(fan_group* g) {
  mount_set now = read_mount_table(g->mnt_fd);
  std::lock_guard<std::mutex> hold(g->watch_lock);
  for (const auto& mount : now)
    if (!g->mounts.count(mount)) appeared(g, mount.second);
  // An unmount uncovers what lay below its mount point, which may never
  // have been seen: it is walked as a mount made there would be.
  for (const auto& mount : g->mounts)
    if (!now.count(mount)) appeared(g, mount.second);
  g->mounts = std::move(now);
}

// ---- events ----------------------------------------------------------------

void poke(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

// The reader reads the current descriptor exactly while no worker waits
// on it: told when that changes. Called with g->lock held.
void reader_follow(fan_group* g) {
  if (g->reader_reads != g->waiters.empty()) poke(g->kick_fd);
}

// Wakes the worker that has waited longest, if any. Called with g->lock
// held.
void wake_one(fan_group* g) {
  if (g->waiters.empty()) return;
  dazuko_id* w = g->waiters.front();
  g->waiters.pop_front();
  g->called++;
  poke(w->wake_fd);
  reader_follow(g);
}

// Whether a notice may go to a worker beside those scanning notices and
// those coming: fewer than half the workers (one at least) scan notices at
// a time. Called with g->lock held.
bool notice_room(const fan_group* g, int coming) {
  return g->notice_scans + coming < std::max(1, g->workers / 2);
}

// A worker may take a queued access: a permission event, or a notice while
// there is room. Called with g->lock held.
bool takeable(const fan_group* g) { return !g->perms.empty() || (!g->notices.empty() && notice_room(g, 0)); }

// Wakes a worker for what is queued, unless the workers woken already (or
// those scanning notices) will take it. Called with g->lock held.
void call_for_queue(fan_group* g) {
  if (!g->perms.empty() ? g->called < (int)g->perms.size() : !g->notices.empty() && notice_room(g, g->called))
    wake_one(g);
}

// A worker no longer waits; false when it was no longer listed (a wake-up
// for a queued access took it off). Called with g->lock held.
bool unlist(fan_group* g, dazuko_id* id) {
  for (auto it = g->waiters.begin(); it != g->waiters.end(); ++it)
    if (*it == id) {
      g->waiters.erase(it);
      reader_follow(g);
      return true;
    }
  return false;
}

// One event from the kernel, read from fan_fd (a permission descriptor or
// the notice descriptor): answered at once, or queued for a worker. With
// mine given, the first access for a worker goes there instead of the
// queue.
void take_event(fan_group* g, int fan_fd, const fanotify_event_metadata* m, fan_access** mine) {
  const int pidfd = event_pidfd(m);
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) close(fd);
    }
  } hold_pidfd{pidfd};
  if (m->mask & FAN_Q_OVERFLOW || m->fd < 0) return;  // nothing to answer
  const bool perm = m->mask & kPermEvents;
  int flags;
  const int event = event_of(m->mask, &flags);
  // Settled here and now: 1 allowed (an event not asked for, the agent's
  // own access, anything but a regular file with content: nothing in it to
  // judge, and what is written to it later is judged at its close or its
  // next open), -1 denied (without its name or its facts the access cannot
  // be examined); 0 goes to a worker. No name is excluded here: the name is
  // the opener's, in its own mount namespace, and a bind mount there can
  // show a watched directory under an excluded name. An excluded tree
  // carries no mark, so no event comes from it; an event that comes is of
  // a file in a watched directory, whatever the opener calls it.
  int now = !event || m->pid == g->self_pid || m->pid == g->parent_pid ? 1 : 0;
  std::string path;
  struct stat st;
  if (!now) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
    if (fstat(m->fd, &st) != 0) {
      now = -1;
    } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      now = 1;
    } else if (!read_link(link, &path)) {
      // A name longer than the kernel renders (a tree deeper than
      // PATH_MAX) is no reason not to judge the file: it is scanned by its
      // descriptor under a name that tells which file it is.
      if (errno == ENAMETOOLONG)
        path = "/(name longer than PATH_MAX) inode " + std::to_string((unsigned long)st.st_ino);
      else
        now = -1;
    } else {
      // The kernel adds " (deleted)" to the name of a file that has no
      // name left; a live file may be called so itself.
      const size_t tail = strlen(kDeleted);
      if (st.st_nlink == 0 && path.size() > tail && path.compare(path.size() - tail, tail, kDeleted) == 0)
        path.resize(path.size() - tail);
    }
  }
  if (now) {
    if (perm) answer(fan_fd, m->fd, now > 0);
    close(m->fd);
    return;
  }
  auto* a = new fan_access;
  a->perm = perm;
  a->fan_fd = fan_fd;
  a->st = st;
  a->name = std::move(path);
  a->rec = {};
  a->rec.fd = m->fd;
  a->rec.event = event;
  a->rec.flags = flags;
  a->rec.pid = m->pid;
  a->rec.uid = event_fsuid(pidfd, m->pid);
  a->rec.filename = a->name.data();
  std::lock_guard<std::mutex> hold(g->lock);
  if (!perm && g->notices.size() >= g->max_notices) {
    drop(a);
    return;
  }
  a->rec.id = g->next_id++;
  // A notice's clean verdict is marked on the permission descriptor of the
  // moment, held (not closed) while the access is out.
  if (!perm) a->fan_fd = g->fan_fd;
  g->out[a->fan_fd]++;
  if (mine && !*mine) {
    // Its pidfd is closed after its answer, off the way to the scan; a
    // queued access holds none (the queue may hold thousands).
    a->pidfd = pidfd;
    hold_pidfd.fd = -1;
    *mine = a;
    return;
  }
  (perm ? g->perms : g->notices).push_back(a);
  // A worker reading sees the queue itself next, when no other waits.
  call_for_queue(g);
}

// The events one fanotify descriptor holds, as many as fit in size bytes:
// the bytes read, 0 when there were none to be had, -1 when it failed.
ssize_t read_events(fan_group* g, int fan_fd, char* buf, size_t size, fan_access** mine) {
  const ssize_t n = read(fan_fd, buf, size);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    if (errno == EMFILE || errno == ENFILE) {
      // The kernel could make no descriptor for the next event: it has
      // denied that access (or dropped the notice), and the group stands.
      // Given up for lost, its marks would go and opens pass unjudged until
      // it is registered again. A moment's pause lets descriptors come back.
      poll(nullptr, 0, 10);
      return 0;
    }
    std::lock_guard<std::mutex> hold(g->lock);
    g->lost = true;
    g->lost_errno = errno;
    return -1;
  }
  const auto* first = reinterpret_cast<const fanotify_event_metadata*>(buf);
  ssize_t left = n;
  for (const auto* m = first; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left))
    if (m->vers != FANOTIFY_METADATA_VERSION) {
      std::lock_guard<std::mutex> hold(g->lock);
      g->lost = true;
      g->lost_errno = EPROTO;
      return -1;
    }
  left = n;
  for (const auto* m = first; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) take_event(g, fan_fd, m, mine);
  return n;
}

// The bytes of one read of close notices: each notice read takes two
// descriptors until it is queued (its pidfd is closed then), so a read
// takes a few dozen at most. A round of the reader reads a few times.
constexpr size_t kNoticeBytes = 1024;
constexpr int kNoticeReads = 8;

// The close notices the kernel holds, read by the reader (those beyond the
// queue's bound are dropped as they are read, so that the kernel's queue
// does not grow while the workers are busy): 0 when there were none, 1 when
// some were taken, 2 when a round was full and more may wait; -1 when the
// descriptor failed.
int take_notices(fan_group* g, char* buf) {
  int took = 0;
  for (int i = 0; i < kNoticeReads; i++) {
    const ssize_t n = read_events(g, g->note_fd, buf, kNoticeBytes, nullptr);
    if (n < 0) return -1;
    if (n == 0) return took;
    took = 1;
  }
  return 2;
}

// Closes the earlier descriptors that have been quiet for a while with none
// of their accesses out. By then no opener that saw their marks can still
// be on its way to them. Called with g->lock held.
void close_quiet(fan_group* g) {
  const time_t now = time(nullptr);
  for (auto it = g->retired.begin(); it != g->retired.end();) {
    if (!it->since || now - it->since < 2 || g->out[it->fd] > 0) {
      ++it;
      continue;
    }
    g->out.erase(it->fd);
    close(it->fd);
    it = g->retired.erase(it);
  }
}

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void* reader_main(void* arg) {
  auto* g = static_cast<fan_group*>(arg);
  std::vector<char> buf(kEventBytes);
  std::vector<pollfd> p;
  std::vector<fan_ns*> tables;  // the namespace of each mount table polled
  long next_scan = 0;
  // While close notices keep coming they are taken at next_notices, the
  // reader no longer woken by each; once a round finds none it sleeps on
  // their descriptor again.
  bool notices_coming = false;
  long next_notices = 0;
  constexpr size_t kFixed = 5;  // the descriptors polled before the mount tables
  while (!g->lost) {
    p.assign({{g->stop_fd, POLLIN, 0},
              {g->kick_fd, POLLIN, 0},
              {g->ino_fd, POLLIN, 0},
              {g->mnt_fd, POLLPRI, 0},
              {notices_coming ? -1 : g->note_fd, POLLIN, 0}});
    tables.clear();
    {
      // Only this thread adds or removes namespaces.
      std::lock_guard<std::mutex> hold(g->watch_lock);
      for (auto& [id, ns] : g->spaces) {
        p.push_back({ns->table_fd, POLLPRI, 0});
        tables.push_back(ns);
      }
    }
    const size_t first_fan = p.size();
    bool retiring;
    {
      std::lock_guard<std::mutex> hold(g->lock);
      close_quiet(g);
      // The current descriptor is the waiting workers' while there are any.
      g->reader_reads = g->waiters.empty();
      if (g->reader_reads) p.push_back({g->fan_fd, POLLIN, 0});
      for (const retired_fd& r : g->retired) p.push_back({r.fd, POLLIN, 0});
      retiring = !g->retired.empty();
    }
    long wait = std::max(0L, next_scan - now_ms());
    if (notices_coming) wait = std::min(wait, std::max(0L, next_notices - now_ms()));
    if (poll(p.data(), p.size(), retiring ? std::min(wait, 1000L) : wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) return nullptr;
    uint64_t count;
    if (p[1].revents) (void)!read(g->kick_fd, &count, sizeof count);
    // Permission events first: a process is waiting on each of them.
    for (size_t i = first_fan; i < p.size(); i++)
      if (p[i].revents && read_events(g, p[i].fd, buf.data(), buf.size(), nullptr) < 0) break;
    if (p[4].revents || (notices_coming && now_ms() >= next_notices)) {
      const int took = take_notices(g, buf.data());
      if (took < 0) break;
      notices_coming = took > 0;
      next_notices = now_ms() + (took == 2 ? 0 : kNoticeTickMs);
    }
    if (p[2].revents) read_dir_events(g);
    if (p[3].revents) read_mounts(g);
    std::lock_guard<std::mutex> hold(g->watch_lock);
    for (size_t i = 0; i < tables.size(); i++)
      if (p[kFixed + i].revents) read_ns_mounts(g, tables[i]);
    if (now_ms() >= next_scan) {
      scan_spaces(g);
      next_scan = now_ms() + kSpaceScanMs;
    }
  }
  // Failed: the workers learn it from the stop descriptor and leave.
  const uint64_t one = 1;
  (void)!write(g->stop_fd, &one, sizeof one);
  return nullptr;
}

// A full event queue makes the kernel drop a permission event and let its
// access pass: the queue is unbounded (the processes waiting on their
// events bound it; the notices are read as they come, each round), and so
// are the marks, one per watched directory. Each event carries a pidfd of
// its process where the kernel can give one (Linux 5.15 on), through which
// its user is told without reading /proc.
std::atomic<bool> g_no_pidfd{false};
int new_fanotify(unsigned cls) {
  const unsigned flags = cls | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
  constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK;
  if (!g_no_pidfd.load(std::memory_order_relaxed)) {
    const int fd = fanotify_init(flags | FAN_REPORT_PIDFD, kEventFlags);
    if (fd >= 0 || errno != EINVAL) return fd;
    g_no_pidfd.store(true, std::memory_order_relaxed);
  }
  return fanotify_init(flags, kEventFlags);
}

int new_fan_fd() { return new_fanotify(FAN_CLASS_CONTENT); }

void free_group(fan_group* g) {
  if (g->reader_running) {
    const uint64_t one = 1;
    (void)!write(g->stop_fd, &one, sizeof one);
    pthread_join(g->reader, nullptr);
  }
  for (auto* q : {&g->perms, &g->notices}) {
    for (fan_access* a : *q) settle(a->fan_fd, a, false);
    q->clear();
  }
  // What the kernel still holds unread is allowed by it as the descriptor
  // closes: no process stays blocked on a group that is gone.
  for (const retired_fd& r : g->retired) close(r.fd);
  for (int fd : {g->fan_fd, g->note_fd, g->stop_fd, g->kick_fd, g->ino_fd, g->mnt_fd})
    if (fd >= 0) close(fd);
  for (auto& [id, ns] : g->spaces) forget_ns(g, ns);
  delete g;
}

// The close notices a group queues at most: a quarter of the soft limit on
// descriptors, between kMinQueuedNotices and kMaxQueuedNotices.
size_t notice_bound() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxQueuedNotices;
  const rlim_t quarter = lim.rlim_cur / 4;
  if (quarter < kMinQueuedNotices) return kMinQueuedNotices;
  return quarter < kMaxQueuedNotices ? static_cast<size_t>(quarter) : kMaxQueuedNotices;
}

fan_group* new_group(const char* name) {
  auto* g = new fan_group;
  g->name = name;
  g->max_notices = notice_bound();
  g->self_pid = (long)getpid();
  g->parent_pid = (long)getppid();
  g->fan_fd = new_fan_fd();
  g->note_fd = new_fanotify(FAN_CLASS_NOTIF);
  g->ino_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  g->mnt_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  g->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g->kick_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g->fan_fd < 0 || g->note_fd < 0 || g->ino_fd < 0 || g->mnt_fd < 0 || g->stop_fd < 0 || g->kick_fd < 0) {
    const int e = errno;
    free_group(g);
    errno = e;
    return nullptr;
  }
  g->mounts = read_mount_table(g->mnt_fd);
  struct stat own;
  if (stat("/proc/self/ns/mnt", &own) == 0) g->own_ns = own.st_ino;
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

// Drops every remembered clean verdict: a new fanotify descriptor gets the
// marks of the watched directories (the old one keeps watching until they
// are in place), the waiting workers and the reader take it up, and the old one
// loses its marks, with the ignore marks of the remembered files, and is
// retired. Called with g->watch_lock held. g->fan_fd changes under both
// locks, so that either is enough to read it.
int renew_fan_fd(fan_group* g) {
  const int fresh = new_fan_fd();
  if (fresh < 0) return -1;
  int old;
  const uint64_t one = 1;
  {
    std::lock_guard<std::mutex> hold(g->lock);
    old = g->fan_fd;
    g->fan_fd = fresh;
    g->fan_serial++;
    g->retired.push_back({old, 0});  // still marked: read, never closed
    for (dazuko_id* w : g->waiters) poke(w->wake_fd);  // to wait on the new one
  }
  (void)!write(g->kick_fd, &one, sizeof one);
  for (const std::string& inc : g->include) resolve_include(g, inc);
  follow_spaces(g);
  fanotify_mark(old, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  fanotify_mark(old, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
  std::lock_guard<std::mutex> hold(g->lock);
  for (retired_fd& r : g->retired)
    if (r.fd == old) r.since = time(nullptr);
  return 0;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The daemon's number of a returned access: a new one drops what was
// remembered under the old, before the access is answered (so that an
// open after it is judged anew).
void note_number(fan_group* g, const fan_access* a) {
  const unsigned long number = a->rec.generation;
  bool fresh;
  {
    std::lock_guard<std::mutex> hold(g->lock);
    fresh = !g->have_generation || number != g->generation;
  }
  if (fresh) {
    std::lock_guard<std::mutex> hold_watch(g->watch_lock);
    bool renew;
    {
      std::lock_guard<std::mutex> hold(g->lock);
      renew = g->have_generation && number != g->generation;
      g->generation = number;
      g->have_generation = true;
    }
    if (renew) renew_fan_fd(g);
  }
}

// File systems on which every change of a file's content is a write the
// kernel sees on that very inode, so that the ignore mark of a clean
// verdict goes with it: local file systems with their own storage. Not an
// overlay (its lower file may change below it), a network or cluster file
// system (another host writes), FUSE (the daemon serves what it likes), nor
// one whose content comes from an image that may change. A verdict is
// remembered only on these; on any other every open is judged.
constexpr unsigned long kLocalWriteFs[] = {
    0x01021994,  // tmpfs
    0x858458f6,  // ramfs
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x3153464a,  // jfs
    0xca451a4e,  // bcachefs
};

bool changes_are_local_writes(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  for (const unsigned long type : kLocalWriteFs)
    if ((unsigned long)fs.f_type == type) return true;
  return false;
}

// A clean verdict under the current number is remembered as an ignore mark
// on the file, which the kernel drops when the file is written to; a file
// that changed since its event was taken is not remembered (the verdict
// may be of the content before the change). Done once the access has been
// answered: a write from then on drops the mark, one before it changed the
// file's state.
//
// A file judged anything but clean loses what was remembered of it: the
// kernel does not see every change as a write (a shared writable mapping
// changes the file unseen), and a close after writing that is rejected must
// not leave its opens passing on a verdict of what the file held before.
void remember_clean(fan_group* g, const fan_access* a) {
  constexpr unsigned kIgnore = FAN_MARK_IGNORED_MASK;
  if (a->rec.scanned && a->rec.deny) {
    std::lock_guard<std::mutex> hold(g->lock);
    fanotify_mark(g->fan_fd, FAN_MARK_REMOVE | kIgnore, kPermEvents, a->rec.fd, nullptr);
    return;
  }
  if (!a->rec.scanned || !a->rec.remember || a->rec.deny) return;
  if (!changes_are_local_writes(a->rec.fd)) return;
  {
    // A mark that reaches a descriptor no longer current does nothing: a
    // renewal flushes the old descriptor after it stops being current, and
    // one flushed has no mark that asks for events.
    std::lock_guard<std::mutex> hold(g->lock);
    if (a->rec.generation != g->generation || a->fan_fd != g->fan_fd) return;
  }
  // The verdict holds for the kind of access it was given for: an exec is
  // asked about again after a clean open, and an open after a clean exec.
  const uint64_t kinds = a->rec.event == DAZUKO_ON_EXEC ? FAN_OPEN_EXEC_PERM : FAN_OPEN_PERM;
  if (fanotify_mark(a->fan_fd, FAN_MARK_ADD | kIgnore, kinds, a->rec.fd, nullptr) != 0) return;
  struct stat now;
  if (fstat(a->rec.fd, &now) != 0 || !same_file_state(a->st, now))
    fanotify_mark(a->fan_fd, FAN_MARK_REMOVE | kIgnore, kinds, a->rec.fd, nullptr);
}

bool valid(const dazuko_id_t* id) {
  if (id && id->group) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

// Without the agent's own (a test that links the library alone) nobody is
// told.
extern "C" __attribute__((weak)) void dazuko_unwatched(const char*, int, int) {}

extern "C" int dazukoRegister_TS(dazuko_id_t** out, const char* group_name, const char* mode) {
  if (!out || !group_name || !*group_name || !mode || strcmp(mode, "r+") != 0) {
    // Every registration decides: fanotify has no watch-only permission mode.
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  // The worker's wait: its wake-up call and the group's stop; the group's
  // fanotify descriptor joins at the first wait. The wake-up call is made
  // last: a registration is whole once it is there.
  const int ep_fd = epoll_create1(EPOLL_CLOEXEC);
  if (ep_fd < 0) return -1;
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto fail = [&] {
    const int e = errno;
    close(ep_fd);
    if (wake_fd >= 0) close(wake_fd);
    errno = e;
    return -1;
  };
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u32 = kWakeTag;
  if (wake_fd < 0 || epoll_ctl(ep_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) return fail();
  std::lock_guard<std::mutex> hold(g_groups_lock);
  fan_group*& slot = g_groups[group_name];
  if (slot) {
    std::lock_guard<std::mutex> hold_group(slot->lock);
    // A failed group takes no new members; its last members free it.
    if (slot->lost) slot = nullptr;
  }
  if (!slot && !(slot = new_group(group_name))) {
    g_groups.erase(group_name);
    return fail();
  }
  fan_group* g = slot;
  ev.data.u32 = kStopTag;
  if (epoll_ctl(ep_fd, EPOLL_CTL_ADD, g->stop_fd, &ev) != 0) {
    const int rc = fail();
    if (g->refs == 0) {
      g_groups.erase(group_name);
      free_group(g);
    }
    return rc;
  }
  g->refs++;
  {
    std::lock_guard<std::mutex> hold_group(g->lock);
    g->workers++;
  }
  *out = new dazuko_id{g, wake_fd, ep_fd};
  return 0;
}

extern "C" int dazukoSetAccessMask_TS(dazuko_id_t* id, unsigned long mask) {
  if (!valid(id)) return -1;
  if (mask & ~(unsigned long)(DAZUKO_ON_OPEN | DAZUKO_ON_CLOSE | DAZUKO_ON_EXEC | DAZUKO_ON_CLOSE_MODIFIED)) {
    errno = EINVAL;
    return -1;
  }
  fan_group* g = id->group;
  std::lock_guard<std::mutex> hold(g->watch_lock);
  if ((g->mask | mask) == g->mask) return 0;
  g->mask |= mask;
  // The kernel adds the new events to the marks already made.
  for (const std::string& dir : g->include)
    if (resolve_include(g, dir) != 0) return -1;
  follow_spaces(g);
  return 0;
}

namespace {

// Adds an absolute directory to a list of the group once: an include
// directory is watched from then on, an exclude directory no longer.
int add_path(dazuko_id_t* id, const char* path, bool include) {
  if (!valid(id)) return -1;
  if (!path || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  fan_group* g = id->group;
  std::lock_guard<std::mutex> hold(g->watch_lock);
  std::vector<std::string>& list = include ? g->include : g->exclude;
  for (const std::string& d : list)
    if (d == path) return 0;  // another worker of the group gave it already
  list.push_back(path);
  if (!include) {
    unwatch_excluded(g, path);
  } else if (resolve_include(g, path) != 0) {
    const int e = errno;
    list.pop_back();
    errno = e;
    return -1;
  }
  follow_spaces(g);
  return 0;
}

}  // namespace

extern "C" int dazukoAddIncludePath_TS(dazuko_id_t* id, const char* path) { return add_path(id, path, true); }

extern "C" int dazukoAddExcludePath_TS(dazuko_id_t* id, const char* path) { return add_path(id, path, false); }

namespace {

// The worker's epoll set waits on the group's current fanotify descriptor,
// of the given number, as an exclusive waiter: the kernel wakes one such
// waiter for an event, passing over those that are busy. Returns false when
// it cannot be put in.
bool follow_fan_fd(dazuko_id* id, int fan_fd, unsigned long serial) {
  if (id->polled_serial == serial) return true;
  // The descriptor left may be closed by now (its entry went with it) or
  // its number given to another file, which is not in the set: either way
  // the removal does nothing more.
  if (id->polled_fd >= 0) epoll_ctl(id->ep_fd, EPOLL_CTL_DEL, id->polled_fd, nullptr);
  id->polled_fd = -1;
  id->polled_serial = 0;
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u32 = kFanTag;
  if (epoll_ctl(id->ep_fd, EPOLL_CTL_ADD, fan_fd, &ev) != 0) return false;
  id->polled_fd = fan_fd;
  id->polled_serial = serial;
  return true;
}

}  // namespace

extern "C" int dazukoGetAccess_TS(dazuko_id_t* id, dazuko_access** acc) {
  if (!valid(id) || !acc) {
    errno = EINVAL;
    return -1;
  }
  *acc = nullptr;
  fan_group* g = id->group;
  alignas(fanotify_event_metadata) char buf[kEventBytes];
  for (;;) {
    int fan_fd;
    unsigned long serial;
    {
      std::lock_guard<std::mutex> hold(g->lock);
      if (g->lost) {
        errno = g->lost_errno ? g->lost_errno : EIO;
        return -1;
      }
      if (takeable(g)) {
        const bool perm = !g->perms.empty();
        auto& q = perm ? g->perms : g->notices;
        *acc = &q.front()->rec;
        q.pop_front();
        if (!perm) g->notice_scans++;
        return 0;
      }
      fan_fd = g->fan_fd;
      serial = g->fan_serial;
    }
    // A renewal after this finds the worker listed and pokes it, or else
    // it sees the new number below and follows again.
    if (!follow_fan_fd(id, fan_fd, serial)) {
      const int e = errno;
      std::lock_guard<std::mutex> hold(g->lock);
      if (g->fan_serial != serial) continue;  // renewed meanwhile: the new one is tried
      g->lost = true;
      g->lost_errno = e;
      poke(g->stop_fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(g->lock);
      if (g->fan_serial != serial || takeable(g)) continue;
      g->waiters.push_back(id);
      reader_follow(g);
    }
    epoll_event evs[3];
    const int n = epoll_wait(id->ep_fd, evs, 3, -1);
    const int e = errno;
    bool readable = false;
    for (int i = 0; i < n; i++) {
      uint64_t count;
      if (evs[i].data.u32 == kWakeTag) (void)!read(id->wake_fd, &count, sizeof count);
      if (evs[i].data.u32 == kFanTag) readable = true;
    }
    bool called;  // woken for a queued access
    {
      std::lock_guard<std::mutex> hold(g->lock);
      called = !unlist(g, id);
      if (called) g->called--;
      if (n < 0) {
        // Leaving on a signal: another worker takes an access that was
        // queued for this one. EINTR to the caller, who tests its stop flag.
        call_for_queue(g);
        errno = e;
        return -1;
      }
      // Woken for an access or for another descriptor, or the kernel's
      // events are read: the descriptor is held (not closed) while it is.
      if (!readable || g->fan_serial != serial) continue;
      g->out[fan_fd]++;
    }
    // The first access that needs a worker is this one's; the rest are
    // queued, each waking a worker.
    fan_access* mine = nullptr;
    if (read_events(g, fan_fd, buf, sizeof buf, &mine) < 0) poke(g->stop_fd);
    {
      std::lock_guard<std::mutex> hold(g->lock);
      g->out[fan_fd]--;
    }
    if (mine) {
      // An access queued for this worker goes to another one.
      if (called) {
        std::lock_guard<std::mutex> hold(g->lock);
        call_for_queue(g);
      }
      *acc = &mine->rec;
      return 0;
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
  fan_group* g = id->group;
  if (a->rec.scanned) note_number(g, a);
  if (a->perm && answer(a->fan_fd, a->rec.fd, !a->rec.deny) != 0) rc = -1;
  const int e = errno;
  remember_clean(g, a);
  {
    // A worker that scanned a notice takes the next one itself as it comes
    // back for an access.
    std::lock_guard<std::mutex> hold(g->lock);
    g->out[a->fan_fd]--;
    if (!a->perm) g->notice_scans--;
  }
  drop(a);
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
  {
    std::lock_guard<std::mutex> hold(g->lock);
    g->workers--;
  }
  close(reg->ep_fd);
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
