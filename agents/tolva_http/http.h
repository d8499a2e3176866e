// The HTTP proxy agent's records and process-wide state: the settings record
// filled once at start, the agent clock, the per-worker connection counters,
// and the connection slot with its two endpoints, message records and
// spools. Every module of the agent includes it; the settings and the
// interface list are read-only once the supervisor starts, the clock is
// written only by the periodic thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <ctime>

#include "agent/commands.h"
#include "agent/tmpfile.h"
#include "platform/buffer.h"

struct iface;
struct struct_list;
struct install_dirs_t;
struct _qvn_file_t_;
class SLoopSocket;
struct http1_reader;

// ---- settings ----------------------------------------------------------
struct http_setup {
  int listen_fd;  // the listening socket, not a key
  char* listen_addr;
  int listen_port;
  char* parent_addr;
  int parent_port;
  int num_proc;
  int num_thrd;
  int transfer_delay;
  int lt_intermediate_scan_enabled;
  int lt_infected_alert_enabled;
  char* lt_infected_alert_script_file;  // null when unresolved
  int cache_url_blocked_size;
  int cache_url_blocked_eltime;
  int timeout_client;
  int timeout_server;
  int scan_obj_max_size_accepted;
  int64_t scan_obj_max_size;
  int partial_transfer_enabled;
  char* http_template_infected;
  char* http_template_notscanned;
  char* tunnel_ports;
};
extern http_setup setup;

// A parent proxy is used when its address is set and its port is not 0.
inline bool http_has_parent() { return setup.parent_addr && setup.parent_addr[0] && setup.parent_port != 0; }

extern std::atomic<int64_t> ug_http_current_time;  // agent clock, seconds
inline int64_t http_clock() { return ug_http_current_time.load(std::memory_order_relaxed); }
extern int ug_http_conns_max_count;  // slots per worker
extern int* ug_http_conns_count;
extern int* ug_http_conn_accept;
extern pthread_mutex_t ug_mutex_http_conns_count;
extern iface* ug_http_ifaces;
extern install_dirs_t* ug_install_dirs;

// ---- records -----------------------------------------------------------
enum endpoint_type : int { ENDPOINT_CLIENT = 0, ENDPOINT_SERVER = 1 };

// Phases of an endpoint.
enum : int {
  PHASE_START = 1,
  PHASE_HEADER = 2,
  PHASE_CHUNK = 3,
  PHASE_BODY = 4,
  PHASE_FTP = 5,
  PHASE_TUNNEL = 6,
};

struct http_tmpfile : agent_tmpfile {
  int size_logged;     // the over-size summary line went out for this object
  int spool_error;     // errno of a failed spool write of this object (a full disk), else 0
  int daemon_reused;   // the pending scan's connection was a kept one
  int scan_flags;      // the pending scan's HOP flags, for its second try
  agent_connect_pace connect_pace;  // the paced connect of the object's scan
  time_t scan_started;  // when the pending scan's request was sent
  // An event stream's spool holds the events not yet delivered and, before
  // them, the delivered ones that later batches are judged with (as far as
  // http_tmpfile_events_limit allows): event_end is the end of its last
  // whole event (after the blank line),
  // event_scan_end that of the events the pending scan judges, and
  // event_line_start whether the last byte ended a line.
  int64_t event_end;
  int64_t event_scan_end;
  int event_line_start;
  // A deflate body: the gzip prefix is fitted to its first bytes (zlib
  // form or raw) before each scan.
  int deflate_fit;
};

struct http_endpoint_msg_info {
  http1_reader* reader;  // the head as parsed: what the proxy sends on
  buffer* output_header;
  int64_t content_length;
  buffer* content_encoding;
  buffer* content_type;
  buffer* transfer_encoding;
  buffer* strip_list;
  buffer* url;
  buffer* method;
  buffer* forwarded_for;
  buffer* version;
  int64_t max_forwards;
  int64_t trailer_length;  // bytes of trailer lines read (they are dropped)
  int64_t chunk_size;
  int64_t chunk_received;
  int64_t body_received;
  int last_chunk;
  int chunked;  // the body arrives chunked: the last coding of Transfer-Encoding is chunked
  // A chunked answer to an HTTP/1.0 client, which reads no chunks: its body
  // goes on as plain bytes, and the close ends it.
  int unchunked;
  int expect_continue;  // a request that waits for 100 Continue before its body
  int event_stream;  // a text/event-stream answer: delivered event by event
  // The request's Accept names text/event-stream (the server side: its
  // request's): only then may its answer go out event by event.
  int events_asked;
};

struct http_endpoint_ctl {
  int socket;
  buffer* input;
  buffer* line;
  buffer* ftp_reply;
  buffer* forward_queue;
  buffer* local_queue;
  int phase;
  int64_t timeout_start;
  // Client side: since when the proxy waits for the next request head, or
  // for the current stretch of a request body, -1 while it does not.
  // Bytes that arrive never renew it: the head, and each stretch of
  // HTTP_BODY_STRETCH body bytes, must be whole within timeout_client.
  int64_t head_start;
  int64_t stretch_from;  // the body bytes received when the stretch began
  int message_count;
  int pass_through;
  int eof;  // the server ended its stream before its input was handled: acted on once it is
};

struct http_endpoint {
  endpoint_type type;
  http_endpoint_ctl* ctl;
  http_endpoint_msg_info* msg;
  http_tmpfile* tmpfile;
};

struct http_connection_ctl {
  int in_use;
  int transparent;
  int closing;
  // A local reply of the client side waits for the earlier answers; the
  // connection closes once it has gone out.
  int close_after_reply;
  int connect_state;  // 0 none, 2 wanted, 1 in progress
  buffer* host;
  int port;
  buffer* connected_host;
  int connected_port;
  buffer* dst_addr;
  buffer* peer_addr;
  int peer_port;
  buffer* request_uri;
  buffer* status_code;
  buffer* authority;
  buffer* path;
  struct_list* source_uri;
  struct_list* method;
  struct_list* xff;
  struct_list* events_asked;  // "1" for a request that asked for an event stream, else ""
  int64_t last_tick;
  int64_t client_owed;  // the bytes of an answer under way the client was owed at the last tick
  int client_version;
  int close;
  int proxy_close;
  int connect;  // CONNECT state: 0 none, 1 asked for, 2 refused by the parent
  int ftp;
  int ftp_busy;  // 1 an FTP request is served, 2 its answer is delivered: the next waits
  buffer* ftp_user;
  buffer* ftp_password;
  // The login of the FTP session on the server connection: a request with
  // other credentials never runs in it.
  int connected_ftp;
  buffer* session_user;
  buffer* session_password;
};

struct http_ftp_data_ctl {
  int dialogue_state;
  buffer* data_host;
  int data_port;
  int data_socket;
  int data_state;
  buffer* data_line;
  int mode;
  int complete_pending;  // 226 came before the data connection's end
};

struct http_connection {
  int worker;
  http_connection_ctl* ctl;
  http_endpoint* client;
  http_endpoint* server;
  http_ftp_data_ctl* ftp;
};

// Largest line of a start line or header, and largest header block, that a
// peer may send; beyond them the message is refused.
constexpr size_t HTTP_LINE_MAX = 65536;
constexpr size_t HTTP_HEADER_MAX = 262144;
// The body bytes that must arrive within each timeout_client: a least
// rate that bounds how long a trickled request body holds its slot.
constexpr int64_t HTTP_BODY_STRETCH = 65536;
// Bytes that may wait for a peer before its other side is no longer read.
constexpr size_t HTTP_QUEUE_MAX = 1048576;
// How long the workers go on after a stop signal to finish the answers
// under way, accepting nothing new, before they close what is left: within
// the supervisor's wait for its children (4 seconds), so that a child that
// drains is never killed.
constexpr int64_t HTTP_STOP_DRAIN_MS = 3000;

// Append wrappers: exhausted memory ends the process with status 71.
void http_cat(buffer* b, const void* bytes, size_t n);
void http_cats(buffer* b, const char* s);
void http_catf(buffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void http_cat_buffer(buffer* b, const buffer* src);
buffer* http_buffer_new();
const char* http_str(const buffer* b);  // "" for an empty buffer
