// Buffered, reference-counted socket endpoints. LoopSocket holds the input
// and output buffers, the queues of descriptors received and to be sent, and
// the read/accept callback; how readiness is learnt is left to subclasses.
// SLoopSocket serves daemon connections, from the caller's select loop or
// synchronously until a reply is in. An endpoint owns its buffers, its
// received descriptors and the queued descriptors marked owned; it never
// sends after a failed send and never blocks in CatData.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/refobj.h"
#include "platform/buffer.h"

struct _qvn_lmutex_t_;
struct _qvn_fdsets_t_;

// First-in first-out array of descriptors, growing 10 entries at a time.
struct fd_queue {
  int32_t* fds;
  uint32_t count;
  uint32_t capacity;
};
// A descriptor queued for sending with this bit belongs to the endpoint: it
// goes out with the bit cleared and is closed once sent (or at destruction).
constexpr int32_t FD_QUEUE_OWNED = 0x40000000;

// 0, or -1 when the queue cannot grow.
int fd_queue_push(fd_queue* q, int32_t fd);
// The oldest descriptor, taken out, or -1 when empty.
int32_t fd_queue_take(fd_queue* q);
// Frees the storage; a queue that still holds descriptors aborts.
void fd_queue_free(fd_queue* q);

// Mode bits of LoopSocket::flags.
enum : int32_t {
  LOOPSOCKET_STREAM = 1,  // connected stream; without it a listening socket
  LOOPSOCKET_PLAIN = 2,   // read/write instead of the socket calls (pipes)
  LOOPSOCKET_NOTIFY = 8,  // readiness only calls the callback
};

class LoopSocket;
// fd is (unsigned long)-1 for events of the endpoint itself; an accepted
// connection comes with a null endpoint and its new descriptor.
typedef void (*loop_socket_callback)(LoopSocket* s, unsigned long fd, void* user);

class LoopSocket : public RefObj {
 public:
  LoopSocket(unsigned long fd, int flags);
  ~LoopSocket() override;

  virtual void Register() = 0;
  virtual void WantWrite() = 0;
  virtual void ReadPostProcessing() {}
  virtual LoopSocket* Create(unsigned long fd, int flags) = 0;
  virtual void RegisterReadAccept(loop_socket_callback callback, void* user);
  // Queues head then body and at most one descriptor; schedules a write
  // (one reference) unless one is scheduled or a send has failed.
  virtual void CatData(const void* head, size_t head_len, const void* body, size_t body_len, int fd);
  virtual void DisableReadAccept() = 0;
  virtual void EnableReadAccept() = 0;
  // Told when a scheduled write was cancelled, so the loop stops offering it.
  virtual void WriteCancelled() {}
  // Told just before ForcedClose closes the descriptor, so that a loop
  // which watches it lets go of the number before it can be reused.
  virtual void Closing() {}

  void DoReadAccept();
  // One send of the queued bytes; requires a scheduled write.
  void DoWrite();
  // Closes the descriptor and cancels a scheduled write (dropping its
  // reference, which may be the last one when the owner has let go).
  void ForcedClose();
  int IsClosed();
  // The oldest received descriptor (the caller owns it), or -1.
  int GetRecvFD();
  // The owner lets go: cancels a scheduled write, then drops the owner's
  // reference, so that an endpoint nobody serves any more is destroyed.
  void Release();

  int Fd() const { return fd == (uint64_t)-1 ? -1 : (int)fd; }

  _qvn_lmutex_t_* mutex;  // guards out, send_fds, write_failed, write_pending
  buffer* out;
  int32_t write_failed;
  int32_t write_pending;
  fd_queue recv_fds;
  fd_queue send_fds;
  loop_socket_callback read_callback;
  void* user_data;
  int32_t flags;
  uint64_t fd;
  buffer* in;  // its eof flag marks the end of input
  // The longest answer the request last queued may get (set with the
  // request by agent_send_command); a longer length word is a daemon error.
  uint32_t answer_bound = UINT32_MAX;

 protected:
  // Clears a scheduled write; true when there was one (its reference is
  // then the caller's to drop, after the lock).
  bool CancelWrite();
};

class SLoopSocket : public LoopSocket {
 public:
  // flags must include LOOPSOCKET_STREAM (abort otherwise).
  SLoopSocket(unsigned long fd, int flags);
  ~SLoopSocket() override;  // closes fd

  void Register() override {}
  void WantWrite() override { want_write = 1; }
  LoopSocket* Create(unsigned long fd, int flags) override;
  void DisableReadAccept() override;  // not supported: abort
  void EnableReadAccept() override;   // not supported: abort
  void WriteCancelled() override { want_write = 0; }

  // Before select: read set always, write set while a write is wanted.
  void SetIO(_qvn_fdsets_t_* sets);
  // After select: one write if writable, then one read if readable (1).
  int DoIO(_qvn_fdsets_t_* sets);
  // Flushes every queued write, then one blocking read.
  void ForceIO();

  int32_t want_write;
};

// The empty callback of SLoopSocket: its owner polls `in` instead.
void sloop_socket_read_nop(LoopSocket* s, unsigned long fd, void* user);
