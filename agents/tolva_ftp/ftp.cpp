// The control and data channels of tolva_ftp (see ftp.h). Data connections
// run only between the proxy and the two peers of the control connection: a
// PORT naming another host than the client, and the address in a 227 reply,
// are never connected to (the server's passive port is reached on the
// server's own address), so the proxy cannot be made to bounce connections
// to third hosts. Waiting data is bounded by pausing its sender. Credentials
// (the arguments of PASS and ACCT) never reach a debug line.
//
// Commands and replies: every command the server is to answer stands in the
// core's queue (proxy_cmd_*) as parsed, with where its final reply goes; a
// reply of the server is routed at its first line by the command it
// answers (route_of) and passed on line by line as it comes, so a reply of
// any length goes through. The client's next command is read once the
// transfer is over and every command that holds the client has its reply,
// as the server reads it; an ABOR alone acts at once.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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

// The text of each of the proxy's own words on a transfer.
struct outcome_text {
  ftp_outcome outcome;
  const char* format;
  const char* arg;
};

constexpr outcome_text kOutcomes[] = {
    {FTP_OUTCOME_ACCEPTED, k226, "accept"},
    {FTP_OUTCOME_UNSCANNED, k226, "exceeded scan_obj_max_size"},
    {FTP_OUTCOME_DENIED, k550, "deny"},
    {FTP_OUTCOME_TOO_LARGE, k550, "exceeded scan_obj_max_size"},
    {FTP_OUTCOME_DATA_ERROR, k451, ""},
    {FTP_OUTCOME_NO_DATA_CONNECTION, k425, ""},
    {FTP_OUTCOME_ABORTED, k426, ""},
};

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

void queue_outcome(buffer* b, ftp_outcome o) {
  for (const outcome_text& t : kOutcomes)
    if (t.outcome == o && !BufferCatPrintF(b, t.format, t.arg)) xalloc_die();
}

void close_fd(int* fd, ftp_sock_state* state) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
  if (state) *state = FTP_SOCK_NONE;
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

ftp_side& client_side(ftp_connection* c) { return c->side[FTP_CLIENT]; }
ftp_side& server_side(ftp_connection* c) { return c->side[FTP_SERVER]; }

// The side a transfer's file comes from, and the one it goes to.
ftp_side_id sender(const ftp_connection* c) { return c->transfer.direction == FTP_DOWNLOAD ? FTP_SERVER : FTP_CLIENT; }
ftp_side_id receiver(const ftp_connection* c) { return c->transfer.direction == FTP_DOWNLOAD ? FTP_CLIENT : FTP_SERVER; }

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

// ---- the queue of commands awaiting replies

// The oldest command the server answers, or null: the one the server's
// next final reply is for.
const proxy_command* answered_next(const proxy_connection* core) {
  for (size_t k = 0;; k++) {
    const proxy_command* e = proxy_cmd_at(core, k);
    if (!e || !e->by_agent) return e;
  }
}

// Commands the client's later lines wait for: a transfer's, and every one
// the server answers for the client. The proxy's own NOOP holds nobody.
proxy_command command_entry(ftp_verb verb, proxy_reply_to to) { return {verb, false, to, to != PROXY_TO_AGENT}; }

bool is_data_command(int kind) {
  switch (kind) {
    case FTP_VERB_RETR:
    case FTP_VERB_STOR:
    case FTP_VERB_STOU:
    case FTP_VERB_APPE:
    case FTP_VERB_LIST:
    case FTP_VERB_NLST:
    case FTP_VERB_MLSD:
      return true;
    default:
      return false;
  }
}

// A command line goes to the server and its reply is due.
void send_command(ftp_connection* c, std::string_view text, size_t secret_from, const proxy_command& entry) {
  proxy_queue(c->core, c->core->s_out, text.data(), text.size(), secret_from);
  proxy_cmd_push(c->core, entry);
  c->requests++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->requests, c->replies);
}

// The upload's command, held by the proxy until now, goes to the server:
// it takes its place in the queue behind what was sent meanwhile.
void send_held_upload(ftp_connection* c) {
  proxy_command e{};
  for (size_t k = 0; proxy_cmd_at(c->core, k); k++) {
    if (proxy_cmd_at(c->core, k)->by_agent && is_data_command(proxy_cmd_at(c->core, k)->kind)) {
      proxy_cmd_take_at(c->core, k, &e);
      break;
    }
  }
  if (!e.by_agent) abort();  // a held upload always has its entry
  e.by_agent = false;
  std::string_view line(BufferString(c->transfer.upload_line), BufferLen(c->transfer.upload_line));
  send_command(c, line, line.size(), e);
  BufferClear(c->transfer.upload_line);
}

// The held upload's entry goes without the server ever having the command.
void drop_held_entry(ftp_connection* c) {
  for (size_t k = 0; proxy_cmd_at(c->core, k); k++) {
    if (proxy_cmd_at(c->core, k)->by_agent && is_data_command(proxy_cmd_at(c->core, k)->kind)) {
      proxy_command e;
      proxy_cmd_take_at(c->core, k, &e);
      return;
    }
  }
}

// ---- replies and count-downs

// The proxy's error for the transfer; a second one replaces the first.
void set_error(ftp_connection* c, ftp_outcome o) {
  if (c->transfer.error != FTP_OUTCOME_NONE)
    do_log(2, LOG_CLASS_WARNING, "warning", "%s", getstring("IDBA_DISCARDING_PREV_RESPONSE|Discarding previous response"));
  c->transfer.error = o;
}

void ftp_connection_timeout_stop(ftp_connection* c, ftp_side_id s) {
  if (c->side[s].timer < 0) return;
  c->side[s].timer = -1;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm",
         s == FTP_CLIENT ? "c_rcount[%d] s_rcount[%d] - Stop count down client's timeout"
                         : "c_rcount[%d] s_rcount[%d] - Stop count down server's timeout",
         c->requests, c->replies);
}

// After a write to one of the sockets: while the server owes a reply its
// count-down runs, else the client's (the client is to act).
void ftp_connection_timeout_start(ftp_connection* c) {
  const ftp_side_id s = proxy_cmd_owed(c->core) ? FTP_SERVER : FTP_CLIENT;
  c->side[s].timer = ftp_clock();
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm",
         s == FTP_CLIENT ? "c_rcount[%d] s_rcount[%d] - Start count down client's timeout"
                         : "c_rcount[%d] s_rcount[%d] - Start count down server's timeout",
         c->requests, c->replies);
}

// The keep-alive reply: opened on the server's 150 of a download, an "x"
// whenever data comes and more than 30 seconds passed since the last one.
void keepalive_open(ftp_connection* c) {
  if (c->transfer.direction != FTP_DOWNLOAD || c->keepalive == FTP_KEEPALIVE_OPEN) return;
  queue_s(c->core->c_out, "150-TOLVA_FTP open data connection.\r\n150-Sending 'x' character with 30 seconds period.\r\n150-");
  c->keepalive = FTP_KEEPALIVE_OPEN;
  c->keepalive_column = 1;
}

void keepalive_tick(ftp_connection* c) {
  if (c->transfer.direction != FTP_DOWNLOAD || c->keepalive != FTP_KEEPALIVE_OPEN) return;
  if (ftp_clock() - c->keepalive_time <= 30) return;
  c->keepalive_time = ftp_clock();
  queue_s(c->core->c_out, "x");
  if (c->keepalive_column < 30) {
    c->keepalive_column++;
  } else {
    queue_s(c->core->c_out, "\r\n150-x");
    c->keepalive_column = 1;
  }
}

void keepalive_close(ftp_connection* c) {
  if (c->keepalive != FTP_KEEPALIVE_OPEN) return;
  queue_s(c->core->c_out, "\r\n150 TOLVA_FTP scanning process finished.\r\n");
  c->keepalive = FTP_KEEPALIVE_OFF;
}

// Text for the client's control connection: an open keep-alive reply ends
// first, so that nothing lands inside its line.
void to_client(ftp_connection* c, const char* text, size_t n) {
  keepalive_close(c);
  queue(c->core->c_out, text, n);
}

// The proxy's NOOP keeps the server's control connection alive during a
// long transfer; only while the server owes nothing else, so that its reply
// is the next one.
void cs_client_send_noop(ftp_connection* c) {
  if (c->synch != FTP_SYNCH_NONE || answered_next(c->core) || ftp_clock() - c->noop_time <= 30) return;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Request statement NOOP sent to server");
  c->noop_time = ftp_clock();
  send_command(c, "NOOP\r\n", 6, command_entry(FTP_VERB_NOOP, PROXY_TO_AGENT));
}

// A line of the FEAT list that names what the proxy refuses: AUTH (TLS, SSL).
bool hidden_feature(std::string_view line) {
  size_t k = line.find_first_not_of(" \t");
  if (k == 0 || k == std::string_view::npos) return false;  // a feature line begins with a space
  return line.size() >= k + 4 && strncasecmp(line.data() + k, "AUTH", 4) == 0 &&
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
  c->transfer.data_eof = false;
  c->transfer.data_count = 0;
  for (ftp_side& s : c->side) {
    BufferClear(s.data_out);
    BufferClear(s.data_wait);
  }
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

// The proxy's data connection to one side from its own data port `own`,
// not waited for: 0, or 1 when it failed.
int data_connect(ftp_connection* c, ftp_side_id to, const char* addr, int port, int own) {
  ftp_side& s = c->side[to];
  close_fd(&s.data_fd, &s.data_state);
  s.data_fd = watchable(connect_nonblock_inet_socket_exclude(addr, port, ug_proxy_ifaces, own), kSocketFailed);
  if (s.data_fd < 0) {
    s.data_fd = -1;
    return 1;
  }
  s.data_state = FTP_SOCK_CONNECTING;
  reset_data(c);
  return 0;
}

// The client's data address of PORT or EPRT (only the client itself: a
// data connection to another host is a bounce); the proxy listens towards
// the server and names its own address there in the same form, and
// connects to the client. The proxy's command goes to the server in the
// client's place: its reply is the client's.
int active_prepare(ftp_connection* c, ftp_verb verb, const char* addr, int p) {
  ftp_side& cs = client_side(c);
  ftp_side& ss = server_side(c);
  if (strcmp(addr, cs.addr.addr) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_INVALID_REQUEST|Invalid request: %s"), ftp_verb_name(verb));
    queue_s(c->core->c_out, k504);
    return 0;
  }
  snprintf(cs.data_addr.addr, sizeof cs.data_addr.addr, "%s", addr);
  snprintf(cs.data_addr.port, sizeof cs.data_addr.port, "%d", p);
  if (cs_evaluate_socket_addr(c->core->s_fd, ss.data_addr.addr, sizeof ss.data_addr.addr) != 0) return 1;
  int own_port = atoi(ss.data_addr.port);
  if (ss.data_fd < 0 || ss.data_state != FTP_SOCK_LISTENING) {
    close_fd(&ss.data_fd, &ss.data_state);
    std::vector<int> cand(2 * 65536 + 2);
    size_t count = ftp_port_candidates(p, cand.data(), cand.size());
    for (size_t k = 0; k < count && ss.data_fd < 0; k++) {
      ss.data_fd = create_inet_socket(ss.data_addr.addr, cand[k]);
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Control connecion - create inet socket s_data_port[%d] s_data_fd[%d]",
             cand[k], ss.data_fd);
      if (ss.data_fd >= 0) own_port = cand[k];
    }
    ss.data_fd = watchable(ss.data_fd, kSocketFailed);
    if (ss.data_fd < 0) return 1;
    snprintf(ss.data_addr.port, sizeof ss.data_addr.port, "%d", own_port);
  }
  ss.data_state = FTP_SOCK_LISTENING;
  if (data_connect(c, FTP_CLIENT, cs.data_addr.addr, p, own_port) != 0) return 1;
  int a[4];
  sscanf(ss.data_addr.addr, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
  char line[80];
  if (verb == FTP_VERB_EPRT)
    snprintf(line, sizeof line, "EPRT |1|%s|%d|\r\n", ss.data_addr.addr, own_port);
  else
    snprintf(line, sizeof line, "PORT %d,%d,%d,%d,%d,%d\r\n", a[0], a[1], a[2], a[3], own_port / 256, own_port % 256);
  send_command(c, line, strlen(line), command_entry(verb, PROXY_TO_CLIENT));
  return 0;
}

int handle_port(ftp_connection* c, const char* arg) {
  int n[6];
  if (ftp_parse_port(arg, n, 0) != 0) return 1;
  char addr[16];
  snprintf(addr, sizeof addr, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
  return active_prepare(c, FTP_VERB_PORT, addr, n[4] * 256 + n[5]);
}

int handle_eprt(ftp_connection* c, const char* arg) {
  char addr[16];
  int port = 0;
  switch (ftp_parse_eprt(arg, addr, &port)) {
    case 0: return active_prepare(c, FTP_VERB_EPRT, addr, port);
    case 2: queue_s(c->core->c_out, k522); return 0;
    default: return 1;
  }
}

// The passive listener towards the client, on the proxy's own address
// towards the client or, with passive_transparent_enabled, on the server's
// address (a socket bound there with IP_TRANSPARENT receives what the
// packet filter's socket rule diverts to it). Fills the client side's data
// address; the port, or -1.
int passive_listen(ftp_connection* c) {
  ftp_side& cs = client_side(c);
  if (setup.passive_transparent_enabled) {
    snprintf(cs.data_addr.addr, sizeof cs.data_addr.addr, "%s", server_side(c).addr.addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, server_side(c).addr.addr, &a.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_BIND|Cannot bind to %s: %s"), server_side(c).addr.addr,
             tolva_strerror(errno));
      if (fd >= 0) close(fd);
      return -1;
    }
    cs.data_fd = watchable(fd, kSocketFailed);
  } else {
    if (cs_evaluate_socket_addr(c->core->c_fd, cs.data_addr.addr, sizeof cs.data_addr.addr) != 0) return -1;
    cs.data_fd = watchable(create_inet_socket(cs.data_addr.addr, 0), kSocketFailed);
  }
  if (cs.data_fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", "Cannot create socket for Data connection");
    return -1;
  }
  int port = local_port(cs.data_fd);
  if (port < 0) {
    if (port == -2) do_log(3, LOG_CLASS_ERROR, "error", "Supporting only ipv4");
    else do_log(3, LOG_CLASS_ERROR, "error", "Cannot get socketname for Data connection: %s", tolva_strerror(errno));
    close_fd(&cs.data_fd, &cs.data_state);
    return -1;
  }
  snprintf(cs.data_addr.port, sizeof cs.data_addr.port, "%d", port & 0xFFFF);
  cs.data_state = FTP_SOCK_LISTENING;
  return port;
}

// The data port a passive reply line names (227, or 229 to an EPSV), or -1.
int passive_port_of(int code, const std::string& line) {
  if (code == 229) return ftp_parse_epsv_reply(line.c_str());
  const char* p = line.size() > 4 ? line.c_str() + 4 : line.c_str() + line.size();
  while (*p && !isdigit((unsigned char)*p)) {
    if (*p == '\r' || *p == '\n') return -1;
    p++;
  }
  int n[6];
  if (*p && ftp_parse_port(p, n, 1) == 0) return n[4] * 256 + n[5];
  return -1;
}

// The server's passive reply: the proxy connects to the server's data port
// and offers its own passive port to the client, in the form the client
// asked for. 0, or 1 when that could not be done.
int handle_passive_reply(ftp_connection* c, int sport) {
  if (sport < 1 || sport > 65535) return 1;
  ftp_side& ss = server_side(c);
  // The passive port is reached on the server's own address, whatever the
  // reply names: the proxy connects to no third host.
  snprintf(ss.data_addr.addr, sizeof ss.data_addr.addr, "%s", ss.addr.addr);
  snprintf(ss.data_addr.port, sizeof ss.data_addr.port, "%d", sport);
  close_fd(&client_side(c).data_fd, &client_side(c).data_state);
  int port = passive_listen(c);
  if (port < 0) return 1;
  char reply[96];
  if (c->passive_ext) {
    snprintf(reply, sizeof reply, "229 Entering Extended Passive Mode (|||%d|)\r\n", port);
  } else {
    int a[4];
    sscanf(client_side(c).data_addr.addr, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
    snprintf(reply, sizeof reply, "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n", a[0], a[1], a[2], a[3], port / 256,
             port % 256);
  }
  to_client(c, reply, strlen(reply));
  return data_connect(c, FTP_SERVER, ss.data_addr.addr, sport, port);
}

// ---- scan

// A held upload command goes to the server once the file may pass.
void release_upload(ftp_connection* c) {
  if (c->transfer.upload != FTP_UPLOAD_HELD) return;
  send_held_upload(c);
  c->transfer.upload = FTP_UPLOAD_SENT;
}

// A held upload command that never goes to the server: the server answers
// nothing, so the proxy's reply stands in for the server's final one.
void drop_upload(ftp_connection* c, ftp_outcome stand_in) {
  if (c->transfer.upload != FTP_UPLOAD_HELD) return;
  BufferClear(c->transfer.upload_line);
  drop_held_entry(c);
  c->transfer.upload = FTP_UPLOAD_NONE;
  if (IsBufferEmpty(c->final_reply)) queue_outcome(c->final_reply, stand_in);
}

const char* object_name(ftp_connection* c) {
  return IsBufferEmpty(c->transfer.object) ? "unknown" : BufferString(c->transfer.object);
}

const char* command_name(ftp_connection* c) {
  return IsBufferEmpty(c->transfer.command) ? "UNK" : BufferString(c->transfer.command);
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
  snprintf(spec, sizeof spec, "%s|%s", server_side(c).addr.addr, client_side(c).addr.addr);
  AgentCommandHOP_request(0, s, "ftp", spec, fd, c->core->spool_name, object_name(c), 0, 0, 0, 0);
  t->daemon = s;
  t->started = time(nullptr);
  return 0;
}

int ftp_tmpfile_scan_response(ftp_connection* c, DaemonRespRaw* r) {
  ftp_transfer& t = c->transfer;
  ftp_tmpfile_release_daemon(c->tmpfile);
  scan_av_code av = SCAN_AV_DAEMON_ERROR;
  hop_action action = AgentCommandHOP_response(r, &av, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr);
  log_inet_transfer_scan_action(action, command_name(c), object_name(c), get_scan_av_code_name(av));
  if (!hop_action_valid(action)) abort();
  if (action != HOP_ACTION_ACCEPTED) {
    set_error(c, FTP_OUTCOME_DENIED);
    if (t.direction == FTP_UPLOAD) t.result = FTP_OUTCOME_DENIED;
    drop_upload(c, FTP_OUTCOME_DENIED);
    t.phase = FTP_PHASE_PASSING;
    return 0;
  }
  if (rewind_spool(c) != 0) return 1;
  t.result = FTP_OUTCOME_ACCEPTED;
  if (t.direction == FTP_DOWNLOAD) keepalive_close(c);
  release_upload(c);
  t.phase = FTP_PHASE_DELIVERING;
  return 0;
}

// The verdict of a reply (or of a wait that gave up); 1 when it could not
// be applied, after which the transfer ends with the 451 reply.
int scan_verdict(ftp_connection* c, DaemonRespRaw* r) {
  if (ftp_tmpfile_scan_response(c, r) == 0) return 0;
  ftp_connection_data_close(c);
  set_error(c, FTP_OUTCOME_DATA_ERROR);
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

int data_piece(ftp_connection* c, const char* data, size_t len, ftp_side_id from) {
  assert(len > 0);
  ftp_transfer& t = c->transfer;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm",
         from == FTP_SERVER ? "Data connection - phase[%d] S[%d] [%zu]" : "Data connection - phase[%d] C[%d] [%zu]",
         t.phase, c->side[from].data_fd, len);
  buffer* wait = c->side[from == FTP_SERVER ? FTP_CLIENT : FTP_SERVER].data_wait;
  if (t.phase == FTP_PHASE_DELIVERING || t.phase == FTP_PHASE_PASSING) {
    queue(wait, data, len);
    return 0;
  }
  t.data_count += (int64_t)len;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection - read %ld bytes", (long)t.data_count);
  if (setup.scan_obj_max_size && t.data_count > setup.scan_obj_max_size) {
    if (setup.scan_obj_max_size_accepted) {
      log_inet_transfer_scan_action(HOP_ACTION_ACCEPTED, command_name(c), object_name(c), "exceeded scan_obj_max_size");
      if (from == FTP_SERVER) keepalive_close(c);
      if (rewind_spool(c) != 0) return 1;
      release_upload(c);
      t.phase = FTP_PHASE_DELIVERING;
      queue(wait, data, len);
      t.result = FTP_OUTCOME_UNSCANNED;
      return 0;
    }
    log_inet_transfer_scan_action(HOP_ACTION_DEFERRED, command_name(c), object_name(c), "exceeded scan_obj_max_size");
    set_error(c, FTP_OUTCOME_TOO_LARGE);
    drop_upload(c, FTP_OUTCOME_TOO_LARGE);
    return 1;
  }
  if (from == FTP_SERVER) keepalive_tick(c);
  if (cs_writefull_buffer(c->tmpfile->fd, data, len) != 0) {
    set_error(c, FTP_OUTCOME_DATA_ERROR);
    return 1;
  }
  return 0;
}

// The sender ended the data: a spooled file is handed to the daemon.
int data_end(ftp_connection* c) {
  if (c->transfer.phase == FTP_PHASE_SPOOLING && ftp_tmpfile_scan_request(c) != 0) {
    set_error(c, FTP_OUTCOME_DATA_ERROR);
    return 1;
  }
  c->transfer.data_eof = true;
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

int ftp_connection_handle_fd_data(ftp_connection* c, ftp_side_id from) {
  static thread_local char bytes[kDataPiece];
  const int fd = c->side[from].data_fd;
  ftp_transfer& t = c->transfer;
  // A file being spooled is read on while whole pieces come (a few at
  // most, so that the worker's other connections wait little). While a
  // whole piece would be spooled as it stands (no size bound near), it goes
  // from the socket to the spool in the kernel; a piece that left most of
  // the pipe empty emptied the socket.
  if (t.phase == FTP_PHASE_SPOOLING && t.data_count == 0) socket_buffer(fd, SO_RCVBUF);
  for (int k = 0; k < 4; k++) {
    if (t.phase == FTP_PHASE_SPOOLING &&
        !(setup.scan_obj_max_size && t.data_count + (int64_t)kSplicePiece > setup.scan_obj_max_size)) {
      bool spool_failed = false;
      ssize_t n = splice_piece(c, fd, &spool_failed);
      if (n != kCopyPiece) {
        if (n < 0) {
          if (!spool_failed && (errno == EINTR || errno == EAGAIN)) return 0;
          set_error(c, FTP_OUTCOME_DATA_ERROR);
          return 1;
        }
        if (n == 0) return data_end(c);
        do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm",
               from == FTP_SERVER ? "Data connection - phase[%d] S[%d] [%zd]" : "Data connection - phase[%d] C[%d] [%zd]",
               t.phase, fd, n);
        t.data_count += (int64_t)n;
        if (from == FTP_SERVER) keepalive_tick(c);
        if ((size_t)n < agent_thread_splice_pipe().size / 2) return 0;
        continue;
      }
    }
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return 0;
      set_error(c, FTP_OUTCOME_DATA_ERROR);
      return 1;
    }
    if (n == 0) return data_end(c);
    int r = from == FTP_SERVER ? cs_server_process_line_data(c, bytes, (size_t)n)
                               : cs_client_process_line_data(c, bytes, (size_t)n);
    if (r != 0 || (size_t)n < sizeof bytes || t.phase != FTP_PHASE_SPOOLING) return r;
  }
  return 0;
}

// The spool is delivered now: its verdict is in, and an upload's server has
// answered its command with a preliminary reply.
bool delivering(const ftp_connection* c) {
  const ftp_transfer& t = c->transfer;
  return t.phase == FTP_PHASE_DELIVERING &&
         !(t.direction == FTP_UPLOAD && t.upload != FTP_UPLOAD_NONE && t.upload != FTP_UPLOAD_FLOWING);
}

// One step of the spool's delivery, when the receiver's socket is writable
// and its output empty: the file goes from the spool to the socket in the
// kernel (sendfile), or, where the spool's file system cannot do that,
// through the receiver's output. The end of the spool passes the rest
// through. 0, or 1 when the receiver's socket failed.
int ftp_tmpfile_send(ftp_connection* c) {
  ftp_tmpfile* t = c->tmpfile;
  ftp_side& to = c->side[receiver(c)];
  if (!IsBufferEmpty(to.data_out)) return 0;
  if (t->pos == 0) socket_buffer(to.data_fd, SO_SNDBUF);
  ssize_t n = sendfile(to.data_fd, t->fd, &t->pos, kSendStep);
  for (int k = 0; k < 3 && n == (ssize_t)kSendStep; k++) n = sendfile(to.data_fd, t->fd, &t->pos, kSendStep);
  if (n > 0) return 0;
  if (n == 0) {
    c->transfer.phase = FTP_PHASE_PASSING;
    return 0;
  }
  if (errno == EAGAIN || errno == EINTR) return 0;
  if (errno != EINVAL && errno != ENOSYS) {
    do_log(3, LOG_CLASS_ERROR, "error",
           receiver(c) == FTP_CLIENT ? getstring("IDBA_ERROR_CLIENT_WRITE|Cannot send data to client: %s")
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
    c->transfer.phase = FTP_PHASE_PASSING;
    return 0;
  }
  t->pos += r;
  queue(to.data_out, chunk, (size_t)r);
  return 0;
}

void pass_through(ftp_side& s) {
  if (BufferLen(s.data_out) >= kDataPiece || IsBufferEmpty(s.data_wait)) return;
  size_t n = BufferLen(s.data_wait) < kDataPiece ? BufferLen(s.data_wait) : kDataPiece;
  queue(s.data_out, BufferString(s.data_wait), n);
  BufferStripFirst(s.data_wait, n, PROXY_STRIP_THRESHOLD);
}

// Takes the peer's data connection on a listening data socket. Only the
// peer of the control connection may connect (the client towards the
// client-side listener, the server towards the server-side one): anyone
// else is turned away and the socket keeps listening, so that no third host
// can take a transfer.
int data_accept(ftp_side& s, const char* what, const char* name) {
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection (%s) open attempt", what);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int a = accept4(s.data_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (a < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return 0;
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_ACCEPT|Cannot accept connection: %s"), tolva_strerror(errno));
    return 1;
  }
  char text[16] = "unknown";
  if (peer.sin_family != AF_INET || !get_inaddr(&peer.sin_addr, text, sizeof text) || strcmp(text, s.addr.addr) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_FTP_DATA_STRANGER|Data connection from %s refused: only %s may connect"), text, s.addr.addr);
    close(a);
    return 0;
  }
  if (watchable(a, kAcceptFailed) < 0) return 1;
  close(s.data_fd);
  s.data_fd = a;
  s.data_state = FTP_SOCK_CONNECTED;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection (%s) accepted", name);
  return 0;
}

int ftp_connection_data_open(ftp_connection* c, ftp_side_id s) {
  return s == FTP_CLIENT ? data_accept(c->side[s], "client - server", "client")
                         : data_accept(c->side[s], "server - client", "server");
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

// ---- the client's Telnet synch

// The client's urgent data. The client's socket reads it in line
// (SO_OOBINLINE): the byte the urgent mark names stays in the stream where
// the client put it (the IAC of lftp's synch, the last byte of ftplib's
// "ABOR\r\n"), so the command reader sees every byte and no line loses one.
// The command line the mark belongs to is read as the synch's. The
// exception stays signalled until the stream is read past the mark: it is
// taken once.
void ftp_connection_handle_fd_oob_client(ftp_connection* c) {
  c->urgent_pending = true;
  if (c->synch == FTP_SYNCH_NONE) c->synch = FTP_SYNCH_URGENT;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Urgent data from c_fd: the next command line is a synch's");
}

// The stream has been read past the client's urgent mark.
void urgent_check(ftp_connection* c) {
  if (!c->urgent_pending || c->core->c_fd < 0) return;
  pollfd p{c->core->c_fd, POLLPRI, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLPRI)) return;
  c->urgent_pending = false;
}

// The proxy's own synch to the server in front of an ABOR: IAC IP, then IAC
// as urgent data and DM, as clients send it, so that the server reads the
// line out of turn, also during a transfer. It goes once the server has all
// that was queued for it before: the urgent data must not pass it by.
void send_synch(ftp_connection* c) {
  proxy_connection* core = c->core;
  if (!IsBufferEmpty(core->s_out) || core->s_fd < 0) return;
  const unsigned char synch[3] = {255, 244, 255};
  ssize_t s = send(core->s_fd, synch, sizeof synch, MSG_OOB);
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Sent %zd MSG_OOB bytes to s_fd", s);
  queue_s(core->s_out, "\xf2");  // DM
  queue(core->s_out, BufferString(c->synch_line), BufferLen(c->synch_line));
  BufferClear(c->synch_line);
  c->synch = FTP_SYNCH_NONE;
}

// ---- the client's commands

// An abort of an upload whose command the server has not had yet: the
// file is dropped (never stored later) and the client gets the aborted
// transfer's 426. An abort ends the proxy's own part of a download too: the
// file being spooled or delivered goes no further and the client gets the
// 426, then the reply to its ABOR; otherwise a client that asks for the
// abort's reply before it closes its data connection (ftplib) would wait
// for good while the proxy waits for it to take the file.
void abort_transfer(ftp_connection* c) {
  ftp_transfer& t = c->transfer;
  if (t.upload == FTP_UPLOAD_HELD) {
    drop_upload(c, FTP_OUTCOME_ABORTED);
    ftp_connection_data_close(c);
    return;
  }
  if (t.direction != FTP_DOWNLOAD || (t.phase != FTP_PHASE_SPOOLING && t.phase != FTP_PHASE_DELIVERING)) return;
  ftp_connection_data_close(c);
  set_error(c, FTP_OUTCOME_ABORTED);
}

void take_object(ftp_connection* c, std::string_view arg) {
  BufferClear(c->transfer.object);
  queue(c->transfer.object, arg.data(), arg.size());
}

// Refuses a command line with the proxy's own reply: nothing goes to the
// server (nothing else is due when a command is read).
int refuse(ftp_connection* c, const char* reply) {
  queue_s(c->core->c_out, reply);
  return 0;
}

// Whether MODE's and STRU's parameter is the one the proxy lets through
// (stream mode, file structure), named in either case as the servers take
// them.
bool parameter_is(std::string_view arg, char letter) { return !arg.empty() && toupper((unsigned char)arg[0]) == letter; }

// The client's next line waits: a transfer runs, a command it sent holds
// it, lines before it wait, or an ABOR waits to go behind its synch.
bool client_waits(const ftp_connection* c) {
  return c->transfer.phase != FTP_PHASE_IDLE || proxy_cmd_holding(c->core) || !IsBufferEmpty(c->held_lines) ||
         c->synch == FTP_SYNCH_DUE;
}

// An ABOR acts at once: the server reads it out of turn, behind a synch of
// the proxy's own when the client sent one. It holds the client's later
// lines until it is answered, and its reply follows the transfer's.
int client_abort(ftp_connection* c, const ftp_command& cmd, bool synch) {
  abort_transfer(c);
  const proxy_command entry = command_entry(FTP_VERB_ABOR, PROXY_TO_CLIENT);
  if (!synch) {
    send_command(c, cmd.text, cmd.text.size(), entry);
    return 0;
  }
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - telnet sync sentece detected, ABOR at once");
  proxy_cmd_push(c->core, entry);
  c->requests++;
  queue(c->synch_line, cmd.text.data(), cmd.text.size());
  c->synch = FTP_SYNCH_DUE;
  send_synch(c);
  return 0;
}

// A transfer command: the file is spooled and scanned. A download's command
// goes to the server at once; an upload's only after the verdict (a server
// opens, and truncates, the file when the command arrives), while the proxy
// itself lets the client send.
int client_transfer(ftp_connection* c, const ftp_command& cmd) {
  ftp_transfer& t = c->transfer;
  take_object(c, cmd.arg);
  t.direction = cmd.verb == FTP_VERB_RETR ? FTP_DOWNLOAD : FTP_UPLOAD;
  t.phase = FTP_PHASE_SPOOLING;
  if (t.direction == FTP_DOWNLOAD) {
    send_command(c, cmd.text, cmd.text.size(), command_entry(cmd.verb, PROXY_TO_SPOOL));
    return 0;
  }
  if (client_side(c).data_fd < 0) {
    t.phase = FTP_PHASE_IDLE;
    return refuse(c, k425);
  }
  BufferClear(t.upload_line);
  queue(t.upload_line, cmd.text.data(), cmd.text.size());
  t.upload = FTP_UPLOAD_HELD;
  proxy_cmd_push(c->core, {cmd.verb, true, PROXY_TO_SPOOL, true});
  queue_s(c->core->c_out, k150_upload);
  return 0;
}

// One whole command line of the client. Every rule acts on the command as
// the reader parsed it (the Telnet bytes in front dropped, the word matched
// whole and in any case), and what the server gets is that command. The
// server reads the next command once the transfer is over and the last one
// answered: so does the proxy, or a LIST behind a RETR would make the file
// a listing, passed unscanned, and the proxy's own reply to a pipelined PASV
// would come before the server's to the commands sent first. A line behind
// a synch is read as any other; only an ABOR acts at once (a STAT's answer
// out of turn could not be told from the transfer's final reply).
int client_command(ftp_connection* c, const std::string& line, bool synch) {
  ftp_transfer& t = c->transfer;
  const ftp_command cmd = ftp_command_read(line);
  size_t secret_from = cmd.text.size();
  if (cmd.verb == FTP_VERB_PASS || cmd.verb == FTP_VERB_ACCT)
    secret_from = proxy_after_word(cmd.text.data(), cmd.text.size(), 1);
  if (proxy_debug_comm()) {
    proxy_log_text text;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - phase[%d] C[%d] [%s]", t.phase, c->core->c_fd,
           proxy_redact(&text, line.data(), line.size(), cmd.front + secret_from));
  }
  if (cmd.fault == FTP_LINE_OK && cmd.verb == FTP_VERB_ABOR) return client_abort(c, cmd, synch);
  if (client_waits(c)) {
    queue(c->held_lines, line.data(), line.size());
    if (BufferLen(c->held_lines) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;
  }
  if (synch)
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - telnet sync sentece detected, %s read in turn",
           cmd.fault == FTP_LINE_OK ? ftp_verb_name(cmd.verb) : "no command");
  t.direction = FTP_DOWNLOAD;
  BufferClear(c->final_reply);
  BufferClear(c->after_reply);
  t.result = t.error = FTP_OUTCOME_NONE;
  BufferClear(t.command);
  queue(t.command, cmd.word.data(), cmd.word.size());
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - request statement '%s' detected",
         BufferString(t.command));
  // A line the reader cannot take for a command is refused: a server may
  // still read one there (pyftpdlib upper-cases Unicode: "RE\u017fT" is REST;
  // a server that reads Telnet drops a Telnet command inside the word).
  if (cmd.fault != FTP_LINE_OK) return refuse(c, k502);
  const std::string arg(cmd.arg);
  proxy_reply_to to = PROXY_TO_CLIENT;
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
      // Where it is let through, an upload like STOR: otherwise its data
      // would be spooled idle and dropped, the server appending nothing
      // while the client reads its success.
      if (!setup.partial_transfer_enabled) return refuse(c, k502);
      return client_transfer(c, cmd);
    case FTP_VERB_MODE:
      if (!parameter_is(cmd.arg, 'S')) return refuse(c, k504);
      break;
    case FTP_VERB_STRU:
      if (!parameter_is(cmd.arg, 'F')) return refuse(c, k504);
      break;
    case FTP_VERB_RETR:
    case FTP_VERB_STOR:
    case FTP_VERB_STOU:
      return client_transfer(c, cmd);
    case FTP_VERB_LIST:
    case FTP_VERB_NLST:
    case FTP_VERB_MLSD:
      // A listing's data passes unscanned; its final reply is the server's.
      t.phase = FTP_PHASE_PASSING;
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
      c->passive_ext = true;
      break;
    case FTP_VERB_PASV:
      c->passive_ext = false;
      break;
    default:
      break;
  }
  send_command(c, cmd.text, secret_from, command_entry(cmd.verb, to));
  return 0;
}

// The held lines, in order, once nothing holds them any more; those after
// the next command that holds the client wait again.
int release_held_lines(ftp_connection* c) {
  if (IsBufferEmpty(c->held_lines)) return 0;
  if (c->transfer.phase != FTP_PHASE_IDLE || proxy_cmd_holding(c->core) || c->synch == FTP_SYNCH_DUE) return 0;
  std::string held(BufferString(c->held_lines), BufferLen(c->held_lines));
  BufferClear(c->held_lines);
  for (size_t k = 0; k < held.size();) {
    size_t end = held.find('\n', k);
    end = end == std::string::npos ? held.size() : end + 1;
    if (client_command(c, held.substr(k, end - k), false) != 0) return 1;
    k = end;
  }
  return 0;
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
  drop_upload(c, FTP_OUTCOME_DATA_ERROR);
  reset_data(c, true);
  // With no transfer under way (a server that drops the listener of an
  // earlier PASV for the next one) there is no final reply to wait for.
  if (c->transfer.phase != FTP_PHASE_IDLE) c->transfer.phase = FTP_PHASE_CLOSED;
  for (ftp_side& s : c->side) close_fd(&s.data_fd, &s.data_state);
  c->data_epoch++;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Data connection close success");
}

int cs_fill_response_buffer(ftp_connection* c) {
  ftp_transfer& t = c->transfer;
  const ftp_outcome o = t.error != FTP_OUTCOME_NONE ? t.error : t.result;
  int chosen = 0;
  if (o != FTP_OUTCOME_NONE && o != FTP_OUTCOME_SERVER_ERROR) {
    queue_outcome(c->core->c_out, o);
    chosen = 1;
  } else if (!IsBufferEmpty(c->final_reply)) {
    queue(c->core->c_out, BufferString(c->final_reply), BufferLen(c->final_reply));
    chosen = 1;
  }
  t.error = t.result = FTP_OUTCOME_NONE;
  BufferClear(c->final_reply);
  return chosen;
}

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
  const bool synch = c->synch == FTP_SYNCH_URGENT;
  if (synch) c->synch = FTP_SYNCH_NONE;
  return client_command(c, line, synch);
}

namespace {

// Which reply answers which command, and where it goes: decided here alone,
// at the reply's first line, from the command it answers (the oldest one
// the server answers) and the transfer under way.
ftp_route route_of(ftp_connection* c, int code, bool* features) {
  *features = false;
  const proxy_command* e = answered_next(c->core);
  const ftp_transfer& t = c->transfer;
  // A passive reply's data address never reaches the client.
  if (code == 227 || code == 229) return FTP_ROUTE_PASSIVE;
  if (e && e->to == PROXY_TO_AGENT) return FTP_ROUTE_DROP;
  if (e && is_data_command(e->kind)) {
    if (code >= 200 && t.phase != FTP_PHASE_IDLE) return FTP_ROUTE_FINAL;
    // The client had the proxy's own preliminary reply to an upload, and a
    // download's gets the keep-alive reply in place of the server's 150.
    if (code < 200 && t.upload == FTP_UPLOAD_SENT) return FTP_ROUTE_DROP;
    if (code == 150 && t.direction == FTP_DOWNLOAD) return FTP_ROUTE_DROP;
  }
  *features = e && e->kind == FTP_VERB_FEAT && code == 211;
  // While the transfer's final reply is held, later replies follow it.
  if (!IsBufferEmpty(c->final_reply) && t.phase != FTP_PHASE_IDLE) return FTP_ROUTE_BEHIND;
  return FTP_ROUTE_CLIENT;
}

void reply_begins(ftp_connection* c, int code) {
  c->reply.route = route_of(c, code, &c->reply.features);
  c->reply.passive_port = -1;
  const proxy_command* e = answered_next(c->core);
  if (c->reply.route == FTP_ROUTE_DROP && code == 150 && e && is_data_command(e->kind) &&
      c->transfer.direction == FTP_DOWNLOAD && c->transfer.upload == FTP_UPLOAD_NONE)
    keepalive_open(c);
}

// One line of the reply, passed on (or held) as it comes. A held reply is
// bounded: a server whose transfer reply has no end ends the connection.
int reply_line(ftp_connection* c, const std::string& line, int code) {
  buffer* held = nullptr;
  switch (c->reply.route) {
    case FTP_ROUTE_CLIENT:
      if (c->reply.features && hidden_feature(line)) return 0;
      to_client(c, line.data(), line.size());
      return 0;
    case FTP_ROUTE_BEHIND:
      held = c->after_reply;
      break;
    case FTP_ROUTE_FINAL:
      held = c->final_reply;
      break;
    case FTP_ROUTE_DROP:
      return 0;
    case FTP_ROUTE_PASSIVE:
      if (c->reply.passive_port < 0) c->reply.passive_port = passive_port_of(code, line);
      return 0;
  }
  queue(held, line.data(), line.size());
  if (BufferLen(held) <= PROXY_OUT_MAX) return 0;
  proxy_line_too_long(1);
  c->core->closing = 1;
  return 1;
}

// The reply's last line: a final reply answers its command.
int reply_ends(ftp_connection* c, int code) {
  ftp_transfer& t = c->transfer;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - response code '%.3d' detected", code);
  proxy_command e{FTP_VERB_OTHER, false, PROXY_TO_CLIENT, false};
  if (code >= 200) {
    if (!proxy_cmd_answer(c->core, &e)) e = {FTP_VERB_OTHER, false, PROXY_TO_CLIENT, false};
    c->replies++;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->requests, c->replies);
  }
  switch (c->reply.route) {
    case FTP_ROUTE_DROP:
      if (e.kind == FTP_VERB_NOOP && e.to == PROXY_TO_AGENT)
        do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - response code %d to NOOP received from server",
               code);
      if (code < 200 && t.upload == FTP_UPLOAD_SENT) t.upload = FTP_UPLOAD_FLOWING;  // the spool may go
      return 0;
    case FTP_ROUTE_FINAL:
      t.upload = FTP_UPLOAD_NONE;
      if (code >= 400) {
        // An error ends the transfer and is its final reply.
        t.error = FTP_OUTCOME_SERVER_ERROR;
        ftp_connection_data_close(c);
      }
      return 0;
    case FTP_ROUTE_PASSIVE:
      if (handle_passive_reply(c, c->reply.passive_port) != 0) to_client(c, k425, strlen(k425));
      return 0;
    case FTP_ROUTE_CLIENT:
    case FTP_ROUTE_BEHIND:
      return 0;
  }
  return 0;
}

}  // namespace

int cs_server_process_line(ftp_connection* c, const char* data, size_t len) {
  assert(len > 0);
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
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - phase[%d] S[%d] [%s]", c->transfer.phase,
           c->core->s_fd, proxy_redact(&t, line.data(), line.size(), line.size()));
  }
  int code = 0;
  const ftp_reply_step step = ftp_reply_feed(&c->reply.reader, line, &code);
  if (step == FTP_STEP_ASTRAY) {
    // No part of any reply: no client could read it as one.
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Control connection - server line outside a reply passed over");
    return 0;
  }
  if (step == FTP_STEP_WHOLE || step == FTP_STEP_FIRST) reply_begins(c, code);
  if (reply_line(c, line, code) != 0) return 1;
  if (step == FTP_STEP_WHOLE || step == FTP_STEP_LAST) return reply_ends(c, code);
  return 0;
}

// The piece is handled where it was read: copying every piece once more
// would cost a bulk transfer dearly.
int cs_client_process_line_data(ftp_connection* c, const char* data, size_t len) {
  return data_piece(c, data, len, FTP_CLIENT);
}

int cs_server_process_line_data(ftp_connection* c, const char* data, size_t len) {
  return data_piece(c, data, len, FTP_SERVER);
}

// ---- the slot hooks of the proxy core

namespace {

void transfer_reset(ftp_transfer& t) {
  t.phase = FTP_PHASE_IDLE;
  t.direction = FTP_DOWNLOAD;
  t.upload = FTP_UPLOAD_NONE;
  t.data_eof = false;
  t.data_count = 0;
  t.result = t.error = FTP_OUTCOME_NONE;
  BufferClear(t.object);
  BufferClear(t.command);
  BufferClear(t.upload_line);
}

// Every buffer of the FTP part, for making, emptying and freeing them.
template <typename F>
void each_buffer(ftp_connection* c, F f) {
  for (ftp_side& s : c->side) {
    f(&s.data_out);
    f(&s.data_wait);
  }
  for (buffer** b : {&c->final_reply, &c->after_reply, &c->held_lines, &c->synch_line, &c->transfer.object,
                     &c->transfer.command, &c->transfer.upload_line})
    f(b);
}

void* ext_init(proxy_connection* core) {
  auto* c = static_cast<ftp_connection*>(xcalloc(1, sizeof(ftp_connection)));
  c->core = core;
  each_buffer(c, [](buffer** b) { *b = new_buffer(); });
  for (ftp_side& s : c->side) {
    s.data_fd = -1;
    s.timer = -1;
  }
  transfer_reset(c->transfer);
  c->noop_time = c->keepalive_time = ftp_clock();
  c->tmpfile = ftp_tmpfile_init(core);
  return c;
}

void ext_deinit(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  each_buffer(c, [](buffer** b) { BufferFree(*b); });
  ftp_tmpfile_deinit(c->tmpfile);
  free(c);
}

// A new connection: its greeting is the reply to the connection itself.
void on_open(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  each_buffer(c, [](buffer** b) { BufferClear(*b); });
  transfer_reset(c->transfer);
  client_side(c).timer = -1;
  c->noop_time = server_side(c).timer = c->keepalive_time = ftp_clock();
  c->keepalive = FTP_KEEPALIVE_OFF;
  c->reply = {{FTP_REPLY_BETWEEN, 0}, FTP_ROUTE_CLIENT, false, -1};
  c->synch = FTP_SYNCH_NONE;
  c->urgent_pending = c->passive_ext = false;
  c->requests = 1;
  c->replies = 0;
  proxy_cmd_push(core, command_entry(FTP_VERB_OTHER, PROXY_TO_CLIENT));
}

void on_close(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  transfer_reset(c->transfer);
  c->synch = FTP_SYNCH_NONE;
  ftp_tmpfile_reset(c->core, c->tmpfile);
  c->control = FTP_SOCK_NONE;
  for (ftp_side& s : c->side) close_fd(&s.data_fd, &s.data_state);
  c->data_epoch++;
}

// Before the wait: the verdict that did not come in time, waiting data
// moved on, the end of a data connection, the final reply of a transfer and
// the client's lines that waited for it.
void pre_step(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  ftp_transfer& t = c->transfer;
  // A daemon that has not answered in time: its connection is dropped
  // (never reused) and the file goes as after a daemon error, refused.
  // Checked in every pass, also in those that see no socket ready.
  if (c->tmpfile->daemon && agent_scan_expired(c->tmpfile->started)) scan_verdict(c, agent_timeout_response());
  if (t.phase == FTP_PHASE_PASSING)
    for (ftp_side& s : c->side) pass_through(s);
  const ftp_side& cs = client_side(c);
  const ftp_side& ss = server_side(c);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Condition for close data connection phase[%d] flags[%d][%d][%d]",
         t.phase, t.data_eof, (int)BufferLen(cs.data_out), (int)BufferLen(ss.data_out));
  if (t.phase != FTP_PHASE_SPOOLING && t.phase != FTP_PHASE_DELIVERING && t.data_eof && IsBufferEmpty(cs.data_out) &&
      IsBufferEmpty(ss.data_out) && IsBufferEmpty(cs.data_wait) && IsBufferEmpty(ss.data_wait))
    ftp_connection_data_close(c);
  if (t.phase == FTP_PHASE_CLOSED && !IsBufferEmpty(c->final_reply)) {
    keepalive_close(c);
    cs_fill_response_buffer(c);
    queue(core->c_out, BufferString(c->after_reply), BufferLen(c->after_reply));
    BufferClear(c->after_reply);
    t.phase = FTP_PHASE_IDLE;
    t.upload = FTP_UPLOAD_NONE;
  }
  if (release_held_lines(c) != 0) core->closing = 1;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Condition for close connection phase[%d] flags[%d][%d][%d]",
         t.phase, core->closing, (int)BufferLen(core->c_out), (int)BufferLen(core->s_out));
}

// The client's urgent data, the server's pending connect, the data
// sockets: listening ones and the sender until its end; writers.
void add_fds(proxy_connection* core, _qvn_fdsets_t_* sets) {
  ftp_connection* c = ftp_of(core);
  if (!core->closing && !c->urgent_pending) fd_set_add(sets, QVN_FDSET_EXCEPT, core->c_fd);
  if (c->control == FTP_SOCK_CONNECTING) fd_set_add(sets, QVN_FDSET_WRITE, core->s_fd);
  for (ftp_side_id s : {FTP_CLIENT, FTP_SERVER}) {
    const ftp_side& d = c->side[s];
    // Where the data this side sends waits: with the other side.
    const ftp_side& other = c->side[s == FTP_CLIENT ? FTP_SERVER : FTP_CLIENT];
    if (d.data_fd < 0) continue;
    if (d.data_state == FTP_SOCK_LISTENING) fd_set_add(sets, QVN_FDSET_READ, d.data_fd);
    if (d.data_state == FTP_SOCK_CONNECTED && s == sender(c) && !c->transfer.data_eof &&
        BufferLen(other.data_wait) < kWaitMax)
      fd_set_add(sets, QVN_FDSET_READ, d.data_fd);
    if (d.data_state == FTP_SOCK_CONNECTING ||
        (d.data_state == FTP_SOCK_CONNECTED && (!IsBufferEmpty(d.data_out) || (s == receiver(c) && delivering(c)))))
      fd_set_add(sets, QVN_FDSET_WRITE, d.data_fd);
  }
  if (c->tmpfile->daemon) c->tmpfile->daemon->SetIO(sets);
  c->polled_epoch = c->data_epoch;
}

// Whether the wait's readiness still belongs to the data sockets it waited on.
bool data_polled(const ftp_connection* c) { return c->polled_epoch == c->data_epoch; }

// A data socket ready for writing: its connect done, or its queue (and the
// spool's delivery) moving on.
void serve_data_write(ftp_connection* c, ftp_side_id s) {
  ftp_side& d = c->side[s];
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn",
         s == FTP_SERVER ? "Isset WRITE - s_data_fd(%d), flag_s_data_fd=[%d]"
                         : "Isset WRITE - c_data_fd(%d), flag_c_data_fd=[%d]",
         d.data_fd, d.data_state);
  if (d.data_state == FTP_SOCK_CONNECTING) {
    if (connect_done(d.data_fd, &d.data_addr)) {
      set_error(c, FTP_OUTCOME_NO_DATA_CONNECTION);
      ftp_connection_data_close(c);
    } else {
      d.data_state = FTP_SOCK_CONNECTED;
    }
    return;
  }
  if (s == FTP_CLIENT) cs_client_send_noop(c);
  if ((s == receiver(c) && delivering(c) && ftp_tmpfile_send(c) != 0) || data_send(d.data_fd, d.data_out, s == FTP_CLIENT) != 0) {
    set_error(c, FTP_OUTCOME_DATA_ERROR);
    ftp_connection_data_close(c);
  }
  ftp_connection_timeout_start(c);
}

// After the wait, before the control sockets: urgent data, the verdict, the
// data sockets' writes and the server's connect.
int serve_before(proxy_connection* core, _qvn_fdsets_t_* sets) {
  ftp_connection* c = ftp_of(core);
  if (isset(sets, QVN_FDSET_EXCEPT, core->c_fd)) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset EXCEPT - c_fd (%d)", core->c_fd);
    ftp_connection_timeout_stop(c, FTP_CLIENT);
    ftp_connection_handle_fd_oob_client(c);
  }
  if (c->tmpfile->daemon) {
    DaemonRespRaw* r = AgentCheckResponse(c->tmpfile->daemon, sets);
    if (r) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - d_fd(%s)", "sarvikcon");
      if (scan_verdict(c, r) != 0) return 1;
    }
  }
  for (ftp_side_id s : {FTP_CLIENT, FTP_SERVER})
    if (data_polled(c) && isset(sets, QVN_FDSET_WRITE, c->side[s].data_fd)) serve_data_write(c, s);
  if (c->control == FTP_SOCK_CONNECTING && isset(sets, QVN_FDSET_WRITE, core->s_fd)) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - s_fd(%d), flag_s_fd=[%d]", core->s_fd, c->control);
    if (connect_done(core->s_fd, &server_side(c).addr)) {
      proxy_connection_close(core);
      return 1;
    }
    c->control = FTP_SOCK_CONNECTED;
  }
  return 0;
}

// A data socket ready for reading: a peer's connect to a listener, or data.
void serve_data_read(ftp_connection* c, ftp_side_id s) {
  ftp_side& d = c->side[s];
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn",
         s == FTP_SERVER ? "Isset READ - s_data_fd(%d), flag_s_data_fd=[%d]"
                         : "Isset READ - c_data_fd(%d), flag_c_data_fd=[%d]",
         d.data_fd, d.data_state);
  if (d.data_state == FTP_SOCK_LISTENING) {
    if (ftp_connection_data_open(c, s) != 0) {
      set_error(c, FTP_OUTCOME_NO_DATA_CONNECTION);
      ftp_connection_data_close(c);
    }
    return;
  }
  if (d.data_state != FTP_SOCK_CONNECTED) return;
  if (s == FTP_CLIENT) cs_client_send_noop(c);
  ftp_connection_timeout_stop(c, s);
  if (ftp_connection_handle_fd_data(c, s) == 1) ftp_connection_data_close(c);
}

// After the control sockets were read: the data sockets' reads (none whose
// connection a reply just closed), and the client's urgent mark.
void serve_after(proxy_connection* core, _qvn_fdsets_t_* sets) {
  ftp_connection* c = ftp_of(core);
  for (ftp_side_id s : {FTP_CLIENT, FTP_SERVER})
    if (data_polled(c) && isset(sets, QVN_FDSET_READ, c->side[s].data_fd)) serve_data_read(c, s);
  urgent_check(c);
}

// After a send to the server: an ABOR that waited for the server's queue
// goes behind its synch.
void after_send(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  if (c->synch == FTP_SYNCH_DUE) send_synch(c);
  ftp_connection_timeout_start(c);
}

// A spool whose truncation waited for the final reply (ftp_tmpfile_reset):
// truncated once the transfer is over and the client's replies are out.
void after_client_send(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  if (c->tmpfile->truncate_due && c->transfer.phase == FTP_PHASE_IDLE && IsBufferEmpty(core->c_out)) {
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
  const int64_t st = server_side(c).timer, ct = client_side(c).timer;
  if (setup.timeout_server && st >= 0 && now - st > setup.timeout_server) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Server's timeout registered, signal close connection");
  } else if (setup.timeout_client && ct >= 0 && now - ct > setup.timeout_client) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Client's timeout registered, signal close connection");
  } else {
    return;
  }
  ftp_connection_data_close(c);
  core->closing = 1;
}

// The server is the control connection's original destination, connected
// to without waiting (its completion is seen in the pass); a connection
// that the packet filter did not redirect has none.
int server_connect(proxy_connection* core) {
  ftp_connection* c = ftp_of(core);
  ftp_side& cs = client_side(c);
  ftp_side& ss = server_side(c);
  snprintf(cs.addr.addr, sizeof cs.addr.addr, "%s", core->c_addr);
  snprintf(cs.addr.port, sizeof cs.addr.port, "%d", core->c_port);
  if (!core->transparent) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s",
           getstring("IDBA_NON_TRANSPARENT_FTP|Non-transparent scenario not supported by tolva_ftp"));
    return 1;
  }
  // The client's urgent data stays in the stream (see the synch).
  int one = 1;
  setsockopt(core->c_fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  snprintf(ss.addr.addr, sizeof ss.addr.addr, "%s", core->d_addr);
  snprintf(ss.addr.port, sizeof ss.addr.port, "%d", core->d_port);
  core->s_fd = watchable(
      connect_nonblock_inet_socket_exclude(ss.addr.addr, core->d_port, ug_proxy_ifaces, proxy_setup.listen_port),
      kSocketFailed);
  if (core->s_fd < 0) {
    core->s_fd = -1;
    return 1;
  }
  c->control = FTP_SOCK_CONNECTING;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->requests, c->replies);
  return 0;
}

int client_line(proxy_connection* core, const char* piece, size_t length) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_timeout_stop(c, FTP_CLIENT);
  return cs_client_process_line(c, piece, length);
}

int server_line(proxy_connection* core, const char* piece, size_t length) {
  ftp_connection* c = ftp_of(core);
  ftp_connection_timeout_stop(c, FTP_SERVER);
  return cs_server_process_line(c, piece, length);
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
  return proxy_cmd_due(core) == 0 && c->transfer.phase == FTP_PHASE_IDLE && c->transfer.upload == FTP_UPLOAD_NONE &&
         IsBufferEmpty(c->held_lines) && c->synch != FTP_SYNCH_DUE;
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
