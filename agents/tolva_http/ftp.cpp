// The FTP-over-HTTP gateway of the HTTP agent: a GET for an ftp:// URI
// without a parent proxy turns the slot's server side into an FTP control
// connection. The gateway logs in, changes to the path, opens a passive data
// connection and spools either a listing page or the file; the result goes
// through the same scan and delivery as an HTTP response, under a header the
// gateway makes up. The FTP server receives nothing but FTP commands; every
// unexpected reply ends the request with a notice reply and a close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/net.h"
#include "endpoint.h"
#include "httpaux.h"
#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/socket.h"
#include "redact.h"

namespace {

// The product's address that serves as the anonymous password.
constexpr const char* kAnonymousPassword = "tolva_http@localhost";

constexpr std::string_view kPageHead =
    "<html><head><title>Vemora Edge Shield information</title><meta http-equiv=\"content-type\" "
    "content=\"text/html; charset=UTF-8\"></head><body bgcolor=\"#FFFFFF\" text=\"#000000\" topmargin=\"3\" "
    "marginheight=\"3\"><br><br><table width=\"100%\" bgcolor=\"#ffffff\" cellpadding=\"5\"><tr><td "
    "style=\"color: #000000\">";
constexpr std::string_view kPageEnd = "<br></td></tr></table><br></body></html>";

std::string_view sv(const buffer* b) { return b && b->length ? std::string_view(b->data + b->offset, b->length) : ""; }

void command(http_endpoint* server, const char* format, const char* arg = nullptr) {
  if (arg)
    http_catf(server->ctl->local_queue, format, arg);
  else
    http_cats(server->ctl->local_queue, format);
}

// The bad-request reply for the client and a close request.
int refuse(http_connection_ctl* ctl, http_endpoint* server) {
  ctl->ftp_busy = 0;
  http_reply_bad_request(server->ctl->forward_queue);
  BufferClear(server->ctl->ftp_reply);
  BufferClear(server->ctl->line);
  return http_endpoint_end_phase(ctl, server, PHASE_START, 1);
}

// Appends a piece of the page to the server's spool; non-zero on failure.
int spool_text(http_endpoint* server, buffer* text) {
  return http_tmpfile_append(server->tmpfile, text, text->length);
}

void fifo_pop(struct_list* l, buffer* b) {
  BufferClear(b);
  if (char* s = static_cast<char*>(ListPopFirst(l))) {
    http_cats(b, s);
    free(s);
  }
}

void passive_setup(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp) {
  command(server, "PASV\r\n");
  ftp->dialogue_state = 2;
  http_endpoint_reset(server);
  http_ftp_data_ctl_reset(ftp);
  fifo_pop(ctl->source_uri, server->msg->url);
  fifo_pop(ctl->method, server->msg->method);
  fifo_pop(ctl->xff, server->msg->forwarded_for);
  free(ListPopFirst(ctl->events_asked));
  server->ctl->phase = PHASE_FTP;
}

// The end of a transfer: the page end in listing mode, the spool complete.
int finish_transfer(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp) {
  ftp->complete_pending = 0;
  ctl->ftp_busy = 2;  // answered; the next request waits until it is delivered
  if (ftp->mode == 0) {
    buffer* end = http_buffer_new();
    http_cat(end, kPageEnd.data(), kPageEnd.size());
    int failed = spool_text(server, end);
    BufferFree(end);
    if (failed) return 2;
  }
  server->tmpfile->state = TMPF_COMPLETE;
  return http_endpoint_end_phase(ctl, server, PHASE_START, 0);
}

// The number of a final reply line ("ddd " with 100 to 999), or 0.
int final_code(std::string_view line) {
  if (line.size() < 4 || line[3] != ' ') return 0;
  int code = 0;
  for (int i = 0; i < 3; i++) {
    if (line[(size_t)i] < '0' || line[(size_t)i] > '9') return 0;
    code = code * 10 + (line[(size_t)i] - '0');
  }
  return code >= 100 ? code : 0;
}

bool peer_text(int fd, char* out, size_t size) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
         inet_ntop(AF_INET, &peer.sin_addr, out, (socklen_t)size);
}

int reply_227(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp, std::string_view line) {
  std::string_view rest = line.substr(4);
  while (!rest.empty() && (rest.front() < '0' || rest.front() > '9')) {
    if (rest.front() == '\r' || rest.front() == '\n') return refuse(ctl, server);
    rest.remove_prefix(1);
  }
  std::string text(rest);
  int p[6];
  if (sscanf(text.c_str(), "%i,%i,%i,%i,%i,%i", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]) != 6 || p[4] < 0 ||
      p[4] > 255 || p[5] < 0 || p[5] > 255)
    return refuse(ctl, server);
  char host[INET_ADDRSTRLEN];
  // The data connection goes to the control connection's peer, whatever
  // address the reply names.
  if (!peer_text(server->ctl->socket, host, sizeof host)) return refuse(ctl, server);
  BufferClear(ftp->data_host);
  http_cats(ftp->data_host, host);
  ftp->data_port = p[4] * 256 + p[5];
  int fd = connect_nonblock_inet_socket_exclude(host, ftp->data_port, ug_http_ifaces, setup.listen_port);
  if (fd < 0) return refuse(ctl, server);
  if (qvn_fdsets_fits(fd) != 0) {  // the session loop could never watch it
    close(fd);
    return refuse(ctl, server);
  }
  ftp->data_socket = fd;
  ftp->data_state = 1;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Attempt to connect %s:%d socket %d", host, ftp->data_port, fd);
  return 0;
}

}  // namespace

void http_ftp_data_ctl_reset(http_ftp_data_ctl* f) {
  if (f->data_socket >= 0) qvn_socket_close(f->data_socket);
  f->data_socket = -1;
  BufferClear(f->data_host);
  BufferClear(f->data_line);
  f->data_port = f->data_state = 0;
}

void http_ftp_html_add_dir_parent(buffer* page, const char* path) {
  std::string_view p = path ? path : "";
  std::string parent = "/";
  std::string_view trimmed = p;
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) parent = std::string(trimmed.substr(0, slash)) + "/";
  http_cats(page, "<tr><td><a href=\"");
  http_html_escape(page, parent.c_str());
  http_cats(page, "\">Parent directory</a></td></tr>");
}

void http_ftp_html_add_dir(buffer* page, const char* path, const char* name) {
  std::string link = path ? path : "";
  if (link.empty() || link.back() != '/') link += "/";
  link += name;
  http_cats(page, "<tr><td><a href=\"");
  http_html_escape(page, link.c_str());
  http_cats(page, "\">");
  http_html_escape(page, name);
  http_cats(page, "</a></td></tr>");
}

int http_ftp_request(http_connection_ctl* ctl, http_endpoint* client, http_ftp_data_ctl* ftp) {
  // Connected and logged in to that host: the new path at once.
  BufferClear(client->msg->output_header);
  http_catf(client->ctl->forward_queue, "CWD %s\r\n", http_str(ctl->path));
  ftp->dialogue_state = 1;
  return 0;
}

int http_ftp_control_line(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp) {
  http_endpoint_ctl* ec = server->ctl;
  http_cat_buffer(ec->ftp_reply, ec->line);
  std::string line(sv(ec->line));
  BufferClear(ec->line);
  int code = final_code(line);
  if (!code) return 0;  // a continuation of a multi-line reply
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - response code '%.3d' detected", code);
  BufferClear(ec->ftp_reply);
  if (ec->phase == PHASE_FTP) {
    switch (code) {
      case 227:
        return reply_227(ctl, server, ftp, line);
      case 150:
        BufferClear(server->msg->output_header);
        http_catf(server->msg->output_header, "HTTP/%s 200 OK TOLVA_HTTP\r\n", ctl->client_version == 0 ? "1.0" : "1.1");
        BufferClear(server->msg->content_type);
        http_cats(server->msg->content_type, ftp->mode == 0 ? "text/html" : "application/octet-stream");
        server->tmpfile->mark_time = http_clock();
        server->tmpfile->state = TMPF_RECEIVING;
        return 0;
      case 226:
        // The transfer ends once the data connection has delivered all.
        if (ftp->data_state != 0) {
          ftp->complete_pending = 1;
          return 0;
        }
        return finish_transfer(ctl, server, ftp);
      default:
        return refuse(ctl, server);
    }
  }
  switch (ftp->dialogue_state * 1000 + code) {
    case 120:
      return 0;
    case 220:
      if (ctl->ftp_user->length)
        command(server, "USER %s\r\n", http_str(ctl->ftp_user));
      else
        command(server, "USER anonymous\r\n");
      return 0;
    case 331:
      command(server, "PASS %s\r\n",
              ctl->ftp_user->length && ctl->ftp_password->length ? http_str(ctl->ftp_password) : kAnonymousPassword);
      return 0;
    case 230:
      command(server, "CWD %s\r\n", http_str(ctl->path));
      ftp->dialogue_state = 1;
      return 0;
    case 1250:
      ftp->mode = 0;
      passive_setup(ctl, server, ftp);
      return 0;
    case 1550:
      command(server, "TYPE I\r\n");
      return 0;
    case 1200:
      ftp->mode = 1;
      passive_setup(ctl, server, ftp);
      return 0;
    default:
      return refuse(ctl, server);
  }
}

int http_ftp_data_process_line(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp,
                               const char* bytes, size_t len) {
  if (len == 0) {
    fprintf(stderr, "len > 0\n");
    abort();
  }
  http_cat(ftp->data_line, bytes, len);
  if (http_log_wanted(LOG_CLASS_DEBUG_COMM))
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Data connection - S[%d] [%zu][%.*s]", ftp->data_socket,
           ftp->data_line->length, ftp->mode == 1 ? 0 : (int)ftp->data_line->length, http_str(ftp->data_line));
  if (ftp->mode == 1) {
    server->msg->body_received += (int64_t)len;
    if (spool_text(server, ftp->data_line)) return http_endpoint_end_phase(ctl, server, PHASE_START, 2);
    return 0;
  }
  std::string_view l = sv(ftp->data_line);
  if (l.empty() || l.back() != '\n') return 0;
  buffer* row = http_buffer_new();
  std::string name(l);
  http_ftp_html_add_dir(row, http_str(ctl->path), name.c_str());
  BufferClear(ftp->data_line);
  int failed = spool_text(server, row);
  BufferFree(row);
  return failed ? http_endpoint_end_phase(ctl, server, PHASE_START, 2) : 0;
}

int http_ftp_data_connected(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp) {
  if (qvn_socket_get_soerror(ftp->data_socket) != 0) {
    const char* why = qvn_get_last_strerror();
    http_reply_not_found(server->ctl->forward_queue);
    char target[1100];
    snprintf(target, sizeof target, "%s:%i", http_str(ftp->data_host), ftp->data_port);
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), target, why);
    http_ftp_data_ctl_close(ftp);
    http_tmpfile_set_sf_sent(server);
    return 1;
  }
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connected at %s:%d socket %d", http_str(ftp->data_host),
         ftp->data_port, ftp->data_socket);
  ftp->data_state = 2;
  if (ftp->mode == 1) {
    command(server, "RETR %s\r\n", http_str(ctl->path));
    return 0;
  }
  command(server, "NLST\r\n");
  buffer* head = http_buffer_new();
  http_cat(head, kPageHead.data(), kPageHead.size());
  // The heading names the directory as the client asked for it, but never
  // with the password: the page reaches the daemon, logs and caches.
  std::string shown = "ftp://";
  if (ctl->ftp_user->length) shown += std::string(sv(ctl->ftp_user)) + "@";
  shown += std::string(sv(ctl->authority)) + std::string(sv(ctl->path));
  http_cats(head, "<strong>________ Content of ");
  http_html_escape(head, shown.c_str());
  http_cats(head, " ________</strong><br>");
  http_ftp_html_add_dir_parent(head, http_str(ctl->path));
  int failed = spool_text(server, head);
  BufferFree(head);
  return failed ? 2 : 0;
}

int http_connection_readhandle_fd_ftp_data(http_connection_ctl* ctl, http_endpoint* server, http_ftp_data_ctl* ftp) {
  char data[4096];
  ssize_t n = qvn_socket_recv(ftp->data_socket, data, sizeof data, 0);
  if (n < 0) {
    unsigned code = qvn_get_last_error();
    if (code == QVN_ERROR_WOULD_BLOCK || code == QVN_ERROR_INTERRUPTED) return 0;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Cannot read from ftp data connection: %s",
           qvn_get_last_strerror());
    return 2;
  }
  if (n == 0) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Server closed ftp data connection");
    // A listing line without its line end is still an entry.
    if (ftp->mode == 0 && ftp->data_line->length && http_ftp_data_process_line(ctl, server, ftp, "\n", 1)) return 2;
    http_ftp_data_ctl_reset(ftp);
    if (ftp->complete_pending) return finish_transfer(ctl, server, ftp);
    return 0;
  }
  if (ftp->mode == 1) return http_ftp_data_process_line(ctl, server, ftp, data, (size_t)n);
  size_t pos = 0;
  while (pos < (size_t)n) {
    const void* nl = memchr(data + pos, '\n', (size_t)n - pos);
    size_t len = nl ? (size_t)(static_cast<const char*>(nl) - (data + pos)) + 1 : (size_t)n - pos;
    int r = http_ftp_data_process_line(ctl, server, ftp, data + pos, len);
    if (r) return r;
    pos += len;
  }
  return 0;
}
