// Process start-up: tolva_init in its fixed order, the OS id, the install
// layout and the edition, the identity changes and the start-up utilities.
// Install paths are compiled in and never taken from the environment (the
// agents run as root). Identity and ownership failures end the process:
// running on with the wrong identity is never an option.
#include "misc/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "misc/format.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/str.h"


// Looked up by id, so the order of the rows need not follow the ids: the first row holds id 3. An
// id with no row here, such as EDITION_NONE, makes the lookup return null.
const edition_t types[3] = {
    {EDITION_TOLVA, "Vemora Shield", "tolva"},
    {EDITION_ZELK, "Vemora Sarvik Guard", "orvo_linux"},
    {EDITION_ZELKQR, "Vemora Sarvik Guard", "orvoqr_linux"},
};
// The first tolva_postinit that recognises an edition sets this. While it is null, a later
// tolva_postinit with an edition directory tries again.
const edition_t* tolva_itype = nullptr;

namespace {

// Used twice by get_install_type: first for the path of pkgid, then for the line read from it. A
// first_line pointer handed out earlier sees its text change with the next call, so copy the text
// to keep it.
char g_pkgid_line[1024];

// The caller passes errno by value, so calls made on the way to the message cannot replace it. The
// text must take a %ld and then a %s.
[[noreturn]] void die_errno(const char* literal, long id, int e) {
  do_log(3, 1, "error", getstring(literal), id, tolva_strerror(e));
  _exit(77);
}

[[noreturn]] void die_path(const char* literal, const char* path, int e) {
  do_log(3, 1, "error", getstring(literal), path, tolva_strerror(e));
  _exit(77);
}

// A language adopted from the daemon rebinds the catalogue of the install
// layout and keeps the edition found at start-up.
void language_reload() { tolva_postinit(find_install_dirs(0)->locale_dir, nullptr); }

// An id of -1 tells setreuid and setregid to leave the effective id alone. The wrappers give both
// calls the one-argument shape that set_ids expects.
int set_real_uid(uid_t id) { return setreuid(id, (uid_t)-1); }
int set_real_gid(gid_t id) { return setregid(id, (gid_t)-1); }

}  // namespace

install_dirs_t* find_install_dirs(int quiet) {
  if (install_dirs_t* dirs = install_dirs_lookup()) return dirs;
  if (quiet) return nullptr;
  do_log(1, 1, "error", getstring("IDBA_ERROR_INSTALL_DIR|Installation folder not found: no scanning daemon at %s"),
         install_dirs_daemon_paths());
  _exit(64);
}

// When pkgid cannot be opened, is empty or names no known edition, *first_line is left untouched,
// so check the result before using it.
int get_install_type(const char* edition_dir, const char** first_line) {
  sprintf_m(g_pkgid_line, sizeof g_pkgid_line, "%s/pkgid", edition_dir);
  FILE* f = fopen(g_pkgid_line, "re");
  if (!f) return EDITION_NONE;
  const bool got = fgets(g_pkgid_line, sizeof g_pkgid_line, f) != nullptr;
  fclose(f);
  if (!got) return EDITION_NONE;
  killnl(g_pkgid_line);
  int id = EDITION_NONE;
  // Only the start of the line is compared, so ZELKQR has to be tested before ZELK. A line
  // starting with ZELKQR also matches the four letters ZELK and would otherwise give edition 1
  // instead of 2.
  if (strncmp(g_pkgid_line, "ZELKQR", 6) == 0)
    id = EDITION_ZELKQR;
  else if (strncmp(g_pkgid_line, "ZELK", 4) == 0)
    id = EDITION_ZELK;
  else if (strncmp(g_pkgid_line, "TOLVA", 5) == 0)
    id = EDITION_TOLVA;
  if (id != EDITION_NONE && first_line) *first_line = g_pkgid_line;
  return id;
}

const edition_t* get_install_type(const char* edition_dir) {
  if (!edition_dir) return nullptr;
  const int id = get_install_type(edition_dir, nullptr);
  for (const edition_t& e : types)
    if ((int)e.id == id) return &e;
  return nullptr;
}

const edition_t* get_install_type(const install_dirs_t* dirs) {
  if (!dirs) return nullptr;
  char dir[1024];
  sprintf_m(dir, sizeof dir, "%s/info", dirs->etc_dir);
  return get_install_type(dir);
}

// The edition comes first because its display name is handed to getstring_init. A null edition_dir
// keeps the edition already known, which lets language_reload rebind the texts alone.
void tolva_postinit(const char* locale_dir, const char* edition_dir) {
  if (!tolva_itype) tolva_itype = get_install_type(edition_dir);
  getstring_init(locale_dir, tolva_itype ? tolva_itype->name : nullptr);
  ngetstring_init((int)qvn_locale_get_plural(qvn_locale()));
}

void tolva_init(const char* argv0, int set_locale, int crash_handler) {
  init_tsd_log_key();
  if (crash_handler) install_sigsegv_handler(argv0);
  if (set_locale) setlocale(LC_ALL, "");
  // fix_tmpdir leaves a tested directory in TOLVA_TMPDIR, and a program started with that
  // environment takes it up here. The final 0 keeps a TMPDIR that is already set.
  if (const char* t = getenv("TOLVA_TMPDIR")) setenv("TMPDIR", t, 0);
  qvn_init();
  atexit([] { qvn_fini(); });
  set_language_reload_hook(language_reload);
  // Asked quietly, so that a program can start without an install layout: it then runs with a null
  // locale directory and no edition instead of ending with status 64.
  install_dirs_t* dirs = find_install_dirs(1);
  if (!dirs) {
    tolva_postinit(nullptr, nullptr);
    return;
  }
  char edition_dir[1024];
  sprintf_m(edition_dir, sizeof edition_dir, "%s/info", dirs->etc_dir);
  tolva_postinit(dirs->locale_dir, edition_dir);
}

// The setters are parameters so that one order serves the real, the effective and the full change.
// The group goes before the user because a process that has given up root may no longer change its
// group. Called as seteuidgid(0, 0) from effective user 1000, it takes back user 0, sets group 0,
// then sets user 0 again, which changes nothing.
void set_ids(uid_t uid, gid_t gid, int (*set_user)(uid_t), int (*set_group)(gid_t)) {
  static const char kUid[] = "IDBA_ERROR_SETUID|Cannot change user ID to %ld: %s";
  static const char kGid[] = "IDBA_ERROR_SETGID|Cannot change group ID to %ld: %s";
  // Regain root first, so that the group can then be changed.
  if (uid == 0 && set_user(0) != 0) die_errno(kUid, 0, errno);
  if (gid != (gid_t)-1 && set_group(gid) != 0) die_errno(kGid, (long)gid, errno);
  if (uid != (uid_t)-1 && set_user(uid) != 0) die_errno(kUid, (long)uid, errno);
}

// When root calls them, setuid and setgid replace the saved ids too, so there is no way back.
// seteuid and setegid keep the real and saved ids, so the change made by seteuidgid can be
// reversed later.
void setuidgid(uid_t uid, gid_t gid) { set_ids(uid, gid, setuid, setgid); }
void seteuidgid(uid_t uid, gid_t gid) { set_ids(uid, gid, seteuid, setegid); }
void setruidgid(uid_t uid, gid_t gid) { set_ids(uid, gid, set_real_uid, set_real_gid); }
void drop_root() { setuidgid(getuid(), getgid()); }

// initgroups needs root, so call this before user 0 is given up.
void setsupgroups(const char* name, gid_t gid) {
  if (initgroups(name, gid) != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_SETGROUPS|Cannot initialize supplementary group list: %s"),
           tolva_strerror(errno));
    _exit(77);
  }
}

struct passwd* getuser(const char* name) {
  for (const char* p = name; *p; ++p) {
    // The name is later pasted unquoted into a shell command, so nothing but letters and digits
    // may pass; a blank or a semicolon would become part of that command.
    if (!isalnum((unsigned char)*p)) {
      do_log(3, 1, "error", getstring("IDBA_INVALID_USERNAME|Invalid username: %s"), name);
      _exit(64);
    }
  }
  if (struct passwd* pw = getpwnam(name)) return pw;
  if (geteuid() != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_USER_CREATE|Cannot create user %s: %s"), name,
           tolva_strerror(EPERM));
    _exit(64);
  }
  char* cmd = nullptr;
  switch (get_osid()) {
    case OSID_LINUX: {
      // Status 9 means the group exists, so "-r" is understood.
      int st = system("groupadd -r root 2>/dev/null");
      const char* opt = (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 9) ? "-r " : "";
      // The group is made first because useradd -g needs an existing one. For the name scan with
      // "-r" understood, this starts with: groupadd -r scan && useradd -r -m -g scan. The shell is
      // the false program, so nobody can log in as this user.
      xasprintf(&cmd, "groupadd %s%s && useradd %s-m -g %s -s `which false` %s", opt, name, opt, name, name);
      break;
    }
    case OSID_LINUX_EMUL:
      xasprintf(&cmd, "groupadd %s && useradd -g %s -m -s /usr/sbin/nologin %s", name, name, name);
      break;
    default: abort();
  }
  int st = system(cmd);
  free(cmd);
  // A command that could not be started or was killed by a signal becomes -1 and is treated like a
  // failing one.
  int status = (st == -1 || !WIFEXITED(st)) ? -1 : WEXITSTATUS(st);
  if (status != 0) exit(64);
  errno = 0;
  // The entry lies in getpwnam's static storage, so a later lookup may overwrite it; copy what
  // must last.
  if (struct passwd* pw = getpwnam(name)) return pw;
  do_log(3, 1, "error", getstring("IDBA_UNKNOWN_USER_S|Unknown user %s"), name);
  _exit(78);
}

namespace {

// One step of chownR: the entry name relative to an open directory, so that
// no path component is resolved again after the walk has started (the new
// owner could otherwise swap a directory for a link while we walk).
int chown_walk(int dirfd, const char* name, std::string& path, uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // Entries that already have both ids are skipped, so repeating the walk on a finished tree
  // changes nothing.
  if ((st.st_uid != uid || st.st_gid != gid) && fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    die_path("IDBA_ERROR_FILE_CHMOD|Cannot change permissions of %s: %s", path.c_str(), errno);
  // The ordinary result for a file or a link; the recursive call below ignores it.
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    int e = errno;
    if (fd >= 0) close(fd);
    // Replaced by something else since the fstatat: not ours to walk.
    if (e == ENOTDIR || e == ELOOP) return ENOTDIR;
    die_path("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s", path.c_str(), e);
  }
  // path serves only the messages; the system calls use the open directory and the entry name. The
  // whole recursion shares this one string, so it is cut back to base before each entry: /a
  // becomes /a/x, then /a/y.
  const size_t base = path.size();
  while (struct dirent* de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    path.resize(base);
    path += '/';
    path += de->d_name;
    chown_walk(::dirfd(d), de->d_name, path, uid, gid);
  }
  path.resize(base);
  // fdopendir took over fd, so this closes the descriptor too.
  return closedir(d);
}

}  // namespace

// Never follows a symbolic link: a link gets its own owner changed and is not
// descended into, so neither a link to an ancestor nor a link to a file such
// as /etc/shadow is reached through the walk.
int chownR(const char* path, uid_t uid, gid_t gid) {
  std::string shown(path);
  return chown_walk(AT_FDCWD, path, shown, uid, gid);
}

// An empty string is skipped without ending the list, and a path that does not exist is passed
// over because the result of chownR is not used.
void setowndir(uid_t uid, gid_t gid, ...) {
  va_list ap;
  va_start(ap, gid);
  while (const char* path = va_arg(ap, const char*))
    if (*path) chownR(path, uid, gid);
  va_end(ap);
}

void set_suid_privileges(const char* dir, const char* name, int setuid_flag, gid_t gid) {
  char path[256];
  sprintf_m(path, sizeof path, "%s/%s", dir, name);
  struct stat st;
  if (stat(path, &st) != 0)
    die_path("IDBA_ERROR_FILE_STAT|Cannot get information about file %s: %s", path, errno);
  // A file already in the group counts as set up and keeps its mode.
  if (st.st_gid == gid) return;
  static const char kChmod[] = "IDBA_ERROR_FILE_CHMOD|Cannot change permissions of %s: %s";
  // Owner before mode, because chown can clear the set-user-ID bit of an executable and would then
  // undo the 04750 set below.
  if (chown(path, 0, gid) != 0) die_path(kChmod, path, errno);
  if (chmod(path, setuid_flag ? 04750 : 0755) != 0) die_path(kChmod, path, errno);
}

int fix_tmpdir() {
  const char* dir = getenv("TMPDIR");
  if (!dir) return 0;
  // Creating a real file tests existence and write permission together. mkstemp picks an unused
  // name, so no existing file is touched.
  char path[1024];
  sprintf_m(path, sizeof path, "%s/tmptest.XXXXXX", dir);
  int fd = mkstemp(path);
  if (fd < 0) {
    // dir points into the environment, so the message has to be written before unsetenv.
    do_log(2, 2, "warning", getstring("IDBA_IGNORING_INVALID_TMPDIR|Ignoring invalid TMPDIR: %s"), dir);
    unsetenv("TMPDIR");
    return -1;
  }
  close(fd);
  unlink(path);
  setenv("TOLVA_TMPDIR", dir, 1);
  return 0;
}

// With restart set, interrupted system calls resume; without it they can fail with EINTR, which
// lets a waiting loop notice the signal. sigaction fails only for an invalid signal or one that
// cannot be caught, hence the abort.
int sigaction2(int sig, void (*handler)(int), int restart) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  if (sigaction(sig, &sa, nullptr) != 0) abort();
  return 0;
}

char* getcanonpath(const char* path, int mode) {
  // realpath writes into a caller's buffer without being told its size, so the buffer must hold
  // PATH_MAX bytes, 4096 on Linux.
  char* buf = static_cast<char*>(xmalloc(4096));
  if (realpath(path, buf)) return buf;
  const int e = errno;
  if (!(mode == 1 && (e == EACCES || e == ENOENT)))
    do_log(2, 2, "warning", getstring("IDBA_ERROR_REALPATH|Cannot canonicalize %s: %s"), path, tolva_strerror(e));
  if (mode == 1) {
    free(buf);
    return nullptr;
  }
  strcpy_m(buf, 4096, path);
  return buf;
}

char* find_script_file(const char* name) {
  if (!name) return nullptr;
  char* path;
  if (name[0] == '/')
    path = xstrdup(name);
  else
    xasprintf(&path, "%s/scripts/%s", find_install_dirs(0)->etc_dir, name);
  // Tests existence only, not whether the script may be executed.
  if (access(path, F_OK) == 0) return path;
  free(path);
  return nullptr;
}

buffer* default_sched_tasks(buffer* buf) {
  if (!BufferCatPrintF(buf, "70;%s;;;repeat 60;@asupdate;",
                       getstring("IDKA_SCHED_TASKNAMES7|Regular update of AntiSpam modules")) ||
      !BufferCatPrintF(buf, "90;%s;disabled;;threat;daemon_notification_script;",
                       getstring("IDKA_SCHED_TASKNAMES6|Threat notification"))) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), tolva_strerror(errno));
    _exit(71);
  }
  return buf;
}
