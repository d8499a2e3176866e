// The HTTP message phase machine: one resumable state machine per side of a
// slot, fed one line at a time in the start-line, header and chunk-size
// phases and with every pending byte in the body and tunnel phases. It
// checks requests, answers the ones it refuses, pairs responses with their
// requests through the slot's three request FIFOs, reads the body framing
// and hands bodies to the spool (or straight on for whitelisted URLs).
// Malformed input never ends the process; lines and headers are bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/chunkline.h"
#include "agent/http1.h"
#include "agent/verdict.h"
#include "endpoint.h"
#include "httpaux.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/list.h"
#include "redact.h"
#include "agent/urlcache.h"

namespace {

std::string_view sv(const buffer* b) { return b && b->length ? std::string_view(b->data + b->offset, b->length) : ""; }

void set(buffer* b, std::string_view s) {
  BufferClear(b);
  http_cat(b, s.data(), s.size());
}

bool ends_lf(const buffer* b) { return b->length && b->data[b->offset + b->length - 1] == '\n'; }

std::string_view no_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits "a b c..." into the first word, the second word and the rest.
void split3(std::string_view line, std::string_view* a, std::string_view* b, std::string_view* c) {
  auto word = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t end = line.find_first_of(" \t");
    std::string_view w = line.substr(0, end);
    line.remove_prefix(w.size());
    return w;
  };
  *a = word();
  *b = word();
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  *c = line;
}

void fifo_push(struct_list* l, const buffer* b) {
  if (ListAppend(l, xstrdup(http_str(b))) != 0) xalloc_die();
}

// The oldest entry into b: taken out, or (keep) only copied.
void fifo_front(struct_list* l, buffer* b, bool keep) {
  BufferClear(b);
  if (keep) {
    list_item* it = ListFirst(l);
    if (it) http_cats(b, static_cast<const char*>(ListIteratorValue(it)));
    return;
  }
  char* s = static_cast<char*>(ListPopFirst(l));
  if (s) {
    http_cats(b, s);
    free(s);
  }
}

// The oldest request's wish for an event stream: taken out, or (keep) only read.
bool fifo_front_flag(struct_list* l, bool keep) {
  list_item* it = ListFirst(l);
  bool asked = it && *static_cast<const char*>(ListIteratorValue(it));
  if (!keep) free(ListPopFirst(l));
  return asked;
}

const char* side(const http_endpoint* ep) { return ep->type == ENDPOINT_CLIENT ? "C" : "S"; }

int end_message_phase(http_connection_ctl* ctl, http_endpoint* ep) {
  return http_endpoint_end_phase(ctl, ep, ctl->connect == 1 ? PHASE_TUNNEL : PHASE_START, ctl->connect == 2 ? 1 : 0);
}

// A local reply of this side ends the message with a close request.
int refuse(http_connection_ctl* ctl, http_endpoint* ep, void (*reply)(buffer*)) {
  reply(http_reply_queue(ep));
  BufferClear(ep->ctl->line);
  return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
}

// Too long a line or header from a peer.
int oversized(http_connection_ctl* ctl, http_endpoint* ep) {
  if (ep->type == ENDPOINT_SERVER) return 2;
  return refuse(ctl, ep, http_reply_bad_request);
}

// A message whose end this proxy and its receiver could find in different
// places: nothing of it goes on. A request gets the bad-request reply, a
// response ends the connection as a broken one does.
int misframed(http_connection_ctl* ctl, http_endpoint* ep) {
  do_log(2, LOG_CLASS_WARNING, "warning", "%s message with ambiguous framing refused",
         ep->type == ENDPOINT_CLIENT ? "Client" : "Server");
  if (ep->type == ENDPOINT_SERVER) return 2;
  BufferClear(ep->msg->output_header);
  http_tmpfile_set_sf_sent(ep);
  return refuse(ctl, ep, http_reply_bad_request);
}

// A Content-Length value: decimal digits, or a list of equal such values;
// -1 for anything else (two lengths, signs, blanks inside, overflow).
int64_t content_length_value(std::string_view v) {
  int64_t value = -1;
  while (true) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    size_t end = v.find(',');
    std::string_view item = v.substr(0, end);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty() || item.size() > 18 || item.find_first_not_of("0123456789") != std::string_view::npos)
      return -1;
    int64_t n = http_leading_number(item);
    if (value != -1 && n != value) return -1;
    value = n;
    if (end == std::string_view::npos) return value;
    v.remove_prefix(end + 1);
  }
}

// Header lines that frame the message: a fold or a second differing value
// in one of them would be read otherwise by the peer.
bool framing_header(std::string_view line) {
  std::string_view v;
  return http_header_value(line, "Content-Length", &v) || http_header_value(line, "Transfer-Encoding", &v);
}

bool allowed_tunnel_port(int port) {
  std::string_view ports = setup.tunnel_ports ? setup.tunnel_ports : "";
  while (!ports.empty()) {
    size_t colon = ports.find(':');
    std::string_view item = ports.substr(0, colon);
    ports.remove_prefix(colon == std::string_view::npos ? ports.size() : colon + 1);
    if (!item.empty() && http_leading_number(item) == port) return true;
  }
  return false;
}

// Spool preparation of a body, or the header at once when passing through.
// -1 when a prefix cannot be written.
int prepare_body(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_msg_info* msg = ep->msg;
  if (ep->ctl->pass_through) {
    http_provide_header_complete(ctl, ep);
    http_cat_buffer(ep->ctl->forward_queue, msg->output_header);
    BufferClear(msg->output_header);
    return 0;
  }
  http_tmpfile* t = ep->tmpfile;
  if (http_contains_nocase(sv(msg->content_type), "multipart") && http_tmpfile_add_multipart_header(t, msg))
    return -1;
  if (http_contains_nocase(sv(msg->content_encoding), "deflate")) {
    if (http_tmpfile_add_zip_header(t)) return -1;
    t->gzip = 1;
  }
  t->mark_time = http_clock();
  t->state = TMPF_RECEIVING;
  return 0;
}

int body_decision(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_msg_info* msg = ep->msg;
  bool client = ep->type == ENDPOINT_CLIENT;
  if (msg->chunked) {
    if (prepare_body(ctl, ep)) return http_endpoint_end_phase(ctl, ep, PHASE_START, 2);
    if (msg->event_stream) http_tmpfile_events_start(ctl, ep);
    return http_endpoint_end_phase(ctl, ep, PHASE_CHUNK, 0);
  }
  if (!client && msg->transfer_encoding->length && !ep->ctl->pass_through) {
    // Codings without chunked last: the length or the close frames the
    // body; it goes on re-chunked to an HTTP/1.1 client and
    // close-delimited to an HTTP/1.0 one.
    if (ctl->client_version == 1)
      http_cats(msg->transfer_encoding, ", chunked");
    else
      ctl->close = ctl->proxy_close = 1;
  }
  bool body = client ? msg->content_length >= 1 : (msg->content_length != 0 && ctl->connect != 1);
  if (body) {
    if (prepare_body(ctl, ep)) return http_endpoint_end_phase(ctl, ep, PHASE_START, 2);
    if (msg->event_stream) http_tmpfile_events_start(ctl, ep);
    return http_endpoint_end_phase(ctl, ep, PHASE_BODY, 0);
  }
  msg->event_stream = 0;
  http_provide_header_complete(ctl, ep);
  // A request waiting for its server connection keeps its header until the
  // connect succeeds; the FTP gateway sends FTP commands instead.
  if (client && ctl->ftp && !http_has_parent() && ctl->connect_state == 0) {
    http_ftp_request(ctl, ep, ftp);
  } else if (!(client && ctl->connect_state != 0)) {
    http_cat_buffer(ep->ctl->forward_queue, msg->output_header);
    BufferClear(msg->output_header);
  }
  return end_message_phase(ctl, ep);
}

int complete_request(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_msg_info* msg = ep->msg;
  http_parse_init_request_line(ctl);
  std::string_view method = sv(msg->method);
  if (method.empty() || ctl->client_version == -1) return refuse(ctl, ep, http_reply_bad_request);
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS"};
  bool known = false;
  for (auto m : kMethods) known = known || m == method;
  if (!known || (ctl->ftp && method != "GET")) return refuse(ctl, ep, http_reply_not_allowed);
  // A request body whose codings do not end with chunked has no end the
  // proxy could find.
  if (msg->transfer_encoding->length && !msg->chunked) return refuse(ctl, ep, http_reply_bad_request);
  if (method == "OPTIONS" && msg->max_forwards == 0) {
    http_cats(ep->ctl->local_queue,
              "HTTP/1.1 200 OK TOLVA_HTTP\r\nContent-Length: 0\r\nAllow: GET,HEAD,POST,PUT,DELETE,CONNECT,OPTIONS\r\n"
              "Connection: close\r\n\r\n");
    BufferClear(ep->ctl->line);
    return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
  }
  if (method == "CONNECT") {
    if (!allowed_tunnel_port(ctl->port)) return refuse(ctl, ep, http_reply_not_allowed);
    ctl->connect = 1;
  }
  http_provide_init_request_line(ctl, ep);

  if (msg->url->length) {
    int64_t t = http_urlb_cache_checkadd(http_str(msg->url), 0);
    int64_t now = http_clock();
    if (t > 0 && (now - t) / 60 < setup.cache_url_blocked_eltime) {
      buffer* text = http_buffer_new();
      http_cats(text, "Following URL is on the URL's block-list of TOLVA_HTTP module.<br><br>  http://");
      http_html_escape(text, http_str(msg->url));
      http_catf(text, "<br><br>This URL will be blocked for %u minutes.",
                (unsigned)(setup.cache_url_blocked_eltime - (now - t) / 60));
      buffer* page = http_buffer_new();
      http_notice_reply(page, "HTTP/1.1 403 Blocked", nullptr, http_str(text));
      http_cat_buffer(ep->ctl->local_queue, page);
      BufferFree(page);
      BufferFree(text);
      BufferClear(ep->ctl->line);
      return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
    }
  }
  fifo_push(ctl->source_uri, msg->url);
  fifo_push(ctl->method, msg->method);
  fifo_push(ctl->xff, msg->forwarded_for);
  if (ListAppend(ctl->events_asked, xstrdup(msg->events_asked ? "1" : "")) != 0) xalloc_die();

  http_cats(msg->strip_list, "content-length,content-encoding,content-type,transfer-encoding,trailer:,");
  if (!setup.partial_transfer_enabled) http_cats(msg->strip_list, "range,if-range,");
  if (msg->max_forwards > 0) http_cats(msg->strip_list, "max-forwards,");
  http_provide_header_stripped(ep);
  if (msg->max_forwards > 0) http_catf(msg->output_header, "Max-Forwards: %lld\r\n", (long long)msg->max_forwards - 1);

  // The FTP dialogue serves one request at a time: the client's next
  // request is not read before this one is answered.
  if (ctl->ftp && !http_has_parent()) ctl->ftp_busy = 1;
  bool direct = !http_has_parent();
  bool other_session = direct && (ctl->ftp != ctl->connected_ftp ||
                                  (ctl->ftp && (sv(ctl->ftp_user) != sv(ctl->session_user) ||
                                                sv(ctl->ftp_password) != sv(ctl->session_password))));
  if (!ctl->connected_host->length || other_session ||
      (direct && (sv(ctl->host) != sv(ctl->connected_host) || ctl->port != ctl->connected_port))) {
    ctl->connect_state = 2;
    ctl->connected_ftp = ctl->ftp;
    set(ctl->session_user, sv(ctl->ftp_user));
    set(ctl->session_password, sv(ctl->ftp_password));
  }
  return body_decision(ctl, ep, ftp);
}

int complete_response(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_msg_info* msg = ep->msg;
  std::string_view code = sv(ctl->status_code);
  // The proxy strips Upgrade, so a 101 answers nothing it sent: its client
  // would take it for the answer and read on, and what follows it would
  // pass here as a response of its own, unscanned. With partial transfers
  // off no range was asked for: a piece would be scanned alone.
  if (code == "101" || (code == "206" && !setup.partial_transfer_enabled)) return misframed(ctl, ep);
  http_cats(msg->strip_list, "content-length,content-encoding,content-type,transfer-encoding,trailer:,");
  if (!setup.partial_transfer_enabled) http_cats(msg->strip_list, "accept-ranges,");
  http_provide_header_stripped(ep);
  std::string_view status = sv(ctl->status_code);
  if (ctl->connect == 1 && (status.empty() || status[0] != '2')) ctl->connect = 2;
  std::string_view method = sv(msg->method);
  bool head = method.size() >= 4 && http_contains_nocase(method.substr(0, 4), "HEAD");
  if (head || (!status.empty() && status[0] == '1') || status == "204" || status == "304") {
    http_provide_header_complete(ctl, ep);
    http_cat_buffer(ep->ctl->forward_queue, msg->output_header);
    BufferClear(msg->output_header);
    return end_message_phase(ctl, ep);
  }
  // An event stream may never end: it goes on event by event, each batch
  // judged with the events before it, instead of as one object held until
  // its end. Only a client that asked for a stream reads it so; any other
  // (a download) gets the object judged whole.
  std::string_view type = sv(msg->content_type);
  msg->event_stream = !ep->ctl->pass_through && ctl->connect != 1 && !msg->content_encoding->length &&
                      http_starts_nocase(type, "text/event-stream") && status == "200" && msg->events_asked;
  return body_decision(ctl, ep, ftp);
}

int phase_start(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_ctl* ec = ep->ctl;
  http_endpoint_msg_info* msg = ep->msg;
  std::string_view a, b, c;
  http_endpoint_reset(ep);
  ec->pass_through = 0;
  split3(no_crlf(sv(ec->line)), &a, &b, &c);
  if (ep->type == ENDPOINT_CLIENT) {
    set(msg->method, a);
    set(ctl->request_uri, b);
    set(msg->version, c);
    BufferClear(ec->line);
    // An empty request line is refused once its header has come; until
    // then the answers still owed keep the version of their requests.
    if (a.empty()) return http_endpoint_end_phase(ctl, ep, PHASE_HEADER, 0);
    ctl->client_version = http_test_proto_type(http_str(msg->version));
    if (ctl->client_version == 0) ctl->close = ctl->proxy_close = 1;
    return http_endpoint_end_phase(ctl, ep, PHASE_HEADER, 0);
  }
  set(msg->version, a);
  set(ctl->status_code, b);
  // An interim answer (1xx) is followed by the real one for the same
  // request, which takes the request's entries out of the FIFOs.
  bool interim = http_status_interim(b);
  fifo_front(ctl->method, msg->method, interim);
  fifo_front(ctl->xff, msg->forwarded_for, interim);
  fifo_front(ctl->source_uri, msg->url, interim);
  msg->events_asked = fifo_front_flag(ctl->events_asked, interim);
  if (msg->url->length && is_in_whitelist_url(http_str(msg->url))) {
    ec->pass_through = 1;
    log_http_transfer_scan_action(HOP_ACTION_ACCEPTED, http_str(msg->method), "down", http_str(msg->url),
                                  http_str(ctl->dst_addr), http_str(ctl->peer_addr), http_str(msg->forwarded_for),
                                  get_scan_av_code_name(SCAN_AV_CLEAN_UNUSED));
  }
  http_cat_buffer(msg->raw_header, ec->line);
  BufferClear(ec->line);
  return http_endpoint_end_phase(ctl, ep, PHASE_HEADER, 0);
}

int phase_header(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_ctl* ec = ep->ctl;
  http_endpoint_msg_info* msg = ep->msg;
  bool client = ep->type == ENDPOINT_CLIENT;
  std::string_view line = sv(ec->line), v;
  if (http_test_line_crlf(ec->line)) {
    BufferClear(ec->line);
    if (http_contains_nocase(sv(msg->content_encoding), "deflate") &&
        http_contains_nocase(sv(msg->content_type), "multipart")) {
      http_template_reply(http_reply_queue(ep), setup.http_template_notscanned, "UNABLE DECODE ENTITY-BODY");
      return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
    }
    return client ? complete_request(ctl, ep, ftp) : complete_response(ctl, ep, ftp);
  }
  if (msg->raw_header->length + line.size() > HTTP_HEADER_MAX) return oversized(ctl, ep);
  bool fold = line.front() == ' ' || line.front() == '\t';
  if (fold && msg->framing_line) return misframed(ctl, ep);
  msg->framing_line = !fold && framing_header(line);
  // White space between a header's name and its colon: the name is not
  // the one it looks like to this proxy, and may be to the receiver.
  size_t colon = line.find(':');
  if (client && !fold && colon != std::string_view::npos && colon > 0 &&
      (line[colon - 1] == ' ' || line[colon - 1] == '\t'))
    return misframed(ctl, ep);
  if (http_header_value(line, "Content-Length", &v)) {
    int64_t n = content_length_value(v);
    if (n < 0 || (msg->content_length >= 0 && n != msg->content_length)) return misframed(ctl, ep);
    msg->content_length = n;
  } else if (http_header_value(line, "Content-Encoding", &v)) {
    set(msg->content_encoding, v);
  } else if (http_header_value(line, "Content-Type", &v)) {
    set(msg->content_type, v);
  } else if (http_header_value(line, "Transfer-Encoding", &v)) {
    set(msg->transfer_encoding, v);
    msg->chunked = http_te_chunked(v) ? 1 : 0;
  } else if (http_header_value(line, "Max-Forwards", &v)) {
    msg->max_forwards = http_leading_number(v);
  } else if (client && http_header_value(line, "Accept", &v)) {
    if (http1_list_has(v, "text/event-stream")) msg->events_asked = 1;
  } else if (client && http_header_value(line, "X-Forwarded-For", &v)) {
    if (msg->forwarded_for->length) http_cats(msg->forwarded_for, ",");
    http_cat(msg->forwarded_for, v.data(), v.size());
  } else if (http_header_value(line, "Connection", &v)) {
    if (client) {
      if (ctl->client_version == 0 && http_contains_nocase(v, "keep-alive")) ctl->close = 0;
      if (ctl->client_version == 1 && http_contains_nocase(v, "close")) ctl->close = 1;
    } else if (ctl->client_version == 1 && http_contains_nocase(v, "close")) {
      ctl->close = 1;
    }
    http_cats(msg->strip_list, "connection,");
    http_cat(msg->strip_list, v.data(), v.size());
    http_cats(msg->strip_list, ",");
  } else if (http_header_value(line, "Proxy-Connection", &v)) {
    if (client) {
      if (ctl->client_version == 0 && http_contains_nocase(v, "keep-alive")) ctl->proxy_close = 0;
      if (ctl->client_version == 1 && http_contains_nocase(v, "close")) ctl->proxy_close = 1;
    }
    http_cats(msg->strip_list, "proxy-connection,");
    http_cat(msg->strip_list, v.data(), v.size());
    http_cats(msg->strip_list, ",");
  }
  http_cat_buffer(msg->raw_header, ec->line);
  BufferClear(ec->line);
  return 0;
}

int phase_chunk(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_ctl* ec = ep->ctl;
  http_endpoint_msg_info* msg = ep->msg;
  if (ec->pass_through) http_cat_buffer(ec->forward_queue, ec->line);
  if (http_test_line_crlf(ec->line)) {
    BufferClear(ec->line);
    if (!msg->last_chunk) return 0;
    ep->tmpfile->state = TMPF_COMPLETE;
    return end_message_phase(ctl, ep);
  }
  if (msg->last_chunk) {
    // Trailer lines are dropped, never passed on: the daemon sees only
    // the body, and a trailer would be a channel past it.
    msg->trailer_length += (int64_t)ec->line->length;
    if (msg->trailer_length > (int64_t)HTTP_HEADER_MAX) return oversized(ctl, ep);
    BufferClear(ec->line);
    return 0;
  }
  const int64_t size = chunk_line_size(no_crlf(sv(ec->line)));
  BufferClear(ec->line);
  if (size < 0) return misframed(ctl, ep);
  if (size == 0) {
    msg->last_chunk = 1;
    return 0;
  }
  msg->chunk_size = size;
  msg->chunk_received = 0;
  return http_endpoint_end_phase(ctl, ep, PHASE_BODY, 0);
}

// Forwards or spools the first n bytes of the line buffer; -1 on a spool
// write failure.
int take_body(http_endpoint* ep, size_t n) {
  http_endpoint_ctl* ec = ep->ctl;
  // A spool marked sent delivers nothing more: the rest of its body is
  // dropped instead of growing the file.
  if (!ec->pass_through && ep->tmpfile->state == TMPF_JUDGED && ep->tmpfile->send_state == SEND_DONE) {
    BufferStripFirst(ec->line, n, 65536);
    return 0;
  }
  if (ec->pass_through) {
    http_cat(ec->forward_queue, ec->line->data + ec->line->offset, n);
    BufferStripFirst(ec->line, n, 65536);
    return 0;
  }
  if (ep->msg->event_stream) return http_tmpfile_append_events(ep->tmpfile, ec->line, n) ? -1 : 0;
  return http_tmpfile_append(ep->tmpfile, ec->line, n) ? -1 : 0;
}

// The body bytes the current stretch still takes: the rest of the chunk, or
// of the length; unbounded for a body that ends with the server's close.
int64_t body_room(const http_endpoint_msg_info* msg) {
  if (msg->chunked) return msg->chunk_size - msg->chunk_received;
  if (msg->content_length > 0) return msg->content_length - msg->body_received;
  return INT64_MAX;
}

// n body bytes were taken: the stretch or the message may be at its end.
int body_taken(http_connection_ctl* ctl, http_endpoint* ep, int64_t n) {
  http_endpoint_msg_info* msg = ep->msg;
  msg->body_received += n;
  msg->chunk_received += n;
  if (msg->chunked) return msg->chunk_received >= msg->chunk_size ? http_endpoint_end_phase(ctl, ep, PHASE_CHUNK, 0) : 0;
  if (msg->content_length > 0 && msg->body_received >= msg->content_length) {
    ep->tmpfile->state = TMPF_COMPLETE;
    return end_message_phase(ctl, ep);
  }
  return 0;
}

int phase_body(http_connection_ctl* ctl, http_endpoint* ep) {
  int64_t take = std::min((int64_t)ep->ctl->line->length, body_room(ep->msg));
  if (take_body(ep, (size_t)take)) return http_endpoint_end_phase(ctl, ep, PHASE_START, 2);
  return body_taken(ctl, ep, take);
}

}  // namespace

int64_t http_endpoint_spool_room(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_ctl* ec = ep->ctl;
  const http_tmpfile* t = ep->tmpfile;
  if (ep->type != ENDPOINT_SERVER || ec->phase != PHASE_BODY || ec->input->length || ec->line->length ||
      ec->pass_through || ep->msg->event_stream || ctl->closing || t->state != TMPF_RECEIVING || t->spool_error ||
      t->daemon)
    return 0;
  int64_t room = body_room(ep->msg);
  return room == INT64_MAX ? 0 : room;
}

int http_endpoint_spooled(http_connection_ctl* ctl, http_endpoint* ep, int64_t n) { return body_taken(ctl, ep, n); }

void http_endpoint_msg_info_init(http_endpoint_msg_info* msg) {
  buffer** fields[] = {&msg->raw_header, &msg->output_header,   &msg->content_encoding, &msg->content_type,
                       &msg->transfer_encoding, &msg->strip_list, &msg->url,         &msg->method,
                       &msg->forwarded_for,   &msg->version};
  for (buffer** f : fields) *f = http_buffer_new();
  http_endpoint_msg_info_reset(msg);
}

void http_endpoint_msg_info_deinit(http_endpoint_msg_info* msg) {
  buffer* fields[] = {msg->raw_header, msg->output_header,   msg->content_encoding, msg->content_type,
                      msg->transfer_encoding, msg->strip_list, msg->url,         msg->method,
                      msg->forwarded_for,   msg->version};
  for (buffer* f : fields) BufferFree(f);
}

void http_endpoint_msg_info_reset(http_endpoint_msg_info* msg) {
  buffer* fields[] = {msg->raw_header, msg->output_header,   msg->content_encoding, msg->content_type,
                      msg->transfer_encoding, msg->strip_list, msg->url,         msg->method,
                      msg->forwarded_for,   msg->version};
  for (buffer* f : fields) BufferClear(f);
  msg->content_length = -1;
  msg->max_forwards = -1;
  msg->chunk_size = msg->chunk_received = msg->body_received = 0;
  msg->last_chunk = 0;
  msg->chunked = 0;
  msg->trailer_length = 0;
  msg->framing_line = 0;
  msg->event_stream = 0;
  msg->events_asked = 0;
}

int http_endpoint_end_phase(http_connection_ctl* ctl, http_endpoint* ep, int p, int c) {
  if (p) ep->ctl->phase = p;
  if (ep->type == ENDPOINT_CLIENT) {
    if (p == PHASE_START) ep->ctl->message_count++;
    if (c) do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Client close force request %d", c);
    return c;
  }
  // An interim answer is neither the response nor a reason to close.
  bool interim = http_status_interim(sv(ctl->status_code));
  if (p == PHASE_START && !interim) ep->ctl->message_count++;
  if (c == 0 && p == PHASE_START && !interim) {
    if ((ctl->client_version == 1 && (ctl->close || ctl->proxy_close)) ||
        (ctl->client_version == 0 && ctl->close && ctl->proxy_close)) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Close request");
      return 1;
    }
    return 0;
  }
  if (c) do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Server close force request %d", c);
  return c;
}

int http_endpoint_process_line(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp, const char* bytes,
                               size_t len) {
  if (len == 0) {
    fprintf(stderr, "len > 0\n");
    abort();
  }
  http_endpoint_ctl* ec = ep->ctl;
  http_cat(ec->line, bytes, len);
  if (http_log_wanted(LOG_CLASS_DEBUG_COMM)) {
    if (ec->phase == PHASE_BODY) {
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "%s[%d] phase[%d]: [%zu][---BODY---]", side(ep), ec->socket,
             ec->phase, ec->line->length);
    } else {
      std::string shown = http_redact(sv(ec->line));
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "%s[%d] phase[%d]: [%zu][%s]", side(ep), ec->socket, ec->phase,
             ec->line->length, shown.c_str());
    }
  }
  switch (ec->phase) {
    case PHASE_START:
    case PHASE_HEADER:
    case PHASE_CHUNK:
      if (!ends_lf(ec->line)) return ec->line->length > HTTP_LINE_MAX ? oversized(ctl, ep) : 0;
      if (ec->phase == PHASE_START && ep->type == ENDPOINT_SERVER && ctl->ftp && !http_has_parent())
        return http_ftp_control_line(ctl, ep, ftp);
      if (ec->phase == PHASE_START) return phase_start(ctl, ep);
      if (ec->phase == PHASE_HEADER) return phase_header(ctl, ep, ftp);
      return phase_chunk(ctl, ep);
    case PHASE_BODY:
      return phase_body(ctl, ep);
    case PHASE_FTP:
      if (!ends_lf(ec->line)) return ec->line->length > HTTP_LINE_MAX ? 2 : 0;
      return http_ftp_control_line(ctl, ep, ftp);
    case PHASE_TUNNEL:
      http_cat_buffer(ec->forward_queue, ec->line);
      BufferClear(ec->line);
      return 0;
    default:
      abort();
  }
}
