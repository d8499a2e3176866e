// The SysV keys of the daemon's IPC objects: ftok of the daemon's program
// path in the install layout, one project id per object. It sits beside the
// event log, whose queue is one of them; the daemon client above uses the
// other (agent/ipc.h). Owns the last good key of each id.
#pragma once

#include <sys/types.h>

enum proj_id_t : int {
  PROJ_ID_PATHS = 50,     // shared-memory discovery record
  PROJ_ID_EVENTLOG = 51,  // event-log message queue
};

// The key for id 50 or 51, or -1. The install layout is looked up once per
// process (without quiet a missing installation ends the process with 64).
key_t ipc_get_key(proj_id_t id, int quiet);
