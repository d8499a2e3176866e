// The HTTP message phase machine: one resumable state machine per side of a
// slot, fed one line at a time in the start-line, header and chunk-size
// phases and with every pending byte in the body and tunnel phases. Heads
// are read by the shared HTTP/1 reader (agent/http1.h), and what goes on is
// written from the head as it parsed, never from the bytes as they came; a
// head it cannot frame is refused (400 to a client, 502 for a server). It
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
#include "agent/codings.h"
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

// A head the reader cannot frame (a bare CR, a first line that is no
// request or status line, a fold, differing lengths, ...) would reach a
// receiver that reads it otherwise: nothing of it goes on. A request gets
// the bad-request reply; an answer the bad-gateway page, then the close.
int refuse_head(http_connection_ctl* ctl, http_endpoint* ep, http1_result why) {
  const bool client = ep->type == ENDPOINT_CLIENT;
  do_log(2, LOG_CLASS_WARNING, "warning", "%s header refused: %s", client ? "Client" : "Server",
         http1_result_text(why));
  BufferClear(ep->msg->output_header);
  http_tmpfile_set_sf_sent(ep);
  if (client) return refuse(ctl, ep, http_reply_bad_request);
  http_reply_bad_gateway(ep->ctl->forward_queue, http1_result_text(why));
  BufferClear(ep->ctl->line);
  return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
}

// The values of every field with the id, as one comma list (several
// fields of a list are one list).
std::string joined(const http1_head& h, http1_name id) {
  std::string list;
  for (const http1_field& f : h.fields)
    if (f.id == id) agent_codings_join(&list, http1_field_value(h, f));
  return list;
}

bool any_field(const http1_head& h, http1_name id) { return http1_find(h, id) != nullptr; }

// A Connection or Proxy-Connection field (name): the side's wish to close
// (close, the flag of that field), and the strip list takes the field and
// the names it lists.
void connection_field(http_connection_ctl* ctl, http_endpoint* ep, std::string_view name, std::string_view value,
                      int* close) {
  if (ep->type == ENDPOINT_CLIENT) {
    if (ctl->client_version == 0 && http1_list_has(value, "keep-alive")) *close = 0;
    if (ctl->client_version == 1 && http1_list_has(value, "close")) *close = 1;
  } else if (close == &ctl->close && ctl->client_version == 1 && http1_list_has(value, "close")) {
    ctl->close = 1;
  }
  buffer* strip = ep->msg->strip_list;
  http_cat(strip, name.data(), name.size());
  http_cats(strip, ",");
  http_cat(strip, value.data(), value.size());
  http_cats(strip, ",");
}

// The values the proxy acts on, from the head's fields as parsed. Of
// several Content-Types the last counts; Content-Encoding and
// Transfer-Encoding fields are one list each.
void head_values(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_msg_info* msg = ep->msg;
  const http1_head& h = msg->reader->head;
  const bool client = ep->type == ENDPOINT_CLIENT;
  msg->content_length = h.content_length;
  msg->chunked = h.chunked ? 1 : 0;
  set(msg->content_encoding, joined(h, HTTP1_CONTENT_ENCODING));
  set(msg->transfer_encoding, joined(h, HTTP1_TRANSFER_ENCODING));
  for (const http1_field& f : h.fields) {
    const std::string_view v = http1_field_value(h, f);
    switch (f.id) {
      case HTTP1_CONTENT_TYPE:
        set(msg->content_type, v);
        break;
      case HTTP1_MAX_FORWARDS:
        msg->max_forwards = http_leading_number(v);
        break;
      case HTTP1_X_FORWARDED_FOR:
        if (!client) break;
        if (msg->forwarded_for->length) http_cats(msg->forwarded_for, ",");
        http_cat(msg->forwarded_for, v.data(), v.size());
        break;
      case HTTP1_CONNECTION:
        connection_field(ctl, ep, "connection", v, &ctl->close);
        break;
      case HTTP1_PROXY_CONNECTION:
        connection_field(ctl, ep, "proxy-connection", v, &ctl->proxy_close);
        break;
      case HTTP1_EXPECT:
        if (client && http1_list_has(v, "100-continue")) msg->expect_continue = 1;
        break;
      case HTTP1_ACCEPT:
        if (client && http1_list_has(v, "text/event-stream")) msg->events_asked = 1;
        break;
      default:
        break;
    }
  }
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
  // A deflate body goes behind the gzip prefix, fitted to its form before
  // each scan.
  if (agent_body_coding(sv(msg->content_encoding)) == body_coding::deflate) {
    if (http_tmpfile_add_zip_header(t)) return -1;
    t->gzip = t->deflate_fit = 1;
  }
  t->mark_time = http_clock();
  t->state = TMPF_RECEIVING;
  return 0;
}

// Takes the last coding (chunked) off a Transfer-Encoding list.
void drop_last_coding(buffer* codings) {
  const std::string list(sv(codings));
  const size_t comma = list.rfind(',');
  set(codings, std::string_view(list).substr(0, comma == std::string::npos ? 0 : comma));
}

int body_decision(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_msg_info* msg = ep->msg;
  bool client = ep->type == ENDPOINT_CLIENT;
  if (msg->chunked) {
    if (msg->unchunked) {
      drop_last_coding(msg->transfer_encoding);
      ctl->close = ctl->proxy_close = 1;
    }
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

  const http1_head& h = msg->reader->head;
  // An absolute-form target names the site: the Host that goes on is its
  // authority, whatever the client's Host said, so that the origin serves
  // the site that was judged (the whitelist, the blocked-URL cache and the
  // summary go by the target). The proxy reads the whole body before it
  // sends the request on, so it answers an expectation itself. The origin
  // is offered only the codings whose bodies the daemon reads.
  http_cats(msg->strip_list, "content-length,content-encoding,content-type,transfer-encoding,trailer,expect,");
  if (ctl->authority->length) {
    http_cats(msg->strip_list, "host,");
    http1_append_field(msg->output_header, "Host", sv(ctl->authority));
  }
  if (!setup.partial_transfer_enabled) http_cats(msg->strip_list, "range,if-range,");
  if (msg->max_forwards > 0) http_cats(msg->strip_list, "max-forwards,");
  const bool offer = any_field(h, HTTP1_ACCEPT_ENCODING);
  if (offer) http_cats(msg->strip_list, "accept-encoding,");
  http_provide_header_stripped(ep);
  if (msg->max_forwards > 0) http_catf(msg->output_header, "Max-Forwards: %lld\r\n", (long long)msg->max_forwards - 1);
  if (offer)
    http1_append_field(msg->output_header, "Accept-Encoding",
                       agent_offered_codings(joined(h, HTTP1_ACCEPT_ENCODING)));
  if (msg->expect_continue && ctl->client_version == 1 && (msg->chunked || msg->content_length > 0))
    http_cats(ep->ctl->local_queue, "HTTP/1.1 100 Continue\r\n\r\n");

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
  http_cats(msg->strip_list, "content-length,content-encoding,content-type,transfer-encoding,trailer,");
  if (!setup.partial_transfer_enabled) http_cats(msg->strip_list, "accept-ranges,");
  msg->unchunked = msg->chunked && ctl->client_version == 0 && ctl->connect != 1;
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
  // A body in a coding the daemon does not read (br, zstd, codings
  // stacked) would be judged by bytes nobody decoded: the not-scanned page
  // goes instead, and the connection closes.
  if (!ep->ctl->pass_through && ctl->connect != 1 && (msg->chunked || msg->content_length != 0) &&
      agent_body_coding(sv(msg->content_encoding)) == body_coding::unreadable) {
    log_http_transfer_scan_action(HOP_ACTION_DEFERRED, http_str(msg->method), "down", http_str(msg->url),
                                  http_str(ctl->dst_addr), http_str(ctl->peer_addr), http_str(msg->forwarded_for),
                                  "unreadable content encoding");
    BufferClear(msg->output_header);
    http_template_reply(http_reply_queue(ep), setup.http_template_notscanned, "UNREADABLE CONTENT ENCODING");
    return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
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

// The head is whole: its values are taken from the fields as parsed, and
// the message goes on as the side's rules decide.
int head_done(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_ctl* ec = ep->ctl;
  http_endpoint_msg_info* msg = ep->msg;
  const http1_head& h = msg->reader->head;
  if (ep->type == ENDPOINT_CLIENT) {
    // An empty request line is refused once its header has come; until
    // then the answers still owed keep the version of their requests.
    if (h.start_empty) return refuse(ctl, ep, http_reply_bad_request);
    set(msg->method, http1_str(h, h.method));
    set(ctl->request_uri, http1_str(h, h.target));
    set(msg->version, http1_str(h, h.version));
    ctl->client_version = http_test_proto_type(http_str(msg->version));
    if (ctl->client_version == 0) ctl->close = ctl->proxy_close = 1;
  } else {
    set(msg->version, http1_str(h, h.version));
    BufferClear(ctl->status_code);
    http_catf(ctl->status_code, "%03d", h.status);
    // An interim answer (1xx) is followed by the real one for the same
    // request, which takes the request's entries out of the FIFOs.
    bool interim = http_status_interim(sv(ctl->status_code));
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
  }
  head_values(ctl, ep);
  if (http_contains_nocase(sv(msg->content_encoding), "deflate") &&
      http_contains_nocase(sv(msg->content_type), "multipart")) {
    http_template_reply(http_reply_queue(ep), setup.http_template_notscanned, "UNABLE DECODE ENTITY-BODY");
    return http_endpoint_end_phase(ctl, ep, PHASE_START, 1);
  }
  return ep->type == ENDPOINT_CLIENT ? complete_request(ctl, ep, ftp) : complete_response(ctl, ep, ftp);
}

// One line of a head into the reader: 0 while the head goes on.
int phase_header(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_ctl* ec = ep->ctl;
  size_t used = 0;
  const http1_result r = http1_read(ep->msg->reader, ec->line->data + ec->line->offset, ec->line->length, &used);
  BufferClear(ec->line);
  if (r == HTTP1_MORE) return http_endpoint_end_phase(ctl, ep, PHASE_HEADER, 0);
  if (r != HTTP1_DONE) return refuse_head(ctl, ep, r);
  return head_done(ctl, ep, ftp);
}

// Bytes of a server that no request asked for (after a bodiless answer,
// or beyond the last answer) are no answer: the connection ends at their
// first byte, and nothing of them goes on.
int unasked(http_connection_ctl* ctl, http_endpoint* ep) {
  do_log(2, LOG_CLASS_WARNING, "warning", "Server sent bytes that answer no request: connection closed");
  BufferClear(ep->ctl->line);
  return http_endpoint_end_phase(ctl, ep, 0, 1);
}

// The first line of a message: a new head begins.
int phase_start(http_connection_ctl* ctl, http_endpoint* ep, http_ftp_data_ctl* ftp) {
  http_endpoint_msg_info* msg = ep->msg;
  const bool client = ep->type == ENDPOINT_CLIENT;
  http_endpoint_reset(ep);
  ep->ctl->pass_through = 0;
  if (!client) BufferClear(ctl->status_code);
  msg->reader->head.kind = client ? HTTP1_REQUEST : HTTP1_RESPONSE;
  http1_reader_reset(msg->reader);
  return phase_header(ctl, ep, ftp);
}

int phase_chunk(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_ctl* ec = ep->ctl;
  http_endpoint_msg_info* msg = ep->msg;
  if (ec->pass_through && !msg->unchunked) http_cat_buffer(ec->forward_queue, ec->line);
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
  buffer** fields[] = {&msg->output_header,   &msg->content_encoding, &msg->content_type,
                       &msg->transfer_encoding, &msg->strip_list, &msg->url,         &msg->method,
                       &msg->forwarded_for,   &msg->version};
  for (buffer** f : fields) *f = http_buffer_new();
  msg->reader = http1_reader_new(HTTP1_REQUEST, "HTTP", HTTP_LINE_MAX, HTTP_HEADER_MAX);
  http_endpoint_msg_info_reset(msg);
}

void http_endpoint_msg_info_deinit(http_endpoint_msg_info* msg) {
  buffer* fields[] = {msg->output_header,   msg->content_encoding, msg->content_type,
                      msg->transfer_encoding, msg->strip_list, msg->url,         msg->method,
                      msg->forwarded_for,   msg->version};
  for (buffer* f : fields) BufferFree(f);
  http1_reader_free(msg->reader);
}

void http_endpoint_msg_info_reset(http_endpoint_msg_info* msg) {
  buffer* fields[] = {msg->output_header,   msg->content_encoding, msg->content_type,
                      msg->transfer_encoding, msg->strip_list, msg->url,         msg->method,
                      msg->forwarded_for,   msg->version};
  for (buffer* f : fields) BufferClear(f);
  http1_reader_reset(msg->reader);
  msg->content_length = -1;
  msg->max_forwards = -1;
  msg->chunk_size = msg->chunk_received = msg->body_received = 0;
  msg->last_chunk = 0;
  msg->chunked = 0;
  msg->unchunked = 0;
  msg->trailer_length = 0;
  msg->expect_continue = 0;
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
    case PHASE_CHUNK: {
      const bool ftp_reply = ec->phase == PHASE_START && ep->type == ENDPOINT_SERVER && ctl->ftp && !http_has_parent();
      if (ec->phase == PHASE_START && ep->type == ENDPOINT_SERVER && !ftp_reply && !ListFirst(ctl->method))
        return unasked(ctl, ep);
      if (!ends_lf(ec->line)) return ec->line->length > HTTP_LINE_MAX ? oversized(ctl, ep) : 0;
      if (ftp_reply) return http_ftp_control_line(ctl, ep, ftp);
      if (ec->phase == PHASE_START) return phase_start(ctl, ep, ftp);
      if (ec->phase == PHASE_HEADER) return phase_header(ctl, ep, ftp);
      return phase_chunk(ctl, ep);
    }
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
