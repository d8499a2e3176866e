// The ICAP endpoint: the line-driven phase machine that reads one ICAP
// request after the other from a connection's input (request line, ICAP
// headers, the encapsulated HTTP headers, the chunked body into the spool)
// and the framing of every answer that the verdict does not make: 501, 505,
// 404, OPTIONS, the 200 header that echoes the encapsulated header, and the
// block answer. Owns the endpoint's records and buffers. Every byte comes
// from the client: lines, header blocks and chunk sizes are bounded, and a
// client beyond a bound is closed, never buffered without end.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/chunkline.h"
#include "agent/codings.h"
#include "agent/credentials.h"
#include "agent/http1.h"
#include "agent/notice.h"
#include "agent/spool.h"
#include "icap.h"
#include "log/log.h"
#include "misc/format.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

bool contains_nocase(const buffer* b, const char* needle) {
  return strcasestr(icap_str(b), needle) != nullptr;
}

bool equals(const buffer* b, const char* text) { return strcmp(icap_str(b), text) == 0; }

bool starts_nocase(const buffer* b, const char* prefix) {
  return strncasecmp(icap_str(b), prefix, strlen(prefix)) == 0;
}

void log_piece(const icap_endpoint* ep) {
  if (!icap_log_wanted(LOG_CLASS_DEBUG_COMM)) return;
  const icap_endpoint_ctl* c = ep->ctl;
  std::string text = agent_redact_credentials(std::string_view(icap_str(c->line_buf), c->line_buf->length));
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "C[%d] phase[%d]: [%zu][%s]", c->sock, (int)c->phase,
         c->line_buf->length, text.c_str());
}

// The error answers that end the connection.
void error_answer(icap_endpoint* ep, const char* status) {
  buffer* out = ep->ctl->out_buf;
  icap_cats(out, status);
  icap_cats(out, "\r\n");
  icap_istag_append(out);
  icap_cats(out, "\r\nEncapsulated: null-body=0\r\nConnection: close\r\n\r\n");
}

size_t header_bytes(const icap_endpoint_msg_info* m) {
  return m->req_hdr->length + m->res_hdr->length + m->trailer->length;
}

// The prefixes of a body whose header named these values. A failed write
// (logged by the spool; a full disk) fails that object as a failed body
// write does: the body is read and dropped, and the answer is the
// not-scanned page.
// A body in a coding the daemon does not read is not spooled for a scan:
// it gets the not-scanned page (see icap_tmpfile_process).
void write_prefixes(icap_endpoint* ep, const buffer* content_type, const buffer* content_encoding) {
  icap_tmpfile* t = ep->tmpfile;
  const body_coding coding = agent_body_coding(std::string_view(icap_str(content_encoding), content_encoding->length));
  if (coding == body_coding::unreadable) {
    ep->msg_info->unreadable_coding = 1;
    return;
  }
  if (t->spool_error) return;
  bool ok = true;
  if (contains_nocase(content_type, "multipart"))
    ok = icap_tmpfile_add_multipart_header(t, icap_str(content_type)) == 0;
  if (ok && coding == body_coding::deflate) {
    ok = icap_tmpfile_add_zip_header(t) == 0;
    // Which of its two forms the body is in shows with its first bytes.
    if (ok) t->gzip = t->deflate_fit = 1;
  }
  if (!ok) t->spool_error = errno ? errno : EIO;
}

// After the encapsulated headers: the null-body answer at once, or the body.
int headers_done(icap_connection_ctl* cctl, icap_endpoint* ep) {
  if (ep->msg_info->has_null_body) {
    // No body: nothing of it waits in the spool, whatever a prefix did.
    ep->tmpfile->spool_error = 0;
    icap_queue_header(cctl, ep);
    ep->ctl->responses++;
    return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 0);
  }
  icap_tmpfile_start(ep->tmpfile);
  // A preview is answered 100 Continue or by a final answer after its end,
  // never in its middle: the stream's answer begins there.
  if (ep->msg_info->event_stream && !ep->msg_info->has_preview) icap_tmpfile_events_start(cctl, ep);
  return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_CHUNK, 0);
}

// An event stream is delivered event by event only when the client asked
// for one: an object that merely calls itself a stream (a file served as
// text/event-stream) is judged whole, like any other.
bool is_event_stream(const icap_endpoint_msg_info* m) {
  return m->wants_events && !m->piece && !m->unreadable_coding && !m->res_content_encoding->length &&
         starts_nocase(m->res_content_type, "text/event-stream") && m->reader->head.status == 200;
}

// The reader starts on an encapsulated head of the kind.
void begin_head(icap_endpoint_msg_info* m, http1_kind kind) {
  m->reader->head.kind = kind;
  http1_reader_reset(m->reader);
}

// One line of an encapsulated head into its reader: HTTP1_MORE while the
// head goes on, HTTP1_DONE when it is whole, or the reader's refusal.
http1_result read_head_line(icap_endpoint* ep) {
  buffer* line = ep->ctl->line_buf;
  size_t used = 0;
  http1_result r = http1_read(ep->msg_info->reader, icap_str(line), line->length, &used);
  BufferClear(line);
  // An encapsulated request needs its request line.
  if (r == HTTP1_DONE && ep->msg_info->reader->head.start_empty) r = HTTP1_BAD_START_LINE;
  return r;
}

// An encapsulated head the reader refuses (a bare CR, a folded line,
// differing lengths, ...) would reach a receiver that reads it otherwise:
// it is answered with the not-scanned page, and the connection closes.
int refuse_head(icap_connection_ctl* cctl, icap_endpoint* ep, http1_result why) {
  // A client beyond the bounds is closed, not answered.
  if (why == HTTP1_LINE_TOO_LONG || why == HTTP1_HEAD_TOO_LARGE) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Encapsulated header too long, close connection");
    return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 2);
  }
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Encapsulated header refused: %s", http1_result_text(why));
  std::string text = std::string("UNREADABLE HTTP HEADER: ") + http1_result_text(why);
  icap_tmpfile_unscannable(ep, "unreadable HTTP header", text.c_str());
  return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 1);
}

// The values the agent acts on, from the fields as parsed. Several
// Content-Encoding fields are one list of codings, applied in turn; of
// several Content-Types the last counts.
void head_values(const http1_head& h, buffer* content_encoding, buffer* content_type) {
  std::string codings;
  for (const http1_field& f : h.fields) {
    if (f.id == HTTP1_CONTENT_ENCODING) agent_codings_join(&codings, http1_field_value(h, f));
    if (f.id == HTTP1_CONTENT_TYPE) {
      BufferClear(content_type);
      const std::string_view v = http1_field_value(h, f);
      icap_cat(content_type, v.data(), v.size());
    }
  }
  BufferClear(content_encoding);
  icap_cat(content_encoding, codings.data(), codings.size());
}

// The encapsulated head as the answer echoes it: its start line and fields
// as they were parsed, never the bytes as they came. A length that is not
// 0 goes (the body travels chunked; only the answer to a HEAD has none);
// the request a REQMOD lets through asks for the whole object (a piece
// would be scanned alone, and the pieces put together on the client
// unscanned) and offers the origin only the codings the daemon reads.
// A head whose echo differs from what came (beyond its length, which the
// chunked body replaces) must go back as echoed: a 204 would tell the proxy
// to send on the head as it came.
void echo_head(icap_endpoint* ep, buffer* out) {
  icap_endpoint_msg_info* m = ep->msg_info;
  const http1_head& h = m->reader->head;
  if (h.dropped) m->allow_204 = 0;
  auto cat = [out](std::string_view v) { icap_cat(out, v.data(), v.size()); };
  if (h.kind == HTTP1_REQUEST) {
    cat(http1_str(h, h.method));
    cat(" ");
    cat(http1_str(h, h.target));
    cat(" ");
    cat(http1_str(h, h.version));
  } else {
    cat(http1_str(h, h.version));
    icap_catf(out, " %03d ", h.status);
    cat(http1_str(h, h.reason));
  }
  cat("\r\n");
  const bool passed_request = h.kind == HTTP1_REQUEST && equals(m->icap_method, "REQMOD");
  for (const http1_field& f : h.fields) {
    const std::string_view name = http1_field_name(h, f), value = http1_field_value(h, f);
    if (f.id == HTTP1_CONTENT_LENGTH) {
      if (h.content_length != 0 && !equals(m->http_method, "HEAD")) continue;
      http1_append_field(out, name, std::to_string(h.content_length));
    } else if (passed_request && (f.id == HTTP1_RANGE || f.id == HTTP1_IF_RANGE)) {
      m->allow_204 = 0;
    } else if (passed_request && f.id == HTTP1_ACCEPT_ENCODING) {
      const std::string offered = agent_offered_codings(value);
      if (offered != value) m->allow_204 = 0;
      http1_append_field(out, name, offered);
    } else {
      http1_append_field(out, name, value);
    }
  }
}

int phase_request_line(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_reset(ep);
  icap_endpoint_msg_info* m = ep->msg_info;
  parse_line(icap_str(ep->ctl->line_buf), "#s # #s # #s", m->icap_method, m->icap_uri, m->icap_version);
  BufferClear(ep->ctl->line_buf);
  return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_ICAP_HEADER, 0);
}

int judge_request(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_msg_info* m = ep->msg_info;
  const char* service = setup.ident_scanning_service ? setup.ident_scanning_service : "/av_scan";
  const char* status = nullptr;
  if (!equals(m->icap_method, "REQMOD") && !equals(m->icap_method, "RESPMOD") && !equals(m->icap_method, "OPTIONS"))
    status = "ICAP/1.0 501 Method Not Implemented";
  else if (!equals(m->icap_version, "ICAP/1.0"))
    status = "ICAP/1.0 505 ICAP version not supported";
  else if (!strstr(icap_str(m->icap_uri), service))
    status = "ICAP/1.0 404 ICAP Service not found";
  if (status) {
    error_answer(ep, status);
    icap_tmpfile_set_sf_sent(ep);
    return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 1);
  }
  if (equals(m->icap_method, "OPTIONS")) {
    icap_options_answer(ep->ctl->out_buf);
    icap_tmpfile_set_sf_sent(ep);
    return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 0);
  }
  if (m->has_req_hdr || m->has_res_hdr) {
    begin_head(m, m->has_req_hdr ? HTTP1_REQUEST : HTTP1_RESPONSE);
    return icap_endpoint_end_phase(cctl, ep, m->has_req_hdr ? ICAP_PHASE_REQ_HEADER : ICAP_PHASE_RES_HEADER, 0);
  }
  return headers_done(cctl, ep);
}

int phase_icap_header(icap_connection_ctl* cctl, icap_endpoint* ep) {
  buffer* line = ep->ctl->line_buf;
  if (icap_test_line_crlf(line)) {
    BufferClear(line);
    return judge_request(cctl, ep);
  }
  icap_endpoint_msg_info* m = ep->msg_info;
  buffer* value = icap_buffer_new();
  if (parse_line(icap_str(line), "#{Connection:#}# #s", value) == 0 && contains_nocase(value, "close"))
    cctl->client_close = 1;
  if (parse_line(icap_str(line), "#{Encapsulated:#}# #s", value) == 0) {
    if (contains_nocase(value, "req-hdr")) m->has_req_hdr = 1;
    if (contains_nocase(value, "res-hdr")) m->has_res_hdr = 1;
    if (contains_nocase(value, "null-body")) m->has_null_body = 1;
  }
  if (parse_line(icap_str(line), "#{Allow:#}# #s", value) == 0 && strstr(icap_str(value), "204")) m->allow_204 = 1;
  // The body's first part comes alone and ends with a zero-size chunk; the
  // rest follows only after a 100 Continue (unless that chunk says ieof).
  if (parse_line(icap_str(line), "#{Preview:#}# #s", value) == 0) m->has_preview = 1;
  BufferFree(value);
  BufferClear(line);
  return 0;
}

// The page shown for a URL of the blocked-URL cache.
buffer* cached_url_page(const buffer* url, unsigned minutes) {
  buffer* escaped = icap_buffer_new();
  http_html_escape(escaped, icap_str(url));
  buffer* page = icap_buffer_new();
  icap_catf(page,
            "<html><head><title>Vemora Edge Shield message</title><meta http-equiv=\"content-type\" "
            "content=\"text/html; charset=UTF-8\"></head><body bgcolor=\"#FFFFFF\" text=\"#000000\" "
            "topmargin=\"3\" marginheight=\"3\"><br><br><table width=\"100%%\" bgcolor=\"#009794\" "
            "cellpadding=\"5\"><tr><td style=\"color: #000000\"><strong>________ Notification from Vemora Edge "
            "Shield ________</strong><br><br>Following URL is on the URL's block-list of TOLVA_ICAP "
            "module.<br><br>  http://%s<br><br>This URL will be blocked for %u minutes.<br></td></tr></table><br>"
            "</body></html>",
            icap_str(escaped), minutes);
  BufferFree(escaped);
  return page;
}

int phase_req_header(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_msg_info* m = ep->msg_info;
  const http1_result r = read_head_line(ep);
  if (r == HTTP1_MORE) return 0;
  if (r != HTTP1_DONE) return refuse_head(cctl, ep, r);
  const http1_head& h = m->reader->head;
  const std::string_view method = http1_str(h, h.method), target = http1_str(h, h.target);
  icap_cat(m->http_method, method.data(), method.size());
  icap_cat(m->url, target.data(), target.size());
  head_values(h, m->req_content_encoding, m->req_content_type);
  for (const http1_field& f : h.fields)
    if (f.id == HTTP1_ACCEPT && http1_list_has(http1_field_value(h, f), "text/event-stream")) m->wants_events = 1;
  echo_head(ep, m->req_hdr);

  if (m->url->length) {
    int64_t t = icap_urlb_cache_checkadd(icap_str(m->url), 0);
    int64_t age_minutes = (icap_clock() - t) / 60;
    if (t > 0 && age_minutes < setup.cache_url_blocked_eltime) {
      buffer* page = cached_url_page(m->url, (unsigned)(setup.cache_url_blocked_eltime - age_minutes));
      icap_block_answer(ep, page);
      BufferFree(page);
      icap_tmpfile_set_sf_sent(ep);
      return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 1);
    }
  }
  // The spool's prefixes describe the body it holds: in a RESPMOD that is
  // the response body, so only the response header's values apply to it.
  if (equals(m->icap_method, "REQMOD")) write_prefixes(ep, m->req_content_type, m->req_content_encoding);
  if (m->has_res_hdr) {
    begin_head(m, HTTP1_RESPONSE);
    return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_RES_HEADER, 0);
  }
  return headers_done(cctl, ep);
}

int phase_res_header(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_msg_info* m = ep->msg_info;
  const http1_result r = read_head_line(ep);
  if (r == HTTP1_MORE) return 0;
  if (r != HTTP1_DONE) return refuse_head(cctl, ep, r);
  head_values(m->reader->head, m->res_content_encoding, m->res_content_type);
  echo_head(ep, m->res_hdr);
  m->piece = icap_response_is_piece(icap_str(m->res_hdr));
  write_prefixes(ep, m->res_content_type, m->res_content_encoding);
  m->event_stream = is_event_stream(m);
  return headers_done(cctl, ep);
}

int phase_chunk(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_msg_info* m = ep->msg_info;
  buffer* line = ep->ctl->line_buf;
  int result = 0;
  if (icap_test_line_crlf(line)) {
    if (m->last_chunk && m->has_preview && !m->ieof) {
      // The end of the preview, not of the body: the client is asked for the
      // rest, and the verdict waits for the whole body.
      m->has_preview = 0;
      m->last_chunk = 0;
      BufferClear(m->trailer);
      if (ep->tmpfile->send_state != SEND_DONE) {
        icap_cats(ep->ctl->out_buf, "ICAP/1.0 100 Continue\r\n\r\n");
        if (m->event_stream) icap_tmpfile_events_start(cctl, ep);
      }
    } else if (m->last_chunk) {
      if (m->event_stream && !ep->tmpfile->header_sent && ep->tmpfile->send_state != SEND_DONE)
        icap_tmpfile_events_start(cctl, ep);  // the whole stream came in the preview
      // An answer already given in full (the size limit's refusal) stays so.
      if (ep->tmpfile->send_state != SEND_DONE) ep->tmpfile->state = TMPF_COMPLETE;
      result = icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 0);
    }
  } else if (m->last_chunk) {
    icap_cat_buffer(m->trailer, line);
    if (header_bytes(m) > ICAP_HEADER_MAX) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Encapsulated header too long, close connection");
      result = icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 2);
    }
  } else {
    std::string_view l(icap_str(line), line->length);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    const int64_t size = chunk_line_size(l);
    if (size < 0) {
      // No chunk size, or one beyond any file (its arithmetic would
      // overflow): the body's end is unknown.
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Bad chunk size, close connection");
      result = icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 2);
    } else {
      m->chunk_size = size;
      if (m->chunk_size == 0) {
        m->last_chunk = 1;
        if (strstr(icap_str(line), "ieof")) m->ieof = 1;
      } else if (m->chunk_size > 0) {
        m->chunk_read = 0;
        result = icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_DATA, 0);
      }
    }
  }
  BufferClear(line);
  return result;
}

// The piece is chunk data only (the caller cuts it at the chunk's end) and
// goes from the input to the spool without a copy in line_buf.
int phase_data(icap_connection_ctl* cctl, icap_endpoint* ep, const char* data, size_t len) {
  icap_endpoint_msg_info* m = ep->msg_info;
  int64_t left = m->chunk_size - m->chunk_read;
  size_t take = len < (uint64_t)left ? len : (size_t)left;
  m->chunk_read += (int64_t)take;
  m->body_total += (int64_t)take;
  // An answer that is complete already (the size limit's refusal) leaves the
  // rest of the body to be read and dropped, and so does a spool that could
  // not take the body (a full disk): that object alone fails, answered as
  // not scanned by the spool's next step.
  icap_tmpfile* t = ep->tmpfile;
  if (t->send_state != SEND_DONE && !t->spool_error && !m->unreadable_coding) {
    const int64_t at = m->event_stream ? icap_tmpfile_size(t) : 0;
    const int r = icap_writefull_first(t, data, take);
    if (r == 0 && m->event_stream) icap_tmpfile_note_events(t, at, data, take);
    if (r < 0) return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 2);
    if (r > 0) t->spool_error = errno ? errno : EIO;
    if (r == 0 && t->deflate_fit && m->body_total >= 2) {
      t->deflate_fit = 0;
      if (!agent_spool_zip_fit(t)) t->spool_error = errno ? errno : EIO;
    }
  }
  if (m->chunk_read >= m->chunk_size) return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_CHUNK, 0);
  return 0;
}

}  // namespace

bool icap_response_is_piece(const char* res_hdr) {
  std::string_view h(res_hdr);
  const size_t sp = h.find(' ');
  if (sp == std::string_view::npos || h.substr(sp + 1, 3) != "206" ||
      (h.size() > sp + 4 && h[sp + 4] != ' ' && h[sp + 4] != '\r' && h[sp + 4] != '\n'))
    return false;
  size_t at = h.find('\n');
  while (at != std::string_view::npos) {
    std::string_view line = h.substr(at + 1);
    const size_t end = line.find('\n');
    at = end == std::string_view::npos ? end : at + 1 + end;
    line = line.substr(0, end);
    if (line.size() < 14 || strncasecmp(line.data(), "Content-Range:", 14) != 0) continue;
    // "bytes first-last/length", white space allowed around the value only.
    std::string_view v = line.substr(14);
    auto blanks = [&v] {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
    };
    auto number = [&v](uint64_t& out) {
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      if (ec != std::errc()) return false;  // no digits, or beyond 64 bits
      v.remove_prefix((size_t)(end - v.data()));
      return true;
    };
    auto literal = [&v](char c) {
      if (v.empty() || v.front() != c) return false;
      v.remove_prefix(1);
      return true;
    };
    uint64_t first = 0, last = 0, length = 0;
    blanks();
    if (v.size() < 6 || strncasecmp(v.data(), "bytes", 5) != 0 || (v[5] != ' ' && v[5] != '\t')) return true;
    v.remove_prefix(5);
    blanks();
    if (!number(first) || !literal('-') || !number(last) || !literal('/') || !number(length)) return true;
    blanks();
    return !(v.empty() && first == 0 && length > 0 && last == length - 1);
  }
  return true;  // no Content-Range: several pieces (multipart/byteranges)
}

// ---- records -----------------------------------------------------------------

icap_endpoint_ctl* icap_endpoint_ctl_init() {
  auto* c = static_cast<icap_endpoint_ctl*>(calloc(1, sizeof(icap_endpoint_ctl)));
  if (!c) {
    errno = ENOMEM;
    xalloc_die();
  }
  c->sock = -1;
  c->in_buf = icap_buffer_new();
  c->line_buf = icap_buffer_new();
  c->out_buf = icap_buffer_new();
  c->phase = ICAP_PHASE_REQUEST;
  c->idle_since = -1;
  c->head_since = -1;
  return c;
}

void icap_endpoint_ctl_deinit(icap_endpoint_ctl* c) {
  if (!c) return;
  if (c->sock >= 0) close(c->sock);
  BufferFree(c->in_buf);
  BufferFree(c->line_buf);
  BufferFree(c->out_buf);
  free(c);
}

void icap_endpoint_ctl_reset(icap_endpoint_ctl* c) {
  if (!c) return;
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
  BufferClear(c->in_buf);
  BufferClear(c->line_buf);
  BufferClear(c->out_buf);
  c->phase = ICAP_PHASE_REQUEST;
  c->idle_since = -1;
  c->head_since = -1;
  c->requests = 0;
  c->responses = 0;
}

icap_endpoint_msg_info* icap_endpoint_msg_info_init() {
  auto* m = static_cast<icap_endpoint_msg_info*>(calloc(1, sizeof(icap_endpoint_msg_info)));
  if (!m) {
    errno = ENOMEM;
    xalloc_die();
  }
  for (buffer** b : {&m->answer_hdr, &m->icap_method, &m->icap_uri, &m->icap_version, &m->req_hdr,
                     &m->req_content_encoding, &m->req_content_type, &m->url, &m->http_method, &m->res_hdr,
                     &m->res_content_type, &m->res_content_encoding, &m->trailer})
    *b = icap_buffer_new();
  m->reader = http1_reader_new(HTTP1_REQUEST, "HTTP", ICAP_LINE_MAX, ICAP_HEADER_MAX);
  return m;
}

void icap_endpoint_msg_info_deinit(icap_endpoint_msg_info* m) {
  if (!m) return;
  for (buffer* b : {m->answer_hdr, m->icap_method, m->icap_uri, m->icap_version, m->req_hdr, m->req_content_encoding,
                    m->req_content_type, m->url, m->http_method, m->res_hdr, m->res_content_type,
                    m->res_content_encoding, m->trailer})
    BufferFree(b);
  http1_reader_free(m->reader);
  free(m);
}

void icap_endpoint_msg_info_reset(icap_endpoint_msg_info* m) {
  if (!m) return;
  for (buffer* b : {m->answer_hdr, m->icap_method, m->icap_uri, m->icap_version, m->req_hdr, m->req_content_encoding,
                    m->req_content_type, m->url, m->http_method, m->res_hdr, m->res_content_type,
                    m->res_content_encoding, m->trailer})
    BufferClear(b);
  m->has_req_hdr = m->has_res_hdr = m->has_null_body = m->allow_204 = 0;
  m->has_preview = m->ieof = m->piece = m->unreadable_coding = 0;
  m->wants_events = m->event_stream = 0;
  m->chunk_size = m->chunk_read = m->body_total = 0;
  m->last_chunk = 0;
}

icap_endpoint* icap_endpoint_init() {
  auto* ep = static_cast<icap_endpoint*>(calloc(1, sizeof(icap_endpoint)));
  if (!ep) {
    errno = ENOMEM;
    xalloc_die();
  }
  ep->ctl = icap_endpoint_ctl_init();
  ep->msg_info = icap_endpoint_msg_info_init();
  ep->tmpfile = icap_tmpfile_init();
  return ep;
}

void icap_endpoint_deinit(icap_endpoint* ep) {
  if (!ep) return;
  icap_endpoint_ctl_deinit(ep->ctl);
  icap_endpoint_msg_info_deinit(ep->msg_info);
  icap_tmpfile_deinit(ep->tmpfile);
  free(ep);
}

void icap_endpoint_reset(icap_endpoint* ep) {
  icap_endpoint_msg_info_reset(ep->msg_info);
  icap_tmpfile_reset(ep->tmpfile);
}

void icap_endpoint_close(icap_endpoint* ep) {
  icap_endpoint_reset(ep);
  icap_endpoint_ctl_reset(ep->ctl);
}

// ---- the phase machine ----------------------------------------------------

int icap_endpoint_process_line(icap_connection_ctl* cctl, icap_endpoint* ep, const char* data, size_t len) {
  if (len == 0) abort();
  icap_endpoint_ctl* c = ep->ctl;
  if (c->phase == ICAP_PHASE_DATA) {
    if (icap_log_wanted(LOG_CLASS_DEBUG_COMM))
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "C[%d] phase[%d]: [%zu][---BODY---]", c->sock, (int)c->phase,
             len);
    return phase_data(cctl, ep, data, len);
  }
  icap_cat(c->line_buf, data, len);
  log_piece(ep);
  if (c->line_buf->length > ICAP_LINE_MAX) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Line too long, close connection");
    BufferClear(c->line_buf);
    return icap_endpoint_end_phase(cctl, ep, ICAP_PHASE_REQUEST, 2);
  }
  if (icap_str(c->line_buf)[c->line_buf->length - 1] != '\n') return 0;
  switch (c->phase) {
    case ICAP_PHASE_REQUEST: return phase_request_line(cctl, ep);
    case ICAP_PHASE_ICAP_HEADER: return phase_icap_header(cctl, ep);
    case ICAP_PHASE_REQ_HEADER: return phase_req_header(cctl, ep);
    case ICAP_PHASE_RES_HEADER: return phase_res_header(cctl, ep);
    case ICAP_PHASE_CHUNK: return phase_chunk(cctl, ep);
  }
  abort();
}

int icap_endpoint_end_phase(icap_connection_ctl* cctl, icap_endpoint* ep, uint32_t next_phase, int status) {
  if (next_phase) ep->ctl->phase = next_phase;
  if (next_phase == ICAP_PHASE_REQUEST) {
    ep->ctl->requests++;
    // A close at once stays one: waiting for output that will never be
    // complete (a spool that failed mid-body) would hold the slot for ever.
    if (cctl->client_close && status != 2) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Close request");
      return 1;
    }
  }
  if (status) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Client close force request %d", status);
    return status;
  }
  return 0;
}

// ---- answers -----------------------------------------------------------------

void icap_provide_header_complete(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_msg_info* m = ep->msg_info;
  buffer* a = m->answer_hdr;
  icap_cats(a, "ICAP/1.0 200 OK\r\n");
  icap_istag_append(a);
  icap_cats(a, "\r\n");
  if (cctl->client_close) icap_cats(a, "Connection: close\r\n");
  icap_cats(a, "Encapsulated: ");
  const buffer* echoed;
  if (strcasecmp(icap_str(m->icap_method), "RESPMOD") == 0) {
    if (m->has_res_hdr) {
      icap_cats(m->res_hdr, "\r\n");
      icap_cats(a, "res-hdr=0, ");
    }
    BufferClear(m->req_hdr);
    icap_catf(a, m->has_null_body ? "null-body=%zu\r\n" : "res-body=%zu\r\n", m->res_hdr->length);
    echoed = m->res_hdr;
  } else {
    if (m->has_req_hdr) {
      icap_cats(m->req_hdr, "\r\n");
      icap_cats(a, "req-hdr=0, ");
    }
    BufferClear(m->res_hdr);
    icap_catf(a, m->has_null_body ? "null-body=%zu\r\n" : "req-body=%zu\r\n", m->req_hdr->length);
    echoed = m->req_hdr;
  }
  icap_cats(a, "\r\n");
  icap_cat_buffer(a, echoed);
}

void icap_queue_header(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_provide_header_complete(cctl, ep);
  icap_cat_buffer(ep->ctl->out_buf, ep->msg_info->answer_hdr);
  BufferClear(ep->msg_info->answer_hdr);
}

void icap_block_answer(icap_endpoint* ep, const buffer* page) {
  buffer* http = icap_buffer_new();
  icap_catf(http, "HTTP/1.1 403 Blocked\r\nContent-Length: %zu\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
            page->length);
  buffer* out = ep->ctl->out_buf;
  icap_cats(out, "ICAP/1.0 200 OK\r\n");
  icap_istag_append(out);
  icap_catf(out, "\r\nConnection: close\r\nEncapsulated: res-hdr=0, res-body=%zu\r\n\r\n", http->length);
  icap_cat_buffer(out, http);
  icap_catf(out, "%zx\r\n", page->length);
  icap_cat_buffer(out, page);
  icap_cats(out, "\r\n0\r\n\r\n");
  BufferFree(http);
}

void icap_options_answer(buffer* out) {
  // Without a detected edition the service keeps the product's own name.
  const edition_t* edition = tolva_itype ? tolva_itype : &types[0];
  icap_cats(out, "ICAP/1.0 200 OK\r\n");
  icap_catf(out, "Service: %s\r\n", edition->name);
  icap_catf(out, "Service-ID: %s_icap\r\n", edition->key);
  icap_istag_append(out);
  icap_cats(out, "\r\nMethods: REQMOD,RESPMOD\r\nAllow: 204\r\n");
  // Previews for files of the listed types, none for the rest (see
  // ICAP_PREVIEW); the preview's end gets 100 Continue, a body within the
  // preview ends there (ieof).
  icap_catf(out, "Preview: %d\r\nTransfer-Preview: %s\r\nTransfer-Complete: *\r\n", (int)ICAP_PREVIEW,
            ICAP_PREVIEW_TYPES);
  icap_cats(out, "Encapsulated: null-body=0\r\n");
  // What the agent serves at once: every slot of every worker of every process.
  icap_catf(out, "Max-Connections: %d\r\n\r\n", setup.num_proc * setup.num_thrd * ug_icap_conns_max_count);
}

int icap_send_buffer(int fd, buffer* buf, bool more) {
  if (!buf) abort();
  if (fd < 0 || !buf->length) return 0;
  ssize_t n = more ? send(fd, icap_str(buf), buf->length, MSG_MORE | MSG_NOSIGNAL) : BufferWrite(fd, buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return 1;
  }
  if (icap_log_wanted(LOG_CLASS_DEBUG_COMM)) {
    std::string text = agent_redact_credentials(std::string_view(icap_str(buf), (size_t)n));
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "fd[%d] [%d][%s]", fd, (int)n, text.c_str());
  }
  BufferStripFirst(buf, (size_t)n, 512000);
  return 0;
}

int icap_send_client(icap_endpoint* ep, bool more) {
  size_t before = ep->ctl->out_buf->length;
  int r = icap_send_buffer(ep->ctl->sock, ep->ctl->out_buf, more);
  if (r == 0 && ep->ctl->out_buf->length < before) ep->ctl->last_write_ms = icap_now_ms();
  return r;
}

int icap_writefull_first(icap_tmpfile* spool, const char* data, size_t n) {
  return agent_spool_append(spool, data, n) ? 0 : 1;
}

int icap_writefull_buffer_first(icap_tmpfile* spool, buffer* buf, size_t n) {
  if (n > buf->length) n = buf->length;
  int r = icap_writefull_first(spool, icap_str(buf), n);
  if (r == 0) BufferStripFirst(buf, n, 512000);
  return r;
}

int icap_test_line_crlf(const buffer* line) {
  if (!line) return 0;
  const char* s = icap_str(line);
  return (s[0] == '\r' && s[1] == '\n') || s[0] == '\n';
}
