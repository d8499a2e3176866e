// The keys of the daemon's IPC objects (see ipckey.h). The install layout is
// fixed on first use for the life of the process; the last good key of each
// project id is kept so that a daemon program that is briefly missing (an
// update replacing it) does not lose the keys already in use.
#include "log/ipckey.h"

#include <sys/ipc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/installdirs.h"
#include "platform/str.h"

namespace {
std::once_flag g_dirs_once;
install_dirs_t* g_dirs = nullptr;
std::atomic<key_t> g_last_key[2] = {-1, -1};

[[noreturn]] void install_dir_missing(int level = 1) {
  do_log(level, 1, "error",
         getstring("IDBA_ERROR_INSTALL_DIR|Installation folder not found: no scanning daemon at %s"),
         install_dirs_daemon_paths());
  _exit(64);
}
}  // namespace

key_t ipc_get_key(proj_id_t id, int quiet) {
  if (id != PROJ_ID_PATHS && id != PROJ_ID_EVENTLOG) abort();
  std::call_once(g_dirs_once, [quiet] {
    g_dirs = install_dirs_lookup();
    if (!g_dirs && !quiet) install_dir_missing();
  });
  if (!g_dirs) return -1;
  char path[1024];
  sprintf_m(path, sizeof path, "%s/tolva_daemon", g_dirs->sbin_dir);
  std::atomic<key_t>& last = g_last_key[id - PROJ_ID_PATHS];
  key_t key = ftok(path, id);
  if (key != (key_t)-1) {
    last.store(key);
    return key;
  }
  key = last.load();
  if (key != (key_t)-1 || quiet) return key;
  install_dir_missing(3);
}
