// The object spool of the HTTP agent: every body that is not passed through
// goes to the side's unlinked temporary file (its I/O in agent/spool.h) and
// is held there until the scanning daemon has judged it. Owns the spool
// record with its file, which prefixes the body gets, the size limit, long
// transfers (intermediate scans or deferred sending), paced release, the
// chunked re-encoding, the HOP exchange, the verdicts with their block
// pages, and the alert script. The daemon gets the descriptor, never the
// path; the client gets only what the file holds after the verdict.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/script.h"
#include "agent/splicepipe.h"
#include "agent/spool.h"
#include "agent/verdict.h"
#include "endpoint.h"
#include "httpaux.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "agent/urlcache.h"

namespace {

void dbg_tmpf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dbg_tmpf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdo_log(0, LOG_CLASS_DEBUG_TMPF, "debug_tmpf", format, ap);
  va_end(ap);
}

void summary(hop_action action, http_connection_ctl* ctl, http_endpoint* ep, const char* status) {
  http_endpoint_msg_info* msg = ep->msg;
  log_http_transfer_scan_action(action, http_str(msg->method), ep->type == ENDPOINT_CLIENT ? "up" : "down",
                                http_str(msg->url), http_str(ctl->dst_addr), http_str(ctl->peer_addr),
                                http_str(msg->forwarded_for), status);
}

// A block page for the client; the connection closes once it is sent, as
// its header says.
void template_reply(http_connection_ctl* ctl, http_endpoint* ep, const char* tmpl, const char* log_text) {
  http_template_reply(http_reply_queue(ep), tmpl, log_text);
  http_tmpfile_set_sf_sent(ep);
  // A request's page waits for the answers to the earlier requests, which
  // are still read.
  if (ep->type == ENDPOINT_CLIENT)
    ctl->close_after_reply = 1;
  else
    ctl->closing = 1;
}

// The header goes out before the final verdict.
void header_release(http_connection_ctl* ctl, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  t->loff_cur = t->prefix_length;
  if (ctl->ftp) {
    if (ctl->client_version == 1) {
      BufferClear(ep->msg->transfer_encoding);
      http_cats(ep->msg->transfer_encoding, "chunked");
    } else {
      ctl->close = ctl->proxy_close = 1;
    }
  }
  http_provide_header_complete(ctl, ep);
  http_cat_buffer(ep->ctl->forward_queue, ep->msg->output_header);
  BufferClear(ep->msg->output_header);
  t->header_sent = 1;
}

// The alert script after an infected long transfer; the runner prepares
// everything before the fork and logs a failed exec.
void run_alert_script(http_connection_ctl* ctl, http_endpoint* ep, const char* log_text) {
  const char* script = setup.lt_infected_alert_script_file;
  if (!script || !*script) return;
  std::vector<std::string> extra;
  auto add = [&extra](const char* name, const char* value, size_t max) {
    if (!value || !*value) return;
    extra.push_back(std::string(name) + "=" + std::string(value, strnlen(value, max)));
  };
  add("TOLVA_HTTP_PEER", http_str(ctl->peer_addr), SIZE_MAX);
  add("TOLVA_HTTP_SOURCE", http_str(ep->msg->url), SIZE_MAX);
  add("TOLVA_HTTP_METHOD", http_str(ep->msg->method), SIZE_MAX);
  add("TOLVA_HTTP_LOG", log_text, 8192);
  agent_run_script(script, script, extra, 1);
}

// Appends bytes to the forward queue, framed as one chunk when needed.
void queue_piece(http_endpoint* ep, const char* data, size_t n) {
  if (!n) return;
  bool chunked = http_te_chunked(http_str(ep->msg->transfer_encoding));
  if (chunked) http_catf(ep->ctl->forward_queue, "%zx\r\n", n);
  http_cat(ep->ctl->forward_queue, data, n);
  if (chunked) http_cats(ep->ctl->forward_queue, "\r\n");
}

}  // namespace

http_tmpfile* http_tmpfile_init() {
  auto* t = static_cast<http_tmpfile*>(xcalloc(1, sizeof(http_tmpfile)));
  agent_spool_open(t, "tolva_http");
  t->next_scan = setup.transfer_delay;
  t->event_line_start = 1;
  return t;
}

void http_tmpfile_release_daemon(http_tmpfile* t) { agent_tmpfile_release_daemon(t); }

void http_tmpfile_deinit(http_tmpfile* t) {
  http_tmpfile_release_daemon(t);
  qvn_file_close(t->file);
  free(t);
}

void http_tmpfile_reset(http_tmpfile* t) {
  // The daemon still holds the file of a pending scan and may rewrite it
  // (a cleaned object) at any time: the next object gets a file of its
  // own, and the old one goes once the daemon lets go of it.
  bool pending = t->daemon != nullptr;
  agent_tmpfile_reset(t, setup.transfer_delay);
  if (pending) {
    qvn_file_close(t->file);
    agent_spool_open(t, "tolva_http");
  }
  t->size_logged = 0;
  t->event_end = t->event_scan_end = 0;
  t->event_line_start = 1;
  t->spool_error = 0;
  t->deflate_fit = 0;
  t->daemon_reused = 0;
  t->connect_pace = agent_connect_pace{};
  agent_spool_forget(t);
}

void http_tmpfile_close(http_tmpfile* t) {
  http_tmpfile_reset(t);
  agent_spool_truncate(t);
}

void http_tmpfile_set_sf_sent(http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  t->loff_cur = t->sendable_end = t->base_offset = t->up_lim_loff = t->up_lim_loff_cur = 0;
  agent_spool_truncate(t);
  t->state = TMPF_JUDGED;
  t->header_sent = 0;
  t->send_state = SEND_DONE;
}

void http_tmpfile_set_sf_speed(http_endpoint* ep, int no_limit) {
  agent_tmpfile_set_speed(ep->tmpfile, http_clock(), setup.transfer_delay, no_limit);
}

void http_tmpfile_set_sf_limit(http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  t->send_state = SEND_SENDING;
  if (t->speed == -1) {
    t->up_lim_loff_cur = t->up_lim_loff;
  } else {
    t->up_lim_loff_cur = t->base_offset + t->speed * (http_clock() + 1 - t->mark_time);
    if (t->up_lim_loff_cur > t->up_lim_loff) t->up_lim_loff_cur = t->up_lim_loff;
  }
  dbg_tmpf("set limit %s: speed = %ld, loff_cur = %ld, up_lim_loff_cur = %ld, up_lim_loff = %ld",
           ep->type == ENDPOINT_SERVER ? "server" : "client", (long)t->speed, (long)t->loff_cur,
           (long)t->up_lim_loff_cur, (long)t->up_lim_loff);
}

int http_tmpfile_is_sent(http_endpoint* ep) { return agent_tmpfile_is_sent(ep->tmpfile); }

// A prefix that cannot be written fails the object as a failed append does.
int http_tmpfile_add_zip_header(http_tmpfile* t) {
  if (!agent_spool_zip_prefix(t)) t->spool_error = errno ? errno : EIO;
  return 0;
}

int http_tmpfile_add_multipart_header(http_tmpfile* t, http_endpoint_msg_info* msg) {
  if (!agent_spool_multipart_prefix(t, http_str(msg->content_type))) t->spool_error = errno ? errno : EIO;
  return 0;
}

// A spool that cannot take the object (a full disk, a quota) fails that
// object alone: the rest of its body is dropped, and the next process step
// answers it as not scanned.
int http_tmpfile_append(http_tmpfile* t, buffer* b, size_t n) {
  if (n > b->length) n = b->length;
  if (!n) return 0;
  if (!t->spool_error && !agent_spool_append(t, b->data + b->offset, n)) t->spool_error = errno ? errno : EIO;
  BufferStripFirst(b, n, 65536);
  return 0;
}

namespace {

// A large pipe moves a large body in a few calls.
constexpr size_t kPipeSize = 1 << 20;

}  // namespace

void http_tmpfile_splice_ready() { agent_thread_splice_pipe().ready(kPipeSize); }

ssize_t http_tmpfile_splice_in(http_tmpfile* t, int socket, size_t n) {
  agent_splice_pipe& pipe = agent_thread_splice_pipe();
  if (t->spool_error || t->daemon || !pipe.ready(kPipeSize)) return -3;
  if (n > pipe.size) n = pipe.size;
  ssize_t got;
  while ((got = splice(socket, nullptr, pipe.w, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)) < 0 &&
         errno == EINTR) {
  }
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (got == 0) return -2;
  // The bytes are the body's now, whatever becomes of the spool write.
  if (!agent_spool_splice_in(t, pipe.r, (size_t)got)) {
    t->spool_error = errno;
    pipe.drain();
  }
  return got;
}

// ---- event streams ------------------------------------------------------------

void http_tmpfile_events_start(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_msg_info* msg = ep->msg;
  // Without a length the answer goes on chunked to an HTTP/1.1 client and
  // ends with the close for an HTTP/1.0 one.
  if (msg->content_length < 0 && !msg->chunked) {
    if (ctl->client_version == 1)
      http_cats(msg->transfer_encoding, "chunked");
    else
      ctl->close = ctl->proxy_close = 1;
  }
  header_release(ctl, ep);
  ep->tmpfile->partial = 1;
}

int http_tmpfile_append_events(http_tmpfile* t, buffer* b, size_t n) {
  if (n > b->length) n = b->length;
  int64_t at = agent_spool_size(t);
  const char* p = b->data + b->offset;
  // An event ends with an empty line; a CR before a line's LF belongs to
  // the line end.
  for (size_t i = 0; i < n; i++) {
    if (p[i] == '\n') {
      if (t->event_line_start) t->event_end = at + (int64_t)i + 1;
      t->event_line_start = 1;
    } else if (p[i] != '\r') {
      t->event_line_start = 0;
    }
  }
  return http_tmpfile_append(t, b, n);
}

int64_t http_tmpfile_events_limit() {
  return setup.scan_obj_max_size > 0 ? setup.scan_obj_max_size : (int64_t)HTTP_QUEUE_MAX;
}

int64_t http_tmpfile_events_room(http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  if (!ep->msg->event_stream || t->state != TMPF_RECEIVING) return INT64_MAX;
  int64_t room = http_tmpfile_events_limit() - agent_spool_size(t);
  return room > 0 ? room : 0;
}

int http_tmpfile_events_full(http_endpoint* ep) { return http_tmpfile_events_room(ep) == 0; }

namespace {

// The room an event stream's spool keeps free for the stream's next bytes:
// a read's worth, and at most a quarter of the limit.
int64_t events_step(int64_t limit) { return std::max<int64_t>(1, std::min<int64_t>(128 << 10, limit / 4)); }

// Once the spool has less room than a step, its oldest delivered events
// leave it (the ones still to be sent or judged stay, and every offset
// moves with them): what a batch is judged with is as much of the stream
// before it as the limit holds. False on a read or write failure (logged).
bool events_make_room(http_tmpfile* t, int64_t limit) {
  int64_t size = agent_spool_size(t), keep = limit - events_step(limit);
  int64_t drop = std::min(t->loff_cur, size - keep);
  if (size <= keep || drop <= 0) return true;
  std::string rest((size_t)(size - drop), '\0');
  if (!rest.empty() && agent_spool_read(t, drop, rest.data(), rest.size()) != (ssize_t)rest.size()) return false;
  agent_spool_truncate(t);
  if (!rest.empty() && !agent_spool_write(t, 0, rest.data(), rest.size())) return false;
  for (int64_t* at : {&t->loff_cur, &t->sendable_end, &t->base_offset, &t->up_lim_loff, &t->up_lim_loff_cur,
                      &t->event_end, &t->event_scan_end})
    *at = *at > drop ? *at - drop : 0;
  return true;
}

// An event stream's step: the whole events that arrived since the last
// verdict are scanned together with the stream before them (as far as the
// spool holds it), while the ones judged earlier may still be going out;
// at the stream's end what is left is judged too. Non-zero ends the
// connection (a failure, or an event beyond the size limit).
int events_process(http_connection_ctl* ctl, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  if (t->daemon || t->state == TMPF_JUDGED) return 0;
  int64_t limit = http_tmpfile_events_limit();
  if (t->state == TMPF_RECEIVING && !events_make_room(t, limit)) return 1;
  int64_t size = agent_spool_size(t);
  int64_t end = t->state == TMPF_COMPLETE ? size : t->event_end;
  if (end > t->sendable_end) {
    t->event_scan_end = end;
    return http_tmpfile_scan_request(ctl, ep);
  }
  if (t->state == TMPF_COMPLETE) {
    // Nothing is left to judge: the rest goes, and the last chunk after it.
    t->state = TMPF_JUDGED;
    t->sendable_end = size;
    http_tmpfile_set_sf_speed(ep, 1);
    http_tmpfile_set_sf_limit(ep);
    return 0;
  }
  if (size - t->sendable_end >= limit) {
    summary(HOP_ACTION_DEFERRED, ctl, ep, "exceeded scan_obj_max_size");
    http_tmpfile_set_sf_sent(ep);
    return 1;
  }
  return 0;
}

// The verdict on the events of a scan: clean ones go out, anything else
// ends the stream (its header is out: only the close can tell the client).
int events_verdict(hop_action action, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  if (action != HOP_ACTION_ACCEPTED) {
    if (ep->msg->url->length) http_urlb_cache_checkadd(http_str(ep->msg->url), http_clock());
    http_tmpfile_set_sf_sent(ep);
    return 1;
  }
  t->sendable_end = t->event_scan_end;
  http_tmpfile_set_sf_speed(ep, 1);
  http_tmpfile_set_sf_limit(ep);
  return 0;
}

// The object whose spool write failed: not scanned. Its header not yet
// sent, the client gets the not-scanned page; else the connection ends,
// the only way left to tell that the body is cut.
int spool_failed(http_connection_ctl* ctl, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  if (t->daemon) return 0;  // the pending scan's answer comes first
  if (t->state == TMPF_JUDGED) return 0;
  summary(HOP_ACTION_DEFERRED, ctl, ep, "spool write failed");
  t->state = TMPF_JUDGED;
  if (t->partial || t->header_sent) {
    http_tmpfile_set_sf_sent(ep);
    return 1;
  }
  std::string text = std::string("Cannot write to temporary file: ") + tolva_strerror(t->spool_error) + ": ";
  text += ep->msg->url->length ? http_str(ep->msg->url) : "unknown";
  buffer* escaped = http_buffer_new();
  http_html_escape(escaped, text.c_str());
  template_reply(ctl, ep, setup.http_template_notscanned, http_str(escaped));
  BufferFree(escaped);
  return 0;
}

}  // namespace

int http_tmpfile_process(http_connection_ctl* ctl, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  http_endpoint_msg_info* msg = ep->msg;
  if (ep->ctl->pass_through || ctl->connect == 1) {
    if (t->state == TMPF_COMPLETE) http_tmpfile_set_sf_sent(ep);
    return 0;
  }
  if (t->state == TMPF_IDLE) return 0;
  if (t->spool_error) return spool_failed(ctl, ep);
  if (msg->event_stream) return events_process(ctl, ep);
  int64_t now = http_clock();
  if (setup.scan_obj_max_size != 0 && msg->body_received > setup.scan_obj_max_size) {
    if (t->daemon) return 0;
    if (setup.scan_obj_max_size_accepted) {
      if (!t->partial) {
        header_release(ctl, ep);
        t->partial = 1;
      }
      if (t->state == TMPF_COMPLETE) {
        summary(HOP_ACTION_ACCEPTED, ctl, ep, "exceeded scan_obj_max_size");
        t->state = TMPF_JUDGED;
        t->sendable_end = agent_spool_size(t);
        http_tmpfile_set_sf_speed(ep, 1);
        http_tmpfile_set_sf_limit(ep);
      } else if (t->state == TMPF_RECEIVING && t->mark_time < now) {
        dbg_tmpf("Process file: exceeded scan_obj_max_size - mode allow part");
        t->sendable_end = agent_spool_size(t);
        http_tmpfile_set_sf_speed(ep, 1);
        http_tmpfile_set_sf_limit(ep);
      }
      return 0;
    }
    if (t->size_logged) return 0;
    t->size_logged = 1;
    summary(HOP_ACTION_DEFERRED, ctl, ep, "exceeded scan_obj_max_size");
    t->state = TMPF_JUDGED;
    if (t->partial) {
      http_tmpfile_set_sf_sent(ep);
      return 1;
    }
    if (t->send_state != SEND_DONE) {
      std::string text = "EXCEEDED OBJECT SIZE LIMIT: ";
      text += msg->url->length ? http_str(msg->url) : "unknown";
      buffer* escaped = http_buffer_new();
      http_html_escape(escaped, text.c_str());
      template_reply(ctl, ep, setup.http_template_notscanned, http_str(escaped));
      BufferFree(escaped);
    }
    return 0;
  }
  if (t->state == TMPF_COMPLETE && !t->daemon) {
    dbg_tmpf("Process file: Complete scan");
    return http_tmpfile_scan_request(ctl, ep);
  }
  if (t->state == TMPF_RECEIVING && t->next_scan != 0 && t->mark_time != 0 && now - t->mark_time >= t->next_scan) {
    t->partial = 1;
    if (setup.lt_intermediate_scan_enabled) {
      if (t->daemon) return 0;
      dbg_tmpf("Process file: Intermediate scan");
      int r = http_tmpfile_scan_request(ctl, ep);
      t->next_scan += setup.transfer_delay;
      return r;
    }
    dbg_tmpf("Process file: Deferred send");
    if (!t->header_sent) header_release(ctl, ep);
    int64_t end = agent_spool_size(t) - 4096;
    t->sendable_end = end < t->loff_cur ? t->loff_cur : end;
    t->next_scan = 1;
    http_tmpfile_set_sf_speed(ep, 1);
    http_tmpfile_set_sf_limit(ep);
  }
  return 0;
}

namespace {

// Bytes moved on per call: large steps spare system calls (a 4 MiB object
// in a few rounds, not a thousand), and the step bounds how long one
// connection holds its worker's round.
constexpr size_t kSendStep = 1u << 20;
constexpr size_t kQueueStep = 64u << 10;
// A rest this small is read into the forward queue: it leaves with the
// header in one send, where the file would cost a call of its own.
constexpr int64_t kInlineMax = 16 << 10;

// Sends up to n bytes from the spool at loff_cur to the socket, once the
// forward queue before them has gone: the count sent (0 when the socket or
// the queue takes no more for now), or -1 when the connection must close.
ssize_t send_direct(http_endpoint* ep, int to, size_t n) {
  http_tmpfile* t = ep->tmpfile;
  buffer* queue = ep->ctl->forward_queue;
  // The header waits in the socket for the body that follows, so that both
  // leave in one segment and wake the receiver once.
  if (queue->length && http_send_buffer(to, queue, QVN_SEND_MORE)) return -1;
  if (queue->length) return 0;
  int64_t at = t->loff_cur;
  ssize_t w = agent_spool_sendfile(t, to, &at, n);
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (w < 0) {
    dbg_tmpf("Cannot send the spool: %s", tolva_strerror(errno));
    return -1;
  }
  t->loff_cur = at;
  return w;
}

}  // namespace

int http_tmpfile_send(http_endpoint* ep, int to) {
  http_tmpfile* t = ep->tmpfile;
  if (ep->ctl->forward_queue->length > HTTP_QUEUE_MAX) return 0;
  dbg_tmpf("tmpfile send: loff_cur = %ld, up_lim_loff_cur = %ld, up_lim_loff = %ld", (long)t->loff_cur,
           (long)t->up_lim_loff_cur, (long)t->up_lim_loff);
  if (t->up_lim_loff_cur < t->loff_cur) t->up_lim_loff_cur = t->loff_cur;
  bool chunked = http_te_chunked(http_str(ep->msg->transfer_encoding));
  int64_t want = t->up_lim_loff_cur - t->loff_cur;
  if (to >= 0 && !chunked && want > kInlineMax) {
    ssize_t n = send_direct(ep, to, (size_t)(want > (int64_t)kSendStep ? kSendStep : want));
    if (n < 0) return -1;
    // More to send, once the socket takes it; a file that ends before the
    // limit ends the sending below, as a short read does.
    if (t->loff_cur < t->up_lim_loff_cur && agent_spool_size(t) > t->loff_cur) return 0;
  } else {
    thread_local std::vector<char> data(kQueueStep);
    if (want > (int64_t)kQueueStep) want = kQueueStep;
    ssize_t n = agent_spool_read(t, t->loff_cur, data.data(), (size_t)want);
    if (n < 0) return -1;
    t->loff_cur += n;
    queue_piece(ep, data.data(), (size_t)n);
    if (n == (ssize_t)kQueueStep) return 0;
  }
  int64_t size = agent_spool_size(t);
  if (t->state == TMPF_JUDGED && t->loff_cur >= size) {
    if (chunked) {
      http_cats(ep->ctl->forward_queue, "0\r\n\r\n");
    }
    t->send_state = SEND_DONE;
    return 0;
  }
  t->send_state = SEND_WAIT;
  if (t->speed == -1 && setup.scan_obj_max_size != 0 && setup.scan_obj_max_size < size &&
      setup.scan_obj_max_size_accepted && !ep->msg->event_stream) {
    dbg_tmpf("Truncate sent file data");
    agent_spool_drop_held(t);
    char data[4096];
    for (;;) {
      ssize_t r = agent_spool_read(t, t->loff_cur, data, sizeof data);
      if (r < 0) return -1;
      if (r == 0) break;
      t->loff_cur += r;
      queue_piece(ep, data, (size_t)r);
    }
    agent_spool_truncate(t);
    t->loff_cur = t->prefix_length = 0;
    t->sendable_end = t->base_offset = t->up_lim_loff = t->up_lim_loff_cur = 0;
  }
  return 0;
}

namespace {

// Sends the object's HOP request with the flags on a kept connection or a
// new one (fresh: always a new one); a request that goes, or a last connect
// that fails, makes a whole object's state scanning (to_scanning). 0 when
// it went or waits for the next connect attempt (the object left as it
// was), else what the failed scan's answer gives.
int send_scan(http_connection_ctl* ctl, http_endpoint* ep, int flags, bool to_scanning, bool fresh) {
  http_tmpfile* t = ep->tmpfile;
  // The connect makes one attempt per loop turn (the worker serves its
  // other slots meanwhile); after the last the object is not scanned.
  bool reused = false, later = false;
  SLoopSocket* s = fresh ? AgentCONNECT(1) : agent_daemon_take_paced(&t->connect_pace, &reused, &later);
  if (later) return 0;
  if (!fresh) t->sendable_end = agent_spool_size(t);
  if (to_scanning) t->state = TMPF_SCANNING;
  if (!s)
    return http_tmpfile_scan_response(
        agent_error_response(getstring("IDBA_DAEMON_UNREACHABLE|Cannot connect to the daemon")), ctl, ep);
  // The daemon sees the object alone, never what an earlier one left.
  agent_spool_drop_held(t);
  char peer[512] = "";
  if (ctl->dst_addr->length && ctl->peer_addr->length)
    snprintf(peer, sizeof peer, "%s|%s", http_str(ctl->dst_addr), http_str(ctl->peer_addr));
  std::string name = "unknown";
  if (ep->msg->url->length) name = std::string(ctl->ftp ? "ftp://" : "http://") + http_str(ep->msg->url);
  AgentCommandHOP_request(flags, s, "http", peer, t->fd, t->path, name.c_str(), 0, 0, 0, 0);
  // A new connection takes the small request at once: the select round
  // that would only report it writable is spared.
  if (s->want_write) {
    s->want_write = 0;
    s->DoWrite();
  }
  t->daemon = s;
  t->daemon_reused = reused;
  t->scan_flags = flags;
  t->scan_started = time(nullptr);
  return 0;
}

}  // namespace

int http_tmpfile_scan_request(http_connection_ctl* ctl, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  if (t->fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  if (t->daemon) abort();
  int flags = 0;
  bool to_scanning = true;
  if (t->partial && t->state == TMPF_COMPLETE) {
    flags = HOP_FLAG_FINAL;
  } else if (t->partial) {
    flags = HOP_FLAG_INTERMEDIATE;
    to_scanning = false;
  }
  if (t->gzip) flags |= HOP_FLAG_GZIP;
  // The daemon reads the deflate stream behind the prefix in either of its
  // forms once the prefix fits the body's first bytes; a failed fit fails
  // the object as a failed write does.
  if (t->deflate_fit && !agent_spool_zip_fit(t)) {
    t->spool_error = errno ? errno : EIO;
    return 0;
  }
  return send_scan(ctl, ep, flags, to_scanning, false);
}

int http_tmpfile_scan_response(DaemonRespRaw* r, http_connection_ctl* ctl, http_endpoint* ep) {
  http_tmpfile* t = ep->tmpfile;
  // A kept connection the daemon closed before any byte of the answer: the
  // object goes once more, on a new connection.
  if (t->daemon && t->daemon_reused && agent_daemon_unanswered(t->daemon, r)) {
    free(r);
    agent_tmpfile_release_daemon(t);
    t->daemon_reused = 0;
    return send_scan(ctl, ep, t->scan_flags, false, true);
  }
  agent_tmpfile_keep_daemon(t, r);
  int64_t scanned_size = t->sendable_end;  // what the scan judged
  t->size_known = -1;  // the daemon may have cleaned or emptied the object
  scan_av_code av = SCAN_AV_DAEMON_ERROR;
  buffer* scan_log = nullptr;
  const std::string failure = agent_hop_failure(r);
  hop_action action =
      AgentCommandHOP_response(r, &av, nullptr, &scan_log, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  summary(action, ctl, ep, get_scan_av_code_name(av));
  if (t->state == TMPF_SCANNING) t->state = TMPF_JUDGED;
  if (ep->msg->event_stream) {
    if (scan_log) BufferFree(scan_log);
    return events_verdict(action, ep);
  }
  buffer* log_text = http_buffer_new();
  if (action != HOP_ACTION_ACCEPTED && scan_log)
    scanlogs_parse(scan_log, http_scanlog_printer, log_text);
  else if (action != HOP_ACTION_ACCEPTED)
    http_html_escape(log_text, failure.c_str());  // no verdict came: the page says why, as the log does
  if (scan_log) BufferFree(scan_log);
  const char* tmpl = nullptr;
  if (av == SCAN_AV_CLEAN_UNUSED || av == SCAN_AV_NOT_SCANNED || av == SCAN_AV_DAEMON_ERROR)
    tmpl = setup.http_template_notscanned;
  else if ((av >= SCAN_AV_CLEAN && av <= SCAN_AV_EXCLUDED) || av == SCAN_AV_INFECTED)
    tmpl = setup.http_template_infected;
  int result = 0;
  if (t->partial && action != HOP_ACTION_ACCEPTED) {
    if (ep->type == ENDPOINT_SERVER && ep->msg->url->length) http_urlb_cache_checkadd(http_str(ep->msg->url), http_clock());
    if (setup.lt_infected_alert_enabled && !setup.lt_intermediate_scan_enabled)
      run_alert_script(ctl, ep, http_str(log_text));
    if (t->header_sent) {
      http_tmpfile_set_sf_sent(ep);
      result = 1;
    } else if (tmpl) {
      template_reply(ctl, ep, tmpl, http_str(log_text));
    } else {
      http_tmpfile_set_sf_sent(ep);
      result = 1;
    }
  } else if (t->partial) {
    if (!t->header_sent) header_release(ctl, ep);
    http_tmpfile_set_sf_speed(ep, t->state == TMPF_JUDGED);
    http_tmpfile_set_sf_limit(ep);
  } else if (action != HOP_ACTION_ACCEPTED) {
    if (tmpl) {
      template_reply(ctl, ep, tmpl, http_str(log_text));
    } else {
      http_tmpfile_set_sf_sent(ep);
      result = 1;
    }
  } else {
    // An object found clean is the one the scan read: its size is known.
    if (av == SCAN_AV_CLEAN && !ctl->ftp) t->size_known = scanned_size;
    if (av == SCAN_AV_CLEANED || av == SCAN_AV_DELETED || ctl->ftp)
      ep->msg->content_length = agent_spool_size(t) - t->prefix_length;
    t->loff_cur = t->prefix_length;
    http_provide_header_complete(ctl, ep);
    http_cat_buffer(ep->ctl->forward_queue, ep->msg->output_header);
    BufferClear(ep->msg->output_header);
    t->sendable_end = agent_spool_size(t);
    http_tmpfile_set_sf_speed(ep, 1);
    http_tmpfile_set_sf_limit(ep);
  }
  BufferFree(log_text);
  return result;
}
