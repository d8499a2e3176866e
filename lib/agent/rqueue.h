// The request queue between the run loop's thread and a pool of workers.
// The loop thread accepts connections into a fixed set of slots and turns
// their input into requests (through the caller's read callback); workers
// take requests from FIFO lists with GetReq. Above max requests waiting the
// queue stops reading its connections and starts again at half. Owns its
// slots' references, the waiting requests and the finish socket pair. It
// never calls a connection callback with its mutex held. Lock order: the
// queue's mutex before any watch lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "agent/loopsocket.h"
#include "agent/refobj.h"

struct struct_list;

// A request read from a connection; subclasses add their payload.
class Req : public RefObj {
 public:
  // Takes a reference to the connection (none allowed).
  explicit Req(LoopSocket* connection);
  ~Req() override;

  LoopSocket* connection;
};

class CRQueue;
typedef void (*crqueue_accept_fn)(CRQueue* queue, unsigned long fd);
typedef void (*crqueue_read_fn)(CRQueue* queue, LoopSocket* connection);
typedef int (*crqueue_finish_fn)();
typedef void (*crqueue_walk_fn)(LoopSocket* connection, void* user);
typedef int (*crqueue_match_fn)(LoopSocket* connection, void* user);

class CRQueue : public RefObj {
 public:
  // Takes its own reference to the listening socket and registers it and
  // the finish pipe's socket (of the listening socket's class) with their
  // callbacks. Failures end the process with status 71.
  CRQueue(LoopSocket* listening, uint64_t max_connections, uint64_t max_requests, crqueue_accept_fn accept,
          crqueue_read_fn read, crqueue_finish_fn finish, size_t list_count);
  // Requires no request waiting (abort otherwise). The loop calls into the
  // queue without a reference: destroy it once the loop no longer runs (or
  // on the loop's thread).
  ~CRQueue() override;

  // The listening socket's callback: hands the new descriptor to accept.
  static void Accept(LoopSocket* listening, unsigned long fd, void* queue);
  // Takes over the caller's reference; no free slot is a broken invariant.
  void Add(LoopSocket* connection);
  // The connections' callback: hands the connection to read.
  static void Read(LoopSocket* connection, unsigned long fd, void* queue);
  // Empties its slot and drops the queue's reference (after the mutex).
  void Remove(LoopSocket* connection);

  // Takes over the caller's reference.
  void Add(Req* request, size_t list);
  // The oldest request of the list (the caller owns it), waiting until there
  // is one; none once the queue is finished and the list is empty.
  Req* GetReq(size_t list);
  void Remove(Req* request, size_t list);

  // Tells the loop thread to finish; safe from a signal handler.
  void Finish();
  static void PipeInRead(LoopSocket* pipe, unsigned long fd, void* queue);
  // The finish itself, on the loop thread; the finish callback's result.
  int DoFinish();

  // With the mutex held.
  void DisableAccept();
  void EnableAccept();
  void DisableReads();
  void EnableReads();

  void ConnWalk(crqueue_walk_fn fn, void* user);
  // Queues the ranges and the descriptor on every matching connection; 1
  // when none matched. An owned descriptor (FD_QUEUE_OWNED) goes to every
  // match as a copy of its own and is closed here when nobody takes it.
  int CatData(crqueue_match_fn match, void* user, const void* head, size_t head_len, const void* body,
              size_t body_len, int fd);
  void ForcedRemoveAll();

  LoopSocket* listening;  // none after the finish
  LoopSocket** slots;
  uint64_t conn_count;
  uint64_t max_connections;
  struct_list** lists;
  size_t list_count;
  uint64_t pending;
  uint64_t max_requests;
  crqueue_accept_fn accept_cb;
  crqueue_read_fn read_cb;
  crqueue_finish_fn finish_cb;
  int32_t accept_disabled;
  int32_t reads_disabled;
  int32_t finished;
  pthread_mutex_t qmutex;
  pthread_cond_t qcond;
  LoopSocket* pipe_in;  // none after the finish
  int pipe_out;         // non-blocking: Finish never blocks or raises SIGPIPE
};
