// The control and data channels of tolva_ftp (see ftp.h). Data connections
// run only between the proxy and the two peers of the control connection: a
// PORT naming another host than the client, and the address in a 227 reply,
// are never connected to (the server's passive port is reached on the
// server's own address), so the proxy cannot be made to bounce connections
// to third hosts. Waiting data is bounded by pausing its sender. Credentials
// (the arguments of PASS and ACCT) never reach a debug line.
#include "tolva_ftp/ftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/splicepipe.h"
#include "agent/net.h"
#include "agent/proxy.h"
#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "tolva_ftp/ftpline.h"

ftp_setup_t setup = {0, 0, 0, 0, 0, 0};
std::atomic<int64_t> ug_ftp_current_time{0};

namespace {

const char k226[] = "226 Data sent OK - TOLVA_FTP action '%s'\r\n";
const char k550[] = "550 Requested action not taken - TOLVA_FTP action '%s'\r\n";
const char k451[] = "451 Requested action aborted by TOLVA_FTP - error in data processing\r\n";
const char k425[] = "425 TOLVA_FTP could not open data connection\r\n";
const char k502[] = "502 Command disabled by TOLVA_FTP\r\n";
const char k504[] = "504 Command parameter unsupported by TOLVA_FTP\r\n";
const char k522[] = "522 Network protocol not supported by TOLVA_FTP, use (1)\r\n";
const char k426[] = "426 Connection closed; transfer aborted by TOLVA_FTP\r\n";
const char k150_upload[] = "150 TOLVA_FTP open data connection.\r\n";
constexpr size_t kWaitMax = 262144;  // waiting data above which its sender is not read
// Data moves in large steps: one read of a data socket, one step of waiting
// data towards its output, one step of the spool's delivery. Fewer, larger
// system calls and select passes are what a bulk transfer costs.
constexpr size_t kDataPiece = 262144;
constexpr size_t kSendStep = 1 << 20;
constexpr size_t kSplicePiece = 1 << 20;  // one piece from a data socket to the spool in the kernel
// The data socket's buffer towards the spool and from it. Left to the
// kernel's sizing with a fast local peer, the send buffer stayed at a few
// hundred KiB (that much a sendfile and a select pass, the peer waiting
// between) and the receive buffer of a socket read by splice grew too
// little: a 1 GiB leg took up to half as long again as the direct transfer.
// Fixed at a few MiB (the system's maximum bounds it), a leg keeps its peer
// busy.
constexpr int kSocketBuffer = 4 << 20;

void socket_buffer(int fd, int which) {
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, which, &size, sizeof size);  // a refusal leaves the kernel's sizing
}

buffer* new_buffer() {
  buffer* b = BufferInit(0);
  if (!b) xalloc_die();
  return b;
}

void queue(buffer* b, const char* text, size_t n) {
  if (n && !BufferCat(b, text, n)) xalloc_die();
}

void queue_s(buffer* b, const char* text) { queue(b, text, strlen(text)); }

void set_text(buffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void set_text(buffer* b, const char* format, ...) {
  BufferClear(b);
  va_list ap;
  va_start(ap, format);
  if (!BufferCatVPrintF(b, format, ap)) xalloc_die();
  va_end(ap);
}

void close_fd(int* fd, int* flag) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
  if (flag) *flag = FTP_SOCK_NONE;
}

int isset(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd) { return fd >= 0 && qvn_fdsets_isset_clr(sets, which, fd); }

void fd_set_add(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd) {
  // Every descriptor here passed watchable where it was taken in.
  if (fd >= 0) qvn_fdsets_set(sets, which, fd);
}

constexpr const char* kAcceptFailed = "IDBA_ERROR_ACCEPT|Cannot accept connection: %s";
constexpr const char* kSocketFailed = "IDBA_ERROR_SOCKET|Cannot create socket: %s";

// A socket the session loop's sets cannot hold would never be served: it is
// closed with a warning and -1 returned, which the caller fails like a
// failed accept or connect.
int watchable(int fd, const char* text) {
  if (fd < 0 || qvn_fdsets_fits(fd) == 0) return fd;
  do_log(2, LOG_CLASS_WARNING, "warning", getstring(text), qvn_get_last_strerror());
  close(fd);
  return -1;
}

// ---- spool

ftp_tmpfile* ftp_tmpfile_init(proxy_connection* core) {
  auto* t = static_cast<ftp_tmpfile*>(xcalloc(1, sizeof(ftp_tmpfile)));
  t->file = core->spool;
  // The stream's buffer is never used: the file is written, passed and
  // delivered through its descriptor alone.
  t->fd = qvn_file_fileno(t->file);
  return t;
}

void ftp_tmpfile_release_daemon(ftp_tmpfile* t) {
  if (t->daemon) t->daemon->Release();
  t->daemon = nullptr;
}

// Truncating a spool of a large file frees all its pages, which takes a
// while (tens of ms a GiB): at the end of a transfer it may wait (later)
// until the final reply has gone out, so that the receiver does not wait
// for it; every new data connection and the slot's close truncate at once.
void ftp_tmpfile_reset(proxy_connection* core, ftp_tmpfile* t, bool later = false) {
  ftp_tmpfile_release_daemon(t);
  t->pos = 0;
  core->spool_used = 1;  // what the descriptor wrote, the core does not know of
  t->truncate_due = later;
  if (!later) proxy_spool_truncate(core);
}

void ftp_tmpfile_deinit(ftp_tmpfile* t) {
  ftp_tmpfile_release_daemon(t);  // the file is the core's
  free(t);
}

int rewind_spool(ftp_connection* c) {
  c->tmpfile->pos = 0;
  if (qvn_file_seek(c->tmpfile->file, 0, SEEK_SET) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  return 0;
}

// ---- replies and count-downs

void cs_fill_response_error_buffer(ftp_connection* c, const char* format, const char* arg = nullptr) {
  if (!IsBufferEmpty(c->error_reply))
    do_log(2, LOG_CLASS_WARNING, "warning", "%s", getstring("IDBA_DISCARDING_PREV_RESPONSE|Discarding previous response"));
  BufferClear(c->error_reply);
  if (!BufferCatPrintF(c->error_reply, format, arg ? arg : "")) xalloc_die();
}

void ftp_connection_timeout_stop_client(ftp_connection* c) {
  if (c->c_timer < 0) return;
  c->c_timer = -1;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount[%d] - Stop count down client's timeout",
         c->core->c_rcount, c->core->s_rcount);
}

void ftp_connection_timeout_stop_server(ftp_connection* c) {
  if (c->s_timer < 0) return;
  c->s_timer = -1;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount[%d] - Stop count down server's timeout",
         c->core->c_rcount, c->core->s_rcount);
}

void ftp_connection_timeout_start(ftp_connection* c) {
  if (c->core->s_rcount > c->core->c_rcount) c->core->s_rcount = c->core->c_rcount;
  if (c->core->s_rcount == c->core->c_rcount) {
    c->c_timer = ftp_clock();
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount[%d] - Start count down client's timeout",
           c->core->c_rcount, c->core->s_rcount);
  } else {
    c->s_timer = ftp_clock();
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount[%d] - Start count down server's timeout",
           c->core->c_rcount, c->core->s_rcount);
  }
}

void cs_server_start_send_xtolvaftp_header(ftp_connection* c) {
  if (c->ctl->direction != 1) return;
  if (c->xhdr_count == 0) {
    queue_s(c->core->c_out, "150-TOLVA_FTP open data connection.\r\n150-Sending 'x' character with 30 seconds period.\r\n150-");
    c->xhdr_count = 1;
  } else if (c->xhdr_count >= 1 && ftp_clock() - c->xhdr_time > 30) {
    c->xhdr_time = ftp_clock();
    queue_s(c->core->c_out, "x");
    if (c->xhdr_count < 30) {
      c->xhdr_count++;
    } else {
      queue_s(c->core->c_out, "\r\n150-x");
      c->xhdr_count = 1;
    }
  }
}

void cs_server_stop_send_xtolvaftp_header(ftp_connection* c) {
  if (c->xhdr_count < 0) return;
  queue_s(c->core->c_out, "\r\n150 TOLVA_FTP scanning process finished.\r\n");
  c->xhdr_count = -1;
}

void cs_client_send_noop(ftp_connection* c) {
  if (c->ctl->synch != FTP_SYNCH_NONE || c->noop_sent || ftp_clock() - c->noop_time <= 30) return;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Request statement NOOP sent to server");
  c->noop_time = ftp_clock();
  queue_s(c->core->s_out, "NOOP\r\n");
  c->noop_sent = 1;
}

// A line of the FEAT list (inside a 211 reply) that names what the proxy
// refuses: AUTH (TLS, SSL).
bool hidden_feature(const std::string& line) {
  size_t k = line.find_first_not_of(" \t");
  if (k == 0 || k == std::string::npos) return false;  // a feature line begins with a space
  return strncasecmp(line.c_str() + k, "AUTH", 4) == 0 &&
         (k + 4 >= line.size() || isspace((unsigned char)line[k + 4]));
}

// A send of a data socket's queue; a failure is logged: 0, or 1.
int data_send(int fd, buffer* b, bool to_client) {
  if (cs_send_buffer(fd, b) == 0) return 0;
  do_log(3, LOG_CLASS_ERROR, "error",
         to_client ? getstring("IDBA_ERROR_CLIENT_WRITE|Cannot send data to client: %s")
                   : getstring("IDBA_ERROR_SERVER_WRITE|Cannot send data to server: %s"),
         tolva_strerror(errno));
  return 1;
}

int cs_evaluate_socket_addr(int fd, char* text, size_t size) {
  if (fd < 0) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return -1;
  if (!get_inaddr(&a.sin_addr, text, size)) snprintf(text, size, "unknown");
  return 0;
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return -1;
  if (a.sin_family != AF_INET) return -2;
  return ntohs(a.sin_port);
}

void reset_data(ftp_connection* c, bool truncate_later = false) {
  ftp_tmpfile_reset(c->core, c->tmpfile, truncate_later);
  c->ctl->data_eof = 0;
  c->ctl->data_count = 0;
  for (buffer* b : {c->c_data_in, c->s_data_out, c->s_data_wait, c->s_data_in, c->c_data_out, c->c_data_wait})
    BufferClear(b);
}

int parse_numbers(const char* p, int n[6], int c_notation) {
  for (int k = 0; k < 6; k++) {
    while (*p == ' ') p++;
    if (!isdigit((unsigned char)*p)) return 1;
    char* end = nullptr;
    long v = strtol(p, &end, c_notation ? 0 : 10);
    if (end == p || v < 0 || v > 65535) return 1;
    n[k] = (int)v;
    p = end;
    if (k < 5) {
      while (*p == ' ') p++;
      if (*p != ',') return 1;
      p++;
    }
  }
  for (int k = 0; k < 4; k++)
    if (n[k] > 255) return 1;
  return n[4] > 255 || n[5] > 255;
}

// ---- active and passive mode

// The proxy's data connection to the client (side 0) or the server (side 1)
// from its own data port `own`, not waited for: 0, or 1 when it failed.
int data_connect(ftp_connection* c, int side, const char* addr, int port, int own) {
  int* fd = side ? &c->s_data_fd : &c->c_data_fd;
  int* flag = side ? &c->flag_s_data_fd : &c->flag_c_data_fd;
  close_fd(fd, flag);
  *fd = watchable(connect_nonblock_inet_socket_exclude(addr, port, ug_proxy_ifaces, own), kSocketFailed);
  if (*fd < 0) {
    *fd = -1;
    return 1;
  }
  *flag = FTP_SOCK_CONNECTING;
  reset_data(c);
  return 0;
}

// The client's data address of PORT or EPRT (only the client itself: a
// data connection to another host is a bounce); the proxy listens towards
// the server and names its own address there in the same form, and
// connects to the client.
int active_prepare(ftp_connection* c, const char* addr, int p, int extended) {
  if (strcmp(addr, c->c_addr.addr) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_INVALID_REQUEST|Invalid request: %s"),
           extended ? "EPRT" : "PORT");
    queue_s(c->core->c_out, k504);
    return 0;
  }
  snprintf(c->c_data_addr.addr, sizeof c->c_data_addr.addr, "%s", addr);
  snprintf(c->c_data_addr.port, sizeof c->c_data_addr.port, "%d", p);
  if (cs_evaluate_socket_addr(c->core->s_fd, c->s_data_addr.addr, sizeof c->s_data_addr.addr) != 0) return 1;
  int own_port = atoi(c->s_data_addr.port);
  if (c->s_data_fd < 0 || c->flag_s_data_fd != FTP_SOCK_LISTENING) {
    close_fd(&c->s_data_fd, &c->flag_s_data_fd);
    std::vector<int> cand(2 * 65536 + 2);
    size_t count = ftp_port_candidates(p, cand.data(), cand.size());
    for (size_t k = 0; k < count && c->s_data_fd < 0; k++) {
      c->s_data_fd = create_inet_socket(c->s_data_addr.addr, cand[k]);
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Control connecion - create inet socket s_data_port[%d] s_data_fd[%d]",
             cand[k], c->s_data_fd);
      if (c->s_data_fd >= 0) own_port = cand[k];
    }
    c->s_data_fd = watchable(c->s_data_fd, kSocketFailed);
    if (c->s_data_fd < 0) return 1;
    snprintf(c->s_data_addr.port, sizeof c->s_data_addr.port, "%d", own_port);
  }
  c->flag_s_data_fd = FTP_SOCK_LISTENING;
  int a[4];
  sscanf(c->s_data_addr.addr, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
  bool ok = extended ? BufferCatPrintF(c->core->s_out, "EPRT |1|%s|%d|\r\n", c->s_data_addr.addr, own_port)
                     : BufferCatPrintF(c->core->s_out, "PORT %d,%d,%d,%d,%d,%d\r\n", a[0], a[1], a[2], a[3], own_port / 256,
                                       own_port % 256);
  if (!ok) xalloc_die();
  if (data_connect(c, 0, c->c_data_addr.addr, p, own_port) != 0) return 1;
  c->core->c_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->core->c_rcount, c->core->s_rcount);
  return 0;
}

int handle_port(ftp_connection* c, const char* arg) {
  int n[6];
  if (ftp_parse_port(arg, n, 0) != 0) return 1;
  char addr[16];
  snprintf(addr, sizeof addr, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
  return active_prepare(c, addr, n[4] * 256 + n[5], 0);
}

int handle_eprt(ftp_connection* c, const char* arg) {
  char addr[16];
  int port = 0;
  switch (ftp_parse_eprt(arg, addr, &port)) {
    case 0: return active_prepare(c, addr, port, 1);
    case 2: queue_s(c->core->c_out, k522); return 0;
    default: return 1;
  }
}

// The passive listener towards the client, on the proxy's own address
// towards the client or, with passive_transparent_enabled, on the server's
// address (a socket bound there with IP_TRANSPARENT receives what the
// packet filter's socket rule diverts to it). Fills c_data_addr; the port,
// or -1.
int passive_listen(ftp_connection* c) {
  if (setup.passive_transparent_enabled) {
    snprintf(c->c_data_addr.addr, sizeof c->c_data_addr.addr, "%s", c->s_addr.addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, c->s_addr.addr, &a.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_BIND|Cannot bind to %s: %s"), c->s_addr.addr,
             tolva_strerror(errno));
      if (fd >= 0) close(fd);
      return -1;
    }
    c->c_data_fd = watchable(fd, kSocketFailed);
  } else {
    if (cs_evaluate_socket_addr(c->core->c_fd, c->c_data_addr.addr, sizeof c->c_data_addr.addr) != 0) return -1;
    c->c_data_fd = watchable(create_inet_socket(c->c_data_addr.addr, 0), kSocketFailed);
  }
  if (c->c_data_fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", "Cannot create socket for Data connection");
    return -1;
  }
  int port = local_port(c->c_data_fd);
  if (port < 0) {
    if (port == -2) do_log(3, LOG_CLASS_ERROR, "error", "Supporting only ipv4");
    else do_log(3, LOG_CLASS_ERROR, "error", "Cannot get socketname for Data connection: %s", tolva_strerror(errno));
    close_fd(&c->c_data_fd, &c->flag_c_data_fd);
    return -1;
  }
  snprintf(c->c_data_addr.port, sizeof c->c_data_addr.port, "%d", port & 0xFFFF);
  c->flag_c_data_fd = FTP_SOCK_LISTENING;
  return port;
}

// The server's passive reply (227, or 229 to an EPSV): the proxy connects to
// the server's data port and offers its own passive port to the client, in
// the form the client asked for.
int handle_passive_reply(ftp_connection* c, int code, const char* reply) {
  int sport = -1;
  if (code == 229) {
    sport = ftp_parse_epsv_reply(reply);
  } else {
    const char* p = strlen(reply) > 4 ? reply + 4 : reply + strlen(reply);
    while (*p && !isdigit((unsigned char)*p)) {
      if (*p == '\r' || *p == '\n') return 1;
      p++;
    }
    int n[6];
    if (*p && ftp_parse_port(p, n, 1) == 0) sport = n[4] * 256 + n[5];
  }
  if (sport < 1 || sport > 65535) return 1;
  // The passive port is reached on the server's own address, whatever the
  // reply names: the proxy connects to no third host.
  snprintf(c->s_data_addr.addr, sizeof c->s_data_addr.addr, "%s", c->s_addr.addr);
  snprintf(c->s_data_addr.port, sizeof c->s_data_addr.port, "%d", sport);
  close_fd(&c->c_data_fd, &c->flag_c_data_fd);
  int port = passive_listen(c);
  if (port < 0) return 1;
  bool ok;
  if (c->ctl->passive_ext) {
    ok = BufferCatPrintF(c->core->c_out, "229 Entering Extended Passive Mode (|||%d|)\r\n", port);
  } else {
    int a[4];
    sscanf(c->c_data_addr.addr, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
    ok = BufferCatPrintF(c->core->c_out, "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n", a[0], a[1], a[2], a[3],
                         port / 256, port % 256);
  }
  if (!ok) xalloc_die();
  return data_connect(c, 1, c->s_data_addr.addr, sport, port);
}

// ---- scan

void relay(ftp_connection* c, const char* line, size_t n, size_t secret_from);

// A held upload command goes to the server once the file may pass.
void release_upload(ftp_connection* c) {
  if (c->ctl->upload_hold != 1) return;
  relay(c, BufferString(c->held_cmd), BufferLen(c->held_cmd), BufferLen(c->held_cmd));
  BufferClear(c->held_cmd);
  c->ctl->upload_hold = 2;
}

// A held upload command that never goes to the server: the server answers
// nothing, so the proxy's reply stands in for the server's final one.
void drop_upload(ftp_connection* c, const char* format, const char* arg) {
  if (c->ctl->upload_hold != 1) return;
  BufferClear(c->held_cmd);
  c->ctl->upload_hold = 0;
  if (IsBufferEmpty(c->s_final)) set_text(c->s_final, format, arg);
}

int ftp_tmpfile_scan_request(ftp_connection* c) {
  ftp_tmpfile* t = c->tmpfile;
  int fd = qvn_file_fileno(t->file);
  if (fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  if (t->daemon) abort();
  SLoopSocket* s = AgentCONNECT(3);
  if (!s) return 1;
  char spec[1024];
  snprintf(spec, sizeof spec, "%s|%s", c->s_addr.addr, c->c_addr.addr);
  const char* object = IsBufferEmpty(c->ctl->object) ? "unknown" : BufferString(c->ctl->object);
  AgentCommandHOP_request(0, s, "ftp", spec, fd, c->core->spool_name, object, 0, 0, 0, 0);
  t->daemon = s;
  t->started = time(nullptr);
  return 0;
}

const char* object_name(ftp_connection* c) {
  return IsBufferEmpty(c->ctl->object) ? "unknown" : BufferString(c->ctl->object);
}

const char* command_name(ftp_connection* c) {
  return IsBufferEmpty(c->ctl->command) ? "UNK" : BufferString(c->ctl->command);
}

int ftp_tmpfile_scan_response(ftp_connection* c, DaemonRespRaw* r) {
  ftp_tmpfile_release_daemon(c->tmpfile);
  scan_av_code av = SCAN_AV_DAEMON_ERROR;
  hop_action action = AgentCommandHOP_response(r, &av, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr);
  log_inet_transfer_scan_action(action, command_name(c), object_name(c), get_scan_av_code_name(av));
  if (!hop_action_valid(action)) abort();
  if (action != HOP_ACTION_ACCEPTED) {
    cs_fill_response_error_buffer(c, k550, "deny");
    if (c->ctl->direction == 2) set_text(c->own_reply, k550, "deny");
    drop_upload(c, k550, "deny");
    c->ctl->phase = 3;
    return 0;
  }
  if (rewind_spool(c) != 0) return 1;
  set_text(c->own_reply, k226, "accept");
  if (c->ctl->direction == 1) cs_server_stop_send_xtolvaftp_header(c);
  release_upload(c);
  c->ctl->phase = 2;
  return 0;
}

// The verdict of a reply (or of a wait that gave up); 1 when it could not
// be applied, after which the transfer ends with the 451 reply.
int scan_verdict(ftp_connection* c, DaemonRespRaw* r) {
  if (ftp_tmpfile_scan_response(c, r) == 0) return 0;
  ftp_connection_data_close(c);
  cs_fill_response_error_buffer(c, k451);
  return 1;
}

// ---- data

// Appends the bytes to the spool (written at its end: while a file spools
// nothing else moves the descriptor's position); 1 when the write fails.
int cs_writefull_buffer(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
             tolva_strerror(w < 0 ? errno : ENOSPC));
      return 1;
    }
    data += w;
    len -= (size_t)w;
  }
  return 0;
}

int data_piece(ftp_connection* c, const char* data, size_t len, int from_server) {
  assert(len > 0);
  ftp_connection_ctl* ctl = c->ctl;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm",
         from_server ? "Data connection - phase[%d] S[%d] [%zu]" : "Data connection - phase[%d] C[%d] [%zu]",
         ctl->phase, from_server ? c->s_data_fd : c->c_data_fd, len);
  buffer* wait = from_server ? c->c_data_wait : c->s_data_wait;
  if (ctl->phase == 2 || ctl->phase == 3) {
    queue(wait, data, len);
    return 0;
  }
  ctl->data_count += (int64_t)len;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection - read %ld bytes", (long)ctl->data_count);
  if (setup.scan_obj_max_size && ctl->data_count > setup.scan_obj_max_size) {
    if (setup.scan_obj_max_size_accepted) {
      log_inet_transfer_scan_action(HOP_ACTION_ACCEPTED, command_name(c), object_name(c), "exceeded scan_obj_max_size");
      if (from_server) cs_server_stop_send_xtolvaftp_header(c);
      if (rewind_spool(c) != 0) return 1;
      release_upload(c);
      ctl->phase = 2;
      queue(wait, data, len);
      set_text(c->own_reply, k226, "exceeded scan_obj_max_size");
      return 0;
    }
    log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, command_name(c), object_name(c), "exceeded scan_obj_max_size");
    cs_fill_response_error_buffer(c, k550, "exceeded scan_obj_max_size");
    drop_upload(c, k550, "exceeded scan_obj_max_size");
    return 1;
  }
  if (from_server) cs_server_start_send_xtolvaftp_header(c);
  if (cs_writefull_buffer(c->tmpfile->fd, data, len) != 0) {
    cs_fill_response_error_buffer(c, k451);
    return 1;
  }
  return 0;
}

// The sender ended the data: a spooled file is handed to the daemon.
int data_end(ftp_connection* c) {
  if (c->ctl->phase == 1 && ftp_tmpfile_scan_request(c) != 0) {
    cs_fill_response_error_buffer(c, k451);
    return 1;
  }
  c->ctl->data_eof = 1;
  return 0;
}

// Pieces go from a data socket to the spool through the worker's splice
// pipe, made as large as kSplicePiece where the system lets it (a pipe holds
// one socket buffer's fragment a slot, often less than a page: a 256 KiB
// pipe took about 240 KiB a call, a call and a select pass for each).
constexpr ssize_t kCopyPiece = -2;

// One piece from the data socket straight to the end of the spool: the
// bytes moved, 0 at the sender's end, -1 with errno for a failed socket
// (EAGAIN: nothing there yet), kCopyPiece where the kernel cannot splice
// these descriptors (the caller reads and writes instead). A spool that
// takes the bytes only in part is a failed write: the rest is lost with the
// pipe, which is made anew.
ssize_t splice_piece(ftp_connection* c, int fd, bool* spool_failed) {
  agent_splice_pipe& pipe = agent_thread_splice_pipe();
  if (!pipe.ready(kSplicePiece)) return kCopyPiece;
  ssize_t n = splice(fd, nullptr, pipe.w, nullptr, kSplicePiece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
    pipe.drop(false);
    return kCopyPiece;
  }
  for (ssize_t left = n; left > 0;) {
    ssize_t m = splice(pipe.r, nullptr, c->tmpfile->fd, nullptr, (size_t)left, SPLICE_F_MOVE);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) {
      do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
             tolva_strerror(m < 0 ? errno : ENOSPC));
      pipe.drop(true);
      *spool_failed = true;
      return -1;
    }
    left -= m;
  }
  return n;
}

int ftp_connection_handle_fd_data(ftp_connection* c, int fd, int from_server) {
  static thread_local char bytes[kDataPiece];
  // A file being spooled is read on while whole pieces come (a few at
  // most, so that the worker's other connections wait little). While a
  // whole piece would be spooled as it stands (no size bound near), it goes
  // from the socket to the spool in the kernel; a piece that left most of
  // the pipe empty emptied the socket.
  if (c->ctl->phase == 1 && c->ctl->data_count == 0) socket_buffer(fd, SO_RCVBUF);
  for (int k = 0; k < 4; k++) {
    ftp_connection_ctl* ctl = c->ctl;
    if (ctl->phase == 1 &&
        !(setup.scan_obj_max_size && ctl->data_count + (int64_t)kSplicePiece > setup.scan_obj_max_size)) {
      bool spool_failed = false;
      ssize_t n = splice_piece(c, fd, &spool_failed);
      if (n != kCopyPiece) {
        if (n < 0) {
          if (!spool_failed && (errno == EINTR || errno == EAGAIN)) return 0;
          cs_fill_response_error_buffer(c, k451);
          return 1;
        }
        if (n == 0) return data_end(c);
        do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm",
               from_server ? "Data connection - phase[%d] S[%d] [%zd]" : "Data connection - phase[%d] C[%d] [%zd]",
               ctl->phase, fd, n);
        ctl->data_count += (int64_t)n;
        if (from_server) cs_server_start_send_xtolvaftp_header(c);
        if ((size_t)n < agent_thread_splice_pipe().size / 2) return 0;
        continue;
      }
    }
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return 0;
      cs_fill_response_error_buffer(c, k451);
      return 1;
    }
    if (n == 0) return data_end(c);
    int r = from_server ? cs_server_process_line_data(c, bytes, (size_t)n) : cs_client_process_line_data(c, bytes, (size_t)n);
    if (r != 0 || (size_t)n < sizeof bytes || c->ctl->phase != 1) return r;
  }
  return 0;
}

// Phase 2 and the receiver may take data: whether the spool is delivered
// now (an upload waits for the server's preliminary reply to its command).
bool delivering(const ftp_connection* c) {
  const ftp_connection_ctl* ctl = c->ctl;
  return ctl->phase == 2 && !(ctl->direction == 2 && ctl->upload_hold && ctl->upload_hold != 3);
}

// One step of the spool's delivery, when the receiver's socket is writable
// and its output empty: the file goes from the spool to the socket in the
// kernel (sendfile), or, where the spool's file system cannot do that,
// through the receiver's output. The end of the spool gives phase 3.
// 0, or 1 when the receiver's socket failed.
int ftp_tmpfile_send(ftp_connection* c) {
  ftp_tmpfile* t = c->tmpfile;
  int to = c->ctl->direction == 1 ? c->c_data_fd : c->s_data_fd;
  buffer* out = c->ctl->direction == 1 ? c->c_data_out : c->s_data_out;
  if (!IsBufferEmpty(out)) return 0;
  if (t->pos == 0) socket_buffer(to, SO_SNDBUF);
  ssize_t n = sendfile(to, t->fd, &t->pos, kSendStep);
  for (int k = 0; k < 3 && n == (ssize_t)kSendStep; k++) n = sendfile(to, t->fd, &t->pos, kSendStep);
  if (n > 0) return 0;
  if (n == 0) {
    c->ctl->phase = 3;
    return 0;
  }
  if (errno == EAGAIN || errno == EINTR) return 0;
  if (errno != EINVAL && errno != ENOSYS) {
    do_log(3, LOG_CLASS_ERROR, "error",
           c->ctl->direction == 1 ? getstring("IDBA_ERROR_CLIENT_WRITE|Cannot send data to client: %s")
                                  : getstring("IDBA_ERROR_SERVER_WRITE|Cannot send data to server: %s"),
           tolva_strerror(errno));
    return 1;
  }
  static thread_local char chunk[kDataPiece];
  ssize_t r = pread(t->fd, chunk, sizeof chunk, t->pos);
  if (r < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
           tolva_strerror(errno));
    return 0;
  }
  if (r == 0) {
    c->ctl->phase = 3;
    return 0;
  }
  t->pos += r;
  queue(out, chunk, (size_t)r);
  return 0;
}

void pass_through(buffer* wait, buffer* out) {
  if (BufferLen(out) >= kDataPiece || IsBufferEmpty(wait)) return;
  size_t n = BufferLen(wait) < kDataPiece ? BufferLen(wait) : kDataPiece;
  queue(out, BufferString(wait), n);
  BufferStripFirst(wait, n, PROXY_STRIP_THRESHOLD);
}

// Takes the peer's data connection on a listening data socket. Only the
// peer of the control connection may connect (the client towards the
// client-side listener, the server towards the server-side one): anyone
// else is turned away and the socket keeps listening, so that no third host
// can take a transfer.
int data_accept(int* fd, int* flag, const char* expected, const char* what, const char* side) {
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection (%s) open attempt", what);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int a = accept4(*fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (a < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return 0;
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_ACCEPT|Cannot accept connection: %s"), tolva_strerror(errno));
    return 1;
  }
  char text[16] = "unknown";
  if (peer.sin_family != AF_INET || !get_inaddr(&peer.sin_addr, text, sizeof text) || strcmp(text, expected) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_FTP_DATA_STRANGER|Data connection from %s refused: only %s may connect"), text, expected);
    close(a);
    return 0;
  }
  if (watchable(a, kAcceptFailed) < 0) return 1;
  close(*fd);
  *fd = a;
  *flag = FTP_SOCK_CONNECTED;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection (%s) accepted", side);
  return 0;
}

int ftp_connection_c_data_open(ftp_connection* c) {
  return data_accept(&c->c_data_fd, &c->flag_c_data_fd, c->c_addr.addr, "client - server", "client");
}

int ftp_connection_s_data_open(ftp_connection* c) {
  return data_accept(&c->s_data_fd, &c->flag_s_data_fd, c->s_addr.addr, "server - client", "server");
}

int connect_done(int fd, const ftp_addr* a) {
  int e = qvn_socket_get_soerror(fd);
  if (e == 0) return 0;
  char target[32];
  snprintf(target, sizeof target, "%s:%s", a->addr, a->port);
  do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), target,
         e > 0 ? tolva_strerror(e) : qvn_get_last_strerror());
  return 1;
}

// ---- control connection

// The client's urgent data. The client's socket reads it in line
// (SO_OOBINLINE): the byte the urgent mark names stays in the stream where
// the client put it (the IAC of lftp's synch, the last byte of ftplib's
// "ABOR\r\n"), so the command reader sees every byte and no line loses one.
// The command line the mark belongs to is read as the synch's. The
// exception stays signalled until the stream is read past the mark: it is
// taken once.
void ftp_connection_handle_fd_oob_client(ftp_connection* c) {
  c->urgent_pending = 1;
  c->ctl->synch = FTP_SYNCH_URGENT;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Urgent data from c_fd: the next command line is a synch's");
}

// The stream has been read past the client's urgent mark.
void urgent_check(ftp_connection* c) {
  if (!c->urgent_pending || c->core->c_fd < 0) return;
  pollfd p{c->core->c_fd, POLLPRI, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLPRI)) return;
  c->urgent_pending = 0;
}

// The proxy's own synch to the server, in front of the command line that
// acts at once (IAC IP, then IAC as urgent data and DM, as clients send it):
// the server reads the line out of turn, also during a transfer. What still
// waits for the server goes: the server would pass over it to the mark.
void send_synch(ftp_connection* c) {
  proxy_connection* core = c->core;
  if (!IsBufferEmpty(core->s_out)) {
    BufferClear(core->s_out);
    core->s_secret = PROXY_NO_SECRET;
    c->noop_sent = 0;
  }
  const unsigned char synch[3] = {255, 244, 255};
  ssize_t s = send(core->s_fd, synch, sizeof synch, MSG_OOB);
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Sent %zd MSG_OOB bytes to s_fd", s);
  queue_s(core->s_out, "\xf2");  // DM
}

// The server is the control connection's original destination, connected
// to without waiting (its completion is seen in the pass); a connection
// that the packet filter did not redirect has none.
int server_connect(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  snprintf(c->c_addr.addr, sizeof c->c_addr.addr, "%s", core->c_addr);
  snprintf(c->c_addr.port, sizeof c->c_addr.port, "%d", core->c_port);
  if (!core->transparent) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s",
           getstring("IDBA_NON_TRANSPARENT_FTP|Non-transparent scenario not supported by tolva_ftp"));
    return 1;
  }
  // The client's urgent data stays in the stream (see the synch).
  int one = 1;
  setsockopt(core->c_fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  snprintf(c->s_addr.addr, sizeof c->s_addr.addr, "%s", core->d_addr);
  snprintf(c->s_addr.port, sizeof c->s_addr.port, "%d", core->d_port);
  core->s_fd = watchable(
      connect_nonblock_inet_socket_exclude(c->s_addr.addr, core->d_port, ug_proxy_ifaces, proxy_setup.listen_port),
      kSocketFailed);
  if (core->s_fd < 0) {
    core->s_fd = -1;
    return 1;
  }
  c->flag_s_fd = FTP_SOCK_CONNECTING;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", core->c_rcount, core->s_rcount);
  return 0;
}

void relay(ftp_connection* c, const char* line, size_t n, size_t secret_from) {
  proxy_queue(c->core, c->core->s_out, line, n, secret_from);
  BufferClear(c->core->c_line);
  c->core->c_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->core->c_rcount, c->core->s_rcount);
}

// An abort of an upload whose command the server has not had yet: the
// file is dropped (never stored later) and the client gets the aborted
// transfer's 426; the ABOR itself still goes to the server, whose answer
// follows.
void abort_held_upload(ftp_connection* c) {
  if (c->ctl->upload_hold != 1) return;
  drop_upload(c, "%s", k426);
  ftp_connection_data_close(c);
}

// An abort ends the proxy's own part of a download too: the file being
// spooled or delivered goes no further and the client gets the aborted
// transfer's 426, then the reply to its ABOR. Otherwise a client that asks
// for the abort's reply before it closes its data connection (ftplib) would
// wait for good while the proxy waits for it to take the file.
void abort_transfer(ftp_connection* c) {
  abort_held_upload(c);
  if (c->ctl->direction != 1 || (c->ctl->phase != 1 && c->ctl->phase != 2)) return;
  ftp_connection_data_close(c);
  cs_fill_response_error_buffer(c, k426);
}

void take_object(ftp_connection* c, std::string_view arg) {
  BufferClear(c->ctl->object);
  queue(c->ctl->object, arg.data(), arg.size());
}

}  // namespace

int64_t ftp_clock() { return ug_ftp_current_time.load(std::memory_order_relaxed); }

int ftp_parse_port(const char* text, int numbers[6], int c_notation) { return parse_numbers(text, numbers, c_notation); }

int ftp_parse_eprt(const char* text, char addr[16], int* port) {
  char d = text[0];
  if (d < 33 || d > 126) return 1;
  const char* f[3];
  size_t n[3];
  const char* p = text + 1;
  for (int k = 0; k < 3; k++) {
    const char* e = strchr(p, d);
    if (!e) return 1;
    f[k] = p;
    n[k] = (size_t)(e - p);
    p = e + 1;
  }
  if (n[0] != 1 || !isdigit((unsigned char)f[0][0])) return 1;
  if (f[0][0] != '1') return 2;
  if (n[1] == 0 || n[1] > 15 || n[2] == 0 || n[2] > 5) return 1;
  char a[16];
  memcpy(a, f[1], n[1]);
  a[n[1]] = 0;
  in_addr bin{};
  if (inet_pton(AF_INET, a, &bin) != 1) return 1;
  int v = 0;
  for (size_t k = 0; k < n[2]; k++) {
    if (!isdigit((unsigned char)f[2][k])) return 1;
    v = v * 10 + (f[2][k] - '0');
  }
  if (v < 1 || v > 65535) return 1;
  // The address in its plain dotted form, as the control peer is written.
  if (!inet_ntop(AF_INET, &bin, addr, 16)) return 1;
  *port = v;
  return 0;
}

int ftp_parse_epsv_reply(const char* text) {
  const char* p = strchr(text, '(');
  if (!p || !p[1]) return -1;
  char d = p[1];
  if (d < 33 || d > 126) return -1;
  p += 2;
  for (int k = 0; k < 2; k++) {  // the network protocol and address fields
    p = strchr(p, d);
    if (!p) return -1;
    p++;
  }
  int v = 0, digits = 0;
  for (; isdigit((unsigned char)*p) && digits < 6; p++, digits++) v = v * 10 + (*p - '0');
  if (!digits || digits > 5 || *p != d || p[1] != ')' || v < 1 || v > 65535) return -1;
  return v;
}

size_t ftp_port_candidates(int p, int* out, size_t max) {
  size_t n = 0;
  auto add = [&](int v) {
    if (n < max && v >= 1025 && v <= 65535) out[n++] = v;
  };
  add(p);
  add(p);
  for (int k = 1; p + k <= 65535 || p - k > 1024; k++) {
    add(p + k);
    add(p - k);
  }
  return n;
}

ftp_connection* ftp_of(proxy_connection* c) { return static_cast<ftp_connection*>(c->ext); }

void ftp_connection_data_close(ftp_connection* c) {
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection close attempt");
  drop_upload(c, "%s", k451);
  reset_data(c, true);
  // With no transfer under way (a server that drops the listener of an
  // earlier PASV for the next one) there is no final reply to wait for.
  if (c->ctl->phase != 0) c->ctl->phase = 4;
  close_fd(&c->c_data_fd, &c->flag_c_data_fd);
  close_fd(&c->s_data_fd, &c->flag_s_data_fd);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection close success");
}

int cs_fill_response_buffer(ftp_connection* c) {
  buffer* chosen = !IsBufferEmpty(c->error_reply) ? c->error_reply
                   : !IsBufferEmpty(c->own_reply) ? c->own_reply
                   : !IsBufferEmpty(c->s_final)   ? c->s_final
                                                  : nullptr;
  if (chosen) queue(c->core->c_out, BufferString(chosen), BufferLen(chosen));
  BufferClear(c->error_reply);
  BufferClear(c->own_reply);
  BufferClear(c->s_final);
  return chosen != nullptr;
}

namespace {

// The server has not yet answered every command sent to it (its greeting
// counts as the first).
bool replies_due(const ftp_connection* c) { return c->core->s_rcount < c->core->c_rcount; }

// Refuses a command line with the proxy's own reply: nothing goes to the
// server.
int refuse(ftp_connection* c, const char* reply) {
  queue_s(c->core->c_out, reply);
  return 0;
}

// Whether MODE's and STRU's parameter is the one the proxy lets through
// (stream mode, file structure), named in either case as the servers take
// them.
bool parameter_is(std::string_view arg, char letter) { return !arg.empty() && toupper((unsigned char)arg[0]) == letter; }

// One whole command line of the client. Every rule acts on the command as
// the reader parsed it (the Telnet bytes in front dropped, the word matched
// whole and in any case), and what the server gets is that command. The
// server reads the next command once the transfer is over and the last one
// answered: so does the proxy, or a LIST behind a RETR would make the file
// a listing, passed unscanned, and the proxy's own reply to a pipelined PASV
// would come before the server's to the commands sent first. Only an ABOR,
// and a STAT behind a synch, act at once: the server reads them out of
// turn.
int client_command(ftp_connection* c, const std::string& line, bool synch) {
  ftp_connection_ctl* ctl = c->ctl;
  const ftp_command cmd = ftp_command_read(line);
  size_t secret_from = cmd.text.size();
  if (cmd.verb == FTP_VERB_PASS || cmd.verb == FTP_VERB_ACCT)
    secret_from = proxy_after_word(cmd.text.data(), cmd.text.size(), 1);
  if (proxy_debug_comm()) {
    proxy_log_text t;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - phase[%d] C[%d] [%s]", ctl->phase, c->core->c_fd,
           proxy_redact(&t, line.data(), line.size(), cmd.front + secret_from));
  }
  const bool at_once =
      cmd.fault == FTP_LINE_OK && (cmd.verb == FTP_VERB_ABOR || (synch && cmd.verb == FTP_VERB_STAT));
  if (!at_once && (ctl->phase != 0 || replies_due(c) || !IsBufferEmpty(c->held_lines))) {
    queue(c->held_lines, line.data(), line.size());
    if (BufferLen(c->held_lines) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;
  }
  if (at_once) {
    if (cmd.verb == FTP_VERB_ABOR) abort_transfer(c);
    if (synch) {
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - telnet sync sentece detected, %s at once",
             ftp_verb_name(cmd.verb));
      if (cmd.verb == FTP_VERB_ABOR) c->core->c_rcount = c->core->s_rcount = c->noop_sent = 0;
      send_synch(c);
      ctl->synch = FTP_SYNCH_RELAYED;
    }
    relay(c, cmd.text.data(), cmd.text.size(), cmd.text.size());
    return 0;
  }
  if (synch)
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - telnet sync sentece detected, %s read as any",
           cmd.fault == FTP_LINE_OK ? ftp_verb_name(cmd.verb) : "no command");
  if (ctl->synch == FTP_SYNCH_ANSWERED) ctl->synch = FTP_SYNCH_NONE;
  ctl->direction = 1;
  BufferClear(c->s_final);
  BufferClear(c->own_reply);
  BufferClear(c->error_reply);
  BufferClear(c->after_reply);
  BufferClear(ctl->command);
  queue(ctl->command, cmd.word.data(), cmd.word.size());
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - request statement '%s' detected",
         BufferString(ctl->command));
  // A line the reader cannot take for a command is refused: a server may
  // still read one there (pyftpdlib upper-cases Unicode: "RE\u017fT" is REST;
  // a server that reads Telnet drops a Telnet command inside the word).
  if (cmd.fault != FTP_LINE_OK) return refuse(c, k502);
  const std::string arg(cmd.arg);
  switch (cmd.verb) {
    case FTP_VERB_AUTH:
      // TLS would carry every file past the scanner (and its handshake could
      // never pass the proxy's line reading): refused, so that clients go on
      // in plain text or give up at once.
      return refuse(c, k502);
    case FTP_VERB_REST:
      if (!setup.partial_transfer_enabled) return refuse(c, k502);
      break;
    case FTP_VERB_APPE:
      if (!setup.partial_transfer_enabled) return refuse(c, k502);
      break;
    case FTP_VERB_MODE:
      if (!parameter_is(cmd.arg, 'S')) return refuse(c, k504);
      break;
    case FTP_VERB_STRU:
      if (!parameter_is(cmd.arg, 'F')) return refuse(c, k504);
      break;
    case FTP_VERB_LIST:
    case FTP_VERB_NLST:
    case FTP_VERB_MLSD:
      ctl->phase = 3;
      break;
    case FTP_VERB_PORT:
    case FTP_VERB_EPRT:
      // the client is not left without an answer
      if ((cmd.verb == FTP_VERB_PORT ? handle_port(c, arg.c_str()) : handle_eprt(c, arg.c_str())) != 0)
        queue_s(c->core->c_out, k425);
      return 0;
    case FTP_VERB_EPSV:
      // The client connects to the address it sent the control connection
      // to: only a passive listener on the server's address can take that.
      // Refused, clients fall back to PASV.
      if (!setup.passive_transparent_enabled) return refuse(c, k502);
      if (!arg.empty() && strncasecmp(arg.c_str(), "ALL", 3) != 0 && !(arg[0] == '1' && !isdigit((unsigned char)arg[1])))
        return refuse(c, k522);
      ctl->passive_ext = 1;
      break;
    case FTP_VERB_PASV:
      ctl->passive_ext = 0;
      break;
    default:
      break;
  }
  // APPE, where it is let through, is an upload like STOR: otherwise its
  // data would be spooled in phase 0 and dropped, the server appending
  // nothing while the client reads its success.
  if (cmd.verb == FTP_VERB_RETR || cmd.verb == FTP_VERB_STOR || cmd.verb == FTP_VERB_STOU ||
      cmd.verb == FTP_VERB_APPE) {
    take_object(c, cmd.arg);
    ctl->direction = cmd.verb == FTP_VERB_RETR ? 1 : 2;
    ctl->phase = 1;
    if (ctl->direction == 2) {
      // The server gets the command only after the verdict (a server opens,
      // and truncates, the file when the command arrives); the proxy itself
      // lets the client send.
      if (c->c_data_fd < 0) {
        ctl->phase = 0;
        return refuse(c, k425);
      }
      BufferClear(c->held_cmd);
      queue(c->held_cmd, cmd.text.data(), cmd.text.size());
      ctl->upload_hold = 1;
      queue_s(c->core->c_out, k150_upload);
      return 0;
    }
  }
  relay(c, cmd.text.data(), cmd.text.size(), secret_from);
  return 0;
}

}  // namespace

int cs_client_process_line(ftp_connection* c, const char* data, size_t len) {
  assert(len > 0);
  queue(c->core->c_line, data, len);
  if (data[len - 1] != '\n') {
    if (BufferLen(c->core->c_line) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;  // the core closes the slot at once
  }
  std::string line(BufferString(c->core->c_line), BufferLen(c->core->c_line));
  BufferClear(c->core->c_line);
  // The client's urgent data came before this line ended: it is the synch's.
  const bool synch = c->ctl->synch == FTP_SYNCH_URGENT;
  if (synch) c->ctl->synch = FTP_SYNCH_NONE;
  return client_command(c, line, synch);
}

int cs_server_process_line(ftp_connection* c, const char* data, size_t len) {
  assert(len > 0);
  ftp_connection_ctl* ctl = c->ctl;
  queue(c->core->s_line, data, len);
  if (data[len - 1] != '\n') {
    if (BufferLen(c->core->s_line) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(1);
    c->core->closing = 1;
    return 1;
  }
  std::string line(BufferString(c->core->s_line), BufferLen(c->core->s_line));
  BufferClear(c->core->s_line);
  if (proxy_debug_comm()) {
    proxy_log_text t;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - phase[%d] S[%d] [%s]", ctl->phase, c->core->s_fd,
           proxy_redact(&t, line.data(), line.size(), line.size()));
  }
  if (!IsBufferEmpty(c->s_reply) && strncmp(BufferString(c->s_reply), "211", 3) == 0 && hidden_feature(line)) return 0;
  queue(c->s_reply, line.data(), line.size());
  int code = 0;
  for (size_t k = 0; k < 3 && k < line.size() && isdigit((unsigned char)line[k]); k++) code = code * 10 + (line[k] - '0');
  if (code < 100 || line.size() < 4 || !isdigit((unsigned char)line[2]) || line[3] != ' ') {
    if (BufferLen(c->s_reply) > PROXY_OUT_MAX) {  // a reply without end
      proxy_line_too_long(1);
      c->core->closing = 1;
      return 1;
    }
    return 0;
  }
  std::string reply(BufferString(c->s_reply), BufferLen(c->s_reply));
  BufferClear(c->s_reply);
  if (c->noop_sent && code == 200) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - response code 200 to NOOP received from server");
    c->noop_sent = 0;
    return 0;
  }
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - response code '%.3d' detected", code);
  if (code >= 200) {
    c->core->s_rcount++;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->core->c_rcount, c->core->s_rcount);
  }
  if (ctl->upload_hold == 2) {
    // The server's answer to a released upload command: its preliminary
    // reply lets the spool go (the client had the proxy's own).
    ctl->upload_hold = code < 200 ? 3 : 0;
    if (code < 200) return 0;
  }
  if (code == 227 || code == 229) {
    if (handle_passive_reply(c, code, reply.c_str()) != 0) {
      queue_s(c->core->c_out, k425);  // the client is not left without an answer
      return 1;
    }
    return 0;
  }
  if ((ctl->synch == FTP_SYNCH_RELAYED || ctl->synch == FTP_SYNCH_ANSWERED) && code >= 200) {
    if (!IsBufferEmpty(c->s_final) || ctl->synch == FTP_SYNCH_ANSWERED) {
      queue(ctl->phase ? c->after_reply : c->core->c_out, reply.data(), reply.size());
      ctl->synch = FTP_SYNCH_NONE;
      return 0;
    }
    ctl->synch = FTP_SYNCH_ANSWERED;
  }
  if (code == 150 && ctl->direction == 1) {
    c->xhdr_count = 0;
    cs_server_start_send_xtolvaftp_header(c);
    return 0;
  }
  if (ctl->phase == 0 || code < 200) {
    queue(c->core->c_out, reply.data(), reply.size());
    return 0;
  }
  if (ctl->phase == 4 && !IsBufferEmpty(c->s_final)) {
    // The transfer has its final reply already: this one answers a later
    // command (the ABOR after it) and follows it.
    queue(c->after_reply, reply.data(), reply.size());
    return 0;
  }
  queue(c->s_final, reply.data(), reply.size());
  if (code >= 400) {
    BufferClear(c->error_reply);
    queue(c->error_reply, reply.data(), reply.size());
    ftp_connection_data_close(c);
    return 2;
  }
  return 0;
}

// The piece is handled where it was read (c_data_in and s_data_in stay
// empty): copying every piece once more would cost a bulk transfer dearly.
int cs_client_process_line_data(ftp_connection* c, const char* data, size_t len) { return data_piece(c, data, len, 0); }

int cs_server_process_line_data(ftp_connection* c, const char* data, size_t len) { return data_piece(c, data, len, 1); }

// ---- the slot hooks of the proxy core

namespace {

void* ext_init(proxy_connection* core) {
  auto* c = static_cast<ftp_connection*>(xcalloc(1, sizeof(ftp_connection)));
  c->core = core;
  c->ctl = static_cast<ftp_connection_ctl*>(xcalloc(1, sizeof(ftp_connection_ctl)));
  c->ctl->direction = 1;
  c->ctl->object = new_buffer();
  c->ctl->command = new_buffer();
  for (buffer** b : {&c->c_data_in, &c->s_data_out, &c->s_data_wait, &c->s_reply, &c->s_final, &c->own_reply,
                     &c->error_reply, &c->after_reply, &c->s_data_in, &c->c_data_out, &c->c_data_wait, &c->held_cmd, &c->held_lines})
    *b = new_buffer();
  c->c_data_fd = c->s_data_fd = -1;
  c->c_timer = c->s_timer = -1;
  c->noop_time = c->xhdr_time = ftp_clock();
  c->xhdr_count = -1;
  c->tmpfile = ftp_tmpfile_init(core);
  return c;
}

void ext_deinit(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  for (buffer* b : {c->c_data_in, c->s_data_out, c->s_data_wait, c->s_reply, c->s_final, c->own_reply, c->error_reply,
                    c->after_reply, c->s_data_in, c->c_data_out, c->c_data_wait, c->held_cmd, c->held_lines})
    BufferFree(b);
  BufferFree(c->ctl->object);
  BufferFree(c->ctl->command);
  free(c->ctl);
  ftp_tmpfile_deinit(c->tmpfile);
  free(c);
}

void on_open(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  for (buffer* b : {c->c_data_in, c->s_data_out, c->s_data_wait, c->s_reply, c->s_final, c->own_reply, c->error_reply,
                    c->after_reply, c->s_data_in, c->c_data_out, c->c_data_wait, c->held_cmd, c->held_lines})
    BufferClear(b);
  c->c_timer = -1;
  core->c_rcount = 1;
  c->noop_time = c->s_timer = c->xhdr_time = ftp_clock();
  c->noop_sent = 0;
  core->s_rcount = 0;
  c->xhdr_count = -1;
  c->s_lines_dropped = c->s_turn_ended = 0;
  c->urgent_pending = 0;
}

void on_close(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_ctl* ctl = c->ctl;
  ctl->phase = 0;
  ctl->data_count = 0;
  ctl->direction = 1;
  ctl->data_eof = 0;
  ctl->synch = FTP_SYNCH_NONE;
  ctl->passive_ext = ctl->upload_hold = 0;
  BufferClear(c->held_cmd);
  BufferClear(ctl->object);
  BufferClear(ctl->command);
  ftp_tmpfile_reset(c->core, c->tmpfile);
  c->flag_s_fd = FTP_SOCK_NONE;
  close_fd(&c->c_data_fd, &c->flag_c_data_fd);
  close_fd(&c->s_data_fd, &c->flag_s_data_fd);
}

// Before the wait: the verdict that did not come in time, waiting data
// moved on, the end of a data connection and the final reply of a transfer.
void pre_step(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_ctl* ctl = c->ctl;
  // A daemon that has not answered in time: its connection is dropped
  // (never reused) and the file goes as after a daemon error, refused.
  // Checked in every pass, also in those that see no socket ready.
  if (c->tmpfile->daemon && agent_scan_expired(c->tmpfile->started)) scan_verdict(c, agent_timeout_response());
  if (ctl->phase == 3) {
    pass_through(c->c_data_wait, c->c_data_out);
    pass_through(c->s_data_wait, c->s_data_out);
  }
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Condition for close data connection phase[%d] flags[%d][%d][%d]",
         ctl->phase, ctl->data_eof, (int)BufferLen(c->c_data_out), (int)BufferLen(c->s_data_out));
  if (ctl->phase != 1 && ctl->phase != 2 && ctl->data_eof && IsBufferEmpty(c->c_data_out) &&
      IsBufferEmpty(c->s_data_out) && IsBufferEmpty(c->c_data_wait) && IsBufferEmpty(c->s_data_wait))
    ftp_connection_data_close(c);
  if (ctl->phase == 4 && !IsBufferEmpty(c->s_final)) {
    cs_server_stop_send_xtolvaftp_header(c);
    cs_fill_response_buffer(c);
    queue(core->c_out, BufferString(c->after_reply), BufferLen(c->after_reply));
    BufferClear(c->after_reply);
    ctl->phase = 0;
    ctl->upload_hold = 0;
  }
  // The client's lines that waited for the transfer's end or a reply, in
  // order; those after the next command that waits for a reply wait again.
  if (ctl->phase == 0 && !replies_due(c) && !IsBufferEmpty(c->held_lines)) {
    std::string held(BufferString(c->held_lines), BufferLen(c->held_lines));
    BufferClear(c->held_lines);
    for (size_t k = 0; k < held.size();) {
      size_t end = held.find('\n', k);
      end = end == std::string::npos ? held.size() : end + 1;
      if (client_command(c, held.substr(k, end - k), false) != 0) core->closing = 1;
      k = end;
    }
  }
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Condition for close connection phase[%d] flags[%d][%d][%d]",
         ctl->phase, core->closing, (int)BufferLen(core->c_out), (int)BufferLen(core->s_out));
}

// The client's urgent data, the server's pending connect, the data
// sockets: listening ones and the sender until its end; writers.
void add_fds(proxy_connection* core, _qvn_fdsets_t_* sets) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_ctl* ctl = c->ctl;
  if (!core->closing && !c->urgent_pending) fd_set_add(sets, QVN_FDSET_EXCEPT, core->c_fd);
  if (c->flag_s_fd == FTP_SOCK_CONNECTING) fd_set_add(sets, QVN_FDSET_WRITE, core->s_fd);
  int sender_server = ctl->direction == 1;
  for (int side = 0; side < 2; side++) {
    int fd = side ? c->s_data_fd : c->c_data_fd;
    int flag = side ? c->flag_s_data_fd : c->flag_c_data_fd;
    buffer* out = side ? c->s_data_out : c->c_data_out;
    buffer* wait = side ? c->c_data_wait : c->s_data_wait;  // where this side's data waits
    if (fd < 0) continue;
    if (flag == FTP_SOCK_LISTENING) fd_set_add(sets, QVN_FDSET_READ, fd);
    if (flag == FTP_SOCK_CONNECTED && (side == 1) == sender_server && !ctl->data_eof && BufferLen(wait) < kWaitMax)
      fd_set_add(sets, QVN_FDSET_READ, fd);
    bool receiver = (side == 1) != sender_server;
    if (flag == FTP_SOCK_CONNECTING ||
        (flag == FTP_SOCK_CONNECTED && (!IsBufferEmpty(out) || (receiver && delivering(c)))))
      fd_set_add(sets, QVN_FDSET_WRITE, fd);
  }
  if (c->tmpfile->daemon) c->tmpfile->daemon->SetIO(sets);
}

// A data socket ready for writing: its connect done, or its queue (and the
// spool's delivery) moving on.
void serve_data_write(ftp_connection* c, int side) {
  int fd = side ? c->s_data_fd : c->c_data_fd;
  int* flag = side ? &c->flag_s_data_fd : &c->flag_c_data_fd;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn",
         side ? "Isset WRITE - s_data_fd(%d), flag_s_data_fd=[%d]" : "Isset WRITE - c_data_fd(%d), flag_c_data_fd=[%d]",
         fd, *flag);
  if (*flag == FTP_SOCK_CONNECTING) {
    if (connect_done(fd, side ? &c->s_data_addr : &c->c_data_addr)) {
      cs_fill_response_error_buffer(c, k425);
      ftp_connection_data_close(c);
    } else {
      *flag = FTP_SOCK_CONNECTED;
    }
    return;
  }
  if (side == 0 && c->core->s_rcount == c->core->c_rcount) cs_client_send_noop(c);
  if ((c->ctl->direction == (side ? 2u : 1u) && delivering(c) && ftp_tmpfile_send(c) != 0) ||
      data_send(fd, side ? c->s_data_out : c->c_data_out, side == 0) != 0) {
    cs_fill_response_error_buffer(c, k451);
    ftp_connection_data_close(c);
  }
  ftp_connection_timeout_start(c);
}

// After the wait, before the control sockets: urgent data, the verdict, the
// data sockets' writes and the server's connect.
int serve_before(proxy_connection* core, _qvn_fdsets_t_* sets) {
  ftp_connection* c = ftp_of(core);
  c->s_lines_dropped = c->s_turn_ended = 0;
  if (isset(sets, QVN_FDSET_EXCEPT, core->c_fd)) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset EXCEPT - c_fd (%d)", core->c_fd);
    ftp_connection_timeout_stop_client(c);
    ftp_connection_handle_fd_oob_client(c);
  }
  if (c->tmpfile->daemon) {
    DaemonRespRaw* r = AgentCheckResponse(c->tmpfile->daemon, sets);
    if (r) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - d_fd(%s)", "sarvikcon");
      if (scan_verdict(c, r) != 0) return 1;
    }
  }
  if (isset(sets, QVN_FDSET_WRITE, c->c_data_fd)) serve_data_write(c, 0);
  if (isset(sets, QVN_FDSET_WRITE, c->s_data_fd)) serve_data_write(c, 1);
  if (c->flag_s_fd == FTP_SOCK_CONNECTING && isset(sets, QVN_FDSET_WRITE, core->s_fd)) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - s_fd(%d), flag_s_fd=[%d]", core->s_fd, c->flag_s_fd);
    if (connect_done(core->s_fd, &c->s_addr)) {
      proxy_connection_close(core);
      return 1;
    }
    c->flag_s_fd = FTP_SOCK_CONNECTED;
  }
  return 0;
}

// A data socket ready for reading: a peer's connect to a listener, or data.
void serve_data_read(ftp_connection* c, int side) {
  int fd = side ? c->s_data_fd : c->c_data_fd;
  int flag = side ? c->flag_s_data_fd : c->flag_c_data_fd;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn",
         side ? "Isset READ - s_data_fd(%d), flag_s_data_fd=[%d]" : "Isset READ - c_data_fd(%d), flag_c_data_fd=[%d]",
         fd, flag);
  if (flag == FTP_SOCK_LISTENING) {
    if ((side ? ftp_connection_s_data_open(c) : ftp_connection_c_data_open(c)) != 0) {
      cs_fill_response_error_buffer(c, k425);
      ftp_connection_data_close(c);
    }
    return;
  }
  if (flag != FTP_SOCK_CONNECTED) return;
  if (side == 0) {
    cs_client_send_noop(c);
    ftp_connection_timeout_stop_client(c);
  } else {
    ftp_connection_timeout_stop_server(c);
  }
  if (ftp_connection_handle_fd_data(c, fd, side) == 1) ftp_connection_data_close(c);
}

// After the control sockets were read: the data sockets' reads (the
// server's only when its reply did not end the turn).
void serve_after(proxy_connection* core, _qvn_fdsets_t_* sets) {
  ftp_connection* c = ftp_of(core);
  if (isset(sets, QVN_FDSET_READ, c->c_data_fd)) serve_data_read(c, 0);
  if (!c->s_lines_dropped && !c->s_turn_ended && isset(sets, QVN_FDSET_READ, c->s_data_fd)) serve_data_read(c, 1);
  c->s_lines_dropped = c->s_turn_ended = 0;
  urgent_check(c);
}

void after_send(proxy_connection* core) { ftp_connection_timeout_start(ftp_of(core)); }

// A spool whose truncation waited for the final reply (ftp_tmpfile_reset):
// truncated once the transfer is over and the client's replies are out.
void after_client_send(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  if (c->tmpfile->truncate_due && c->ctl->phase == 0 && IsBufferEmpty(core->c_out)) {
    c->tmpfile->truncate_due = false;
    proxy_spool_truncate(core);
  }
  ftp_connection_timeout_start(c);
}

// The client's and the server's count-downs, checked in every pass that saw
// a socket ready.
void time_check(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  if (core->closing) return;
  int64_t now = ftp_clock();
  if (setup.timeout_server && c->s_timer >= 0 && now - c->s_timer > setup.timeout_server) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Server's timeout registered, signal close connection");
  } else if (setup.timeout_client && c->c_timer >= 0 && now - c->c_timer > setup.timeout_client) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Client's timeout registered, signal close connection");
  } else {
    return;
  }
  ftp_connection_data_close(c);
  core->closing = 1;
}

int client_line(proxy_connection* core, const char* piece, size_t length) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_timeout_stop_client(c);
  return cs_client_process_line(c, piece, length);
}

// A reply that ends the server's turn (an error of the transfer, a passive
// reply that could not be followed, a reply too long) passes over the rest
// of that read and the server's data socket in this pass.
int server_line(proxy_connection* core, const char* piece, size_t length) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_timeout_stop_server(c);
  if (c->s_lines_dropped) return 0;
  // An error that ends a transfer can share its read with the replies that
  // follow it (an ABOR's 226 after the transfer's 426): those still go on.
  const int r = cs_server_process_line(c, piece, length);
  if (r == 1) c->s_lines_dropped = 1;
  if (r == 2) c->s_turn_ended = 1;
  return 0;
}

// Both sides read as lines, a failed read of the client closes; the rest
// in the order of proxy_slot_hooks.
const proxy_slot_hooks ftp_slot_hooks = {1,           1,           server_connect,    add_fds,
                                         serve_before, serve_after, after_client_send, time_check};

// A client that ended its sending (a half-close: printf ... | nc -N) gets
// the reply of every command it sent first, those held behind a transfer
// and the transfer's own included, as the server gives them before it
// reads the end.
int closing_rule(proxy_connection* core) {
  if (!core->c_eof) return 1;
  const ftp_connection* c = ftp_of(core);
  return !replies_due(c) && c->ctl->phase == 0 && c->ctl->upload_hold == 0 && IsBufferEmpty(c->held_lines) &&
         IsBufferEmpty(c->held_cmd);
}

}  // namespace

const proxy_protocol ftp_protocol = {
    .section = "ftp",
    .spool_prefix = "ftptmp",
    .failure_line = "",  // a connection without a server is closed without a word
    .object_side_server = 0,
    .stop_closes = 0,
    .ext_init = ext_init,
    .ext_deinit = ext_deinit,
    .on_open = on_open,
    .on_close = on_close,
    .on_failure_line = nullptr,
    .pre_step = pre_step,
    .closing_rule = closing_rule,
    .can_progress = nullptr,
    .object_waiting = nullptr,
    .may_read_client = nullptr,
    .may_read_server = nullptr,
    .after_server_send = after_send,
    .client_line = client_line,
    .server_line = server_line,
    .scan_done = nullptr,  // the scans are the FTP part's own
    .slot = &ftp_slot_hooks,
    .client_paced = nullptr,
};
