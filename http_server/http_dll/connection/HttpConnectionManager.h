// The server engine: the listening sockets handed to it, a fixed number of
// worker threads in a leader/follower design around one select lock, the
// table of open connections with its limit, keep-alive and idle closing, and
// the hand-over of each complete request to the message layer. The leader
// (holder of the select lock) does all socket input and output; a follower
// only serves its framed request and appends the response to the
// connection's output buffer. Lock order: select lock, connection-list lock,
// record lock. It knows nothing of files, scripts or authentication.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "config/ServerConfig.h"
#include "connection/Socket.h"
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
// A connection whose unsent output is above this is not read further until
// its client has taken some of it.
constexpr size_t HTTPD_MAX_QUEUED_OUTPUT = 1024 * 1024;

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
  bool LeaderCycle(_qvn_fdsets_t_* sets, struct_list* lines, buffer_t* body, CHttpSocket** framed);
  void CloseRecord(CHttpSocket* rec);
  void AcceptOn(int listen_fd);
  void Serve(CHttpSocket* rec, struct_list* lines, buffer_t* body);
  void RefuseOversized(CHttpSocket* rec, HttpFrameResult why);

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
};

extern "C" int httpd_thread_main(void* arg);

// Frames one request: true when a whole header block and its body are in the
// input; the lines (without line ends) and the body are filled and both are
// removed from the input.
bool ParseHeader(buffer_t* input, struct_list* lines, buffer_t* body);
// The same with the reason why a request cannot be framed at all.
HttpFrameResult ParseHeaderBounded(buffer_t* input, struct_list* lines, buffer_t* body);

CHttpSocket* InitCHttpSocket(LogObject* log, unsigned long fd, _qvn_sockaddr_t_* remote, void* credential);
void CloseCHttpSocket(void* record);
void FreeCHttpSocket(void* record);

struct_list* SockaddrCreateAllInet(const char* host, int port, int family_flags, LogObject* log);
void SockaddrCloseInetList(struct_list* list);
// A new list with the same descriptors (each in its own 8-byte block), for a
// configuration's CreateSockets; null for a null list or short memory. The
// descriptors stay open and owned by whoever owned the original.
struct_list* SockaddrCopyInetList(struct_list* list);

int buffer_read(void* connection, void* dst, int len);
int buffer_write(void* connection, const void* src, int len);
