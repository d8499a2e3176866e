// The OS id and the install layouts (see installdirs.h).
#include "platform/installdirs.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/str.h"

namespace {

// The values are matched to the fields of install_dirs_t by position, here and in the tables
// below, so a reordered field means reordering all four.
constexpr install_dirs_t kUsrLayout = {
    "/usr/bin", "/usr/lib", "/usr/sbin", "/var/lib/tolva", "/var/cache/tolva", "/etc/tolva",
    "/usr/lib/tolva", "/var/log/tolva", "/usr/share/locale", "/usr/share/tolva", "/usr/lib/tolva/gui",
};
constexpr install_dirs_t kOptLayout = {
    "/opt/vemora/tolva/bin", "/opt/vemora/tolva/lib", "/opt/vemora/tolva/sbin",
    "/var/opt/vemora/tolva/lib", "/var/opt/vemora/tolva/cache", "/etc/opt/vemora/tolva",
    "/opt/vemora/tolva/lib", "/var/log/tolva", "/opt/vemora/tolva/locale",
    "/opt/vemora/tolva/share", "/opt/vemora/tolva/lib/gui",
};
constexpr install_dirs_t kOpenBsdLayout = {
    "/usr/local/bin", "/usr/local/lib", "/usr/local/sbin", "/var/lib/tolva", "/var/cache/tolva", "/etc/tolva",
    "/usr/local/lib/tolva", "/var/log/tolva", "/usr/local/share/locale", "/usr/local/share/tolva",
    "/usr/local/lib/tolva/gui",
};
constexpr install_dirs_t kPkgLayout = {
    "/usr/pkg/bin", "/usr/pkg/lib", "/usr/pkg/sbin", "/var/lib/tolva", "/var/cache/tolva", "/usr/pkg/etc/tolva",
    "/usr/pkg/lib/tolva", "/var/log/tolva", "/usr/pkg/share/locale", "/usr/pkg/share/tolva",
    "/usr/pkg/lib/tolva/gui",
};

// The layouts are handed out as mutable pointers (the interface's type);
// each is a private copy so that no caller can change the tables.
install_dirs_t g_layout_copy;
// Stays null until a lookup succeeds, then points at g_layout_copy, which all callers share.
install_dirs_t* g_dirs = nullptr;
// Zero means not determined yet.
int g_osid = 0;

}  // namespace

// Asks the system once and keeps the answer. A Linux system name splits in two: if /emul/linux
// exists, it is taken as the emulated kind, which uses the /usr/pkg layout. A system name other
// than Linux or OpenBSD ends the process.
int get_osid() {
  if (g_osid) return g_osid;
  struct utsname u;
  if (uname(&u) != 0) abort();
  if (strcmp(u.sysname, "Linux") == 0)
    g_osid = access("/emul/linux", F_OK) == 0 ? OSID_LINUX_EMUL : OSID_LINUX;
  else if (strcmp(u.sysname, "OpenBSD") == 0)
    g_osid = OSID_OPENBSD;
  else
    abort();
  return g_osid;
}

// Gives text that says where the daemon is looked for, without checking that it exists. The
// default case names two places in one string, so the result can't be used as a path.
const char* install_dirs_daemon_paths() {
  switch (get_osid()) {
    case OSID_OPENBSD: return "/usr/local/sbin/tolva_daemon";
    case OSID_LINUX_EMUL: return "/usr/pkg/sbin/tolva_daemon";
    default: return "/opt/vemora/tolva/sbin/tolva_daemon or /usr/sbin/tolva_daemon";
  }
}

// Picks the layout whose sbin directory holds tolva_daemon; the file only has to exist. Success is
// remembered for the life of the process, but a null result is not, so a later call probes again
// and can find a daemon installed since.
install_dirs_t* install_dirs_lookup() {
  if (g_dirs) return g_dirs;
  const install_dirs_t* candidate = nullptr;
  switch (get_osid()) {
    case OSID_OPENBSD: candidate = &kOpenBsdLayout; break;
    case OSID_LINUX_EMUL: candidate = &kPkgLayout; break;
    default:
      // Plain Linux has two possible layouts. The /usr one is tried first and wins when both are
      // installed; otherwise the /opt one goes through the common check below.
      if (access("/usr/sbin/tolva_daemon", F_OK) == 0) {
        g_layout_copy = kUsrLayout;
        return g_dirs = &g_layout_copy;
      }
      candidate = &kOptLayout;
  }
  char path[1024];
  sprintf_m(path, sizeof path, "%s/tolva_daemon", candidate->sbin_dir);
  if (access(path, F_OK) == 0) {
    g_layout_copy = *candidate;
    return g_dirs = &g_layout_copy;
  }
  return nullptr;
}
