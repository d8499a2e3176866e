// The daemon's discovery record. It is read afresh on every call, so a
// restarted daemon is found; its segment stays attached between calls
// (read-only), since attaching and detaching for every connection to the
// daemon costs a threaded process a flush of every thread's address
// translations.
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
// The attached discovery segment, by id; a new id (a restarted daemon)
// replaces it. Forked children inherit the mapping with the values.
std::mutex g_seg_mu;
int g_seg_id = -1;
const void* g_seg_mem = nullptr;
}  // namespace

int my_shmctl_stat(int shmid, struct shmid_ds* out) {
  if (shmctl(shmid, IPC_STAT, out) == 0) return 0;
  do_log(3, 1, "error", getstring("IDBA_ERROR_SHM_STAT|Cannot get information about shared memory segment id %i: %s"),
         shmid, tolva_strerror(errno));
  return -1;
}

namespace {
thread_local char g_refusal[128];
thread_local bool g_refused = false;

void refuse(const char* fmt, unsigned long value) {
  snprintf(g_refusal, sizeof g_refusal, fmt, value);
  g_refused = true;
}
}  // namespace

const char* ipc_paths_refusal() { return g_refused ? g_refusal : nullptr; }

ipc_paths* ipc_get_paths(ipc_paths* out, int* daemon_pid, int quiet) {
  g_refused = false;
  key_t key = ipc_get_key(PROJ_ID_PATHS, quiet);
  if (key == (key_t)-1) return nullptr;
  int shmid = shmget(key, 0, 0);
  if (shmid < 0) return nullptr;
  struct shmid_ds ds;
  if (my_shmctl_stat(shmid, &ds) != 0) return nullptr;
  if (ds.shm_perm.cuid != 0) {
    refuse("it was made by user %lu, not by root", (unsigned long)ds.shm_perm.cuid);
    return nullptr;
  }
  if (ds.shm_segsz != sizeof(ipc_paths)) {
    refuse("it is %lu bytes long, not 512", (unsigned long)ds.shm_segsz);
    return nullptr;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> lock(g_seg_mu);
    if (g_seg_id != shmid) {
      void* mem = shmat(shmid, nullptr, SHM_RDONLY);
      if (mem == (void*)-1) {
        do_log(3, 1, "error", getstring("IDBA_ERROR_SHM_ATTACH|Cannot attach shared memory segment id %i: %s"),
               shmid, tolva_strerror(errno));
        return nullptr;
      }
      if (g_seg_mem && shmdt(g_seg_mem) != 0) abort();
      g_seg_id = shmid;
      g_seg_mem = mem;
    }
    const unsigned char* rec = static_cast<const unsigned char*>(g_seg_mem);
    uint32_t version =
        (uint32_t)rec[256] | (uint32_t)rec[257] << 8 | (uint32_t)rec[258] << 16 | (uint32_t)rec[259] << 24;
    ok = rec[1] != 0 && version == IPC_PATHS_VERSION;
    if (ok)
      memcpy(out, rec, sizeof(ipc_paths));
    else if (rec[1] == 0)
      refuse("it names no socket", 0);
    else
      refuse("its version is 0x%08lX, not 0x0004050B", (unsigned long)version);
  }
  if (!ok) return nullptr;
  // The daemon writes both strings terminated; a record that is not must
  // still never lead a reader past its fields.
  out->socket_name[sizeof out->socket_name - 1] = '\0';
  out->language[sizeof out->language - 1] = '\0';
  if (daemon_pid) *daemon_pid = (int)ds.shm_cpid;
  if (!quiet) set_language(out->language, 1);
  return out;
}
