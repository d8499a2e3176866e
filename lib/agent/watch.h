// File-system changes and elapsed time as readable descriptors, for an
// event loop to wait on. qvn_watch watches paths with one-shot inotify
// watches armed again after every event, so a missing path is watched
// through its nearest existing ancestor and picked up once it appears; the
// callback learns only its user data, and rescans. timerfd is a periodic
// POSIX timer (SIGRTMIN) whose expiries arrive as bytes "1" in a pipe. The
// handle owns its records and descriptors; a timer owns its pipe and timer.
// Lock order in a handle: the control lock before the main lock.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct _qvn_lmutex_t_;
struct struct_list;

typedef void (*qvn_watch_callback)(void* user);

// Event classes of qvn_watch_add.
enum : uint32_t {
  QVN_WATCH_CREATED = 1,  // an entry created in a watched directory
  QVN_WATCH_CHANGED = 2,  // modified, attributes, closed after writing
  QVN_WATCH_MOVED = 4,    // moved, deleted, unmounted
};
// Record flags of qvn_watch_add_file.
enum : uint32_t {
  QVN_WATCH_FOLLOW = 1,    // a dangling symbolic link is followed to its target
  QVN_WATCH_ANCESTOR = 2,  // a missing path is watched through its nearest ancestor
};

constexpr size_t QVN_WATCH_PATH = 4094;  // longest path kept

struct qvn_watch_rec {
  uint64_t id;
  char path[QVN_WATCH_PATH + 1];
  char watched[QVN_WATCH_PATH + 1];  // the path itself or its nearest existing ancestor
  uint32_t mask;                     // inotify mask, IN_ONESHOT included
  uint32_t flags;
  qvn_watch_callback callback;
  void* user;
  int wd;       // -1 when not armed
  int present;  // 1 while the path itself is watched
  qvn_watch_rec* origin;   // the caller's record whose link made this one
  qvn_watch_rec* derived;  // the record made for this record's link target
  qvn_watch_rec* parent;   // the record that holds this one as derived
};

struct _qvn_watch_t_ {
  int ifd;  // inotify, non-blocking
  int ctl_rd;
  int ctl_wr;  // control pipe, both ends non-blocking
  uint64_t next_id;
  struct_list* files;  // qvn_watch_rec, freed with free()
  std::atomic<int32_t> running;
  _qvn_lmutex_t_* main_lock;
  _qvn_lmutex_t_* ctl_lock;
};

// None when inotify, the pipe, the list or a lock cannot be had.
_qvn_watch_t_* qvn_watch_create();
uint64_t qvn_watch_add(_qvn_watch_t_* h, const char* path, uint32_t classes, qvn_watch_callback cb, void* user);
// The new record's id (from 2 on), or 0: no handle, a relative path that
// does not resolve, an equal record (path, mask, callback, user data), or
// nothing that could be armed.
uint64_t qvn_watch_add_file(_qvn_watch_t_* h, uint32_t flags, const char* path, uint32_t classes,
                            qvn_watch_callback cb, void* user);
// Removes the record with its derived records; an unknown id is ignored.
void qvn_watch_remove(_qvn_watch_t_* h, uint64_t id);
int qvn_watch_get_handle(_qvn_watch_t_* h);
// Reads the pending events once and handles them; callbacks run here, with
// the main lock held (the calling thread may add and remove meanwhile).
void qvn_watch_handle(_qvn_watch_t_* h);
// The handle's own loop; returns after qvn_watch_stop.
void qvn_watch_run(_qvn_watch_t_* h);
void qvn_watch_stop(_qvn_watch_t_* h);
void qvn_watch_destroy(_qvn_watch_t_* h);

struct timerfd {
  int rd;
  int wr;  // non-blocking: expiries beyond what the pipe holds are dropped
  timer_t id;
  int slot;  // what the signal carries, so a freed timer is never written to
};

// Failures end the process (abort) after their log line.
timerfd* timerfd_create();
// Periodic, first expiry one period from now; 0 and 0 disarm. Returns 0.
int timerfd_start(timerfd* t, long seconds, long nanoseconds);
int timerfd_stop(timerfd* t);
int timerfd_getfd(timerfd* t);
// Deletes the POSIX timer, closes the pipe and frees the record.
void timerfd_free(timerfd* t);
