// The ICAP agent's records and process-wide state: the settings record filled
// once at start, the agent clock, the per-worker connection counters, the
// ISTag line and its read-write lock, and the connection slot with its
// endpoint, request record and spool. Every module of the agent includes it.
// The settings are read-only once the supervisor starts; the clock is written
// only by the periodic thread; the ISTag only under its write lock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "agent/commands.h"
#include "agent/tmpfile.h"
#include "platform/buffer.h"

struct _qvn_file_t_;
struct _qvn_rwlock_t_;
struct _qvn_fdsets_t_;
struct DaemonRespRaw;
struct http1_reader;
class SLoopSocket;

// ---- settings ----------------------------------------------------------

struct icap_setup {
  int listen_fd;  // the listening socket, not a key
  char* listen_addr;
  int listen_port;
  int num_proc;
  int num_thrd;
  int transfer_delay;
  int lt_intermediate_scan_enabled;
  int lt_infected_alert_enabled;
  char* lt_infected_alert_script_file;  // resolved at start; null when no such file
  int cache_url_blocked_size;
  int cache_url_blocked_eltime;
  int timeout_client;
  int scan_obj_max_size_accepted;
  int64_t scan_obj_max_size;
  char* http_template_infected;
  char* http_template_notscanned;
  char* ident_scanning_service;
};
extern icap_setup setup;

extern std::atomic<int64_t> ug_icap_current_time;  // agent clock, seconds; 0 until the periodic thread runs
inline int64_t icap_clock() { return ug_icap_current_time.load(std::memory_order_relaxed); }
// A monotonic clock in milliseconds, for waits shorter than the agent clock's second.
int64_t icap_now_ms();

extern int ug_icap_conns_max_count;  // slots per worker
extern int* ug_icap_conns_count;     // per worker, under ug_mutex_icap_conns_count
extern int* ug_icap_conn_accept;
extern pthread_mutex_t ug_mutex_icap_conns_count;

// ---- ISTag -------------------------------------------------------------

extern buffer* icap_istag;                 // "ISTag: \"4-5-11-N\"", without its line end
extern _qvn_rwlock_t_* rwlock_icap_istag;  // over icap_istag

// Makes the buffer and the lock (0), or -1 when the lock cannot be made.
int icap_istag_create();
void icap_istag_destroy();
// Rewrites the line with the daemon's number, under the write lock.
void icap_istag_set(uint32_t number);
// The daemon's current number, as a HOP reply of an empty object carries it
// (0 when it carries none or there is no reply).
uint32_t icap_istag_probe();
// Appends the line (without its line end) under the read lock.
void icap_istag_append(buffer* out);

// ---- append wrappers: exhausted memory ends the process (status 71) ------

void icap_cat(buffer* b, const void* bytes, size_t n);
void icap_cats(buffer* b, const char* s);
void icap_catf(buffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void icap_cat_buffer(buffer* b, const buffer* src);
buffer* icap_buffer_new();
const char* icap_str(const buffer* b);  // "" for an empty buffer
// Whether a line of the class would go anywhere.
bool icap_log_wanted(int cls);

// ---- records -----------------------------------------------------------

// Parser phases.
enum : uint32_t {
  ICAP_PHASE_REQUEST = 1,
  ICAP_PHASE_ICAP_HEADER = 2,
  ICAP_PHASE_REQ_HEADER = 3,
  ICAP_PHASE_RES_HEADER = 4,
  ICAP_PHASE_CHUNK = 5,
  ICAP_PHASE_DATA = 6,
};

// Longest line, and largest encapsulated header block (request and response
// header and trailer together), that a client may send; beyond them the
// connection is closed.
constexpr size_t ICAP_LINE_MAX = 65536;
constexpr size_t ICAP_HEADER_MAX = 262144;
// Body bytes of a response held without an answer: beyond them the 200
// header goes out ahead of the verdict (a proxy's body buffer, 64 KiB in
// squid, must see the answer begin before it reads more of the origin).
constexpr size_t ICAP_HOLD_MAX = 61440;
// Seconds within which a request head must arrive whole when timeout_client
// (which bounds it otherwise) is 0: a head sent byte by byte never holds a
// slot for good.
constexpr int64_t ICAP_HEAD_BOUND = 60;
// Milliseconds without input after which a response body whose answer has
// begun counts as stalled by the proxy (see icap_tmpfile_process).
constexpr int64_t ICAP_STALL_MS = 200;
// How long the workers go on after a stop signal to finish the answers under
// way, accepting nothing new, before they close what is left: within the
// supervisor's wait for its children (4 seconds), so that a child that
// drains is never killed.
constexpr int64_t ICAP_STOP_DRAIN_MS = 3000;
// The previews the OPTIONS answer asks for. A proxy holds back a body of
// unknown length until its preview is full, so a stream (events every few
// seconds) would wait for its first bytes, and a preview of no bytes costs
// every body a second exchange (the 100 Continue) before it comes. Objects
// whose name ends in an extension of a file type, never a stream, get a
// preview of ICAP_PREVIEW bytes: one up to that size comes whole in it
// (ieof) and is answered in one exchange; a larger one keeps the proxy's
// persistent connection (squid takes a new connection for a body it can
// neither back up nor preview). Everything else gets no preview: its body
// comes at once, a stream as it flows. Either way the verdict waits for the
// whole body; the preview stays below what squid holds of a body (64 KiB)
// before the answer begins.
constexpr size_t ICAP_PREVIEW = 16384;
constexpr const char* ICAP_PREVIEW_TYPES =
    "bin, exe, dll, msi, iso, img, dmg, apk, jar, zip, gz, tgz, bz2, xz, 7z, rar, tar, cab, pdf, doc, docx, xls, "
    "xlsx, ppt, pptx, odt, ods, odp, rtf, js, css, png, jpg, jpeg, gif, webp, avif, svg, ico, bmp, tif, tiff, woff, "
    "woff2, ttf, otf, eot, mp3, mp4, m4a, webm, ogg, wav, flac, avi, mov, mkv, swf";
// Bytes that may wait for the client before the spool adds no more.
constexpr size_t ICAP_QUEUE_MAX = 1048576;
// Bytes of an event stream, already delivered, that stay in the spool to be
// judged again with the events after them: an endless stream's spool stays
// within twice this beside the events not yet judged.
constexpr int64_t ICAP_EVENTS_HISTORY = 65536;

struct icap_tmpfile : agent_tmpfile {
  int stall_scan;       // the pending intermediate scan is that of a stalled body
  time_t scan_started;  // when the pending scan's request was sent
  int daemon_reused;    // the pending scan's connection was a kept one
  int scan_flags;       // the pending scan's HOP flags, for its second try
  agent_connect_pace connect_pace;  // the paced connect of the object's scan
  int spool_error;      // errno of a failed body write of this object (a full disk), else 0
  int deflate_fit;      // a deflate body whose first bytes decide its prefix (agent_spool_zip_fit)
  // Bytes of the chunk being sent whose header is in the output and whose
  // data still goes from the file straight to the socket.
  int64_t chunk_left;
  // An event stream: the file offset after the last whole event, the end
  // of the events the pending scan judges, and whether the next byte
  // starts a line (an empty line ends an event).
  int64_t event_end;
  int64_t event_scan_end;
  int event_line_start;
};

struct icap_endpoint_ctl {
  int sock;
  buffer* in_buf;
  buffer* line_buf;
  buffer* out_buf;
  uint32_t phase;
  int64_t idle_since;
  int64_t last_read_ms;   // icap_now_ms() of the last bytes read from the client
  int64_t last_write_ms;  // and of the last bytes it took
  int64_t head_since;     // clock value at which the request head being read began, -1 none
  int requests;
  int responses;
};

struct icap_endpoint_msg_info {
  buffer* answer_hdr;
  buffer* icap_method;
  buffer* icap_uri;
  buffer* icap_version;
  unsigned has_req_hdr;
  unsigned has_res_hdr;
  unsigned has_null_body;
  unsigned allow_204;
  buffer* req_hdr;
  buffer* req_content_encoding;
  buffer* req_content_type;
  buffer* url;
  buffer* http_method;
  buffer* res_hdr;
  buffer* res_content_type;
  buffer* res_content_encoding;
  buffer* trailer;
  int64_t chunk_size;
  int64_t chunk_read;
  int64_t body_total;
  unsigned last_chunk;
  unsigned has_preview;  // the request carries a preview whose end is still due
  unsigned ieof;         // the zero-size chunk said ieof: the preview was the whole body
  unsigned piece;        // a 206 of part of its object: no scan judges the whole
  unsigned unreadable_coding;  // the body's Content-Encoding is one the daemon does not read
  http1_reader* reader;   // of the encapsulated head being read
  unsigned wants_events;  // the encapsulated request's Accept names text/event-stream
  unsigned event_stream;  // an event stream the client asked for: delivered event by event
};

struct icap_endpoint {
  icap_endpoint_ctl* ctl;
  icap_endpoint_msg_info* msg_info;
  icap_tmpfile* tmpfile;
};

struct icap_connection_ctl {
  int in_use;
  unsigned close_signalled;
  int64_t last_tick;
  unsigned client_close;
};

struct icap_connection {
  int thread_index;
  icap_connection_ctl* ctl;
  icap_endpoint* endpoint;
};

// ---- endpoint: request parser and answer framing ------------------------

icap_endpoint* icap_endpoint_init();
void icap_endpoint_deinit(icap_endpoint* endpoint);
void icap_endpoint_reset(icap_endpoint* endpoint);
void icap_endpoint_close(icap_endpoint* endpoint);
icap_endpoint_ctl* icap_endpoint_ctl_init();
void icap_endpoint_ctl_deinit(icap_endpoint_ctl* ctl);
void icap_endpoint_ctl_reset(icap_endpoint_ctl* ctl);
icap_endpoint_msg_info* icap_endpoint_msg_info_init();
void icap_endpoint_msg_info_deinit(icap_endpoint_msg_info* msg);
void icap_endpoint_msg_info_reset(icap_endpoint_msg_info* msg);

// One piece of input (see the connection layer for what a piece is):
// 0 go on, 1 close once the output is sent, 2 close at once.
int icap_endpoint_process_line(icap_connection_ctl* cctl, icap_endpoint* endpoint, const char* data, size_t len);
// True for an encapsulated response header of a 206 whose body is not the
// whole object ("bytes 0-(N-1)/N"): a piece, or several, that no scan of the
// body alone can judge.
bool icap_response_is_piece(const char* res_hdr);
int icap_endpoint_end_phase(icap_connection_ctl* cctl, icap_endpoint* endpoint, uint32_t next_phase, int status);
void icap_provide_header_complete(icap_connection_ctl* cctl, icap_endpoint* endpoint);
// The 200 answer header moved to the output and counted when no body follows.
void icap_queue_header(icap_connection_ctl* cctl, icap_endpoint* endpoint);
// The HTML page as an HTTP 403 inside an ICAP 200 answer, to the output.
void icap_block_answer(icap_endpoint* endpoint, const buffer* page);
void icap_options_answer(buffer* out);
// Writes what the socket takes of the buffer: 0, or 1 on a failed write.
// With more, the bytes wait in the socket for what follows at once (a chunk
// header for the chunk's data) rather than going out as a segment of their own.
int icap_send_buffer(int fd, buffer* buf, bool more = false);
// icap_send_buffer of the endpoint's output to its client, noting progress.
int icap_send_client(icap_endpoint* endpoint, bool more = false);
int icap_writefull_buffer_first(icap_tmpfile* spool, buffer* buf, size_t n);
// The same for n bytes that are not in a buffer.
int icap_writefull_first(icap_tmpfile* spool, const char* data, size_t n);
int icap_test_line_crlf(const buffer* line);

// ---- spool, scanning, verdicts -----------------------------------------

icap_tmpfile* icap_tmpfile_init();
void icap_tmpfile_deinit(icap_tmpfile* spool);
void icap_tmpfile_reset(icap_tmpfile* spool);
void icap_tmpfile_set_sf_sent(icap_endpoint* endpoint);
void icap_tmpfile_set_sf_speed(icap_endpoint* endpoint, int unlimited);
void icap_tmpfile_set_sf_limit(icap_endpoint* endpoint);
int icap_tmpfile_process(icap_connection_ctl* cctl, icap_endpoint* endpoint);
// Whether a response body is received while its answer has begun (the loop
// then wakes often enough to see it stall), and whether it has stalled.
int icap_tmpfile_stall_watch(const icap_endpoint* endpoint);
int icap_tmpfile_stalled(icap_endpoint* endpoint);
int icap_tmpfile_send(icap_endpoint* endpoint);
int icap_tmpfile_is_sent(icap_endpoint* endpoint);
// A request the daemon cannot judge (a piece of its object, a body in a
// coding it does not read, a head the reader refused): the summary line
// with the status, and the not-scanned page with the text as the answer.
void icap_tmpfile_unscannable(icap_endpoint* endpoint, const char* status, const char* page_text);
int icap_tmpfile_add_zip_header(icap_tmpfile* spool);
int icap_tmpfile_add_multipart_header(icap_tmpfile* spool, const char* content_type);
// Spooling starts: mark time = clock, state receiving.
void icap_tmpfile_start(icap_tmpfile* spool);
// An event stream's answer begins at once: its header goes out, and each
// batch of whole events follows as soon as it is judged.
void icap_tmpfile_events_start(icap_connection_ctl* cctl, icap_endpoint* endpoint);
// Notes the event ends in n body bytes just written at the offset.
void icap_tmpfile_note_events(icap_tmpfile* spool, int64_t at, const char* data, size_t n);
// Whether the spool's step has work now (whole events to judge or a
// stream's end): the select loop then does not wait.
int icap_tmpfile_due(icap_endpoint* endpoint);
// Sends the object's scan; while the daemon cannot be reached the connect is
// tried again on later calls (0, nothing changed), and after the last
// attempt the object is answered as not scanned. 1 when the connection
// must close.
int icap_tmpfile_scan_request(icap_connection_ctl* cctl, icap_endpoint* endpoint);
int icap_tmpfile_scan_response(DaemonRespRaw* reply, icap_connection_ctl* cctl, icap_endpoint* endpoint);
buffer* icap_tmpfile_template_format(const char* tmpl, const char* log_text);
// Size of the spool file (asked of the file while a scan is pending); a
// failed stat ends the process with status 74.
int64_t icap_tmpfile_size(icap_tmpfile* spool);

// ---- blocked-URL cache -------------------------------------------------

struct urlb_entry;
struct _qvn_lmutex_t_;
extern urlb_entry* icap_urlb_cache;
extern int icap_urlb_cache_counts;
extern int icap_urlb_cache_sync_signal;
extern int64_t icap_urlb_cache_sync_time;
extern _qvn_lmutex_t_* icap_urlb_cache_mutex;
extern int icap_urlb_cache_syncerr;

// Copies the two settings and the cache directory (null: the install
// layout's) before icap_urlb_cache_create; the file is
// <cache_dir>/icap/tolva_icap.lub.
void icap_urlb_cache_setup(int size, int eltime, const char* cache_dir);
const char* icap_urlb_cache_path();
int icap_urlb_cache_create();
int icap_urlb_cache_destroy();
int icap_urlb_cache_load(_qvn_file_t_* file, const char* path);
int icap_urlb_cache_sync();
int icap_urlb_cache_hash(const char* url);
int64_t icap_urlb_cache_checkadd(const char* url, int64_t t);
int icap_urlb_cache_dump();

// ---- connection slots and the select loop -------------------------------

void icap_connection_init(icap_connection* slot, int thread_index);
void icap_connection_deinit(icap_connection* slot);
icap_connection_ctl* icap_connection_ctl_init();
void icap_connection_ctl_deinit(icap_connection_ctl* ctl);
void icap_connection_ctl_reset(icap_connection_ctl* ctl);
int icap_connection_shall_accept(int thread_index);
int icap_connection_open(icap_connection* slot);
// The connection of the slots that idles longest after being served, or
// null; and the accept that hands its slot to a new client (0, or 1 on an
// accept error).
icap_connection* icap_connection_idle_victim(icap_connection* slots, int n);
int icap_connection_open_over(icap_connection* victim);
void icap_connection_close(icap_connection* slot);
void icap_connection_signal_close(icap_connection* slot);
void icap_connection_timeout_start(icap_connection* slot);
void icap_connection_timeout_stop(icap_endpoint* endpoint);
// Whether a connection that waits on its client (a request head, a body, or
// room for the answer) has waited too long: a head beyond its bound, or no
// byte either way for timeout_client seconds. Not while a scan is pending
// (that wait has its own bound) nor while idle (the count-down's case).
int icap_connection_client_stalled(icap_connection* slot, int64_t now);
int icap_connection_read_fd(icap_endpoint* endpoint);
int icap_connection_handle_fd(icap_connection_ctl* cctl, icap_endpoint* endpoint);
int icap_condition_handle_stop(icap_connection_ctl* cctl, icap_endpoint* endpoint);
int icap_connection_evaluate_pending_responses(icap_connection* slot);
void icap_connection_session(int thread_index, icap_connection* slots);
