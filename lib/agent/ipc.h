// Finding the scanning daemon: the SysV keys of its IPC objects (log/ipckey.h,
// beside the event log that needs one) and its shared-memory discovery record, accepted only when it is exactly
// what the daemon writes and copied out at once. Never keeps a segment
// attached and never trusts a record that root did not create.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "log/ipckey.h"

struct shmid_ds;

// The daemon's 512-byte discovery record.
struct ipc_paths {
  // If byte 0 is 0 an abstract socket name follows from byte 1, else a
  // file-system path; NUL-terminated.
  char socket_name[256];
  uint32_t version;  // IPC_PATHS_VERSION
  uint32_t reserved;  // not read by clients
  char language[248];  // the daemon's language code, NUL-terminated
};
static_assert(sizeof(ipc_paths) == 512);
static_assert(offsetof(ipc_paths, version) == 256 && offsetof(ipc_paths, language) == 264);
constexpr uint32_t IPC_PATHS_VERSION = 0x0004050B;  // "4.5.11"

// out filled with the daemon's record, or null when there is none that can
// be accepted (size 512, created by user 0, a socket name, the version).
// The segment's creator pid (the daemon's) goes to daemon_pid when given;
// unless quiet, the daemon's language is adopted.
ipc_paths* ipc_get_paths(ipc_paths* out, int* daemon_pid, int quiet);
// Why the last ipc_get_paths of this thread refused a record that it found
// ("it was made by user 1000, not by root"), or null when that call found
// no record at all or accepted it.
const char* ipc_paths_refusal();
// IPC_STAT of a segment: 0, or -1 after logging the failure.
int my_shmctl_stat(int shmid, struct shmid_ds* out);
