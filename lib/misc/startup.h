// Process start-up shared by every program: tolva_init and its fixed order,
// the operating-system id, the install layout and the product edition, the
// identity changes (drop_root and its relatives) and a few start-up
// utilities. Owns the process-wide caches that start-up fills (OS id, layout,
// edition); they are written while one thread exists and never change after.
// Install paths are fixed: nothing here takes a location from the environment.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "misc/crash.h"
#include "platform/installdirs.h"

struct buffer;

// One product edition: the display name replaces "${ProductName}" in
// catalogue texts; the product key names the ICAP service.
struct edition_t {
  uint32_t id;
  const char* name;
  const char* key;
};
enum : uint32_t { EDITION_NONE = 0, EDITION_ZELK = 1, EDITION_ZELKQR = 2, EDITION_TOLVA = 3 };
// The editions in search order.
extern const edition_t types[3];
// The edition detected at start-up, or null; once set it never changes.
extern const edition_t* tolva_itype;

// Every program's first call: argv[0], 1, 1.
void tolva_init(const char* argv0, int set_locale, int crash_handler);
// Detects the edition once, binds the catalogue, selects the plural rule.
void tolva_postinit(const char* locale_dir, const char* edition_dir);
// The install layout (install_dirs_lookup), cached once found. Not found:
// null when quiet (a later call looks again), else "Installation folder not
// found" and _exit(64).
install_dirs_t* find_install_dirs(int quiet);

// Edition id 0 to 3 from the first line of <edition dir>/pkgid; with
// first_line given and a non-zero result it points to that line, kept in a
// process-global buffer.
int get_install_type(const char* edition_dir, const char** first_line);
// The row of types for that edition directory, or null.
const edition_t* get_install_type(const char* edition_dir);
// The same for the edition directory of an install layout; null for null.
const edition_t* get_install_type(const install_dirs_t* dirs);

// Identity changes; an id of -1 leaves that id alone. A failure logs and
// ends the process with status 77.
void set_ids(uid_t uid, gid_t gid, int (*set_user)(uid_t), int (*set_group)(gid_t));
void setuidgid(uid_t uid, gid_t gid);
void seteuidgid(uid_t uid, gid_t gid);
void setruidgid(uid_t uid, gid_t gid);
// The real ids become the effective and saved ones, group first.
void drop_root();
void setsupgroups(const char* name, gid_t gid);

// Looks a user up, creating it when missing (needs root).
struct passwd* getuser(const char* name);
// Recursive change of owner that never follows a symbolic link.
int chownR(const char* path, uid_t uid, gid_t gid);
// chownR on every non-empty path of a null-ended list.
void setowndir(uid_t uid, gid_t gid, ...) __attribute__((sentinel));
void set_suid_privileges(const char* dir, const char* name, int setuid_flag, gid_t gid);
// Validates TMPDIR: 0 when unset or usable, -1 when it was removed.
int fix_tmpdir();
int sigaction2(int sig, void (*handler)(int), int restart);
// realpath into a new 4096-byte string (caller frees). On failure a warning
// (not in mode 1 for EACCES or ENOENT); mode 1 then gives null, any other
// mode a copy of path.
char* getcanonpath(const char* path, int mode);
// The alert script's path when the file exists (caller frees), else null.
char* find_script_file(const char* name);
// Appends the default task lines of the daemon's scheduler.
buffer* default_sched_tasks(buffer* buf);
