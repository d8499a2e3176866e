// Request-line and header rewriting, notice pages, block-page templates and
// the buffer writers of the HTTP agent. The rewriting never forwards a
// header byte for byte: it writes the fields of the parsed head that survive
// the strip list and adds the lines the proxy decides itself. Exhausted memory ends the process.
#include "httpaux.h"

#include <netdb.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/http1.h"
#include "agent/net.h"
#include "log/log.h"
#include "misc/format.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "redact.h"

namespace {

// Turns a parsed request or answer into the bytes that go on, with the buffer helpers that
// phase.cpp also uses. For a request, the URI is first split into authority, path, host, port and
// address; the request line and the URL are then built from those parts. The surviving fields
// follow, and the completing step adds the proxy's own lines and the empty line. Every one of
// these steps appends to the same output_header, so their order of call is the order on the wire.
// An answer skips the URI steps, and its status line is written together with its fields.
constexpr auto starts_nocase = http_starts_nocase;

// The view points into the buffer, so it holds only until that buffer is next changed.
std::string_view sv(const buffer* b) { return b && b->length ? std::string_view(b->data + b->offset, b->length) : ""; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void set(buffer* b, std::string_view s) {
  // The clear comes first, so s must not be a view of b itself.
  BufferClear(b);
  http_cat(b, s.data(), s.size());
}

}  // namespace

// ---- small helpers shared by the agent's modules --------------------------

void http_cat(buffer* b, const void* bytes, size_t n) {
  // A length of zero returns before the bytes are looked at, so an empty view with a null pointer
  // can be appended.
  if (n && !BufferCat(b, bytes, n)) xalloc_die();
}
void http_cats(buffer* b, const char* s) { http_cat(b, s, strlen(s)); }
void http_catf(buffer* b, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  buffer* r = BufferCatVPrintF(b, format, ap);
  va_end(ap);
  if (!r) xalloc_die();
}
void http_cat_buffer(buffer* b, const buffer* src) {
  if (src && src->length) http_cat(b, src->data + src->offset, src->length);
}
buffer* http_buffer_new() {
  // The caller owns the buffer and releases it with BufferFree.
  buffer* b = BufferInit(0);
  if (!b) xalloc_die();
  return b;
}
const char* http_str(const buffer* b) {
  // Null and empty buffers give a static empty string; otherwise the pointer is borrowed from the
  // buffer and must not be freed or kept across a change to it.
  if (!b || !b->length || !b->data) return "";
  return b->data + b->offset;
}

bool http_contains_nocase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // The bound is written as a sum because both sizes are unsigned: haystack.size() - needle.size()
  // would wrap for a needle longer than the haystack, where this loop simply does not run.
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++)
    if (starts_nocase(haystack.substr(i), needle)) return true;
  return false;
}

bool http_te_chunked(std::string_view value) {
  // "gzip, chunked;x=1" is cut to " chunked;x=1", then to "chunked", and gives true; "chunked,
  // gzip" ends in gzip and gives false. The length test below is needed because the comparison
  // looks at a prefix only.
  size_t comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  last = trim(last.substr(0, last.find(';')));
  return last.size() == 7 && starts_nocase(last, "chunked");
}

bool http_status_interim(std::string_view status) {
  return status.size() == 3 && status[0] == '1' && status != "101";
}

int64_t http_leading_number(std::string_view text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Tested before the multiplication: at the largest n let through, n * 10 + 9 still fits.
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;  // saturate instead of overflowing
    n = n * 10 + (c - '0');
  }
  return n;
}

int http_test_proto_type(const char* text) {
  if (!text || !*text) return 0;
  unsigned major, minor;
  int used = 0;
  if (strncmp(text, "HTTP/", 5) != 0) return -1;
  // The two versions every client sends, without a scan of the format.
  if (!strcmp(text + 5, "1.1")) return 1;
  if (!strcmp(text + 5, "1.0")) return 0;
  if (sscanf(text, "HTTP/%u.%u%n", &major, &minor, &used) != 2) return -1;
  // "HTTP/1.2" gives 1, while "HTTP/2.0" and "HTTP/0.9" give 0 because one of their numbers is
  // zero.
  return (major > 0 && minor > 0) ? 1 : 0;
}

int http_test_line_crlf(const buffer* line) {
  std::string_view l = sv(line);
  return (l.substr(0, 2) == "\r\n" || l.substr(0, 1) == "\n") ? 1 : 0;
}

// ---- the request URI ------------------------------------------------------

void http_parse_init_request_line(http_connection_ctl* ctl) {
  std::string_view uri = sv(ctl->request_uri);
  bool ftp = starts_nocase(uri, "ftp://");
  ctl->ftp = ftp ? 1 : 0;
  if (ftp) {
    // Takes off "ftp:" only; the slashes go in the step shared with http below.
    uri.remove_prefix(4);
  } else if (starts_nocase(uri, "http:")) {
    uri.remove_prefix(5);
  }
  if (uri.substr(0, 2) == "//") uri.remove_prefix(2);
  size_t slash = uri.find('/');
  std::string_view authority = slash == std::string_view::npos ? uri : uri.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  if (ftp) {
    // With "ann:pw@host/f" the credentials are "ann:pw" and the authority shrinks to "host" before
    // it is stored, which keeps the login out of the Host field and the URL built from it. The
    // split is at the first colon, so a password may contain colons.
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
      std::string_view cred = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t colon = cred.find(':');
      if (colon != std::string_view::npos) {
        set(ctl->ftp_user, cred.substr(0, colon));
        set(ctl->ftp_password, cred.substr(colon + 1));
      } else {
        // A user named alone logs in with no other login's password.
        set(ctl->ftp_user, cred);
        BufferClear(ctl->ftp_password);
      }
    } else {
      // The control block outlives a single request, so a login left by an earlier one must not be
      // used for a URI that names none.
      BufferClear(ctl->ftp_user);
      BufferClear(ctl->ftp_password);
    }
  }
  set(ctl->authority, authority);
  set(ctl->path, path);

  // A transparent connection, or a target without an authority, keeps the host and address already
  // set.
  if (!ctl->transparent && !authority.empty()) {
    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    ctl->port = colon == std::string_view::npos ? 0 : (int)http_leading_number(authority.substr(colon + 1));
    // A host named again on the connection keeps the address found for it
    // (a name is not looked up again for every request).
    bool known = !host.empty() && ctl->dst_addr->length && sv(ctl->host) == host;
    set(ctl->host, host);
    // The old address goes before the lookup, so a failed lookup leaves dst_addr empty instead of
    // pointing at the previous host. Whether the host is known has to be settled before ctl->host
    // is overwritten.
    if (!known) BufferClear(ctl->dst_addr);
    if (host.empty()) {
      do_log(2, LOG_CLASS_WARNING, "warning", "%s", getstring("IDBA_NO_HOST_IN_REQUEST|No host in request"));
    } else if (!known) {
      addrinfo* ai = my_getaddrinfo(http_str(ctl->host), ctl->port > 0 && ctl->port < 65536 ? ctl->port : 80,
                                    AF_INET, 0);
      if (ai) {
        char text[INET_ADDRSTRLEN];
        if (ai->ai_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text))
          http_cats(ctl->dst_addr, text);
        // The address is already copied out as text, so the result list can go.
        freeaddrinfo(ai);
      }
    }
  }
  // FTP gets port 21 whatever the authority named; otherwise a port of 0, meaning none was named,
  // becomes 80.
  if (ftp)
    ctl->port = 21;
  else if (ctl->port <= 0)
    ctl->port = 80;
}

void http_provide_init_request_line(http_connection_ctl* ctl, http_endpoint* client) {
  http_endpoint_msg_info* msg = client->msg;
  bool connect = sv(msg->method) == "CONNECT";
  const char* scheme = ctl->ftp ? "ftp://" : "http://";
  int default_port = ctl->ftp ? 21 : 80;
  buffer* out = msg->output_header;
  http_cat_buffer(out, msg->method);
  http_cats(out, " ");
  if (http_has_parent()) {
    if (!connect) http_cats(out, scheme);
    if (ctl->authority->length) {
      http_cat_buffer(out, ctl->authority);
    } else {
      http_cat_buffer(out, ctl->host);
      if (ctl->port > 0 && ctl->port != default_port) http_catf(out, ":%i", ctl->port);
    }
  } else if (ctl->transparent && ctl->authority->length) {
    if (!connect) http_cats(out, "http://");
    http_cat_buffer(out, ctl->authority);
  }
  if (ctl->path->length)
    http_cat_buffer(out, ctl->path);
  else if (!connect)
    http_cats(out, "/");
  http_cats(out, " ");
  http_cat_buffer(out, msg->version);
  http_cats(out, "\r\n");

  // The URL has no scheme and spells out the port even when it is the default, as in "site:80/a".
  // The blocked-URL cache and the whitelist are asked with this text, so a change of its form
  // changes what they match.
  BufferClear(msg->url);
  if (ctl->host->length) http_catf(msg->url, "%s:%i", http_str(ctl->host), ctl->port);
  if (ctl->path->length)
    http_cat_buffer(msg->url, ctl->path);
  else if (!connect)
    http_cats(msg->url, "/");
}

// ---- header lines -----------------------------------------------------------

void http_provide_header_stripped(http_endpoint* ep) {
  http_endpoint_msg_info* msg = ep->msg;
  const http1_head& h = msg->reader->head;
  buffer* out = msg->output_header;
  // A request's first line is already in the output header at this point; an answer's is written
  // here.
  if (ep->type == ENDPOINT_SERVER) {
    const std::string_view version = http1_str(h, h.version), reason = http1_str(h, h.reason);
    http_cat(out, version.data(), version.size());
    http_catf(out, " %03d ", h.status);
    http_cat(out, reason.data(), reason.size());
    http_cats(out, "\r\n");
  }
  // The list must be complete before this call, since names added later remove nothing. A
  // passed-through answer does not consult it.
  const std::string_view strip = sv(msg->strip_list);
  for (const http1_field& f : h.fields) {
    const std::string_view name = http1_field_name(h, f);
    // An answer passed through keeps its fields, but for a length beside
    // codings (the codings frame its body) and the codings of one whose
    // chunks its client cannot read.
    bool keep = ep->ctl->pass_through ? !(f.id == HTTP1_CONTENT_LENGTH && !h.codings.empty()) &&
                                            !(f.id == HTTP1_TRANSFER_ENCODING && ep->msg->unchunked)
                                      : !http1_list_has(strip, name);
    if (keep) http1_append_field(out, name, http1_field_value(h, f));
  }
}

void http_provide_header_complete(http_connection_ctl* ctl, http_endpoint* ep) {
  http_endpoint_msg_info* msg = ep->msg;
  buffer* out = msg->output_header;
  // An interim answer says nothing about the connection: the answer that
  // follows it does.
  bool interim = ep->type == ENDPOINT_SERVER && http_status_interim(sv(ctl->status_code));
  if (!ep->ctl->pass_through && !interim) {
    if (ep->type == ENDPOINT_CLIENT) {
      // On the request side only a close is announced, as HTTP/1.1 connections persist by default.
      if (ctl->client_version == 1 && (ctl->close || ctl->proxy_close)) http_cats(out, "Connection: close\r\n");
    } else if (ctl->client_version == 0) {
      // HTTP/1.0 closes by default, so here staying open is what must be announced. Both flags
      // start as 1 for such a client and drop to 0 when it asks for keep-alive.
      if (!ctl->close) http_cats(out, "Connection: keep-alive\r\n");
      if (!ctl->proxy_close) http_cats(out, "Proxy-Connection: keep-alive\r\n");
    } else if (ctl->client_version == 1) {
      if (ctl->proxy_close)
        http_cats(out, "Proxy-Connection: close\r\n");
      else if (ctl->close)
        http_cats(out, "Connection: close\r\n");
    }
    // Codings and a length are never written together, as two framings could be read differently.
    // A length of -1 means unknown and writes neither line; 0 still writes "Content-Length: 0".
    if (msg->transfer_encoding->length)
      http_catf(out, "Transfer-Encoding: %s\r\n", http_str(msg->transfer_encoding));
    else if (msg->content_length >= 0)
      http_catf(out, "Content-Length: %ld\r\n", (long)msg->content_length);
    // The client's or server's own lines for these were put on the strip list, so each appears
    // once, with the value held in msg.
    if (msg->content_encoding->length) http_catf(out, "Content-Encoding: %s\r\n", http_str(msg->content_encoding));
    if (msg->content_type->length) http_catf(out, "Content-Type: %s\r\n", http_str(msg->content_type));
  }
  // Ends the header; whatever is appended after this is read as body.
  http_cats(out, "\r\n");
}

// ---- texts the proxy writes itself ------------------------------------------

void http_reply_not_found(buffer* out) {
  http_notice_reply(out, "HTTP/1.1 404 Not Found", nullptr, "The requested URL was not found.");
}
void http_reply_forbidden(buffer* out) {
  http_notice_reply(out, "HTTP/1.1 403 Forbidden", nullptr, "The requested URL is forbidden.");
}
void http_reply_bad_request(buffer* out) {
  http_notice_reply(out, "HTTP/1.1 400 Bad Request", nullptr, "Bad request.");
}
void http_reply_bad_gateway(buffer* out, const char* why) {
  buffer* text = http_buffer_new();
  http_cats(text, "The server's answer cannot be read: ");
  // The reason is escaped because it lands in an HTML page.
  http_html_escape(text, why);
  http_cats(text, ".");
  http_notice_reply(out, "HTTP/1.1 502 Bad Gateway", nullptr, http_str(text));
  BufferFree(text);
}
void http_reply_not_allowed(buffer* out) {
  // The method list stands in both the Allow line and the page text, and the two have to be
  // changed together.
  http_notice_reply(out, "HTTP/1.1 405 Method Not Allowed", "Allow: GET,HEAD,POST,PUT,DELETE,CONNECT",
                    "The method requested is not allowed. Allowed methods: "
                    "GET,HEAD,POST,PUT,DELETE,CONNECT(restricted ports). ");
}

// ---- writers ------------------------------------------------------------------

int http_send_buffer(int fd, buffer* b, int flags) {
  if (fd < 0 || !b->length) return 0;
  ssize_t n = qvn_socket_send(fd, b->data + b->offset, b->length, flags);
  if (n < 0) {
    unsigned code = qvn_get_last_error();
    // Nothing was taken and nothing is dropped, so the same bytes are offered again at the next
    // call.
    if (code == QVN_ERROR_WOULD_BLOCK || code == QVN_ERROR_INTERRUPTED) return 0;
    return 1;
  }
  // Logged before the strip below, while the sent bytes are still at the front of the buffer.
  if (http_log_wanted(LOG_CLASS_DEBUG_COMM)) {
    std::string shown = http_redact(std::string_view(b->data + b->offset, (size_t)n));
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "fd[%d] [%d][%s]", fd, (int)n, shown.c_str());
  }
  // A short send is normal: if 4096 of 10000 bytes were taken, 5904 stay queued.
  BufferStripFirst(b, (size_t)n, 65536);
  return 0;
}

int http_writefull_buffer_first(_qvn_file_t_* file, buffer* b, size_t n) {
  if (n > b->length) n = b->length;
  if (!n) return 0;
  // Moves to the end first, so the bytes are appended wherever the file position was left.
  if (qvn_file_seek(file, 0, SEEK_END) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  ssize_t w = qvn_file_write(file, b->data + b->offset, n);
  // Unlike a socket send, a short write counts as failure. The buffer then keeps all n bytes
  // although the file may hold some of them.
  if (w < 0 || (size_t)w != n) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  BufferStripFirst(b, n, 65536);
  return 0;
}
