// Stand-in for the Dazuko user-space library, for the tests of tolva_dac on
// machines without the Dazuko kernel module. It offers the thread-safe calls
// the agent makes, with their usual names and results (0 success, -1 failure
// with errno set), and speaks to a "device" that is a Unix stream socket at
// /dev/dazuko, served by a test's event source. One registration is one
// connection; it owns its socket and its receive buffer and is used by one
// thread at a time. It is not part of the delivered system.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Access events (bits of the access mask).
enum {
  DAZUKO_ON_OPEN = 1,
  DAZUKO_ON_CLOSE = 2,
  DAZUKO_ON_EXEC = 4,
  DAZUKO_ON_CLOSE_MODIFIED = 8,
};

// One access as the device hands it over. The agent sets deny (0 allow,
// 1 deny) before it returns the access; everything else is the library's.
struct dazuko_access {
  int deny;
  int event;
  int flags;  // the open flags of the accessing call
  unsigned uid;
  int pid;
  char* filename;
  unsigned long id;  // the device's number of the access
};

struct dazuko_id;
typedef struct dazuko_id dazuko_id_t;

// Registers with the group; mode "r" (read only) or "r+" (read and decide).
int dazukoRegister_TS(dazuko_id_t** id, const char* group_name, const char* mode);
int dazukoSetAccessMask_TS(dazuko_id_t* id, unsigned long mask);
int dazukoAddIncludePath_TS(dazuko_id_t* id, const char* path);
int dazukoAddExcludePath_TS(dazuko_id_t* id, const char* path);
// Waits for the next access; a signal ends the wait with errno EINTR.
int dazukoGetAccess_TS(dazuko_id_t* id, struct dazuko_access** acc);
// Sends the decision and frees the access (*acc becomes null).
int dazukoReturnAccess_TS(dazuko_id_t* id, struct dazuko_access** acc);
// Ends the registration and frees it (*id becomes null), also on failure.
int dazukoUnregister_TS(dazuko_id_t** id);

#ifdef __cplusplus
}
#endif
