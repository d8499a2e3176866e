// The request queue: one plain mutex and one condition variable guard every
// field; the read-interest switches call into the sockets' watches with the
// mutex held (the queue's mutex comes before any watch lock), while the
// references the queue lets go of are dropped after the mutex, so that a
// socket's destructor never runs inside it. Finish only writes one byte into
// a socket pair, so a signal handler may call it; the loop thread does the
// rest when that byte arrives.
#include "agent/rqueue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"

namespace {

[[noreturn]] void fatal(const char* literal, int err) {
  do_log(3, 1, "error", getstring(literal), tolva_strerror(err));
  _exit(71);
}

constexpr const char* kNoMemory = "IDBA_ERROR_MALLOC|Cannot allocate memory: %s";

// Holds the queue's mutex for a scope; a failed lock or unlock is a broken
// invariant.
struct Locked {
  pthread_mutex_t* m;
  explicit Locked(pthread_mutex_t* m_) : m(m_) {
    if (pthread_mutex_lock(m) != 0) abort();
  }
  ~Locked() {
    if (pthread_mutex_unlock(m) != 0) abort();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

void broadcast(pthread_cond_t* c) {
  if (pthread_cond_broadcast(c) != 0) abort();
}

void drop_all(std::vector<LoopSocket*>& sockets) {
  for (LoopSocket* s : sockets) s->Unref();
  sockets.clear();
}

}  // namespace

// ------------------------------------------------------------ Req

Req::Req(LoopSocket* connection_) : connection(connection_) {
  if (connection) connection->Ref();
}

Req::~Req() {
  if (connection) connection->Unref();
}

// ------------------------------------------------------------ CRQueue

CRQueue::CRQueue(LoopSocket* listening_, uint64_t max_connections_, uint64_t max_requests_,
                 crqueue_accept_fn accept, crqueue_read_fn read, crqueue_finish_fn finish, size_t list_count_)
    : listening(listening_),
      slots(nullptr),
      conn_count(0),
      max_connections(max_connections_),
      lists(nullptr),
      list_count(list_count_),
      pending(0),
      max_requests(max_requests_),
      accept_cb(accept),
      read_cb(read),
      finish_cb(finish),
      accept_disabled(0),
      reads_disabled(0),
      finished(0),
      pipe_in(nullptr),
      pipe_out(-1) {
  int r = pthread_mutex_init(&qmutex, nullptr);
  if (r != 0) fatal(kNoMemory, r);
  r = pthread_cond_init(&qcond, nullptr);
  if (r != 0) fatal(kNoMemory, r);
  lists = static_cast<struct_list**>(calloc(list_count ? list_count : 1, sizeof(struct_list*)));
  if (!lists) fatal(kNoMemory, ENOMEM);
  for (size_t i = 0; i < list_count; ++i)
    if (!(lists[i] = ListInit(nullptr, nullptr))) fatal(kNoMemory, ENOMEM);
  slots = static_cast<LoopSocket**>(calloc(max_connections ? max_connections : 1, sizeof(LoopSocket*)));
  if (!slots) fatal(kNoMemory, ENOMEM);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    fatal("IDBA_ERROR_SOCKETPAIR|Cannot create socket pair: %s", errno);
  // A full pair already holds a finish: the writer must never block.
  int fl = fcntl(sv[1], F_GETFL);
  if (fl < 0 || fcntl(sv[1], F_SETFL, fl | O_NONBLOCK) != 0)
    fatal("IDBA_ERROR_SOCKETPAIR|Cannot create socket pair: %s", errno);
  pipe_out = sv[1];

  listening->Ref();
  pipe_in = listening->Create((unsigned long)sv[0], LOOPSOCKET_STREAM);
  pipe_in->RegisterReadAccept(PipeInRead, this);
  listening->RegisterReadAccept(Accept, this);
}

CRQueue::~CRQueue() {
  if (pending != 0) abort();
  if (pthread_cond_destroy(&qcond) != 0) abort();
  if (pthread_mutex_destroy(&qmutex) != 0) abort();
  // The pipe's socket goes before its writing end, so that the end of
  // stream of the pair never reaches a queue that is going.
  if (pipe_in) pipe_in->Unref();
  if (listening) listening->Unref();
  close(pipe_out);
  for (size_t i = 0; i < list_count; ++i) ListFree(lists[i]);
  free(lists);
  for (uint64_t i = 0; i < max_connections; ++i)
    if (slots[i]) slots[i]->Unref();
  free(slots);
}

void CRQueue::Accept(LoopSocket*, unsigned long fd, void* queue) {
  auto* q = static_cast<CRQueue*>(queue);
  if (q->accept_cb)
    q->accept_cb(q, fd);
  else
    close((int)fd);  // nobody wants it: it must not leak
}

void CRQueue::Add(LoopSocket* connection) {
  Locked l(&qmutex);
  connection->RegisterReadAccept(Read, this);
  if (reads_disabled) connection->DisableReadAccept();
  uint64_t i = 0;
  while (i < max_connections && slots[i]) ++i;
  if (i == max_connections) abort();
  slots[i] = connection;
  ++conn_count;
  if (conn_count >= max_connections) DisableAccept();
}

void CRQueue::Read(LoopSocket* connection, unsigned long, void* queue) {
  auto* q = static_cast<CRQueue*>(queue);
  q->read_cb(q, connection);
}

void CRQueue::Remove(LoopSocket* connection) {
  {
    Locked l(&qmutex);
    uint64_t i = 0;
    while (i < max_connections && slots[i] != connection) ++i;
    if (i == max_connections) abort();
    slots[i] = nullptr;
    --conn_count;
    connection->DisableReadAccept();
    EnableAccept();
  }
  connection->Unref();
}

void CRQueue::Add(Req* request, size_t list) {
  if (list >= list_count) abort();
  Locked l(&qmutex);
  if (ListAppend(lists[list], request) != 0) fatal(kNoMemory, ENOMEM);
  ++pending;
  if (pending > max_requests) DisableReads();
  broadcast(&qcond);
}

Req* CRQueue::GetReq(size_t list) {
  if (list >= list_count) abort();
  Locked l(&qmutex);
  while (ListSize(lists[list]) == 0 && !finished)
    if (pthread_cond_wait(&qcond, &qmutex) != 0) abort();
  auto* r = static_cast<Req*>(ListPopFirst(lists[list]));
  if (r) {
    --pending;
    if (pending <= max_requests / 2) EnableReads();
  }
  return r;
}

void CRQueue::Remove(Req* request, size_t list) {
  if (list >= list_count) abort();
  request->Unref();
}

void CRQueue::Finish() {
  int saved = errno;
  (void)!send(pipe_out, "F", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  errno = saved;
}

void CRQueue::PipeInRead(LoopSocket*, unsigned long, void* queue) { static_cast<CRQueue*>(queue)->DoFinish(); }

int CRQueue::DoFinish() {
  std::vector<LoopSocket*> drop;
  {
    Locked l(&qmutex);
    if (finished) return 0;  // a second byte read before the socket went
    if (pipe_in) pipe_in->DisableReadAccept();
    DisableAccept();
    DisableReads();
    finished = 1;
    if (pipe_in) drop.push_back(pipe_in);
    if (listening) drop.push_back(listening);
    pipe_in = listening = nullptr;
    broadcast(&qcond);
  }
  drop_all(drop);
  return finish_cb ? finish_cb() : 0;
}

void CRQueue::DisableAccept() {
  if (accept_disabled) return;
  accept_disabled = 1;
  if (listening) listening->DisableReadAccept();
}

void CRQueue::EnableAccept() {
  if (!accept_disabled || finished) return;
  accept_disabled = 0;
  if (listening) listening->EnableReadAccept();
}

void CRQueue::DisableReads() {
  if (reads_disabled) return;
  reads_disabled = 1;
  for (uint64_t i = 0; i < max_connections; ++i)
    if (slots[i]) slots[i]->DisableReadAccept();
}

void CRQueue::EnableReads() {
  if (!reads_disabled || finished) return;
  reads_disabled = 0;
  for (uint64_t i = 0; i < max_connections; ++i)
    if (slots[i]) slots[i]->EnableReadAccept();
}

void CRQueue::ConnWalk(crqueue_walk_fn fn, void* user) {
  Locked l(&qmutex);
  for (uint64_t i = 0; i < max_connections; ++i)
    if (slots[i]) fn(slots[i], user);
}

int CRQueue::CatData(crqueue_match_fn match, void* user, const void* head, size_t head_len, const void* body,
                     size_t body_len, int fd) {
  Locked l(&qmutex);
  std::vector<LoopSocket*> hits;
  for (uint64_t i = 0; i < max_connections; ++i)
    if (slots[i] && match(slots[i], user)) hits.push_back(slots[i]);
  bool owned = fd != -1 && (fd & FD_QUEUE_OWNED);
  int plain = owned ? fd & ~FD_QUEUE_OWNED : fd;
  for (size_t k = 0; k < hits.size(); ++k) {
    int pass = fd;
    // Each endpoint closes an owned descriptor once sent: each needs its own.
    if (owned && k + 1 < hits.size()) {
      int copy = fcntl(plain, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        qvn_set_errno(QVN_ETYPE_ERRNO, errno);
        hits[k]->log(hits[k], REFOBJ_LOG_WRITE);
        continue;  // bytes without their descriptor would be a different message
      }
      pass = copy | FD_QUEUE_OWNED;
    }
    hits[k]->CatData(head, head_len, body, body_len, pass);
  }
  if (hits.empty() && owned) close(plain);
  return hits.empty() ? 1 : 0;
}

void CRQueue::ForcedRemoveAll() {
  std::vector<LoopSocket*> drop;
  {
    Locked l(&qmutex);
    for (uint64_t i = 0; i < max_connections; ++i) {
      if (!slots[i]) continue;
      slots[i]->ForcedClose();
      drop.push_back(slots[i]);
      slots[i] = nullptr;
      --conn_count;
    }
    EnableAccept();  // with every slot free, the listener must not stay deaf
  }
  drop_all(drop);
}
