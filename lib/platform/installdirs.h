// The operating-system id and the install layout: which of the fixed
// layouts holds the daemon's program. Paths are compiled in and never taken
// from the environment (the agents run as root). Both answers are cached
// once found, while one thread exists, and never change after. Below the
// logging layer, so it never logs: the callers above say what a missing
// installation means to them.
#pragma once

// The install layout: eleven directory paths, constant strings never freed.
struct install_dirs_t {
  const char* bin_dir;     // programs
  const char* lib_dir;     // libraries
  const char* sbin_dir;    // system programs, where tolva_daemon lies
  const char* var_dir;     // variable data
  const char* cache_dir;   // cache
  const char* etc_dir;     // configuration
  const char* plib_dir;    // private libraries
  const char* log_dir;     // log
  const char* locale_dir;  // message catalogues
  const char* share_dir;   // share
  const char* gui_dir;     // gui
};

enum : int { OSID_LINUX = 1, OSID_OPENBSD = 3, OSID_LINUX_EMUL = 4 };

// 1 Linux, 3 OpenBSD, 4 Linux emulation of a BSD; cached; aborts otherwise.
int get_osid();
// The layout whose sbin directory holds tolva_daemon, cached once found;
// null when none does (a later call looks again).
install_dirs_t* install_dirs_lookup();
// Where this system's layouts look for the daemon's program, for a message
// that says what is missing: "/opt/vemora/tolva/sbin/tolva_daemon or
// /usr/sbin/tolva_daemon" on Linux.
const char* install_dirs_daemon_paths();
