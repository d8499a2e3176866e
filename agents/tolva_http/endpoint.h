// The HTTP agent's connection layer, phase machine and spool: one slot per
// client connection with its server connection, fed by the worker's select
// loop. The functions of the connection layer and the phase machine return
// 0 to go on, 1 to close once the client's queued output is sent and 2 to
// close at once. A slot belongs to one worker thread and is touched by no
// other.
#pragma once

#include <sys/types.h>

#include "http.h"

struct _qvn_fdsets_t_;
struct DaemonRespRaw;

// ---- records (endpoint.cpp) -------------------------------------------------
void http_connection_init(http_connection* c, int worker);
void http_connection_deinit(http_connection* c);
void http_connection_ctl_init(http_connection_ctl* ctl);
void http_connection_ctl_deinit(http_connection_ctl* ctl);
void http_connection_ctl_reset(http_connection_ctl* ctl);
http_endpoint* http_endpoint_init(endpoint_type type);
void http_endpoint_deinit(http_endpoint* ep);
void http_endpoint_ctl_init(http_endpoint_ctl* ctl);
void http_endpoint_ctl_deinit(http_endpoint_ctl* ctl);
void http_endpoint_ctl_reset(http_endpoint_ctl* ctl);
void http_endpoint_reset(http_endpoint* ep);
void http_endpoint_close(http_endpoint* ep);
void http_ftp_data_ctl_init(http_ftp_data_ctl* f);
void http_ftp_data_ctl_deinit(http_ftp_data_ctl* f);
void http_ftp_data_ctl_close(http_ftp_data_ctl* f);

// ---- connection layer (endpoint.cpp) ----------------------------------------
int http_connection_shall_accept(int worker);  // with ug_mutex_http_conns_count held
int http_connection_evaluate_destination(http_connection* c);
int http_connection_evaluate_pending_responses(http_connection* c);
// Accepts a connection into the slot. With make_room the slot may be in use
// (the one waiting longest for a request head, all slots being taken): it is
// closed once a connection was actually accepted.
int http_connection_open(http_connection* c, bool make_room = false);
void http_connection_close(http_connection* c);
void http_connection_signal_close(http_connection* c);
void http_connection_timeout_start(http_connection* c);
void http_connection_timeout_stop(http_endpoint* ep);
int http_connection_read_fd(http_connection_ctl* ctl, http_endpoint* ep);
// The server's end of stream, once its input is handled: 0, 1 or 2.
int http_connection_server_ended(http_connection_ctl* ctl, http_endpoint* ep);
int http_connection_handle_fd(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp);
int http_condition_handle_stop(http_connection_ctl* ctl, http_endpoint* ep);
int http_tunnel_queue_full(http_endpoint* ep);
// Rounds of the worker's slots with the listening socket until a round
// ends without events or the stop signal came.
int http_connection_session(int worker, http_connection* slots);
// After the stop signal: accepts nothing and begins no new request; the
// answers under way go on until each is whole and out, and a connection
// that owes its client nothing is closed; after HTTP_STOP_DRAIN_MS the rest
// are closed too.
void http_connection_drain(int worker, http_connection* slots);

// ---- phase machine (phase.cpp) ----------------------------------------------
int http_endpoint_process_line(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp, const char* bytes,
                               size_t len);
int http_endpoint_end_phase(http_connection_ctl* ctl, http_endpoint* ep, int phase, int close_request);
// The body bytes of a server's answer that may go from its socket straight
// into the spool now (the rest of the length or of the chunk), 0 when they
// must pass through the phase machine: bytes wait in the input, the body
// is passed through, judged event by event, not spooled (any more), its
// end is the server's close, or a scan holds the spool.
int64_t http_endpoint_spool_room(http_connection_ctl* ctl, http_endpoint* ep);
// n bytes of that room went into the spool: the body's accounting moves on
// as for bytes of the phase machine (0, 1 or 2 as its phases give).
int http_endpoint_spooled(http_connection_ctl* ctl, http_endpoint* ep, int64_t n);
void http_endpoint_msg_info_init(http_endpoint_msg_info* msg);
void http_endpoint_msg_info_deinit(http_endpoint_msg_info* msg);
void http_endpoint_msg_info_reset(http_endpoint_msg_info* msg);

// ---- FTP-over-HTTP gateway (ftp.cpp) -------------------------------------------
// Results: 0 go on, 1 close once the client's queue is drained, 2 close now.
void http_ftp_data_ctl_reset(http_ftp_data_ctl* f);
int http_ftp_request(http_connection_ctl* ctl, http_endpoint* client, http_ftp_data_ctl* ftp);
int http_ftp_control_line(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp);
int http_ftp_data_connected(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp);
int http_connection_readhandle_fd_ftp_data(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp);
int http_ftp_data_process_line(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp,
                               const char* bytes, size_t len);
void http_ftp_html_add_dir_parent(buffer* page, const char* path);
void http_ftp_html_add_dir(buffer* page, const char* path, const char* name);

// ---- spool (tmpfile.cpp) -------------------------------------------------------
http_tmpfile* http_tmpfile_init();
void http_tmpfile_deinit(http_tmpfile* t);
// Ready for the next object of the connection: the file keeps the pages
// of the last one for it to overwrite.
void http_tmpfile_reset(http_tmpfile* t);
// Ready for the next connection: the file is emptied.
void http_tmpfile_close(http_tmpfile* t);
void http_tmpfile_set_sf_sent(http_endpoint* ep);
void http_tmpfile_set_sf_speed(http_endpoint* ep, int no_limit);
void http_tmpfile_set_sf_limit(http_endpoint* ep);
int http_tmpfile_process(http_connection_ctl* ctl, http_endpoint* ep);
// Moves judged spool bytes on: straight from the file to the peer socket
// `to` (after what the forward queue holds) when there is one and the body
// is not re-chunked, else into the forward queue. -1 when the connection
// must close (a failed read or send).
int http_tmpfile_send(http_endpoint* ep, int to);
int http_tmpfile_is_sent(http_endpoint* ep);
// Appends the first n bytes of the buffer (all when fewer) at the end of the
// spool and drops them from the buffer; non-zero (logged) on failure.
int http_tmpfile_append(http_tmpfile* t, buffer* b, size_t n);
// Moves up to n bytes from the socket to the end of the spool without
// copying them through this process (a pipe between them): the count moved
// (at most the pipe's capacity), 0 when the socket has nothing now, -1 on a
// socket error (errno set), -2 at the stream's end, -3 when the spool
// cannot take them that way now (a scan holds it, a failed write, no pipe):
// the caller reads the socket as usual. A failed spool write drops the
// bytes and fails the object as a failed append does.
ssize_t http_tmpfile_splice_in(http_tmpfile* t, int socket, size_t n);
// The calling thread's pipe for http_tmpfile_splice_in, made with the
// thread's slots so that its descriptors are there from the start.
void http_tmpfile_splice_ready();
// An event stream's answer: its header goes out at once, and each event
// follows once it is whole and judged (http_tmpfile_append_events keeps
// the end of the last whole event).
void http_tmpfile_events_start(http_connection_ctl* ctl, http_endpoint* ep);
int http_tmpfile_append_events(http_tmpfile* t, buffer* b, size_t n);
// The bytes an event stream's spool holds at most (scan_obj_max_size, or
// 1 MiB without it): the events that wait for their scan or delivery and,
// before them, the delivered ones that later batches are judged with.
int64_t http_tmpfile_events_limit();
// The bytes the server side's spool may take now: what the limit leaves
// of an event stream being received (0: the server is not read until room
// is made), else INT64_MAX.
int64_t http_tmpfile_events_room(http_endpoint* ep);
int http_tmpfile_events_full(http_endpoint* ep);
int http_tmpfile_add_zip_header(http_tmpfile* t);
int http_tmpfile_add_multipart_header(http_tmpfile* t, http_endpoint_msg_info* msg);
int http_tmpfile_scan_request(http_connection_ctl* ctl, http_endpoint* ep);
int http_tmpfile_scan_response(DaemonRespRaw* r, http_connection_ctl* ctl, http_endpoint* ep);
// Releases a pending daemon connection.
void http_tmpfile_release_daemon(http_tmpfile* t);

// The queue that carries a local reply of this side to the client.
inline buffer* http_reply_queue(http_endpoint* ep) {
  return ep->type == ENDPOINT_CLIENT ? ep->ctl->local_queue : ep->ctl->forward_queue;
}
