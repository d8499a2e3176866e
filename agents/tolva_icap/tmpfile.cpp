// The ICAP spool: the encapsulated body of a request, held in the endpoint's
// unlinked temporary file (its I/O in agent/spool.h) until the scanning
// daemon has judged it. Owns the spool record with its file, which prefixes
// the body gets, the size limit, long transfers (intermediate
// scans or deferred sending), paced release as ICAP chunks, the HOP exchange
// and the verdicts (204, the body as the daemon left it, a refusal page),
// the ISTag update and the alert script. The daemon gets the descriptor,
// never the path; the client gets only what the file holds after a verdict.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/notice.h"
#include "agent/script.h"
#include "agent/spool.h"
#include "agent/verdict.h"
#include "icap.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

constexpr size_t kPiece = 4096;
// Spool bytes queued for the client in one pass of the select loop.
constexpr size_t kSendBurst = 262144;

void dbg_tmpf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dbg_tmpf(const char* format, ...) {
  if (!icap_log_wanted(LOG_CLASS_DEBUG_TMPF)) return;
  va_list ap;
  va_start(ap, format);
  vdo_log(0, LOG_CLASS_DEBUG_TMPF, "debug_tmpf", format, ap);
  va_end(ap);
}

int spool_fd(const icap_tmpfile* t) { return t->file ? t->fd : -1; }

void release_daemon(icap_tmpfile* t) { agent_tmpfile_release_daemon(t); }

const char* method_or(const icap_endpoint* ep) {
  return ep->msg_info->icap_method->length ? icap_str(ep->msg_info->icap_method) : "UNK";
}
const char* url_or(const icap_endpoint* ep) {
  return ep->msg_info->url->length ? icap_str(ep->msg_info->url) : "unknown";
}

// Releases the whole file at unlimited speed.
void release_all(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  t->sendable_end = std::max(icap_tmpfile_size(t), t->loff_cur);
  icap_tmpfile_set_sf_speed(ep, 1);
  icap_tmpfile_set_sf_limit(ep);
}

// The 200 header before the final verdict.
void header_release(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  t->loff_cur = t->prefix_length;
  icap_queue_header(cctl, ep);
  t->header_sent = 1;
}

void refusal_page(icap_endpoint* ep, const char* tmpl, const char* log_text) {
  buffer* page = icap_tmpfile_template_format(tmpl, log_text);
  icap_block_answer(ep, page);
  BufferFree(page);
}

void alert_script(const icap_endpoint* ep, const buffer* log_text) {
  const char* script = setup.lt_infected_alert_script_file;
  const char* slash = script ? strrchr(script, '/') : nullptr;
  if (!slash || access(script, F_OK) != 0) return;
  std::vector<std::string> vars;
  const icap_endpoint_msg_info* m = ep->msg_info;
  if (m->url->length) vars.push_back(std::string("TOLVA_ICAP_SOURCE=") + icap_str(m->url));
  if (m->icap_method->length) vars.push_back(std::string("TOLVA_ICAP_METHOD=") + icap_str(m->icap_method));
  if (log_text)
    vars.push_back(std::string("TOLVA_ICAP_LOG=") +
                   std::string(icap_str(log_text), std::min(log_text->length, (size_t)8192)));
  agent_run_script(script, slash + 1, vars, 0);
}

// Appends one chunk of the file's bytes to the output.
void queue_chunk(icap_endpoint* ep, const char* data, size_t n) {
  if (!n) return;
  buffer* out = ep->ctl->out_buf;
  icap_catf(out, "%zx\r\n", n);
  icap_cat(out, data, n);
  icap_cats(out, "\r\n");
}

// Sends the rest of the chunk being sent from the file, after the output
// that precedes it: 0 when the chunk is complete, 1 when the socket takes no
// more for now, -1 on a failed send (logged) or a file that ends early.
int send_chunk_data(icap_endpoint* ep, int64_t* budget) {
  icap_tmpfile* t = ep->tmpfile;
  icap_endpoint_ctl* c = ep->ctl;
  if (c->out_buf->length) {
    if (icap_send_client(ep, true) != 0) return -1;
    if (c->out_buf->length) return 1;
  }
  while (t->chunk_left > 0) {
    int64_t at = t->loff_cur;
    errno = EBADF;
    ssize_t n = t->file ? agent_spool_sendfile(t, c->sock, &at, (size_t)t->chunk_left) : -1;
    if (n < 0 && errno == EAGAIN) return 1;
    if (n <= 0) {
      if (n == 0)
        do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
               tolva_strerror(EIO));
      else
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Cannot write to client: %s", tolva_strerror(errno));
      return -1;
    }
    t->loff_cur += n;
    t->chunk_left -= n;
    *budget -= n;
    c->last_write_ms = icap_now_ms();
  }
  return 0;
}

}  // namespace

// ---- records -----------------------------------------------------------------

icap_tmpfile* icap_tmpfile_init() {
  auto* t = static_cast<icap_tmpfile*>(xcalloc(1, sizeof(icap_tmpfile)));
  agent_spool_open(t, "icaptmp");
  t->next_scan = setup.transfer_delay;
  t->event_line_start = 1;
  return t;
}

void icap_tmpfile_deinit(icap_tmpfile* t) {
  if (!t) return;
  release_daemon(t);
  if (t->file) qvn_file_close(t->file);
  free(t);
}

void icap_tmpfile_reset(icap_tmpfile* t) {
  // A scan given up on leaves a file the daemon may have rewritten.
  if (t->daemon) t->size_known = -1;
  agent_tmpfile_reset(t, setup.transfer_delay);
  t->stall_scan = 0;
  t->deflate_fit = 0;
  t->chunk_left = 0;
  t->event_end = t->event_scan_end = 0;
  t->event_line_start = 1;
  t->connect_pace = agent_connect_pace{};
  t->spool_error = 0;
  agent_spool_truncate(t);
}

void icap_tmpfile_start(icap_tmpfile* t) {
  t->mark_time = icap_clock();
  t->state = TMPF_RECEIVING;
}

int64_t icap_tmpfile_size(icap_tmpfile* t) { return agent_spool_size(t); }

void icap_tmpfile_set_sf_sent(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  t->loff_cur = t->sendable_end = t->base_offset = t->up_lim_loff = t->up_lim_loff_cur = 0;
  t->prefix_length = 0;
  t->chunk_left = 0;
  agent_spool_truncate(t);
  t->state = TMPF_JUDGED;
  t->header_sent = 0;
  t->send_state = SEND_DONE;
  ep->ctl->responses++;
}

void icap_tmpfile_set_sf_speed(icap_endpoint* ep, int unlimited) {
  agent_tmpfile_set_speed(ep->tmpfile, icap_clock(), setup.transfer_delay, unlimited);
}

void icap_tmpfile_set_sf_limit(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  t->send_state = SEND_SENDING;
  if (t->speed < 0) {
    t->up_lim_loff_cur = t->up_lim_loff;
  } else {
    int64_t lim = t->base_offset + t->speed * (icap_clock() - t->mark_time + 1);
    t->up_lim_loff_cur = std::min(lim, t->up_lim_loff);
  }
  dbg_tmpf("set limit: speed = %ld, loff_cur = %ld, up_lim_loff_cur = %ld, up_lim_loff = %ld", (long)t->speed,
           (long)t->loff_cur, (long)t->up_lim_loff_cur, (long)t->up_lim_loff);
}

int icap_tmpfile_is_sent(icap_endpoint* ep) { return agent_tmpfile_is_sent(ep->tmpfile); }

void icap_tmpfile_unscannable(icap_endpoint* ep, const char* status, const char* page_text) {
  log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, method_or(ep), url_or(ep), status);
  icap_tmpfile_set_sf_sent(ep);
  refusal_page(ep, setup.http_template_notscanned, page_text);
}

int icap_tmpfile_add_zip_header(icap_tmpfile* t) { return agent_spool_zip_prefix(t) ? 0 : 1; }

int icap_tmpfile_add_multipart_header(icap_tmpfile* t, const char* content_type) {
  return agent_spool_multipart_prefix(t, content_type) ? 0 : 1;
}

// ---- the per-pass step ------------------------------------------------------

int icap_tmpfile_stall_watch(const icap_endpoint* ep) {
  const icap_tmpfile* t = ep->tmpfile;
  return t->state == TMPF_RECEIVING && t->header_sent && !t->daemon;
}

int icap_tmpfile_stalled(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  // The proxy stops only with its buffer full, which it then writes out:
  // less new body than that since the last scan is a slow origin, not a
  // stalled proxy.
  return icap_tmpfile_stall_watch(ep) && icap_now_ms() - ep->ctl->last_read_ms >= ICAP_STALL_MS &&
         icap_tmpfile_size(t) - t->sendable_end >= (int64_t)ICAP_HOLD_MAX;
}

namespace {

// The object whose body the spool could not take: not scanned. Its answer
// not begun, it is the not-scanned page; else the connection ends, the only
// way left to tell that the body is cut.
int spool_failed(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  if (t->daemon || t->send_state == SEND_DONE) return 0;  // a pending scan's answer comes first
  log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, method_or(ep), url_or(ep), "spool write failed");
  const bool begun = t->header_sent;
  icap_tmpfile_set_sf_sent(ep);
  if (begun) return 1;
  buffer* text = icap_buffer_new();
  icap_cats(text, "Cannot write to temporary file: ");
  icap_cats(text, tolva_strerror(t->spool_error));
  icap_cats(text, ": ");
  http_html_escape(text, url_or(ep));
  refusal_page(ep, setup.http_template_notscanned, icap_str(text));
  BufferFree(text);
  return 0;
}

}  // namespace

// ---- event streams ------------------------------------------------------------

void icap_tmpfile_events_start(icap_connection_ctl* cctl, icap_endpoint* ep) {
  header_release(cctl, ep);
  ep->tmpfile->partial = 1;
}

void icap_tmpfile_note_events(icap_tmpfile* t, int64_t at, const char* p, size_t n) {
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
}

namespace {

// Events judged but not yet delivered, beyond which the stream is cut.
int64_t events_limit() { return setup.scan_obj_max_size > 0 ? setup.scan_obj_max_size : (int64_t)ICAP_QUEUE_MAX; }

// Once every judged event has gone out and the delivered part outgrows
// twice the history, the oldest delivered bytes leave the spool: the last
// ICAP_EVENTS_HISTORY of them stay, to be judged again with what follows.
// False on a read or write failure (logged).
bool events_compact(icap_tmpfile* t) {
  if (t->loff_cur < t->sendable_end || t->loff_cur < 2 * ICAP_EVENTS_HISTORY) return true;
  const int64_t from = t->loff_cur - ICAP_EVENTS_HISTORY, size = icap_tmpfile_size(t);
  std::string rest((size_t)(size - from), '\0');
  if (agent_spool_read(t, from, rest.data(), rest.size()) != (ssize_t)rest.size()) return false;
  agent_spool_truncate(t);
  if (!agent_spool_write(t, 0, rest.data(), rest.size())) return false;
  for (int64_t* at : {&t->loff_cur, &t->sendable_end, &t->base_offset, &t->up_lim_loff, &t->up_lim_loff_cur,
                      &t->event_end, &t->event_scan_end})
    *at = *at > from ? *at - from : 0;
  return true;
}

// An event stream's step: the whole events that came since the last
// verdict are judged together with the stream before them (as far as the
// spool holds it), once the events judged before have gone out; at the
// stream's end the rest is judged too. 1 ends the connection (a failure,
// or more events waiting than the limit allows).
int events_process(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  // Before its header (a preview not yet ended) nothing of it goes out.
  if (!t->header_sent || t->daemon || t->send_state == SEND_SENDING || t->state == TMPF_SCANNING ||
      t->state == TMPF_JUDGED)
    return 0;
  if (!events_compact(t)) return 1;
  const int64_t size = icap_tmpfile_size(t);
  const int64_t end = t->state == TMPF_COMPLETE ? size : t->event_end;
  if (end > t->sendable_end) {
    t->event_scan_end = end;
    dbg_tmpf("Process file: Event stream scan");
    return icap_tmpfile_scan_request(cctl, ep) != 0 ? 1 : 0;
  }
  if (t->state == TMPF_COMPLETE) {
    // Everything is judged and delivered: the last chunk follows.
    t->state = TMPF_JUDGED;
    release_all(ep);
    return 0;
  }
  if (size - t->sendable_end > events_limit()) {
    log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, method_or(ep), url_or(ep), "exceeded scan_obj_max_size");
    icap_tmpfile_set_sf_sent(ep);
    return 1;
  }
  return 0;
}

// The verdict on a batch of events: clean ones go out; anything else ends
// the stream (its header is out: only the close can tell the client) and
// remembers its URL.
int events_verdict(hop_action action, icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  icap_endpoint_msg_info* m = ep->msg_info;
  if (action != HOP_ACTION_ACCEPTED) {
    if (m->url->length) icap_urlb_cache_checkadd(icap_str(m->url), icap_clock());
    icap_tmpfile_set_sf_sent(ep);
    return 1;
  }
  t->sendable_end = t->event_scan_end;
  icap_tmpfile_set_sf_speed(ep, 1);
  icap_tmpfile_set_sf_limit(ep);
  return 0;
}

}  // namespace

int icap_tmpfile_due(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  if (!ep->msg_info->event_stream || !t->header_sent || t->daemon || t->connect_pace.retry_ms ||
      t->send_state == SEND_SENDING || t->send_state == SEND_DONE)
    return 0;
  return t->state == TMPF_COMPLETE || (t->state == TMPF_RECEIVING && t->event_end > t->sendable_end);
}

int icap_tmpfile_process(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  icap_endpoint_msg_info* m = ep->msg_info;
  if (t->spool_error) return spool_failed(ep);
  // A piece scanned alone says nothing of the object it belongs to: the
  // pieces would reach the client unscanned as a whole. A body in a coding
  // the daemon does not read would be judged by bytes nobody decoded (an
  // empty one has nothing to hide). Either is answered once; the rest of
  // the body is read and dropped.
  const char* unscannable = m->piece ? "partial content"
                            : m->unreadable_coding && m->body_total > 0 ? "unreadable content encoding"
                                                                        : nullptr;
  if (unscannable) {
    if (t->daemon || t->send_state == SEND_DONE) return 0;
    if (t->partial || t->header_sent) {
      log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, method_or(ep), url_or(ep), unscannable);
      icap_tmpfile_set_sf_sent(ep);
      return 1;
    }
    icap_tmpfile_unscannable(ep, unscannable,
                             m->piece ? "PARTIAL CONTENT NOT SCANNED" : "UNREADABLE CONTENT ENCODING NOT SCANNED");
    return 0;
  }
  // A stream's size limit is on what it holds, not on its total.
  if (m->event_stream) return t->send_state == SEND_DONE ? 0 : events_process(cctl, ep);
  const int64_t now = icap_clock();
  if (setup.scan_obj_max_size != 0 && m->body_total > setup.scan_obj_max_size) {
    // The answer given, the rest of the body is read and dropped: the
    // request is not answered again.
    if (t->daemon || t->send_state == SEND_DONE) return 0;
    if (setup.scan_obj_max_size_accepted) {
      // The early header may already have gone: one answer per request.
      if (!t->header_sent) header_release(cctl, ep);
      t->partial = 1;
      if (t->state == TMPF_COMPLETE) {
        log_inet_transfer_scan_action(HOP_ACTION_ACCEPTED, method_or(ep), url_or(ep), "exceeded scan_obj_max_size");
        t->state = TMPF_JUDGED;
        release_all(ep);
      } else if (t->state == TMPF_RECEIVING && t->mark_time &&
                 (t->mark_time < now || (t->send_state == SEND_WAIT && icap_tmpfile_size(t) > t->loff_cur))) {
        // What came goes on as soon as what came before it has gone: a
        // proxy that reads the origin only while the answer flows would
        // otherwise get one release a second.
        dbg_tmpf("Process file: exceeded scan_obj_max_size - mode allow part");
        release_all(ep);
      }
      return 0;
    }
    log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, method_or(ep), url_or(ep), "exceeded scan_obj_max_size");
    // An answer whose header went out ahead of the verdict (a large
    // response, for the proxy's sake) can only be broken off: a page there
    // would be a second answer inside the first one's body.
    const bool begun = t->partial || t->header_sent;
    icap_tmpfile_set_sf_sent(ep);
    if (begun) return 1;
    refusal_page(ep, setup.http_template_notscanned, "EXCEEDED OBJECT SIZE LIMIT");
    return 0;
  }
  if (t->state == TMPF_COMPLETE && !t->daemon) {
    dbg_tmpf("Process file: Complete scan");
    return icap_tmpfile_scan_request(cctl, ep) != 0 ? 1 : 0;
  }
  if (t->state == TMPF_RECEIVING && !t->header_sent && m->body_total >= (int64_t)ICAP_HOLD_MAX &&
      strcmp(icap_str(m->icap_method), "RESPMOD") == 0) {
    // A caching proxy reads no more of a response than its body buffer
    // holds until the answer has begun: the header goes out, the body stays
    // held until the verdict.
    dbg_tmpf("Process file: Early header");
    header_release(cctl, ep);
  }
  if (icap_tmpfile_stalled(ep)) {
    // Once its buffer is full again such a proxy waits for more of the
    // answer: the body is scanned as far as it came and that part goes out,
    // as in a long transfer.
    dbg_tmpf("Process file: Stalled body, intermediate scan");
    t->partial = 1;
    t->stall_scan = 1;
    return icap_tmpfile_scan_request(cctl, ep) != 0 ? 1 : 0;
  }
  if (t->state == TMPF_RECEIVING && t->next_scan != 0 && t->mark_time && now - t->mark_time >= t->next_scan) {
    t->partial = 1;
    if (setup.lt_intermediate_scan_enabled) {
      if (!t->daemon) {
        dbg_tmpf("Process file: Intermediate scan");
        if (icap_tmpfile_scan_request(cctl, ep) != 0) return 1;
        t->next_scan += setup.transfer_delay;
      }
    } else {
      dbg_tmpf("Process file: Deferred send");
      if (!t->header_sent) header_release(cctl, ep);
      t->sendable_end = std::max(icap_tmpfile_size(t) - (int64_t)kPiece, t->loff_cur);
      t->next_scan = 1;
      icap_tmpfile_set_sf_speed(ep, 1);
      icap_tmpfile_set_sf_limit(ep);
    }
  }
  return 0;
}

// ---- scanning and the verdict -----------------------------------------------

namespace {

void send_scan(icap_endpoint* ep, SLoopSocket* s, int flags, int fd) {
  icap_tmpfile* t = ep->tmpfile;
  AgentCommandHOP_request(flags, s, "icap", nullptr, fd, t->path, url_or(ep), 0, 0, 0, 0);
  // The request goes out now, not after a select pass that only finds the
  // new socket writable.
  if (s->want_write) {
    s->want_write = 0;
    s->DoWrite();
  }
  t->daemon = s;
  t->daemon_reused = 0;
  t->scan_flags = flags;
  t->scan_started = time(nullptr);
}

}  // namespace

int icap_tmpfile_scan_request(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  int fd = spool_fd(t);
  if (fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           tolva_strerror(EBADF));
    return 1;
  }
  if (t->daemon) abort();
  // The connect makes one attempt per loop turn (the worker serves its
  // other slots meanwhile); after the last the object is not scanned.
  bool reused = false, later = false;
  SLoopSocket* s = agent_daemon_take_paced(&t->connect_pace, &reused, &later);
  if (later) return 0;
  t->sendable_end = icap_tmpfile_size(t);
  int flags;
  if (!t->partial) {
    flags = 0;
    t->state = TMPF_SCANNING;
  } else if (t->state == TMPF_COMPLETE) {
    flags = HOP_FLAG_FINAL;
    t->state = TMPF_SCANNING;
  } else {
    flags = HOP_FLAG_INTERMEDIATE;
  }
  if (t->gzip) flags |= HOP_FLAG_GZIP;
  if (!s)
    return icap_tmpfile_scan_response(
        agent_error_response(getstring("IDBA_DAEMON_UNREACHABLE|Cannot connect to the daemon")), cctl, ep);
  send_scan(ep, s, flags, fd);
  t->daemon_reused = reused;
  return 0;
}

int icap_tmpfile_scan_response(DaemonRespRaw* reply, icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  icap_endpoint_msg_info* m = ep->msg_info;
  // A kept connection the daemon closed before any byte of the answer: the
  // object goes once more, on a new connection.
  if (t->daemon && t->daemon_reused && agent_daemon_unanswered(t->daemon, reply)) {
    agent_tmpfile_release_daemon(t);
    // One attempt, the worker never waiting: a daemon that is down gives
    // the object as not scanned at once.
    if (SLoopSocket* s = AgentCONNECT(1)) {
      free(reply);
      send_scan(ep, s, t->scan_flags, spool_fd(t));
      return 0;
    }
  }
  agent_tmpfile_keep_daemon(t, reply);
  // The daemon may have rewritten the object (cleaned it).
  t->size_known = -1;
  const int stall_scan = t->stall_scan;
  t->stall_scan = 0;
  scan_av_code av = SCAN_AV_DAEMON_ERROR;
  buffer* scan_log = nullptr;
  uint32_t word28 = 0;
  const std::string failure = agent_hop_failure(reply);
  hop_action action =
      AgentCommandHOP_response(reply, &av, nullptr, &scan_log, nullptr, &word28, nullptr, nullptr, nullptr, nullptr);
  if (word28 != 0) icap_istag_set(word28);
  log_inet_transfer_scan_action(action, method_or(ep), url_or(ep), get_scan_av_code_name(av));
  if (t->state == TMPF_SCANNING) t->state = TMPF_JUDGED;

  buffer* log_text = nullptr;
  if (action != HOP_ACTION_ACCEPTED && scan_log) {
    log_text = icap_buffer_new();
    scanlogs_parse(scan_log, http_scanlog_printer, log_text);
  } else if (action != HOP_ACTION_ACCEPTED && !failure.empty()) {
    // No verdict came: the page says why, as the log line does.
    log_text = icap_buffer_new();
    http_html_escape(log_text, failure.c_str());
  }
  const char* tmpl = (av == SCAN_AV_CLEAN_UNUSED || av == SCAN_AV_NOT_SCANNED || av == SCAN_AV_DAEMON_ERROR)
                         ? setup.http_template_notscanned
                         : setup.http_template_infected;
  int result = 0;
  if (m->event_stream) {
    result = events_verdict(action, ep);
  } else if (t->partial) {
    if (action == HOP_ACTION_ACCEPTED) {
      if (!t->header_sent) header_release(cctl, ep);
      icap_tmpfile_set_sf_speed(ep, t->state == TMPF_JUDGED || stall_scan);
      icap_tmpfile_set_sf_limit(ep);
    } else {
      if (strcmp(icap_str(m->icap_method), "RESPMOD") == 0 && m->url->length)
        icap_urlb_cache_checkadd(icap_str(m->url), icap_clock());
      if (setup.lt_infected_alert_enabled && !setup.lt_intermediate_scan_enabled) alert_script(ep, scan_log ? log_text : nullptr);
      if (t->header_sent) {
        icap_tmpfile_set_sf_sent(ep);
        result = 1;
      } else {
        refusal_page(ep, tmpl, icap_str(log_text));
        icap_tmpfile_set_sf_sent(ep);
      }
    }
  } else if (action != HOP_ACTION_ACCEPTED) {
    if (t->header_sent) {
      // The answer has begun: it can only be broken off, and the URL is
      // remembered so that the next request for it gets the page.
      if (strcmp(icap_str(m->icap_method), "RESPMOD") == 0 && m->url->length)
        icap_urlb_cache_checkadd(icap_str(m->url), icap_clock());
      icap_tmpfile_set_sf_sent(ep);
      result = 1;
    } else {
      refusal_page(ep, tmpl, icap_str(log_text));
      icap_tmpfile_set_sf_sent(ep);
    }
  } else if (av == SCAN_AV_CLEAN && m->allow_204 && !t->header_sent) {
    buffer* out = ep->ctl->out_buf;
    icap_cats(out, "ICAP/1.0 204 Not modified\r\n");
    icap_istag_append(out);
    icap_cats(out, "\r\n");
    if (cctl->client_close) icap_cats(out, "Connection: close\r\n");
    icap_cats(out, "Encapsulated: null-body=0\r\n\r\n");
    icap_tmpfile_set_sf_sent(ep);
  } else {
    if (!t->header_sent) icap_queue_header(cctl, ep);
    icap_tmpfile_set_sf_speed(ep, t->state == TMPF_JUDGED);
    icap_tmpfile_set_sf_limit(ep);
  }
  if (log_text) BufferFree(log_text);
  if (scan_log) BufferFree(scan_log);
  return result;
}

uint32_t icap_istag_probe() {
  char path[1024];
  _qvn_file_t_* file = qvn_get_temp_file_unlinked("icaptmp", path, sizeof path, nullptr);
  if (!file) return 0;
  uint32_t word28 = 0;
  if (SLoopSocket* s = AgentCONNECT(1)) {
    AgentCommandHOP_request(0, s, "icap", nullptr, qvn_file_fileno(file), path, "ISTag", 0, 0, 0, 0);
    AgentCommandHOP_response(agent_wait_response(s), nullptr, nullptr, nullptr, nullptr, &word28, nullptr, nullptr,
                             nullptr, nullptr);
    s->Release();
  }
  qvn_file_close(file);
  return word28;
}

// ---- sending -----------------------------------------------------------------

int icap_tmpfile_send(icap_endpoint* ep) {
  icap_tmpfile* t = ep->tmpfile;
  if (ep->ctl->out_buf->length > ICAP_QUEUE_MAX) return 0;
  dbg_tmpf("tmpfile send: loff_cur = %ld, up_lim_loff_cur = %ld, up_lim_loff = %ld", (long)t->loff_cur,
           (long)t->up_lim_loff_cur, (long)t->up_lim_loff);
  if (t->up_lim_loff_cur < t->loff_cur) t->up_lim_loff_cur = t->loff_cur;
  static thread_local char data[kSendBurst];
  int64_t budget = (int64_t)kSendBurst;
  if (t->state == TMPF_JUDGED && !t->daemon) {
    // The verdict is final and nothing writes the file in place any more
    // (it is only emptied, which leaves pages still being sent alone): its
    // bytes go from the file to the socket without a copy, each burst as
    // one chunk.
    const int64_t size = icap_tmpfile_size(t);
    for (;;) {
      if (t->chunk_left > 0) {
        int r = send_chunk_data(ep, &budget);
        if (r != 0) return r < 0 ? -1 : 0;
        icap_cats(ep->ctl->out_buf, "\r\n");
      }
      int64_t n = std::min({t->up_lim_loff_cur - t->loff_cur, size - t->loff_cur, budget});
      if (n <= 0) break;
      icap_catf(ep->ctl->out_buf, "%zx\r\n", (size_t)n);
      t->chunk_left = n;
    }
  } else {
    // Several pieces per pass: one piece per select pass would hold a large
    // body to a few megabytes a second.
    while (budget > 0 && t->loff_cur < t->up_lim_loff_cur) {
      size_t want = (size_t)std::min(t->up_lim_loff_cur - t->loff_cur, budget);
      ssize_t got = agent_spool_read(t, t->loff_cur, data, want);
      if (got < 0) return -1;
      for (ssize_t off = 0; off < got; off += (ssize_t)kPiece)
        queue_chunk(ep, data + off, (size_t)std::min<ssize_t>(got - off, (ssize_t)kPiece));
      t->loff_cur += got;
      budget -= got;
      // The file ends before the window does: what is there has gone out.
      if ((size_t)got < want) break;
    }
  }
  // The burst used up, more of the window waits for the next pass.
  if (budget <= 0 && t->loff_cur < t->up_lim_loff_cur) return 0;
  const int64_t size = icap_tmpfile_size(t);
  if (t->state == TMPF_JUDGED && t->loff_cur >= size) {
    buffer* out = ep->ctl->out_buf;
    // The client's trailer lines were never scanned: they are dropped, as
    // the HTTP agent drops a message's trailers.
    icap_cats(out, "0\r\n\r\n");
    BufferClear(ep->msg_info->trailer);
    icap_tmpfile_set_sf_sent(ep);
    return 0;
  }
  t->send_state = SEND_WAIT;
  if (t->speed < 0 && setup.scan_obj_max_size != 0 && setup.scan_obj_max_size < size &&
      setup.scan_obj_max_size_accepted && !ep->msg_info->event_stream) {
    dbg_tmpf("Truncate sent file data");
    while (t->loff_cur < size) {
      ssize_t r =
          agent_spool_read(t, t->loff_cur, data, (size_t)std::min<int64_t>(size - t->loff_cur, (int64_t)kPiece));
      if (r < 0) return -1;
      if (r == 0) break;
      queue_chunk(ep, data, (size_t)r);
      t->loff_cur += r;
    }
    agent_spool_truncate(t);
    t->loff_cur = t->sendable_end = t->base_offset = t->up_lim_loff = t->up_lim_loff_cur = 0;
    t->prefix_length = 0;
  }
  return 0;
}

// ---- pages -------------------------------------------------------------------

buffer* icap_tmpfile_template_format(const char* tmpl, const char* log_text) {
  return http_tmpfile_template_format(tmpl, log_text);
}
