// The DazukoFS side of the on-access agent: registering a group through the
// control device, reading each event from the group's event device, deciding
// it by the daemon's verdict on the descriptor DazukoFS opened for us, and
// answering it. Each worker owns its registration and file-name buffer; the
// count of this process's open registrations per group is shared, so that
// the group is removed only as the last of them ends.
// Descriptors are never closed twice: a close that reports EINTR has already
// released the number on Linux, and another worker may hold it by now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "agent/commands.h"
#include "agent/supervisor.h"
#include "agent/verdict.h"
#include "dac.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/str.h"

namespace {

constexpr const char* kCtrl = "/dev/dazukofs.ctrl";
constexpr const char* kIgn = "/dev/dazukofs.ign";
// get_filename starts with this size and doubles it while a link target does not fit: ten
// doublings lead from 1024 to kNameMax, 1048576.
constexpr size_t kNameStart = 1024;
// Link targets are bounded by the kernel far below this; the cap only keeps
// a misbehaving /proc from growing the buffer without end.
constexpr size_t kNameMax = 1 << 20;

// The first four texts take a name and an error text, in the order log_error passes them.
// kBadFormat takes the name alone and goes to do_log directly.
const char* const kOpenFailed = "IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s";
const char* const kReadFailed = "IDBA_ERROR_FILE_READ|Cannot read from file %s: %s";
const char* const kWriteFailed = "IDBA_ERROR_FILE_WRITE|Cannot write to file %s: %s";
const char* const kCloseFailed = "IDBA_ERROR_FILE_CLOSE|Cannot close file %s: %s";
const char* const kBadFormat = "IDBA_ERROR_DAZUKOFS_INVALID_FORMAT|Invalid file format for %s";

// Open registrations of this process per group name: every worker joins the
// same group, and removing it ("del=") while others still read from it
// would end their registrations too.
std::mutex g_members_lock;
// An entry exists only while its count is at least 1: open_dazukofs raises it as its last step, so
// a failed open has nothing to undo, and close_dazukofs erases it at zero. Access needs
// g_members_lock.
std::map<std::string, int> g_members;

// The caller's errno arrives by value in err, so the catalogue lookup cannot change the error that
// is reported.
void log_error(const char* literal, const char* what, int err) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring(literal), what, tolva_strerror(err));
}

int open_retry(const char* path, int flags) {
  int fd;
  do fd = open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries without looking at signal_invoked, so it suits the control device and /proc. The wait
// for an event uses a plain read in serve_access instead.
ssize_t read_retry(int fd, char* buf, size_t len) {
  ssize_t n;
  do n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t write_retry(int fd, const char* buf, size_t len) {
  ssize_t n;
  do n = write(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

// 0, or -1 with errno; EINTR counts as closed (see the head of the file).
int close_once(int fd) {
  if (close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

// A decimal number of digits only, as the kernel writes them.
bool parse_decimal(const char* begin, const char* end, unsigned long* value) {
  // Eighteen digits at most keep the sum below 10^18, which a 64-bit unsigned long holds without
  // overflow. On any refusal *value stays as it was.
  if (begin == end || end - begin > 18) return false;
  unsigned long v = 0;
  for (const char* p = begin; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (unsigned long)(*p - '0');
  }
  *value = v;
  return true;
}

// "<key><digits>\n" at *pos.
bool take_field(const char** pos, const char* key, unsigned long* value) {
  const size_t n = strlen(key);
  if (strncmp(*pos, key, n) != 0) return false;
  const char* digits = *pos + n;
  const char* nl = strchr(digits, '\n');
  // The newline is required: a number cut off at the end of the text is refused instead of being
  // taken for a shorter one. *pos moves only on success.
  if (!nl || !parse_decimal(digits, nl, value)) return false;
  *pos = nl + 1;
  return true;
}

}  // namespace

// Walks lines of the form "<id>:<name>\n" up to the first match: in "0:abc\n1:tolva_dac\n" the
// group tolva_dac has id 1. The result is -1 for an absent group and also for a malformed line met
// before the match.
long dazukofs_find_group_id(const char* group, const char* listing) {
  if (!group || !listing) return -1;
  const size_t group_len = strlen(group);
  const char* p = listing;
  while (*p) {
    const char* colon = strchr(p, ':');
    const char* nl = strchr(p, '\n');
    // strchr searches the whole rest of the listing, so a line without a colon finds one in a
    // later line; the comparison with nl catches that. A last line without its newline is refused
    // too, as its name may be incomplete.
    if (!colon || !nl || colon > nl) return -1;
    char number[16];
    const size_t digits = (size_t)(colon - p);
    if (digits == 0 || digits >= sizeof number) return -1;
    memcpy(number, p, digits);
    number[digits] = 0;
    uint32_t id = 0;
    if (strspn(number, "0123456789") != digits || _tcsintparse_base(number, &id, 10) != 0) return -1;
    const char* name = colon + 1;
    // The name in the listing has no terminating zero of its own. Comparing the lengths first also
    // keeps a group from matching a longer name that merely begins with it.
    if ((size_t)(nl - name) == group_len && memcmp(name, group, group_len) == 0) return (long)id;
    p = nl + 1;
  }
  return -1;
}

// Expects the three lines in this order, such as "id=7\nfd=12\npid=431\n"; text after them is
// ignored. The outputs are written only once all three have passed, so a refused event leaves them
// untouched.
bool dazukofs_parse_event(const char* text, unsigned long* id, int* fd, int* pid) {
  const char* p = text;
  unsigned long event_id, event_fd, event_pid;
  if (!take_field(&p, "id=", &event_id) || !take_field(&p, "fd=", &event_fd) || !take_field(&p, "pid=", &event_pid))
    return false;
  if (event_fd > (unsigned long)INT32_MAX || event_pid > (unsigned long)INT32_MAX) return false;
  *id = event_id;
  *fd = (int)event_fd;
  *pid = (int)event_pid;
  return true;
}

// Joins the group in a fixed order: add it, read its id from the listing, then open the event
// device named by that id. The handle returned owns both descriptors and must go to
// close_dazukofs; every failure is logged and gives null.
handle_dazukofs* open_dazukofs(const char* group) {
  if (!group) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_DAZUKOFS_INVALID_GROUP|Invalid group name %s"), "");
    return nullptr;
  }
  bool writable = true;
  int ctl = open_retry(kCtrl, O_RDWR);
  if (ctl < 0) {
    writable = false;  // the group must then exist already
    ctl = open_retry(kCtrl, O_RDONLY);
  }
  if (ctl < 0) {
    log_error(kOpenFailed, kCtrl, errno);
    return nullptr;
  }
  if (writable) {
    char command[1024];
    const int n = snprintf(command, sizeof command, "addtrack=%s", group);
    // The length test comes first, so a cut-off command is never written: "addtrack=" takes 9
    // bytes, which leaves 1014 for the group. snprintf sets no errno for a cut, hence the explicit
    // ENAMETOOLONG below.
    if (n < 0 || (size_t)n >= sizeof command || write_retry(ctl, command, (size_t)n) < 0) {
      log_error(kWriteFailed, "dazukofs.ctrl", n < 0 || (size_t)n >= sizeof command ? ENAMETOOLONG : errno);
      close_once(ctl);
      return nullptr;
    }
  }
  // The write above went through the same descriptor and may have moved its position; the listing
  // is wanted from its start.
  lseek(ctl, 0, SEEK_SET);
  char listing[1024];
  const ssize_t got = read_retry(ctl, listing, sizeof listing - 1);
  if (got < 0) {
    log_error(kReadFailed, "dazukofs.ctrl", errno);
    close_once(ctl);
    return nullptr;
  }
  listing[got] = 0;
  if (close_once(ctl) != 0) {
    log_error(kCloseFailed, "dazukofs.ctrl", errno);
    return nullptr;
  }
  const int ign = open(kIgn, O_RDONLY | O_CLOEXEC);
  if (ign < 0) {
    log_error(kOpenFailed, kIgn, errno);
    return nullptr;
  }
  const long id = dazukofs_find_group_id(group, listing);
  if (id < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring(kBadFormat), "dazukofs.ctrl");
    close_once(ign);
    return nullptr;
  }
  auto* handle = static_cast<handle_dazukofs*>(xcalloc(1, sizeof(handle_dazukofs)));
  strcpy_m(handle->group, sizeof handle->group, group);
  handle->ign_fd = ign;
  char path[64];
  snprintf(path, sizeof path, "/dev/dazukofs.%ld", id);
  handle->event_fd = open_retry(path, O_RDWR);
  if (handle->event_fd < 0) {
    log_error(kOpenFailed, path, errno);
    close_once(ign);
    free(handle);
    return nullptr;
  }
  // Counted only now that both descriptors are open. The key is the handle's own copy of the name,
  // the same one close_dazukofs looks up.
  std::lock_guard<std::mutex> hold(g_members_lock);
  g_members[handle->group]++;
  return handle;
}

namespace {

// "del=" for the group, by the last registration of this process.
int remove_group(const char* group) {
  int ctl = open_retry(kCtrl, O_WRONLY);
  if (ctl < 0) {
    log_error(kOpenFailed, kCtrl, errno);
    return -1;
  }
  int rc = 0;
  char command[100];
  const int n = snprintf(command, sizeof command, "del=%s", group);
  if (write_retry(ctl, command, (size_t)n) < 0) {
    log_error(kWriteFailed, "dazukofs.ctrl", errno);
    rc = -1;
  }
  if (close_once(ctl) != 0) {
    log_error(kCloseFailed, "dazukofs.ctrl", errno);
    rc = -1;
  }
  return rc;
}

}  // namespace

// Ends one registration and frees the handle even when a step fails; -1 only reports the failure.
// The group is removed while this handle's event descriptor is still open.
int close_dazukofs(handle_dazukofs* handle) {
  if (!handle) return -1;
  int rc = 0;
  close_once(handle->ign_fd);
  bool last;
  {
    std::lock_guard<std::mutex> hold(g_members_lock);
    auto it = g_members.find(handle->group);
    // With two workers registered, the first close takes the count from 2 to 1 and leaves the
    // group; the second reaches 0 and removes it. A missing entry is treated as the last.
    last = it == g_members.end() || --it->second <= 0;
    if (last && it != g_members.end()) g_members.erase(it);
  }
  if (last && remove_group(handle->group) != 0) rc = -1;
  if (close_once(handle->event_fd) != 0) {
    log_error(kCloseFailed, "dazukofs", errno);
    rc = -1;
  }
  free(handle);
  return rc;
}

// Serves one event: 0 when it was answered, 1 when the stop was signalled, -1 after a logged
// failure. The caller gives up the registration on either nonzero result.
int serve_access(handle_dazukofs* handle, dazukofs_decide_fn decide, char** buffer, size_t* length) {
  char text[100];
  for (;;) {
    if (signal_invoked) return 1;
    memset(text, 0, sizeof text);
    // EINTR leads back to the test of signal_invoked, which is how the wake signal ends a worker
    // sleeping here. The last byte stays zero, so the text is terminated; an empty read ends the
    // loop and is then refused by the parser.
    const ssize_t n = read(handle->event_fd, text, sizeof text - 1);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    log_error(kReadFailed, "?scanned file?", errno);
    return -1;
  }
  unsigned long id;
  int fd, pid;
  if (!dazukofs_parse_event(text, &id, &fd, &pid)) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring(kBadFormat), "dazukofs.?");
    return -1;
  }
  // The descriptor belongs to this process and must stay open during the decision, which examines
  // and scans the file through it. It is closed before the answer goes out.
  const bool allow = decide(fd, pid, buffer, length);
  if (close_once(fd) != 0) {
    log_error(kCloseFailed, "?scanned file?", errno);
    return -1;
  }
  char answer[100];
  // Zero allows and one denies: a refused event 7 is answered with "id=7 r=1".
  const int n = snprintf(answer, sizeof answer, "id=%lu r=%d", id, allow ? 0 : 1);
  if (write_retry(handle->event_fd, answer, (size_t)n) < 0) {
    log_error(kWriteFailed, "dazukofs.?", errno);
    return -1;
  }
  lseek(handle->event_fd, 0, SEEK_SET);
  return 0;
}

// The name returned lies in *buffer, which the caller owns and frees; the next call overwrites it.
// Null comes with errno set.
char* get_filename(int fd, char** buffer, size_t* length) {
  char link[256];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (!*buffer || *length < 2) {
    free(*buffer);
    *buffer = static_cast<char*>(xmalloc(kNameStart));
    *length = kNameStart;
  }
  for (;;) {
    const ssize_t n = readlink(link, *buffer, *length - 1);
    if (n < 0) return nullptr;
    // readlink cuts a long target silently and adds no zero, so a result that fills the space may
    // be incomplete. With 1024 bytes, 1022 are accepted while 1023 lead to another try with 2048.
    if ((size_t)n < *length - 1) {
      (*buffer)[n] = 0;
      return *buffer;
    }
    if (*length >= kNameMax) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    *length *= 2;
    *buffer = static_cast<char*>(xrealloc(*buffer, *length));
  }
}

long get_process_fsuid(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  const int fd = open_retry(path, O_RDONLY);
  if (fd < 0) return -1;
  char text[4096];
  size_t got = 0;
  while (got < sizeof text - 1) {
    const ssize_t n = read_retry(fd, text + got, sizeof text - 1 - got);
    if (n < 0) {
      // The close may overwrite errno, which the caller logs as the reason.
      const int e = errno;
      close_once(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  text[got] = 0;
  if (close_once(fd) != 0) return -1;
  // "\nUid:\t<real>\t<effective>\t<saved>\t<filesystem>"
  const char* p = strstr(text, "\nUid:");
  if (!p) {
    errno = EPROTO;
    return -1;
  }
  // Skips the five characters of "\nUid:". Each pass below replaces value, so the fourth number
  // remains: "1000 0 0 33" gives 33.
  p += 5;
  long value = -1;
  for (int field = 0; field < 4; field++) {
    while (*p == '\t' || *p == ' ') p++;
    char* end = nullptr;
    // strtol reports an overflow only through errno, which must therefore be cleared before each
    // call.
    errno = 0;
    value = strtol(p, &end, 10);
    if (end == p || errno != 0 || value < 0) {
      errno = EPROTO;
      return -1;
    }
    p = end;
  }
  return value;
}

// The decision serve_access calls for: true allows the open, false denies it. The daemon is asked
// last, after the checks that can settle the event without it.
bool get_file_access(int fd, int pid, char** buffer, size_t* length) {
  if (!(setup.event_mask & DAC_EVENT_OPEN)) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_FILE_STAT|Cannot get information about file %s: %s"),
           "?scanned file?", tolva_strerror(errno));
    return false;
  }
  if (st.st_size == 0 || !S_ISREG(st.st_mode)) return true;
  const char* path = get_filename(fd, buffer, length);
  if (!path) {
    // A name that cannot be found is denied too, only without a log line.
    if (errno == ENOENT) return false;
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_ERROR_DAZUKOFS_FILENAME2DESC|Cannot get filename from filedescriptor: %s"),
           tolva_strerror(errno));
    return false;
  }
  // Exclusions come first, so a path under both lists is not scanned. cmp_subdir matches whole
  // components: "/home" covers "/home/a" but not "/homework".
  if (setup.ctl_excl && ListFindIterator(setup.ctl_excl, path, cmp_subdir)) return true;
  if (!setup.ctl_incl || !ListFindIterator(setup.ctl_incl, path, cmp_subdir)) return true;
  const long fsuid = get_process_fsuid(pid);
  if (fsuid == -1) {
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_ERROR_DAZUKOFS_GET_FSUID|Cannot get filesystem access user ID for pid %li: %s"),
           (long)pid, tolva_strerror(errno));
    return false;
  }
  char user[32];
  snprintf(user, sizeof user, "%li", fsuid);
  const hop_action action =
      AgentHOPF(HOP_EVENT_OPEN, "dac", user, fd, path, path, nullptr, nullptr, 0, (uint32_t)pid, nullptr);
  log_file_access_scan_action(action, path, HOP_EVENT_OPEN, user);
  return action == HOP_ACTION_ACCEPTED;
}

// Serves one registration until the stop or a failure. True means that at least one event was
// answered, which lets dac_thread start its waiting time again at one second instead of doubling
// it.
bool dac_serve_dazukofs(int worker) {
  handle_dazukofs* handle = open_dazukofs("tolva_dac");
  if (!handle) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s",
           getstring("IDBA_ERROR_DAZUKOFS_REGISTER|Failed to register with DazukoFS"));
    return false;
  }
  bool served = false;
  const unsigned long pid = (unsigned long)getpid();
  // One name buffer serves all events of this registration: get_filename allocates and enlarges
  // it, and it is freed once after the loop.
  char* buffer = nullptr;
  size_t length = 0;
  unsigned counter = 0;
  for (;;) {
    // Runs from 1 to 255 and then starts again at 1; dac_thread uses 0 for its own log lines
    // outside an event.
    counter = counter % 255 + 1;
    log_set_sid(get_tolva_sid(pid, (unsigned long)worker, counter));
    if (serve_access(handle, get_file_access, &buffer, &length) != 0) break;
    served = true;
  }
  free(buffer);
  if (close_dazukofs(handle) != 0)
    do_log(2, LOG_CLASS_WARNING, "warning", "%s",
           getstring("IDBA_ERROR_DAZUKOFS_UNREGISTER|Failed to unregister with DazukoFS"));
  return served;
}
