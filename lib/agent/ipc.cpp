// Keys of the daemon's IPC objects and its discovery record. The install
// layout is fixed on first use for the life of the process; the last good
// key of each project id is kept so that a daemon program that is briefly
// missing (an update replacing it) does not lose the keys already in use.
// The record is read afresh on every call, so a restarted daemon is found.
#include "agent/ipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/log.h"
#include "misc/startup.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/str.h"

namespace {
std::once_flag g_dirs_once;
install_dirs_t* g_dirs = nullptr;
std::atomic<key_t> g_last_key[2] = {-1, -1};
}  // namespace

key_t ipc_get_key(proj_id_t id, int quiet) {
  if (id != PROJ_ID_PATHS && id != PROJ_ID_EVENTLOG) abort();
  std::call_once(g_dirs_once, [quiet] { g_dirs = find_install_dirs(quiet); });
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
  do_log(3, 1, "error", "%s", getstring("IDBA_ERROR_INSTALL_DIR|Installation folder not found"));
  _exit(64);
}

int my_shmctl_stat(int shmid, struct shmid_ds* out) {
  if (shmctl(shmid, IPC_STAT, out) == 0) return 0;
  do_log(3, 1, "error", getstring("IDBA_ERROR_SHM_STAT|Cannot get information about shared memory segment id %i: %s"),
         shmid, tolva_strerror(errno));
  return -1;
}

ipc_paths* ipc_get_paths(ipc_paths* out, int* daemon_pid, int quiet) {
  key_t key = ipc_get_key(PROJ_ID_PATHS, quiet);
  if (key == (key_t)-1) return nullptr;
  int shmid = shmget(key, 0, 0);
  if (shmid < 0) return nullptr;
  struct shmid_ds ds;
  if (my_shmctl_stat(shmid, &ds) != 0) return nullptr;
  if (ds.shm_segsz != sizeof(ipc_paths) || ds.shm_perm.cuid != 0) return nullptr;
  void* mem = shmat(shmid, nullptr, SHM_RDONLY);
  if (mem == (void*)-1) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_SHM_ATTACH|Cannot attach shared memory segment id %i: %s"), shmid,
           tolva_strerror(errno));
    return nullptr;
  }
  const unsigned char* rec = static_cast<const unsigned char*>(mem);
  uint32_t version = (uint32_t)rec[256] | (uint32_t)rec[257] << 8 | (uint32_t)rec[258] << 16 | (uint32_t)rec[259] << 24;
  bool ok = rec[1] != 0 && version == IPC_PATHS_VERSION;
  if (ok) memcpy(out, rec, sizeof(ipc_paths));
  if (shmdt(mem) != 0) abort();
  if (!ok) return nullptr;
  // The daemon writes both strings terminated; a record that is not must
  // still never lead a reader past its fields.
  out->socket_name[sizeof out->socket_name - 1] = '\0';
  out->language[sizeof out->language - 1] = '\0';
  if (daemon_pid) *daemon_pid = (int)ds.shm_cpid;
  if (!quiet) set_language(out->language, 1);
  return out;
}
