// The on-access agent's shared declarations: the settings record, the
// directory lists and their helpers, and the two kernel interfaces the
// workers serve (the Dazuko library and DazukoFS). The settings are written
// once at start-up and only read after the supervisor starts.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct struct_list;
struct mask_int_def;
struct dazuko_access;

enum : unsigned {
  DAC_EVENT_OPEN = 1,
  DAC_EVENT_CLOSE = 2,  // also named "create"
  DAC_EVENT_EXEC = 4,
};

struct dac_setup {
  unsigned event_mask;
  struct_list* ctl_incl;  // absolute directories whose files are scanned
  struct_list* ctl_excl;  // absolute directories whose files are never scanned
  int num_proc;
  int num_thrd;
  unsigned char dazukofs;  // "/dev/dazukofs.ctrl" is a character device
};
extern dac_setup setup;

extern const mask_int_def dac_event_mask_defs[];

// ---- directory lists ---------------------------------------------------
// A new list (items freed with free()) of the absolute directories of an
// escaped ":"-separated text, which is changed in place; canonicalised when
// asked. Bad items are warned about and skipped.
struct_list* split_directory_list(char* text, const char* list_name, int canonicalise);
// The next item of an escaped list, unescaped in place; null at the end.
char* escapeget(char** cursor, char separator, char escape);
// Appends "/proc" and "/sys" (with a non-zero pattern "/proc/*.*" and
// "/sys/*.*"); 0, or 1 when memory runs out.
int add_sysexclude(struct_list* list, int pattern);
// 0 when path lies in directory (equals it, continues it with "/", or the
// directory ends in "/"); the comparison of ListFindIterator.
int cmp_subdir(const void* directory, const void* path);
// 1 when name is made only of letters, digits, "_" and "-".
int check_group(const char* name);

// ---- workers -----------------------------------------------------------
// Worker start routine; index 0 to num_thrd - 1. A worker whose
// registration is lost or cannot be made registers again after a back-off
// (1 second, doubled up to 60 while it keeps failing) until the stop.
int dac_thread(int index);
// One registration's loop; true when it served at least one access.
bool dac_serve_dazuko(int worker);
bool dac_serve_dazukofs(int worker);
// The back-off before the next registration after one that served nothing
// and waited previous seconds (0 before the first failure).
unsigned dac_next_backoff(unsigned previous, bool served);
// The Dazuko decision: sets acc->deny unless the access may pass.
void scan(dazuko_access* acc);
// Whether an access of this Dazuko event and these open flags is scanned,
// and as which HOP event kind (0: not scanned). Aborts on an unknown event.
int dac_scan_kind(int event, int flags);

// ---- DazukoFS ------------------------------------------------------------
struct handle_dazukofs {
  char group[21];  // at most 20 characters
  int event_fd;    // the group's event device
  int ign_fd;      // the ignore device, held open for the registration
};

handle_dazukofs* open_dazukofs(const char* group);
int close_dazukofs(handle_dazukofs* handle);
// decide(descriptor, pid, buffer, length) returns true to allow.
typedef bool (*dazukofs_decide_fn)(int fd, int pid, char** buffer, size_t* length);
// One event: 0 answered, 1 stop signal seen, -1 error.
int serve_access(handle_dazukofs* handle, dazukofs_decide_fn decide, char** buffer, size_t* length);
bool get_file_access(int fd, int pid, char** buffer, size_t* length);
// The path "/proc/self/fd/<fd>" links to, in *buffer (grown as needed); null
// with errno set on failure.
char* get_filename(int fd, char** buffer, size_t* length);
// The filesystem user id of a process, or -1 with errno set.
long get_process_fsuid(long pid);
// The id of group in a control listing of "id:name\n" lines, or -1.
long dazukofs_find_group_id(const char* group, const char* listing);
// Parses an event "id=%lu\nfd=%d\npid=%d\n"; false when malformed.
bool dazukofs_parse_event(const char* text, unsigned long* id, int* fd, int* pid);
