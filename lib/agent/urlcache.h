// The HTTP agent's blocked-URL cache and URL whitelist, whose file code the
// ICAP agent shares. The cache remembers, for cache_url_blocked_eltime
// minutes, the URLs of downloads found infected after part of them had
// reached a client; each process holds its own copy and all processes of the
// agent share it through one small text file that each merges once a second.
// The whitelist is the read-only list of shell patterns of URLs that pass
// without scanning.
//
// The file code (urlb_file_*) works on any agent's cache through a
// urlb_cache_ref, so the ICAP agent keeps its own cache file in the same
// format with its own records, hash and lookup.
//
// Owns: the cache array and its URL copies, the whitelist patterns. Lock
// order: the file's advisory lock before the cache mutex; the mutex is never
// held while the file lock is being taken. Never follows a symbolic link at
// the cache file's name and never reads a line of unbounded length.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "platform/file.h"
#include "platform/list.h"

// One cache entry: the time the URL was blocked (Unix seconds), an owned copy
// of the URL (host, colon, port, path) and its hash.
struct urlb_entry {
  int64_t time;
  char* url;
  int hash;
};

// Bytes of one line of the cache file, line feed included.
constexpr int URLB_FILE_LINE_MAX = 4096;

// ------------------------------------------------------ the HTTP agent's cache

extern urlb_entry* http_urlb_cache;        // cache_url_blocked_size entries
extern int http_urlb_cache_counts;         // entries in use (only ever added)
extern int http_urlb_cache_sync_signal;    // 1: added or renewed since the file was last written
extern int64_t http_urlb_cache_sync_time;  // the file's modification time after the last sync
extern _qvn_lmutex_t_* http_urlb_cache_mutex;  // recursive, over all of the above

// Copies the two settings and the cache directory (null: the install
// layout's) before http_urlb_cache_create; the file is
// <cache_dir>/http/tolva_http.lub. A negative size counts as 0 (cache off).
void http_urlb_cache_setup(int cache_url_blocked_size, int cache_url_blocked_eltime, const char* cache_dir);
// The path of the cache file in use.
const char* http_urlb_cache_path();

// Allocates the array and makes the mutex (when not yet made); counts and
// flags 0. Call once, in the supervisor, before the children are forked.
int http_urlb_cache_create();
// Frees the array and its URLs (never created: abort); counts and flags 0.
int http_urlb_cache_destroy();
// Sum of the URL's bytes as unsigned values modulo size × 1000; -2 for a
// cache size of 0; -1 with an error line for no URL.
int http_urlb_cache_hash(const char* url);
// With t 0 a lookup; otherwise also adds the URL or renews an expired entry.
// Returns the entry's block time, 0 when absent, -1 when the cache cannot
// answer (off, no URL, full for an absent URL).
int64_t http_urlb_cache_checkadd(const char* url, int64_t t);
// Merges the cache with the file when something changed; a busy or
// unusable file only defers the merge to a later call. Always 0.
int http_urlb_cache_sync();
// Reads the entries of an open cache file into the cache; -1 for no file.
int http_urlb_cache_load(QVN_HFILE file, const char* path);
// Logs every entry at the debug class, under the lock.
int http_urlb_cache_dump();

// -------------------------------------------------------- the URL whitelist

extern struct_list* http_whitelist_url;  // "whitelist_url": owned pattern strings, file order

// Loads <configuration dir>/http/whitelist_url of the install layout.
void http_whitelist_url_load();
// Loads the patterns of one file (creating the list when needed): 0 when
// loaded or missing, -1 when it could not be read (a warning is logged).
int http_whitelist_url_load_file(const char* path);
// 1 when some pattern matches the URL by fnmatch with no flags, else 0.
int is_in_whitelist_url(const char* url);
// Frees the list and its patterns.
void http_whitelist_url_free();

// ---------------------------------------------- the file code, any agent's cache

// Per-file state of the sharing that the cache globals above (the same for
// every agent) do not carry.
struct urlb_file_state {
  int recheck;  // the last seen modification time was recent: another write may share its second
  int warned;   // the unusable-file warning was given and not yet cleared by a good open
  int dir_warned;  // likewise for the file's directory
};

// How the file code reaches one agent's cache: its globals, settings and
// lookup. The lookup must take the cache mutex itself (it is recursive).
struct urlb_cache_ref {
  urlb_entry** cache;
  int* counts;
  int* sync_signal;
  int64_t* sync_time;
  _qvn_lmutex_t_** mutex;
  const int* size;    // entries of the array
  const int* eltime;  // minutes an entry stays blocked
  int64_t (*checkadd)(const char* url, int64_t t);
  urlb_file_state* state;
};

// Holds a cache's recursive mutex for a scope; a cache that was never
// created (no mutex) ends the process with abort().
struct urlb_cache_lock {
  _qvn_lmutex_t_* m;
  explicit urlb_cache_lock(_qvn_lmutex_t_* mutex) : m(mutex) {
    if (!m) abort();
    qvn_lmutex_lock(m);
  }
  ~urlb_cache_lock() { qvn_lmutex_unlock(m); }
  urlb_cache_lock(const urlb_cache_lock&) = delete;
  urlb_cache_lock& operator=(const urlb_cache_lock&) = delete;
};

// Makes the mutex (when not yet made) and allocates the array of *size
// entries (at least one); counts, flags and file state 0. An array that
// exists already ends the process with abort(). Always 0.
int urlb_cache_create(const urlb_cache_ref* c);
// Frees the array and its URLs (never created: abort); counts and flags 0.
// Always 0.
int urlb_cache_destroy(const urlb_cache_ref* c);

// Makes the cache file's directory (mode 0700, the mode the file's 0600
// needs: all processes of an agent run as one user) when it is missing.
// True when it is a real directory of this user (or root) that no group
// or other user may write, since otherwise another local user could
// replace the file between two syncs and block or unblock URLs at will.
// Otherwise false, with a warning naming the file and the cause, once
// until the directory is usable again.
bool urlb_dir_usable(const urlb_cache_ref* c, const char* dir, const char* path);
// Opens (creating with mode 0600) and locks the cache file without waiting.
// Null when it is busy, cannot be opened, or is not a plain file of one link
// (a warning names the last two with the cause, once until the file is
// usable again).
QVN_HFILE urlb_file_open(const urlb_cache_ref* c, const char* path);
// Adds the file's entries younger than eltime minutes (by now) through the
// lookup, line by line, until the cache is full. -1 for no file.
int urlb_file_load(const urlb_cache_ref* c, QVN_HFILE file, const char* path, int64_t now);
// Empties the file and writes the entries younger than eltime minutes (by
// now) in cache order; an entry whose URL cannot be read back whole (a
// blank, a control byte, a line over the limit) stays out. 0, or -1 when a
// write failed. Called with the cache mutex held.
int urlb_file_write(const urlb_cache_ref* c, QVN_HFILE file, int64_t now);
// The sync algorithm over the file at path, at the current time.
int urlb_file_sync(const urlb_cache_ref* c, const char* path);
// The debug dump of every entry, under the lock.
int urlb_cache_dump(const urlb_cache_ref* c);
// Parses one line of the file (without its line feed): hash, time and the
// URL up to the first blank. 0 and the fields, or -1 when malformed.
int urlb_file_parse_line(const char* line, size_t length, int* hash, int64_t* time, const char** url,
                         size_t* url_length);
