// The least watcher of bench/dac: what any watcher on fanotify permission
// events costs before it judges anything. It marks the directories
// tolva_dac marks, for the same events (an inode mark on each directory for
// the opens, execs and closes after writing of its entries, and an inotify
// watch for the directories made or moved in, which are marked as they
// come), all on one group, and sixteen threads, each an exclusive waiter on
// the group, allow every access at once after one fstat of the file and
// close each notice as it comes. (tolva_dac takes its close notices on a
// group of their own, every few milliseconds while they keep coming; that
// form, tried here, cost the work the same or a little more.) It scans
// nothing: the workloads under it show the floor of the kernel's events and
// the wake-ups, on which an agent adds its checks and its daemon.
// Usage: floor <directory> <ready file>; runs until it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
int fan_fd = -1;
int ino_fd = -1;
std::map<int, std::string> dirs;  // inotify watch -> directory (the inotify thread's)

void mark_tree(const std::string& top) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    const int wd = inotify_add_watch(ino_fd, dir.c_str(), kDirEvents);
    if (wd >= 0) dirs[wd] = dir;
    if (fanotify_mark(fan_fd, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR, kMask, AT_FDCWD,
                      dir.c_str()) != 0)
      continue;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = readdir(d))
      if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        todo.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
}

void answer_events() {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  epoll_ctl(ep, EPOLL_CTL_ADD, fan_fd, &ev);
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    epoll_event got;
    if (epoll_wait(ep, &got, 1, -1) != 1) continue;
    ssize_t n = read(fan_fd, buf, sizeof buf);
    if (n <= 0) continue;
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->fd < 0) continue;
      struct stat st;
      (void)!fstat(m->fd, &st);
      if (m->event_len >= m->metadata_len + sizeof(fanotify_event_info_pidfd)) {
        fanotify_event_info_pidfd info;
        memcpy(&info, reinterpret_cast<char*>(m) + m->metadata_len, sizeof info);
        if (info.hdr.info_type == FAN_EVENT_INFO_TYPE_PIDFD && info.pidfd >= 0) close(info.pidfd);
      }
      if (m->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) {
        const fanotify_response r = {m->fd, FAN_ALLOW};
        (void)!write(fan_fd, &r, sizeof r);
      }
      close(m->fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  constexpr unsigned kFlags = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                              FAN_UNLIMITED_MARKS;
  constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK;
  fan_fd = fanotify_init(kFlags | FAN_REPORT_PIDFD, kEventFlags);
  if (fan_fd < 0) fan_fd = fanotify_init(kFlags, kEventFlags);
  ino_fd = inotify_init1(IN_CLOEXEC);
  if (fan_fd < 0 || ino_fd < 0) {
    perror("fanotify/inotify");
    return 1;
  }
  mark_tree(argv[1]);
  for (int i = 0; i < 16; i++) std::thread(answer_events).detach();
  const int ready = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready < 0) return 1;
  close(ready);
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(ino_fd, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += (ssize_t)(sizeof *e + e->len);
      if (e->mask & IN_IGNORED) dirs.erase(e->wd);
      if (!(e->mask & IN_ISDIR) || !e->len) continue;
      auto it = dirs.find(e->wd);
      if (it != dirs.end()) mark_tree(it->second + "/" + e->name);
    }
  }
}
