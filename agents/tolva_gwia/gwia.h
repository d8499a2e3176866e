// The GroupWise filter's pieces: the three direction pairs of spool
// directories, the rescan of a source directory, one file's processing
// (lock, scan, move or delete) and the scans of an outgoing SMTP transcript
// and of an incoming file, and the watches and timers that drive the
// rescans from the run loop. The spool files belong to the gateway: a file
// is only ever opened in place as a regular file, never through a symbolic
// link, and moved, replaced or deleted only while this process holds its
// lock and the name still names the file that was scanned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/verdict.h"

struct _qvn_file_t_;
struct _qvn_watch_t_;
struct timerfd;
class ELoopSocket;
class ERunLoop;

enum gwia_scan_kind : int {
  GWIA_SCAN_NONE = 0,        // always accepted (result files)
  GWIA_SCAN_WHOLE = 1,       // the file itself handed to the daemon (incoming)
  GWIA_SCAN_TRANSCRIPT = 2,  // the message data of an SMTP transcript (outgoing)
};

constexpr size_t GWIA_PATH_MAX = 4095;
constexpr size_t GWIA_CHUNK = 16384;

struct GwiaDirPair {
  const char* label;  // "send", "receive", "result"
  char* src;          // source directory
  char* dst;          // destination directory
  gwia_scan_kind scan;
  const char* skip;  // first characters of names that are never touched
  bool action_line;
  _qvn_watch_t_* watch;
  ELoopSocket* watch_socket;
  timerfd* timer;
  ELoopSocket* timer_socket;
};

// The scanner of one object: the open file (positioned at 0) and its path.
typedef hop_action (*gwia_scan_fn)(_qvn_file_t_* file, const char* path, hop_reason* reason);
// AgentHOPM(0, "gwia", no user spec, file, path, reason).
hop_action gwia_scan_daemon(_qvn_file_t_* file, const char* path, hop_reason* reason);

// Fills the three pairs (send, receive, result) from the two homes; the
// paths are owned by the pairs (gwia_pairs_free).
void gwia_pairs_init(GwiaDirPair pairs[3], const char* smtphome, const char* dhome);
void gwia_pairs_free(GwiaDirPair pairs[3]);

// The offset of the first occurrence of pattern at or after the file's
// position, or -1 (none, or a failure, logged); the position is left after
// what was read.
int64_t filemem(_qvn_file_t_* file, const char* name, const void* pattern, size_t pattern_len);
// Copies all of source (from offset 0) to destination's position; 0 or -1.
int file_copy_whole(_qvn_file_t_* dst, const char* dst_name, _qvn_file_t_* src, const char* src_name);
// Copies count bytes from source's position to destination's; 0 or -1.
int file_copy_part(_qvn_file_t_* dst, const char* dst_name, _qvn_file_t_* src, const char* src_name,
                   int64_t count);

// Processes one entry of the pair's source directory (open as dir_fd) and
// acts on the result; returns it.
hop_action gwia_process_file(const GwiaDirPair* pair, int dir_fd, const char* name, gwia_scan_fn scan);
// Lists the source directory and processes every name not skipped; a
// directory that cannot be opened ends the program with status 64. Between
// two files it stops when the loop has been told to stop.
void gwia_rescan(const GwiaDirPair* pair, gwia_scan_fn scan);

// The loop whose stop the rescans obey between files (none: never stop).
void gwia_set_loop(ERunLoop* loop);

// Per pair: the watch on the source directory and the periodic timer, both
// joined to the run loop, rescanning with gwia_scan_daemon. 0, or -1 after
// "Cannot watch %s" was logged.
int gwia_start(GwiaDirPair pairs[3], long seconds, long nanoseconds);
// Stops and frees the timers, drops the loop sockets and destroys the watches.
void gwia_stop(GwiaDirPair pairs[3]);
