// The Dazuko user-space interface as the on-access agent calls it: the
// thread-safe registration, access mask, include and exclude paths, and the
// access record a worker waits for, decides and returns. The delivered
// implementation sits on fanotify (dazuko_fanotify.cpp); the tests also link
// the agent against a socket device of their own (standins/dazuko). Results
// are 0 on success and -1 with errno set on failure.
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

// One access as the library hands it over. The agent sets deny (0 allow,
// 1 deny) before it returns the access; everything else is the library's.
struct dazuko_access {
  int deny;
  int event;
  int flags;  // the open flags of the accessing call, as far as known
  unsigned uid;
  int pid;
  char* filename;
  unsigned long id;  // the library's number of the access
  // A descriptor, open for reading, of the very file being accessed, or -1
  // when the library has none (the agent then opens the file name). The
  // library hands one over only for a regular file that held content when
  // the access came (it answers the rest itself), so that the agent need
  // not examine it again. The library's: the agent reads it and never
  // closes it.
  int fd;
  // Set by the agent after a scan: scanned = 1, the number the daemon's
  // answer carried (its engine and signatures), and remember = 1 when the
  // access was allowed on a clean verdict. The library may then let the file's next
  // opens pass without asking until the file is written to or the number
  // changes; a new number drops everything remembered under the old.
  int scanned;
  unsigned long generation;
  int remember;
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

// Called by the library on fanotify for a directory of the include trees
// that it cannot watch (err: the errno of the failure; mount_marked: every
// open through the directory's mount is judged instead), once per
// directory; the agent defines it and logs it (the library's own does
// nothing).
void dazuko_unwatched(const char* dir, int err, int mount_marked);

#ifdef __cplusplus
}
#endif
