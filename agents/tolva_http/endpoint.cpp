// Connection slots and the worker's select loop of the HTTP agent. A worker
// owns a fixed array of slots; each round offers the listening socket (while
// the worker's load is low), connects to servers, feeds received bytes to
// the phase machine, moves queued bytes between the two sides, drives the
// spools and their scans and enforces the idle time-outs. Nothing here
// blocks but the select call (and the resolver of a request's host). A slot
// is touched only by its worker; the counters only under their mutex.
#include "endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "agent/acceptpause.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/net.h"
#include "agent/supervisor.h"
#include "httpaux.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/socket.h"
#include "redact.h"

namespace {

void dbg_conn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dbg_conn(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdo_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", format, ap);
  va_end(ap);
}

void close_fd_warn(int fd) {
  if (qvn_socket_close(fd) != 0)
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_SOCKET_CLOSE|Cannot close socket: %s"),
           qvn_get_last_strerror());
}

void fifo_clear(struct_list* l) { ListClear(l); }

// A proxy writes what it has as soon as it has it: a header and the first
// body bytes that arrive apart must not wait for the peer's delayed ACK.
void set_nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Every earlier response has left the proxy, so a new server connection or
// a local reply may follow.
bool earlier_delivered(http_connection* c) {
  int pending = http_connection_evaluate_pending_responses(c);
  bool ok = c->client->ctl->phase == PHASE_START ? pending < 2 : pending == 0;
  return ok && !c->server->ctl->forward_queue->length && http_tmpfile_is_sent(c->server);
}

void set_text(buffer* b, const char* s) {
  BufferClear(b);
  http_cats(b, s);
}

}  // namespace

// ---- records -------------------------------------------------------------------

void http_connection_ctl_init(http_connection_ctl* ctl) {
  memset(ctl, 0, sizeof *ctl);
  buffer** fields[] = {&ctl->host,        &ctl->connected_host, &ctl->dst_addr, &ctl->peer_addr,
                       &ctl->request_uri, &ctl->status_code,    &ctl->authority, &ctl->path,
                       &ctl->ftp_user,    &ctl->ftp_password,   &ctl->session_user, &ctl->session_password};
  for (buffer** f : fields) *f = http_buffer_new();
  ctl->source_uri = ListInit("source_uri", free);
  ctl->method = ListInit("method", free);
  ctl->xff = ListInit("xff", free);
  if (!ctl->source_uri || !ctl->method || !ctl->xff) xalloc_die();
  http_connection_ctl_reset(ctl);
}

void http_connection_ctl_deinit(http_connection_ctl* ctl) {
  buffer* fields[] = {ctl->host,        ctl->connected_host, ctl->dst_addr, ctl->peer_addr, ctl->request_uri,
                      ctl->status_code, ctl->authority,      ctl->path,     ctl->ftp_user,  ctl->ftp_password,
                      ctl->session_user, ctl->session_password};
  for (buffer* f : fields) BufferFree(f);
  ListFree(ctl->source_uri);
  ListFree(ctl->method);
  ListFree(ctl->xff);
}

void http_connection_ctl_reset(http_connection_ctl* ctl) {
  buffer* fields[] = {ctl->host,        ctl->connected_host, ctl->dst_addr, ctl->peer_addr, ctl->request_uri,
                      ctl->status_code, ctl->authority,      ctl->path,     ctl->ftp_user,  ctl->ftp_password,
                      ctl->session_user, ctl->session_password};
  for (buffer* f : fields) BufferClear(f);
  fifo_clear(ctl->source_uri);
  fifo_clear(ctl->method);
  fifo_clear(ctl->xff);
  ctl->in_use = ctl->transparent = ctl->closing = ctl->close_after_reply = 0;
  ctl->connect_state = 0;
  ctl->port = ctl->connected_port = ctl->peer_port = 0;
  ctl->last_tick = http_clock();
  ctl->client_version = -1;
  ctl->close = ctl->proxy_close = 0;
  ctl->connect = 0;
  ctl->ftp = 0;
  ctl->ftp_busy = 0;
  ctl->connected_ftp = 0;
}

void http_endpoint_ctl_init(http_endpoint_ctl* ctl) {
  memset(ctl, 0, sizeof *ctl);
  ctl->socket = -1;
  buffer** fields[] = {&ctl->input, &ctl->line, &ctl->ftp_reply, &ctl->forward_queue, &ctl->local_queue};
  for (buffer** f : fields) *f = http_buffer_new();
  http_endpoint_ctl_reset(ctl);
}

void http_endpoint_ctl_deinit(http_endpoint_ctl* ctl) {
  if (ctl->socket >= 0) qvn_socket_close(ctl->socket);
  buffer* fields[] = {ctl->input, ctl->line, ctl->ftp_reply, ctl->forward_queue, ctl->local_queue};
  for (buffer* f : fields) BufferFree(f);
}

void http_endpoint_ctl_reset(http_endpoint_ctl* ctl) {
  if (ctl->socket >= 0) close_fd_warn(ctl->socket);
  ctl->socket = -1;
  buffer* fields[] = {ctl->input, ctl->line, ctl->ftp_reply, ctl->forward_queue, ctl->local_queue};
  for (buffer* f : fields) BufferClear(f);
  ctl->phase = PHASE_START;
  ctl->message_count = 0;
  ctl->timeout_start = -1;
  ctl->head_start = -1;
  ctl->stretch_from = -1;
  ctl->eof = 0;
  ctl->pass_through = 0;
}

http_endpoint* http_endpoint_init(endpoint_type type) {
  auto* ep = static_cast<http_endpoint*>(xcalloc(1, sizeof(http_endpoint)));
  ep->type = type;
  ep->ctl = static_cast<http_endpoint_ctl*>(xcalloc(1, sizeof(http_endpoint_ctl)));
  http_endpoint_ctl_init(ep->ctl);
  ep->msg = static_cast<http_endpoint_msg_info*>(xcalloc(1, sizeof(http_endpoint_msg_info)));
  http_endpoint_msg_info_init(ep->msg);
  ep->tmpfile = http_tmpfile_init();
  return ep;
}

void http_endpoint_deinit(http_endpoint* ep) {
  http_endpoint_ctl_deinit(ep->ctl);
  free(ep->ctl);
  http_endpoint_msg_info_deinit(ep->msg);
  free(ep->msg);
  http_tmpfile_deinit(ep->tmpfile);
  free(ep);
}

void http_endpoint_reset(http_endpoint* ep) {
  http_endpoint_msg_info_reset(ep->msg);
  http_tmpfile_reset(ep->tmpfile);
}

void http_endpoint_close(http_endpoint* ep) {
  http_endpoint_ctl_reset(ep->ctl);
  http_endpoint_msg_info_reset(ep->msg);
  http_tmpfile_close(ep->tmpfile);
}

void http_ftp_data_ctl_init(http_ftp_data_ctl* f) {
  memset(f, 0, sizeof *f);
  f->data_host = http_buffer_new();
  f->data_line = http_buffer_new();
  f->data_socket = -1;
}

void http_ftp_data_ctl_deinit(http_ftp_data_ctl* f) {
  if (f->data_socket >= 0) qvn_socket_close(f->data_socket);
  BufferFree(f->data_host);
  BufferFree(f->data_line);
}

void http_ftp_data_ctl_close(http_ftp_data_ctl* f) {
  http_ftp_data_ctl_reset(f);
  f->dialogue_state = f->mode = f->complete_pending = 0;
}

void http_connection_init(http_connection* c, int worker) {
  http_tmpfile_splice_ready();
  c->worker = worker;
  c->ctl = static_cast<http_connection_ctl*>(xcalloc(1, sizeof(http_connection_ctl)));
  http_connection_ctl_init(c->ctl);
  c->client = http_endpoint_init(ENDPOINT_CLIENT);
  c->server = http_endpoint_init(ENDPOINT_SERVER);
  c->ftp = static_cast<http_ftp_data_ctl*>(xcalloc(1, sizeof(http_ftp_data_ctl)));
  http_ftp_data_ctl_init(c->ftp);
}

void http_connection_deinit(http_connection* c) {
  http_connection_ctl_deinit(c->ctl);
  free(c->ctl);
  http_endpoint_deinit(c->client);
  http_endpoint_deinit(c->server);
  http_ftp_data_ctl_deinit(c->ftp);
  free(c->ftp);
}

// ---- accept balancing, opening and closing ---------------------------------------

int http_connection_shall_accept(int i) {
  int c = ug_http_conns_count[i];
  if (c <= 0) return 1;
  int sum = 0;
  for (int k = 0; k < setup.num_thrd; k++) sum += ug_http_conns_count[k];
  int mean = sum / setup.num_thrd;
  int accept = !(c >= mean + 3 || c >= ug_http_conns_max_count);
  dbg_conn("Connection statistics: actual[%d], mean[%d], accept[%d]", c, mean, accept);
  return accept;
}

int http_connection_evaluate_destination(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  int fd = c->client->ctl->socket;
  sockaddr_in local{}, peer{}, dst{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_SOCKADDR|Cannot get socket address: %s"),
           tolva_strerror(errno));
    return 1;
  }
  dbg_conn("Connection accepted at address %s port %d",
           inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) ? text : "unknown", ntohs(local.sin_port));
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_PEERADDR|Cannot get peer address: %s"),
           tolva_strerror(errno));
    return 1;
  }
  set_text(ctl->peer_addr, inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "unknown");
  ctl->peer_port = ntohs(peer.sin_port);
  dbg_conn("Peer address %s port %d", http_str(ctl->peer_addr), ctl->peer_port);
  if (get_original_dst(fd, &local, &peer, &dst) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_DSTADDR|Cannot get destination address: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  const char* dst_text = inet_ntop(AF_INET, &dst.sin_addr, text, sizeof text) ? text : "unknown";
  int dst_port = ntohs(dst.sin_port);
  dbg_conn("Destination address %s port %d", dst_text, dst_port);
  if (check_exclude_inet_socket(dst_text, dst_port, ug_http_ifaces, setup.listen_port) == 0) {
    ctl->transparent = 1;
    set_text(ctl->host, dst_text);
    set_text(ctl->dst_addr, dst_text);
    ctl->port = dst_port;
  }
  if (ctl->port <= 0) ctl->port = 80;
  return 0;
}

int http_connection_evaluate_pending_responses(http_connection* c) {
  int q = c->client->ctl->message_count, r = c->server->ctl->message_count;
  if (r > q) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Server sent %i responses, but received only %i requests", r, q);
    return 0;
  }
  return q - r;
}

int http_connection_open(http_connection* c, bool make_room) {
  dbg_conn("Connection open attempt");
  if (c->ctl->in_use && !make_room) abort();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd = accept4(setup.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  int err = errno;
  if (signal_invoked) {
    if (fd >= 0) close(fd);
    dbg_conn("Connection open omitted: %s", "signal invoked");
    return 0;
  }
  if (fd < 0) {
    if (agent_accept_failed(err) == accept_failure::fatal) return 1;
    dbg_conn("Connection open omitted: %s", tolva_strerror(err));
    return 0;
  }
  agent_accept_succeeded();
  // A client the loop's descriptor sets cannot hold would never be served
  // and would keep its slot for good: it is turned away at once.
  if (qvn_fdsets_fits(fd) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_ACCEPT|Cannot accept connection: %s"),
           qvn_get_last_strerror());
    close(fd);
    return 0;
  }
  if (c->ctl->in_use) {
    dbg_conn("All slots taken: closing the connection that waited longest for its request");
    http_connection_close(c);
  }
  c->server->ctl->socket = -2;
  c->client->ctl->socket = fd;
  c->client->ctl->head_start = http_clock();
  qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK);
  set_nodelay(fd);
  if (http_connection_evaluate_destination(c)) {
    close(fd);
    c->client->ctl->socket = -1;
    c->server->ctl->socket = -1;
    http_connection_ctl_reset(c->ctl);
    return 0;
  }
  c->ctl->in_use = 1;
  pthread_mutex_lock(&ug_mutex_http_conns_count);
  ug_http_conns_count[c->worker]++;
  ug_http_conn_accept[c->worker] = http_connection_shall_accept(c->worker);
  pthread_mutex_unlock(&ug_mutex_http_conns_count);
  dbg_conn("Connection open success");
  return 0;
}

void http_connection_close(http_connection* c) {
  dbg_conn("Connection close attempt");
  pthread_mutex_lock(&ug_mutex_http_conns_count);
  if (ug_http_conns_count[c->worker] > 0) ug_http_conns_count[c->worker]--;
  ug_http_conn_accept[c->worker] = http_connection_shall_accept(c->worker);
  pthread_mutex_unlock(&ug_mutex_http_conns_count);
  http_connection_ctl_reset(c->ctl);
  http_endpoint_close(c->client);
  http_endpoint_close(c->server);
  http_ftp_data_ctl_close(c->ftp);
  dbg_conn("Connection close success");
}

void http_connection_signal_close(http_connection* c) {
  dbg_conn("Connection close signal attempt");
  BufferClear(c->client->ctl->input);
  BufferClear(c->server->ctl->input);
  c->ctl->closing = 1;
  dbg_conn("Connection close signal success");
}

// ---- time-outs ------------------------------------------------------------------

void http_connection_timeout_stop(http_endpoint* ep) {
  if (ep->ctl->timeout_start != -1)
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Stop count down %s timeout",
           ep->type == ENDPOINT_SERVER ? "server's" : "client's");
  ep->ctl->timeout_start = -1;
}

void http_connection_timeout_start(http_connection* c) {
  int q = c->client->ctl->message_count, r = c->server->ctl->message_count;
  if (r > q) {
    do_log(2, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_NUMBER_OF_RESP_HIGHER_THAN_REQ|Number of responses (%d) higher than number of requests (%d)"),
           r, q);
    r = q;
  }
  if (q == r) {
    if (!c->server->ctl->forward_queue->length && http_tmpfile_is_sent(c->server)) {
      http_connection_timeout_stop(c->server);
      if (c->client->ctl->timeout_start == -1) {
        dbg_conn("Start count down client's timeout");
        c->client->ctl->timeout_start = http_clock();
      }
    }
  } else if (!c->client->ctl->forward_queue->length && http_tmpfile_is_sent(c->client)) {
    http_connection_timeout_stop(c->client);
    if (c->server->ctl->timeout_start == -1) {
      dbg_conn("Start count down server's timeout");
      c->server->ctl->timeout_start = http_clock();
    }
  }
}

// ---- reading and parsing --------------------------------------------------------

namespace {

// The server ended its stream.
int eof_read(http_connection_ctl* ctl, http_endpoint* ep) {
  dbg_conn("Server closed connection");
  // What the server sent before its close (a response waiting behind an
  // interim answer or a pipelined one, tunnel bytes) is handled first.
  if (ep->ctl->input->length) {
    ep->ctl->eof = 1;
    return 0;
  }
  return http_connection_server_ended(ctl, ep);
}

}  // namespace

int http_connection_read_fd(http_connection_ctl* ctl, http_endpoint* ep) {
  // One large read straight into the input: a large body comes in a few
  // rounds, each a system call or two, and a small message costs no more.
  constexpr size_t kReadStep = 128u << 10;
  bool server = ep->type == ENDPOINT_SERVER;
  // A body that goes whole to the spool moves there in the kernel, never
  // copied through the input and the phase machine.
  if (int64_t room = server ? http_endpoint_spool_room(ctl, ep) : 0) {
    ssize_t moved = http_tmpfile_splice_in(ep->tmpfile, ep->ctl->socket, (size_t)std::min<int64_t>(room, SSIZE_MAX));
    if (moved > 0) return http_endpoint_spooled(ctl, ep, moved);
    if (moved == 0) return 0;
    if (moved == -1) {
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Cannot read from server: %s", tolva_strerror(errno));
      return 1;
    }
    if (moved == -2) return eof_read(ctl, ep);
  }
  buffer* in = ep->ctl->input;
  // An empty input is read from its start: the same few pages serve every
  // message, and the buffer never grows for the place where the last
  // message's lines ended.
  if (!in->length) in->offset = 0;
  size_t had = in->length;
  char* at = BufferExtend(in, kReadStep);
  if (!at) xalloc_die();
  ssize_t n = qvn_socket_recv(ep->ctl->socket, at, kReadStep, 0);
  BufferStripLen(in, had + (n > 0 ? (size_t)n : 0));
  if (n > 0) return 0;
  if (n < 0) {
    unsigned code = qvn_get_last_error();
    if (code == QVN_ERROR_WOULD_BLOCK || code == QVN_ERROR_INTERRUPTED) return 0;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", server ? "Cannot read from server: %s" : "Cannot read from client: %s",
           qvn_get_last_strerror());
    return 1;
  }
  if (!server) {
    dbg_conn("Client closed connection");
    return 1;
  }
  return eof_read(ctl, ep);
}

int http_connection_server_ended(http_connection_ctl* ctl, http_endpoint* ep) {
  ep->ctl->eof = 0;
  http_endpoint_msg_info* msg = ep->msg;
  if (ep->ctl->phase != PHASE_START) {
    // Only a body without framing ends with the server's close; a framed
    // body that stops short must not reach the client as complete.
    bool framed = msg->chunked || msg->content_length > 0;
    if (framed && ep->ctl->phase != PHASE_TUNNEL) return 2;
    if (ep->tmpfile->state == TMPF_RECEIVING) ep->tmpfile->state = TMPF_COMPLETE;
  }
  if (ctl->client_version != 0 || (ctl->close && ctl->proxy_close)) return 1;
  if (msg->chunked || msg->content_length >= 0) {
    BufferClear(ctl->connected_host);
    qvn_socket_close(ep->ctl->socket);
    ep->ctl->socket = -1;
    return 0;
  }
  return 1;
}

int http_condition_handle_stop(http_connection_ctl* ctl, http_endpoint* ep) {
  if (ep->type == ENDPOINT_CLIENT && (ctl->connect_state != 0 || ep->ctl->local_queue->length || ctl->ftp_busy))
    return 1;
  if (ctl->closing) return 1;
  if (ep->ctl->phase == PHASE_START && (ep->ctl->forward_queue->length || !http_tmpfile_is_sent(ep))) return 1;
  return 0;
}

int http_tunnel_queue_full(http_endpoint* ep) {
  // A body passed straight through is bounded as a tunnel is.
  bool streaming = ep->ctl->phase == PHASE_TUNNEL ||
                   (ep->ctl->pass_through && (ep->ctl->phase == PHASE_BODY || ep->ctl->phase == PHASE_CHUNK));
  return (streaming && ep->ctl->forward_queue->length > HTTP_QUEUE_MAX) || http_tmpfile_events_full(ep);
}

int http_connection_handle_fd(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_ctl* ec = ep->ctl;
  int r = 0;
  while (ec->input->length && !http_condition_handle_stop(ctl, ep)) {
    const char* bytes = ec->input->data + ec->input->offset;
    size_t n;
    bool whole = ec->phase == PHASE_BODY || ec->phase == PHASE_TUNNEL;
    if (whole) {
      n = ec->input->length;
    } else {
      const void* nl = memchr(bytes, '\n', ec->input->length);
      n = nl ? (size_t)(static_cast<const char*>(nl) - bytes) + 1 : ec->input->length;
    }
    r = http_endpoint_process_line(ctl, ep, ftp, bytes, n);
    BufferStripFirst(ec->input, n, 65536);
    if (whole && ec->line->length) {
      // What the body phase left was not consumed: it goes back in front.
      buffer* rest = http_buffer_new();
      http_cat_buffer(rest, ec->line);
      http_cat_buffer(rest, ec->input);
      BufferClear(ec->line);
      BufferSwap(rest, ec->input);
      BufferFree(rest);
    }
    if (r) break;
  }
  return r;
}

// ---- the session round ------------------------------------------------------------

namespace {

void add_fd(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd) {
  // Every descriptor here passed qvn_fdsets_fits where it was taken in.
  if (fd >= 0) qvn_fdsets_set(sets, which, fd);
}

bool isset(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd) { return fd >= 0 && qvn_fdsets_isset(sets, which, fd); }

// The proxy waits for the client's next request head: every earlier
// request is answered and delivered, and the client side is at a start
// line or in a header.
bool waiting_for_head(http_connection* c) {
  http_endpoint_ctl* cl = c->client->ctl;
  return (cl->phase == PHASE_START || cl->phase == PHASE_HEADER) && !c->ctl->ftp_busy && !c->ctl->closing &&
         http_connection_evaluate_pending_responses(c) == 0 && !cl->local_queue->length && earlier_delivered(c);
}

// The proxy reads a request body as it comes: the client is the one that
// keeps the exchange waiting.
bool waiting_for_body(http_connection* c) {
  http_endpoint_ctl* cl = c->client->ctl;
  return (cl->phase == PHASE_BODY || cl->phase == PHASE_CHUNK) && !c->ctl->closing &&
         !http_condition_handle_stop(c->ctl, c->client) && !http_tunnel_queue_full(c->client);
}

// With every slot of the process taken, the slot whose client has waited
// longest (at least a second) for its request head or body stretch, else -1: a newcomer
// takes its place, so that clients that trickle or withhold their heads
// cannot keep everyone else out.
int room_candidate(http_connection* slots) {
  pthread_mutex_lock(&ug_mutex_http_conns_count);
  bool full = true;
  for (int k = 0; k < setup.num_thrd && full; k++) full = ug_http_conns_count[k] >= ug_http_conns_max_count;
  pthread_mutex_unlock(&ug_mutex_http_conns_count);
  if (!full) return -1;
  int64_t now = http_clock();
  int best = -1;
  for (int k = 0; k < ug_http_conns_max_count; k++) {
    const http_connection_ctl* ctl = slots[k].ctl;
    int64_t since = slots[k].client->ctl->head_start;
    // The mark is renewed once a second only: the state is looked at too.
    if (!ctl->in_use || since == -1 || now - since < 1 || !(waiting_for_head(&slots[k]) || waiting_for_body(&slots[k])))
      continue;
    if (best == -1 || since < slots[best].client->ctl->head_start) best = k;
  }
  return best;
}

// A closing connection has delivered all it owes its client.
bool closing_done(http_connection* c) {
  return c->ctl->closing && !c->server->ctl->forward_queue->length && !c->client->ctl->local_queue->length &&
         http_tmpfile_is_sent(c->server);
}

// The client's next request is an ftp:// one of the gateway while an
// earlier answer is still owed: it waits, since the server side would read
// that answer as FTP replies.
bool ftp_request_waits(http_connection* c) {
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  if (http_has_parent() || cl->ctl->phase != PHASE_START) return false;
  if (!http_connection_evaluate_pending_responses(c) && !sv->ctl->forward_queue->length && http_tmpfile_is_sent(sv))
    return false;
  std::string head(http_str(cl->ctl->line));
  head.append(cl->ctl->input->data + cl->ctl->input->offset, std::min<size_t>(cl->ctl->input->length, 256));
  size_t start = head.find_first_not_of("\r\n");
  if (start == std::string::npos) return false;
  size_t space = head.find(' ', start);
  if (space == std::string::npos) return false;
  return http_starts_nocase(std::string_view(head).substr(space + 1), "ftp://");
}

// The marks of how long the client keeps the exchange waiting: since when
// the proxy waits for its next request head, or for the current stretch
// of its request body (stretch_from is -1 while head_start times a head).
void mark_client_wait(http_connection* c, int64_t now) {
  http_endpoint_ctl* cl = c->client->ctl;
  if (waiting_for_head(c)) {
    if (cl->head_start == -1 || cl->stretch_from >= 0) {
      cl->head_start = now;
      cl->stretch_from = -1;
    }
  } else if (waiting_for_body(c)) {
    int64_t got = c->client->msg->body_received;
    if (cl->head_start == -1 || cl->stretch_from < 0 || got < cl->stretch_from ||
        got - cl->stretch_from >= HTTP_BODY_STRETCH) {
      cl->head_start = now;
      cl->stretch_from = got;
    }
  } else {
    cl->head_start = -1;
  }
}

// The time-outs, once a tick: false when one of them closed the slot.
bool slot_timeouts(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  int64_t now = http_clock();
  if (ctl->last_tick >= now) return true;
  ctl->last_tick = now;
  // A server that could not be reached leaves its notice waiting for the
  // client (a connect that failed after select): the slot closes once the
  // notice is out, not at a tick that happens to fall in between; the
  // server's time-out still bounds the wait.
  bool gone = sv->ctl->socket == -1 && !cl->ctl->local_queue->length;
  if (setup.timeout_server != 0 &&
      (gone || (sv->ctl->timeout_start != -1 && now - sv->ctl->timeout_start > setup.timeout_server))) {
    dbg_conn("Server's timeout registered, close connection");
    http_connection_close(c);
    return false;
  }
  if (setup.timeout_client != 0 && sv->ctl->phase != PHASE_TUNNEL && cl->ctl->timeout_start != -1 &&
      now - cl->ctl->timeout_start > setup.timeout_client) {
    dbg_conn("Client's timeout registered, close connection");
    http_connection_close(c);
    return false;
  }
  mark_client_wait(c, now);
  if (setup.timeout_client != 0 && cl->ctl->head_start != -1 && now - cl->ctl->head_start > setup.timeout_client) {
    dbg_conn("Client's request timeout registered, close connection");
    http_connection_close(c);
    return false;
  }
  http_connection_timeout_start(c);
  for (http_endpoint* ep : {cl, sv})
    if (ep->tmpfile->send_state == SEND_WAIT || ep->tmpfile->send_state == SEND_SENDING) http_tmpfile_set_sf_limit(ep);
  return true;
}

// The input of both sides goes through the phase machine, and a server's
// end of stream is acted on once its input is handled: false when the slot
// was closed.
bool slot_feed(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  for (http_endpoint* ep : {cl, sv}) {
    if (!ep->ctl->input->length || http_condition_handle_stop(ctl, ep) || (ep == cl && ftp_request_waits(c)))
      continue;
    http_connection_timeout_stop(ep);
    int r = http_connection_handle_fd(ctl, ep, c->ftp);
    // A refused request's reply follows the answers still owed to the
    // earlier ones: the server side goes on until they are out.
    if (r == 1 && ep == cl && cl->ctl->local_queue->length)
      ctl->close_after_reply = 1;
    else if (r == 1)
      http_connection_signal_close(c);
    if (r == 2) {
      http_connection_close(c);
      return false;
    }
  }
  if (sv->ctl->eof && !sv->ctl->input->length) {
    int r = http_connection_server_ended(ctl, sv);
    if (r == 2) {
      http_connection_close(c);
      return false;
    }
    if (r == 1) http_connection_signal_close(c);
  }
  return true;
}

// The server connection a request asked for is begun (the parent proxy's,
// or the request's host); one that cannot be made gets its notice.
void slot_connect(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  if (ctl->closing || ctl->connect_state != 2 || !earlier_delivered(c)) return;
  if (sv->ctl->socket >= 0) close_fd_warn(sv->ctl->socket);
  if (sv->ctl->socket >= 0) sv->ctl->socket = -1;
  BufferClear(ctl->connected_host);
  // A new server connection is a new FTP session: its dialogue starts
  // at the greeting, whatever an earlier session had reached.
  http_ftp_data_ctl_close(c->ftp);
  bool parent = setup.parent_addr && setup.parent_addr[0];
  const char* host = parent ? setup.parent_addr : http_str(ctl->host);
  int port = parent ? setup.parent_port : ctl->port;
  dbg_conn("Connecting %s:%d", parent || ctl->host->length ? host : "nil", port);
  int fd = connect_nonblock_inet_socket_exclude(host, port, ug_http_ifaces, setup.listen_port);
  if (fd >= 0 && qvn_fdsets_fits(fd) != 0) {
    // Never watchable, so its connect could never finish: it fails now.
    char target[1100];
    snprintf(target, sizeof target, "%s:%i", host, port);
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), target,
           qvn_get_last_strerror());
    close_fd_warn(fd);
    fd = -1;
  }
  if (fd < 0) {
    if (fd == -2)
      http_reply_forbidden(cl->ctl->local_queue);
    else
      http_reply_not_found(cl->ctl->local_queue);
    http_connection_signal_close(c);
    http_tmpfile_set_sf_sent(sv);
    ctl->connect_state = 0;
  } else {
    sv->ctl->socket = fd;
    ctl->connect_state = 1;
  }
}

// Local replies join the queue towards the client: a request's once the
// answers owed before it are delivered, a server side's at once.
void slot_move(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  if (cl->ctl->local_queue->length && earlier_delivered(c)) {
    http_cat_buffer(sv->ctl->forward_queue, cl->ctl->local_queue);
    BufferClear(cl->ctl->local_queue);
    if (ctl->close_after_reply) http_connection_signal_close(c);
  }
  if (sv->ctl->local_queue->length) {
    http_cat_buffer(cl->ctl->forward_queue, sv->ctl->local_queue);
    BufferClear(sv->ctl->local_queue);
  }
}

// The spools' step: overdue scans get their verdict, and each spool moves
// on (a scan asked for, judged bytes released): false when the slot was
// closed.
bool slot_scan(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  // A scan without an answer in time counts as not scanned; its daemon
  // connection is dropped with the verdict.
  for (http_endpoint* ep : {c->client, c->server}) {
    if (!ep->tmpfile->daemon || !agent_scan_expired(ep->tmpfile->scan_started)) continue;
    if (http_tmpfile_scan_response(agent_timeout_response(), ctl, ep)) {
      http_connection_close(c);
      return false;
    }
  }
  for (http_endpoint* ep : {c->client, c->server}) {
    if (http_tmpfile_process(ctl, ep)) {
      http_connection_close(c);
      return false;
    }
  }
  return true;
}

// What may go out goes out now: the released spool bytes, then the queues
// of connected peers (select is asked only about what a socket would not
// take, a round per message spared). False when the slot was closed.
bool slot_send(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  for (http_endpoint* ep : {cl, sv}) {
    if (ep->tmpfile->send_state != SEND_SENDING) continue;
    http_connection_timeout_stop(ep);
    // The spool goes straight to a connected peer.
    int to = ep == sv ? cl->ctl->socket : ctl->connect_state == 0 ? sv->ctl->socket : -1;
    if (http_tmpfile_send(ep, to) == -1) {
      http_connection_close(c);
      return false;
    }
  }
  if (ctl->ftp_busy == 2 && !sv->ctl->forward_queue->length && http_tmpfile_is_sent(sv)) ctl->ftp_busy = 0;
  // A local reply still waiting for its turn is delivered before the close.
  if (closing_done(c)) {
    http_connection_close(c);
    return false;
  }
  // Not while input of that side waits behind it: select then brings the
  // round that takes it.
  if (sv->ctl->forward_queue->length && !sv->ctl->input->length && cl->ctl->socket >= 0 &&
      http_send_buffer(cl->ctl->socket, sv->ctl->forward_queue)) {
    dbg_conn("Cannot write to client: %s", qvn_get_last_strerror());
    http_connection_close(c);
    return false;
  }
  if (cl->ctl->forward_queue->length && !cl->ctl->input->length && sv->ctl->socket >= 0 && ctl->connect_state == 0 &&
      http_send_buffer(sv->ctl->socket, cl->ctl->forward_queue)) {
    dbg_conn("Cannot write to server: %s", qvn_get_last_strerror());
    http_connection_signal_close(c);
  }
  // The last answer before a close went out whole just now: the close
  // follows at once, not after the next round's wait.
  if (closing_done(c)) {
    http_connection_close(c);
    return false;
  }
  return true;
}

// The descriptors the slot waits on in this round's select.
void slot_watch(http_connection* c, _qvn_fdsets_t_* sets) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  if (!http_condition_handle_stop(ctl, cl) && !http_tunnel_queue_full(cl) && !ftp_request_waits(c))
    add_fd(sets, QVN_FDSET_READ, cl->ctl->socket);
  // A spool still being sent keeps the round going while the peer takes it.
  if (sv->ctl->forward_queue->length || sv->tmpfile->send_state == SEND_SENDING)
    add_fd(sets, QVN_FDSET_WRITE, cl->ctl->socket);
  if (!http_condition_handle_stop(ctl, sv) && !http_tunnel_queue_full(sv) && ctl->connect_state != 1 && !sv->ctl->eof)
    add_fd(sets, QVN_FDSET_READ, sv->ctl->socket);
  if (cl->ctl->forward_queue->length || ctl->connect_state == 1 ||
      (cl->tmpfile->send_state == SEND_SENDING && ctl->connect_state == 0))
    add_fd(sets, QVN_FDSET_WRITE, sv->ctl->socket);
  for (http_endpoint* ep : {cl, sv})
    if (ep->tmpfile->daemon) ep->tmpfile->daemon->SetIO(sets);
  if (c->ftp->data_state == 1) add_fd(sets, QVN_FDSET_WRITE, c->ftp->data_socket);
  if (c->ftp->data_state == 2) add_fd(sets, QVN_FDSET_READ, c->ftp->data_socket);
}

// Steps of one slot before select; false when the slot was closed.
bool slot_before_select(http_connection* c, _qvn_fdsets_t_* sets) {
  if (!slot_timeouts(c) || !slot_feed(c)) return false;
  slot_connect(c);
  slot_move(c);
  if (!slot_scan(c) || !slot_send(c)) return false;
  slot_watch(c, sets);
  return true;
}

// The connect of the server socket has finished.
void connect_finished(http_connection* c) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  ctl->connect_state = 0;
  if (qvn_socket_get_soerror(sv->ctl->socket) != 0) {
    const char* why = qvn_get_last_strerror();
    http_reply_not_found(cl->ctl->local_queue);
    char target[1100];
    snprintf(target, sizeof target, "%s:%i", http_str(ctl->host), ctl->port);
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), target, why);
    http_connection_signal_close(c);
    http_tmpfile_set_sf_sent(sv);
    close_fd_warn(sv->ctl->socket);
    sv->ctl->socket = -1;
    return;
  }
  set_text(ctl->connected_host, http_str(ctl->host));
  ctl->connected_port = ctl->port;
  set_nodelay(sv->ctl->socket);
  buffer* held = cl->msg->output_header;
  // A request whose body is spooled keeps its header until the verdict.
  bool complete = cl->tmpfile->state == TMPF_IDLE;
  if (ctl->ftp && cl->ctl->phase == PHASE_START && !http_has_parent()) {
    BufferClear(held);
  } else if (cl->ctl->phase == PHASE_TUNNEL && !http_has_parent()) {
    http_cats(sv->ctl->forward_queue, "HTTP/1.1 200 Connection established\r\n\r\n");
    BufferClear(held);
    auto pop = [](struct_list* l, buffer* b) {
      BufferClear(b);
      if (char* s = static_cast<char*>(ListPopFirst(l))) {
        http_cats(b, s);
        free(s);
      }
    };
    pop(ctl->source_uri, sv->msg->url);
    pop(ctl->method, sv->msg->method);
    pop(ctl->xff, sv->msg->forwarded_for);
    sv->ctl->phase = PHASE_TUNNEL;
  } else if (complete && (cl->ctl->phase == PHASE_START || http_has_parent())) {
    http_cat_buffer(cl->ctl->forward_queue, held);
    BufferClear(held);
  }
}

// Steps of one slot after select.
void slot_after_select(http_connection* c, _qvn_fdsets_t_* sets) {
  http_connection_ctl* ctl = c->ctl;
  http_endpoint* cl = c->client;
  http_endpoint* sv = c->server;
  if (isset(sets, QVN_FDSET_WRITE, cl->ctl->socket)) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - c_fd (%d)", cl->ctl->socket);
    if (http_send_buffer(cl->ctl->socket, sv->ctl->forward_queue)) {
      dbg_conn("Cannot write to client: %s", qvn_get_last_strerror());
      http_connection_close(c);
      return;
    }
  }
  if (isset(sets, QVN_FDSET_WRITE, sv->ctl->socket)) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - s_fd (%d)", sv->ctl->socket);
    if (ctl->connect_state == 1) connect_finished(c);
    if (sv->ctl->socket >= 0 && cl->ctl->forward_queue->length &&
        http_send_buffer(sv->ctl->socket, cl->ctl->forward_queue)) {
      dbg_conn("Cannot write to server: %s", qvn_get_last_strerror());
      http_connection_signal_close(c);
    }
  }
  int data_fd = c->ftp->data_socket;
  int r = 0;
  if (c->ftp->data_state == 1 && isset(sets, QVN_FDSET_WRITE, data_fd))
    r = http_ftp_data_connected(ctl, sv, c->ftp);
  else if (c->ftp->data_state == 2 && isset(sets, QVN_FDSET_READ, data_fd))
    r = http_connection_readhandle_fd_ftp_data(ctl, sv, c->ftp);
  if (r == 2) {
    http_connection_close(c);
    return;
  }
  if (r == 1) http_connection_signal_close(c);
  for (http_endpoint* ep : {cl, sv}) {
    SLoopSocket* d = ep->tmpfile->daemon;
    if (!d) continue;
    DaemonRespRaw* r = AgentCheckResponse(d, sets);
    if (!r) continue;
    if (http_tmpfile_scan_response(r, ctl, ep)) {
      http_connection_close(c);
      return;
    }
  }
  if (isset(sets, QVN_FDSET_READ, cl->ctl->socket) && !http_condition_handle_stop(ctl, cl)) {
    http_connection_timeout_stop(cl);
    if (http_connection_read_fd(ctl, cl)) {
      http_connection_close(c);
      return;
    }
  }
  if (isset(sets, QVN_FDSET_READ, sv->ctl->socket) && !http_condition_handle_stop(ctl, sv)) {
    http_connection_timeout_stop(sv);
    int r = http_connection_read_fd(ctl, sv);
    if (r == 2) {
      http_connection_close(c);
      return;
    }
    if (r == 1) http_connection_signal_close(c);
  }
}

}  // namespace

int http_connection_session(int i, http_connection* slots) {
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  if (!sets) xalloc_die();
  unsigned long pid = (unsigned long)getpid();
  for (;;) {
    if (signal_invoked) break;
    log_set_sid(get_tolva_sid(pid, (unsigned long)i + 1, 0));
    qvn_fdsets_zero(sets);
    pthread_mutex_lock(&ug_mutex_http_conns_count);
    int accept = ug_http_conn_accept[i];
    pthread_mutex_unlock(&ug_mutex_http_conns_count);
    for (int k = 0; k < ug_http_conns_max_count; k++) {
      if (!slots[k].ctl->in_use) continue;
      log_set_sid(get_tolva_sid(pid, (unsigned long)i + 1, (unsigned long)k + 1));
      slot_before_select(&slots[k], sets);
    }
    bool room = !accept && room_candidate(slots) >= 0;
    if ((accept || room) && !agent_accept_paused()) add_fd(sets, QVN_FDSET_READ, setup.listen_fd);
    log_set_sid(get_tolva_sid(pid, (unsigned long)i + 1, 0));
    int n = qvn_select(sets, agent_accept_wait_ms(1000));
    dbg_conn("Select returned %d", n);
    if (n < 0) {
      unsigned code = qvn_get_last_error();
      if (code != QVN_ERROR_INTERRUPTED && code != QVN_ERROR_INVALID_PARAMETER)
        do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_SELECT|Cannot wait for I/O: %s"),
               qvn_get_last_strerror());
      break;
    }
    if (n == 0) break;
    if (isset(sets, QVN_FDSET_READ, setup.listen_fd)) {
      dbg_conn("Isset READ - listen socket (%d)", setup.listen_fd);
      int k = 0;
      while (k < ug_http_conns_max_count && slots[k].ctl->in_use) k++;
      bool make_room = k == ug_http_conns_max_count;
      if (make_room) k = room ? room_candidate(slots) : -1;
      if (k >= 0) {
        log_set_sid(get_tolva_sid(pid, (unsigned long)i + 1, (unsigned long)k + 1));
        if (http_connection_open(&slots[k], make_room) == 1) {
          qvn_fdsets_destroy(sets);
          return 0;
        }
      }
    }
    for (int k = 0; k < ug_http_conns_max_count; k++) {
      if (!slots[k].ctl->in_use) continue;
      log_set_sid(get_tolva_sid(pid, (unsigned long)i + 1, (unsigned long)k + 1));
      slot_after_select(&slots[k], sets);
    }
  }
  qvn_fdsets_destroy(sets);
  return 0;
}
