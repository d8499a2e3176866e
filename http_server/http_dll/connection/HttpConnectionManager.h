// The server engine: the listening sockets handed to it, a fixed number of
// worker threads in a leader/follower design around one select lock, the
// table of open connections with its limit, keep-alive and idle closing, and
// the hand-over of each complete request to the message layer. The leader
// (holder of the select lock) does all socket input and output; a follower
// only serves its framed request and appends the response to the
// connection's output buffer. For a configuration whose answers are quick,
// a leader that framed a lone request serves it itself, keeping the select
// lock, so that one client's requests need no hand-over. Lock order: select lock, connection-list lock,
// record lock. It knows nothing of files, scripts or authentication.
#pragma once

#include <atomic>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "config/ServerConfig.h"
#include "connection/Socket.h"
#include "http/HttpMessage.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/socket.h"

struct _qvn_thread_t_;
struct _AuthenHandle;
typedef _AuthenHandle* PAuthenHandle;

// Bounds of what one request may bring in; beyond them the connection gets
// an error answer and is closed.
constexpr size_t HTTPD_MAX_HEADER_BYTES = 65536;
constexpr size_t HTTPD_MAX_BODY_BYTES = 16 * 1024 * 1024;
// A connection whose unsent output is above this is not read further, and
// none of its pipelined requests is answered, until its client has taken
// some of it.
constexpr size_t HTTPD_MAX_QUEUED_OUTPUT = 1024 * 1024;
// A request head (and before the first one the TLS handshake) must arrive
// whole within the keep-alive time, and never later than this, counted from
// its first byte rather than from the last one.
constexpr long long HTTPD_MAX_HEAD_SECONDS = 10;
// After an answer that closes the connection, input is still read (and
// dropped) this long with the sending side shut, so that the client reads
// the answer rather than a reset.
constexpr long long HTTPD_LINGER_SECONDS = 2;
// With every slot taken, a new connection replaces the one that has waited
// longest for its next request head, once it has waited this long.
constexpr long long HTTPD_EVICT_AFTER_SECONDS = 2;

struct CHttpSocket {
  _qvn_lmutex_t_* lock;
  buffer_t* input;
  buffer_t* output;
  AbstractSocket* socket;
  _qvn_sockaddr_t_* local;
  _qvn_sockaddr_t_* remote;
  PAuthenHandle auth;
  std::atomic<int32_t> m_is_served;
  std::atomic<int32_t> keep_alive;
  std::atomic<time_t> last_activity;
  // Beyond the basic record. Under the record lock: the file whose bytes
  // follow the output, and the body bytes still to drop as they arrive (a
  // body nothing reads is never held). Set by a follower: pending, the input
  // may hold a request it left for the leader while the output was full.
  // The leader's alone: the rest.
  HttpFileBody file;
  uint64_t discard;
  std::atomic<int32_t> pending;
  std::atomic<time_t> head_start;  // when the wait for the current head began
  time_t linger_until;             // non-zero: closing gently until then
  bool framed_once;                // a request has been framed here
  bool head_done;                  // the waiting request lacks only its body
  bool watched_write;              // in the write set of this cycle's select
};

class CHttpConnectionManager;
struct _INIT_HTTP_DATA {
  CHttpConnectionManager* manager;
};

// Outcome of framing one request from a connection's input.
enum HttpFrameResult : int {
  HTTP_FRAME_INCOMPLETE = 0,
  HTTP_FRAME_COMPLETE = 1,
  HTTP_FRAME_HEADER_TOO_LARGE = 2,
  HTTP_FRAME_BODY_TOO_LARGE = 3,
  HTTP_FRAME_BAD_HEAD = 4,  // a head the HTTP/1 reader cannot frame (a bare CR, differing lengths, ...): 400
  HTTP_FRAME_CODING = 5,    // a body in a transfer coding, which this server does not read: 501
};

class CHttpConnectionManager {
 public:
  CHttpConnectionManager(CServerConfigBase* config, LogObject* log);
  virtual ~CHttpConnectionManager();
  CHttpConnectionManager(const CHttpConnectionManager&) = delete;
  CHttpConnectionManager& operator=(const CHttpConnectionManager&) = delete;

  virtual bool StartListening();
  virtual void StopListening(bool wait);
  virtual bool IsFinished();

  int HttpThreadMain();
  bool CreateThreads(size_t count, _INIT_HTTP_DATA* data);
  void FreeUnusedSockets();

  // For tests and status: open connections and free slots.
  size_t ConnectionCount();
  size_t FreeSlots();

 private:
  void LeaderCycle(_qvn_fdsets_t_* sets, bool quick);
  void CloseRecord(CHttpSocket* rec);
  void AcceptOn(int listen_fd, time_t now);
  CHttpSocket* FindVictim(time_t now);
  bool SendRecord(CHttpSocket* rec);
  void ReadRecord(CHttpSocket* rec, time_t now);
  // leading: called by the leader itself (select lock held), which sends
  // the answer at once and needs no wake-up.
  void Serve(CHttpSocket* rec, struct_list* lines, buffer_t* body, bool leading = false);
  void RefuseRequest(CHttpSocket* rec, HttpFrameResult why);
  // Frames the request at the front of a record's input (record lock held):
  // with lines and body it is taken out, without them only looked at.
  HttpFrameResult FrameRecord(CHttpSocket* rec, struct_list* lines, buffer_t* body);
  bool BodyWanted(const char* request_line, size_t n);
  void Queue(CHttpSocket* rec);
  CHttpSocket* Dequeue();
  void Wake();
  long long HeadBound() const;

  std::atomic<bool> m_finished;
  size_t m_thread_count;
  _qvn_thread_t_** m_threads;
  struct_list* m_listening;
  _INIT_HTTP_DATA m_init;
  struct_list* m_fds;
  struct_list* m_close;
  _qvn_lmutex_t_* m_select_lock;
  void* m_credential;
  CServerConfigBase* m_serverConfig;
  _qvn_lmutex_t_* m_list_lock;
  std::atomic<size_t> m_free_slots;
  LogObject* m_log;
  // Framed requests waiting for a worker, in the order they were framed;
  // touched only under the select lock.
  std::deque<CHttpSocket*> m_ready;
  // A follower's wake-up call to a leader waiting in select: output to send
  // or a connection to read again.
  int m_wake_fd;
  std::atomic<bool> m_wake_pending;
  int64_t m_last_cycle_ns;
  size_t m_read_start;
};

extern "C" int httpd_thread_main(void* arg);

// Frames one request with the shared HTTP/1 reader: true when a whole head
// and its body (its Content-Length, the name in any case) are in the input;
// the lines (the request line, then each field as "name: value") and the
// body are filled and both are removed from the input.
bool ParseHeader(buffer_t* input, struct_list* lines, buffer_t* body);
// The same with the reason why a request cannot be framed at all.
HttpFrameResult ParseHeaderBounded(buffer_t* input, struct_list* lines, buffer_t* body);

CHttpSocket* InitCHttpSocket(LogObject* log, unsigned long fd, _qvn_sockaddr_t_* remote, void* credential);
void CloseCHttpSocket(void* record);
void FreeCHttpSocket(void* record);

// Listening sockets on every address of host and port; null when none can
// be had, after an error line that names the address and the cause (a port
// outside 0 to 65535, a name that does not resolve, a port in use).
struct_list* SockaddrCreateAllInet(const char* host, int port, int family_flags, LogObject* log);
void SockaddrCloseInetList(struct_list* list);
// A new list with the same descriptors (each in its own 8-byte block), for a
// configuration's CreateSockets; null for a null list or short memory. The
// descriptors stay open and owned by whoever owned the original.
struct_list* SockaddrCopyInetList(struct_list* list);

int buffer_read(void* connection, void* dst, int len);
int buffer_write(void* connection, const void* src, int len);
