// The filter agents' event machinery: one process-wide select loop
// (ERunLoop) over watched descriptors (EIOWatch), and the socket endpoint
// served from it (ELoopSocket). The loop owns its wake-up pipe and one
// reference to every registered watch; a watch owns its descriptor and
// closes it when it goes. Callbacks run on the loop's thread and are never
// entered with the loop lock or a watch lock held. Lock order: the loop lock
// before any watch lock, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/loopsocket.h"
#include "agent/refobj.h"

struct _qvn_lmutex_t_;
struct _qvn_fdsets_t_;
struct struct_list;

enum EIOWatchEvent : int {
  EIOWATCH_READABLE = 0,  // read or accept
  EIOWATCH_WRITABLE = 1,
};

// Bits of EIOWatch::mask.
enum : uint32_t {
  EIOWATCH_READ = 1,
  EIOWATCH_WRITE = 4,
  EIOWATCH_EDGE = 0x80000000u,  // only with epoll, which no program switches on
};

typedef void (*EIOWatchCallback)(EIOWatchEvent event, void* user);
// Optional guard of a watch's user data: taken under the watch's lock just
// before a callback, 0 when the user data is going away (no callback); the
// release follows the callback.
typedef int (*EIOWatchHold)(void* user);
typedef void (*EIOWatchRelease)(void* user);

class EIOWatch;

class ERunLoop : public RefObj {
 public:
  ERunLoop();
  ~ERunLoop() override;

  // Appends the watch (one reference) and wakes the loop.
  void Register(EIOWatch* watch);
  // Takes it out and wakes the loop; the list's reference goes after the locks.
  void Unregister(EIOWatch* watch);
  // One byte into the wake pipe; safe from a signal handler.
  void WakeUp();
  // Serves passes on the calling thread until Stop; returns 0. A Stop that
  // came before Run ends it after its first pass.
  int Run();
  // Safe from a signal handler and from any thread.
  void Stop();

  _qvn_lmutex_t_* lock;  // recursive; guards watches
  struct_list* watches;
  int wake_rd;
  int wake_wr;  // non-blocking: a full pipe already means "wake up"
  std::atomic<int32_t> running;
  std::atomic<int32_t> stop_requested;
  int epoll_fd;  // always -1: only the select variant is built
};

// The process's loop, made under a static mutex on the first call. Every
// watch holds a reference; the program drops the instance's own reference
// after Run, and the next call after the loop has gone makes a new one.
ERunLoop* ERunLoopGet();

class EIOWatch : public RefObj {
 public:
  // Takes a reference to ERunLoopGet(); mask EIOWATCH_READ, unregistered.
  EIOWatch(long fd, EIOWatchCallback callback, void* user);
  ~EIOWatch() override;  // closes the descriptor

  void Register();
  // No callback begins after this returns; one that another thread's loop
  // had already begun may still be running, so user data that goes with
  // the watch must be guarded (as ELoopSocket does through hold).
  void Unregister();
  void WantWrite();
  void DoNotWantWrite();
  void EnableReadAccept();
  // Like Unregister for reads: no readable callback begins after this
  // returns, even from a pass whose sets were filled before.
  void DisableReadAccept();
  void EnableEdgeTrigerred();   // nothing while the loop uses select
  void DisableEdgeTrigerred();  // likewise
  // The descriptor leaves the watch without being closed (its owner closes
  // it); the loop stops offering it from the next pass on.
  void ForgetFD();

  void SetFD(_qvn_fdsets_t_* sets);
  void HandleFD(_qvn_fdsets_t_* sets);

  long fd;
  EIOWatchCallback callback;
  void* user;
  EIOWatchHold hold;
  EIOWatchRelease release;
  int32_t registered;
  uint32_t mask;
  ERunLoop* loop;
  _qvn_lmutex_t_* lock;  // recursive; guards fd, registered and mask
};

// A LoopSocket served from the run loop through one watch, which owns the
// descriptor. Readable events become DoReadAccept, writable ones DoWrite.
// A socket that sends much should be non-blocking, so that one send never
// holds the loop; the socket leaves that choice to its maker.
class ELoopSocket : public LoopSocket {
 public:
  ELoopSocket(unsigned long fd, int flags);
  ~ELoopSocket() override;

  // Makes and registers the watch; nothing on descriptor -1 or when it has one.
  void Register() override;
  void WantWrite() override;
  LoopSocket* Create(unsigned long fd, int flags) override;
  void DisableReadAccept() override;
  void EnableReadAccept() override;
  virtual void EnableEdgeTrigerred();
  virtual void DisableEdgeTrigerred();
  void WriteCancelled() override;
  void Closing() override;

  // Register with its result: -1 on descriptor -1 (no watch is made), else 0.
  int RegisterWatch();

  EIOWatch* watch;  // none until registered
};
