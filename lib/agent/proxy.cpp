// The common core of the protocol proxies: connection slots, accepts and their
// balancing between workers, the server connect, the select loop and queued
// output, spooling and delivery steps. Every slot belongs to its worker
// thread; only the per-worker counters and accept flags are shared, under
// one mutex that is never held across a blocking call. A side that can no
// longer take data (its write failed) is treated like a side whose read
// ended, so no slot waits forever on a peer that is gone.
#include "agent/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent/acceptpause.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/net.h"
#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/str.h"

proxy_setup_t proxy_setup = {0, 0, -1, nullptr, 0, nullptr, 0, 30, 0, 0};
const proxy_protocol* ug_proxy_protocol = nullptr;
int ug_proxy_conns_max_count = 0;
int* ug_proxy_conns_count = nullptr;
int* ug_proxy_conn_accept = nullptr;
pthread_mutex_t ug_mutex_proxy_conns_count = PTHREAD_MUTEX_INITIALIZER;
iface* ug_proxy_ifaces = nullptr;

// The commands of a slot awaiting their replies: a ring whose room is kept
// from connection to connection, so a slot allocates only when a client
// pipelines more than it ever did.
struct proxy_commands {
  std::vector<proxy_command> ring;
  size_t head = 0;
  size_t count = 0;

  proxy_command& at(size_t k) { return ring[(head + k) % ring.size()]; }
  const proxy_command& at(size_t k) const { return ring[(head + k) % ring.size()]; }
  void push(const proxy_command& cmd) {
    if (count == ring.size()) {
      std::vector<proxy_command> bigger(ring.empty() ? 8 : 2 * ring.size());
      for (size_t k = 0; k < count; k++) bigger[k] = at(k);
      ring.swap(bigger);
      head = 0;
    }
    ring[(head + count) % ring.size()] = cmd;
    count++;
  }
  // Takes out the k-th oldest; the younger ones move up.
  proxy_command remove(size_t k) {
    proxy_command cmd = at(k);
    if (k == 0) {
      head = (head + 1) % ring.size();
    } else {
      for (size_t j = k; j + 1 < count; j++) at(j) = at(j + 1);
    }
    count--;
    return cmd;
  }
};

void proxy_cmd_push(proxy_connection* c, const proxy_command& cmd) { c->due->push(cmd); }

size_t proxy_cmd_due(const proxy_connection* c) { return c->due->count; }

const proxy_command* proxy_cmd_at(const proxy_connection* c, size_t k) {
  return k < c->due->count ? &c->due->at(k) : nullptr;
}

bool proxy_cmd_answer(proxy_connection* c, proxy_command* out) {
  proxy_commands* q = c->due;
  for (size_t k = 0; k < q->count; k++) {
    if (q->at(k).by_agent) continue;
    *out = q->remove(k);
    return true;
  }
  return false;
}

bool proxy_cmd_take(proxy_connection* c, proxy_command* out) {
  if (!c->due->count) return false;
  *out = c->due->remove(0);
  return true;
}

bool proxy_cmd_take_last(proxy_connection* c, proxy_command* out) {
  if (!c->due->count) return false;
  *out = c->due->remove(c->due->count - 1);
  return true;
}

bool proxy_cmd_take_at(proxy_connection* c, size_t k, proxy_command* out) {
  if (k >= c->due->count) return false;
  *out = c->due->remove(k);
  return true;
}

void proxy_cmd_clear(proxy_connection* c) {
  c->due->head = 0;
  c->due->count = 0;
}

const proxy_command* proxy_cmd_server_next(const proxy_connection* c) {
  for (size_t k = 0; k < c->due->count; k++)
    if (!c->due->at(k).by_agent) return &c->due->at(k);
  return nullptr;
}

bool proxy_cmd_withdraw(proxy_connection* c, int kind, proxy_command* out) {
  for (size_t k = c->due->count; k-- > 0;) {
    if (c->due->at(k).kind != kind) continue;
    *out = c->due->remove(k);
    return true;
  }
  return false;
}

bool proxy_cmd_holding(const proxy_connection* c) {
  for (size_t k = 0; k < c->due->count; k++)
    if (c->due->at(k).holds) return true;
  return false;
}

bool proxy_cmd_owed(const proxy_connection* c) {
  for (size_t k = 0; k < c->due->count; k++) {
    const proxy_command& cmd = c->due->at(k);
    if (!cmd.by_agent && cmd.to != PROXY_TO_AGENT) return true;
  }
  return false;
}

bool proxy_stopping() { return signal_invoked && ug_proxy_protocol->stop_seconds > 0; }

namespace {

// A scan request went out since the worker's last wait.
thread_local bool t_scan_asked = false;

[[noreturn]] void malloc_die() {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"),
         tolva_strerror(ENOMEM));
  _exit(71);
}

buffer* new_buffer() {
  buffer* b = BufferInit(0);
  if (!b) malloc_die();
  return b;
}

void lock() {
  if (pthread_mutex_lock(&ug_mutex_proxy_conns_count) != 0) abort();
}

void unlock() {
  if (pthread_mutex_unlock(&ug_mutex_proxy_conns_count) != 0) abort();
}

// Both sockets of a slot: non-blocking (the client's from its accept), and
// without Nagle's wait, which would hold a message's last small write (its
// final dot) until the peer's delayed acknowledgement of the chunk before it.
void set_nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_nonblock(int fd) {
  qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK);
  set_nodelay(fd);
}

// The worker's process id, read once per run of its loop: the session id
// is set several times per slot and pass, and a system call each time is
// what a busy worker would spend most on.
thread_local unsigned long t_pid = 0;

void set_sid(int worker, int slot) {
  if (!t_pid) t_pid = (unsigned long)getpid();
  log_set_sid(get_tolva_sid(t_pid, (unsigned long)worker + 1, (unsigned long)slot));
}

void clear_buffers(proxy_connection* c) {
  BufferClear(c->c_out);
  BufferClear(c->s_out);
  c->c_secret = c->s_secret = PROXY_NO_SECRET;
  BufferClear(c->c_line);
  BufferClear(c->s_line);
  BufferClear(c->in);
}

void queue_failure(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  if (!BufferCatS(c->c_out, p->failure_line)) malloc_die();
  if (p->on_failure_line) p->on_failure_line(c);
  c->closing = 1;
}

void invalid_parameter(const char* key) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"),
         key);
}

// Read of one side: bytes read, 0 for nothing (interrupted), -1 for an error
// (logged), -2 for the end of the stream.
ssize_t read_side(int fd, char* bytes, int server) {
  ssize_t n = read(fd, bytes, PROXY_READ_SIZE);
  if (n > 0) return n;
  if (n == 0) return -2;
  int e = errno;
  if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return 0;
  const char* text = server ? getstring("IDBA_ERROR_SERVER_READ|Cannot receive data from server: %s")
                            : getstring("IDBA_ERROR_CLIENT_READ|Cannot receive data from client: %s");
  if (e == ECONNRESET) do_log(2, LOG_CLASS_WARNING, "warning", text, tolva_strerror(e));
  else do_log(3, LOG_CLASS_ERROR, "error", text, tolva_strerror(e));
  return -1;
}

int object_waiting(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  return c->daemon || (p->object_waiting && p->object_waiting(c));
}

// A pending scan whose verdict still has somebody to go to: the client for
// objects from the server, both sides for objects from the client.
int scan_matters(proxy_connection* c) {
  return c->daemon && !c->c_dead && (ug_proxy_protocol->object_side_server || !c->s_dead);
}

// The pending scan ends with the response r (freed here).
void scan_finish(proxy_connection* c, DaemonRespRaw* r) {
  if (c->daemon) {
    agent_daemon_keep(c->daemon, r);
    c->daemon = nullptr;
  }
  proxy_scan_drop(c);
  hop_reason reason = HOP_REASON_UNKNOWN;
  hop_action action =
      AgentCommandHOP_response(r, nullptr, nullptr, nullptr, nullptr, nullptr, &reason, nullptr, nullptr, nullptr);
  ug_proxy_protocol->scan_done(c, action, reason);
}

int object_hook(proxy_connection* c, const char* piece, size_t n) {
  const proxy_protocol* p = ug_proxy_protocol;
  return p->object_side_server ? p->server_line(c, piece, n) : p->client_line(c, piece, n);
}

// The slot hooks of the protocol, or null.
const proxy_slot_hooks* slot_hooks() { return ug_proxy_protocol->slot; }

// Whether the client's bytes go to its line hook as they are read.
int client_direct() {
  const proxy_protocol* p = ug_proxy_protocol;
  return p->object_side_server || (p->slot && p->slot->no_object_side);
}

// Whether the server's bytes go to its line hook as they are read.
int server_direct() {
  const proxy_protocol* p = ug_proxy_protocol;
  return !p->object_side_server || (p->slot && p->slot->no_object_side);
}

// Reads one side and hands its bytes to that side's line hook at once.
int read_lines(proxy_connection* c, int server) {
  const proxy_protocol* p = ug_proxy_protocol;
  char bytes[PROXY_READ_SIZE];
  ssize_t n = read_side(server ? c->s_fd : c->c_fd, bytes, server);
  if (n < 0) return n == -2 ? 2 : 1;
  int result = 0;
  proxy_cut_pieces(c, bytes, (size_t)n, server ? p->server_line : p->client_line, nullptr, &result);
  return result;
}

void after_send(proxy_connection* c, int server) {
  const proxy_protocol* p = ug_proxy_protocol;
  if (server) {
    if (p->after_server_send) p->after_server_send(c);
  } else if (p->slot && p->slot->after_client_send) {
    p->slot->after_client_send(c);
  }
}

// A write to one side failed: it can take nothing more.
void side_dead(proxy_connection* c, int server) {
  if (server) {
    c->s_dead = 1;
    BufferClear(c->s_out);
    c->s_secret = PROXY_NO_SECRET;
  } else {
    c->c_dead = 1;
    BufferClear(c->c_out);
    c->c_secret = PROXY_NO_SECRET;
  }
  c->closing = 1;
}

// Set while a worker drains its slots after the stop signal (protocols whose
// connections close on the stop): the end of that time, in seconds.
thread_local int64_t t_drain_until = 0;

int any_in_use(proxy_connection* slots) {
  for (int k = 0; k < ug_proxy_conns_max_count; k++)
    if (slots[k].in_use) return 1;
  return 0;
}

// A client that ended its sending (a half-close) still gets every reply due
// to what it sent: its slot closes once the protocol's closing rule says no
// reply is due and everything queued is out.
int half_closed_done(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  if (!c->c_eof || c->closing || c->daemon) return 0;
  if (!IsBufferEmpty(c->c_out) || !IsBufferEmpty(c->s_out)) return 0;
  return !p->closing_rule || p->closing_rule(c);
}

// A stopping slot (stop_seconds) that owes nothing more: no verdict to
// apply, nothing the protocol is still delivering, no reply of the server
// that somebody beyond the agent waits for. It gets the stop line and closes
// once its output is out.
void stop_when_owing_nothing(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  if (!proxy_stopping() || c->stop_done) return;
  if (scan_matters(c)) return;
  if (p->can_progress && p->can_progress(c)) return;
  if (proxy_cmd_owed(c) && !c->s_dead && c->s_fd >= 0) return;
  c->stop_done = 1;
  if (p->stop_line && !c->c_dead && c->c_fd >= 0 && !BufferCatS(c->c_out, p->stop_line)) malloc_die();
  c->closing = 1;
}

int closing_now(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  if (half_closed_done(c)) return 1;
  if (!c->closing && !(p->stop_closes && signal_invoked)) return 0;
  if (!IsBufferEmpty(c->c_out) || !IsBufferEmpty(c->s_out)) return 0;
  if (scan_matters(c)) return 0;
  if (!p->closing_rule || p->closing_rule(c)) return 1;
  // Nothing that the rule waits for can still come to a closing slot.
  return c->closing && !(p->can_progress && p->can_progress(c));
}

}  // namespace

int64_t proxy_now() { return (int64_t)time(nullptr); }

void proxy_user_spec(proxy_connection* c, char* spec, size_t size) {
  if (c->transparent) {
    snprintf(spec, size, "%s|%s", c->d_addr, c->c_addr);
  } else if (proxy_setup.server_addr && proxy_setup.server_addr[0]) {
    snprintf(spec, size, "%s|%s", proxy_setup.server_addr, c->c_addr);
  } else {
    do_log(2, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), "server_addr");
    if (size) spec[0] = 0;
  }
}

int proxy_scan_start(proxy_connection* c, int flags, _qvn_file_t_* file, const char* display_name,
                     const char* user_spec, hop_reason* reason) {
  if (c->daemon) abort();  // one scan at a time per slot
  if (c->spool_release && file == c->spool) proxy_spool_truncate(c);
  // qvn_file_fileno flushes the handle, so the daemon sees every byte written.
  int fd = qvn_file_fileno(file);
  if (fd < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    *reason = HOP_REASON_IO_ERROR;
    return 1;
  }
  SLoopSocket* s = agent_daemon_take();
  if (!s) {
    *reason = HOP_REASON_DAEMON_ERROR;
    return 1;
  }
  c->spool_used = 1;  // the daemon may rewrite it
  AgentCommandHOP_request(flags, s, ug_proxy_protocol->section, user_spec, fd, c->spool_name, display_name, 0, 0, 0,
                          0);
  // The small request goes out at once: the select round that would only
  // report the socket writable is spared.
  if (s->want_write) {
    s->want_write = 0;
    s->DoWrite();
  }
  c->daemon = s;
  c->scan_started = time(nullptr);
  t_scan_asked = true;
  return 0;
}

void proxy_scan_drop(proxy_connection* c) {
  if (!c->daemon) return;
  c->daemon->Release();
  c->daemon = nullptr;
}

void proxy_connection_init(proxy_connection* c, int worker, int index) {
  memset(c, 0, sizeof *c);
  c->worker = worker;
  c->index = index;
  c->spool = qvn_get_temp_file_unlinked(ug_proxy_protocol->spool_prefix, c->spool_name, sizeof c->spool_name,
                                        nullptr);
  if (!c->spool) exit(73);
  // An object read with one read of a socket goes to the spool with one
  // write, not one per 4 KiB (the stream's own buffer would be a page).
  c->spool_buffer = static_cast<char*>(xmalloc(PROXY_READ_SIZE));
  if (setvbuf(c->spool->stream, c->spool_buffer, _IOFBF, PROXY_READ_SIZE) != 0) abort();
  c->c_out = new_buffer();
  c->s_out = new_buffer();
  c->c_line = new_buffer();
  c->s_line = new_buffer();
  c->in = new_buffer();
  c->c_fd = -1;
  c->s_fd = -1;
  c->c_secret = c->s_secret = PROXY_NO_SECRET;
  c->due = new proxy_commands;
  if (ug_proxy_protocol->ext_init) c->ext = ug_proxy_protocol->ext_init(c);
}

void proxy_connection_deinit(proxy_connection* c) {
  proxy_scan_drop(c);
  if (ug_proxy_protocol->ext_deinit) ug_proxy_protocol->ext_deinit(c);
  c->ext = nullptr;
  if (c->spool) qvn_file_close(c->spool);
  c->spool = nullptr;
  free(c->spool_buffer);  // after the stream that used it
  c->spool_buffer = nullptr;
  BufferFree(c->c_out);
  BufferFree(c->s_out);
  BufferFree(c->c_line);
  BufferFree(c->s_line);
  BufferFree(c->in);
  c->c_out = c->s_out = c->c_line = c->s_line = c->in = nullptr;
  delete c->due;
  c->due = nullptr;
}

int proxy_connection_shall_accept(int i) {
  int own = ug_proxy_conns_count[i];
  if (own <= 2) return 1;
  long sum = 0;
  for (int k = 0; k < proxy_setup.num_thrd; k++) sum += ug_proxy_conns_count[k];
  int mean = (int)(sum / proxy_setup.num_thrd);
  int accept = !(own >= mean + 3 || own >= ug_proxy_conns_max_count);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "thread[%u] - connection number: actual[%d], mean[%d], accept[%d]",
         (unsigned)i, own, mean, accept);
  return accept;
}

int proxy_connection_evaluate_destination(proxy_connection* c) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(c->c_fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_SOCKADDR|Cannot get socket address: %s"),
           tolva_strerror(errno));
    return 1;
  }
  char text[16];
  if (!get_inaddr(&local.sin_addr, text, sizeof text)) strcpy(text, "unknown");
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection accepted at address %s port %d", text,
         ntohs(local.sin_port));
  sockaddr_in peer{};
  len = sizeof peer;
  if (getpeername(c->c_fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_PEERADDR|Cannot get peer address: %s"),
           tolva_strerror(errno));
    return 1;
  }
  if (!get_inaddr(&peer.sin_addr, c->c_addr, sizeof c->c_addr)) strcpy_m(c->c_addr, sizeof c->c_addr, "unknown");
  c->c_port = ntohs(peer.sin_port);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Peer address %s port %d", c->c_addr, c->c_port);
  sockaddr_in dst{};
  if (get_original_dst(c->c_fd, &local, &peer, &dst) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_DSTADDR|Cannot get destination address: %s"),
           qvn_get_last_strerror());
    return 1;
  }
  char dtext[16];
  if (!get_inaddr(&dst.sin_addr, dtext, sizeof dtext)) strcpy(dtext, "unknown");
  int dport = ntohs(dst.sin_port);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Destination address %s port %d", dtext, dport);
  if (check_exclude_inet_socket(dtext, dport, ug_proxy_ifaces, proxy_setup.listen_port) == 0) {
    strcpy_m(c->d_addr, sizeof c->d_addr, dtext);
    c->d_port = dport;
    c->transparent = 1;
  }
  return 0;
}

int proxy_connection_open(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection open attempt");
  if (c->in_use) abort();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(proxy_setup.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  int e = errno;
  if (signal_invoked) {
    if (fd >= 0) close(fd);
    c->c_fd = -1;
    return 0;
  }
  if (fd < 0) return agent_accept_failed(e) == accept_failure::fatal ? 1 : 0;
  agent_accept_succeeded();
  // A client the loop's descriptor sets cannot hold would never be served
  // and would keep its slot for good: it is turned away at once.
  if (qvn_fdsets_fits(fd) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_ACCEPT|Cannot accept connection: %s"),
           qvn_get_last_strerror());
    close(fd);
    c->c_fd = -1;
    return 0;
  }
  // A client whose end came before it was served (it left while it waited
  // in the listen queue, a full descriptor table for one) can read nothing:
  // it gets no server connection, so the clients queued behind it are
  // served at once.
  char probe;
  const ssize_t peeked = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && (errno == ECONNRESET || errno == ENOTCONN))) {
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Client gone before it was served");
    close(fd);
    c->c_fd = -1;
    return 0;
  }
  c->c_fd = fd;
  set_nodelay(fd);
  c->in_use = 1;
  c->closing = 0;
  c->transparent = 0;
  c->c_dead = c->s_dead = c->c_eof = 0;
  c->phase = 0;
  c->last = c->c_last = proxy_now();
  c->c_rcount = c->s_rcount = 0;
  c->stop_done = 0;
  c->d_addr[0] = 0;
  c->d_port = 0;
  clear_buffers(c);
  proxy_cmd_clear(c);
  if (p->on_open) p->on_open(c);
  lock();
  ug_proxy_conns_count[c->worker]++;
  ug_proxy_conn_accept[c->worker] = proxy_connection_shall_accept(c->worker);
  unlock();

  if (proxy_connection_evaluate_destination(c) != 0) {
    queue_failure(c);
    return 0;
  }
  const proxy_slot_hooks* h = slot_hooks();
  if (h && h->server_connect) {
    if (h->server_connect(c) != 0) queue_failure(c);
    return 0;
  }
  if (c->transparent) {
    c->s_fd = connect_inet_socket(c->d_addr, c->d_port);
  } else if (!proxy_setup.server_addr || !proxy_setup.server_addr[0]) {
    // The transparent set-up has no server_addr: a connection that the
    // packet filter did not redirect (addressed to the agent itself) has no
    // server, and that is no fault of the setting.
    do_log(2, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_NOT_REDIRECTED|Connection from %s not redirected and no server_addr set: no server to "
                     "connect to"),
           c->c_addr);
    queue_failure(c);
    return 0;
  } else if (proxy_setup.server_port <= 0) {
    invalid_parameter("server_port");
    queue_failure(c);
    return 0;
  } else if (check_exclude_inet_socket(proxy_setup.server_addr, proxy_setup.server_port, ug_proxy_ifaces,
                                       proxy_setup.listen_port) == -2) {
    // The configured server is this agent: connecting would feed the agent
    // its own connections until every slot is taken.
    invalid_parameter("server_addr");
    queue_failure(c);
    return 0;
  } else {
    c->s_fd = connect_inet_socket(proxy_setup.server_addr, proxy_setup.server_port);
  }
  if (c->s_fd >= 0 && qvn_fdsets_fits(c->s_fd) != 0) {
    // Connected, but never watchable: the same as a failed connect.
    char shown[1100];
    snprintf(shown, sizeof shown, "%s:%i", c->transparent ? c->d_addr : proxy_setup.server_addr,
             c->transparent ? c->d_port : proxy_setup.server_port);
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), shown,
           qvn_get_last_strerror());
    close(c->s_fd);
    c->s_fd = -1;
  }
  if (c->s_fd >= 0) {
    set_nonblock(c->s_fd);
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection open success");
  } else {
    c->s_fd = -1;
    queue_failure(c);
  }
  return 0;
}

void proxy_spool_truncate(proxy_connection* c) {
  c->spool_release = 0;
  if (!c->spool_used) return;  // nothing was written since the last truncation
  c->spool_used = 0;
  c->spool_at = 0;
  if (qvn_file_truncate(c->spool, 0) != 0) {  // also back at the start
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_CLEAN|Cannot clean temporary file: %s"),
           qvn_get_last_strerror());
    _exit(74);
  }
}

void proxy_spool_release(proxy_connection* c) { c->spool_release = 1; }

void proxy_spool_rewind(proxy_connection* c, int64_t from) {
  // What the stream still buffers goes to the file first: the delivery
  // reads the descriptor.
  if (from < 0 || qvn_file_flush(c->spool) != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s"),
           qvn_get_last_strerror());
    _exit(74);
  }
  c->spool_at = from;
}

int proxy_spool_write(proxy_connection* c, const void* bytes, size_t n) {
  if (n == 0) return 0;
  if (c->spool_release) proxy_spool_truncate(c);
  c->spool_used = 1;
  ssize_t w = qvn_file_write(c->spool, bytes, n);
  return (w < 0 || (size_t)w != n) ? 1 : 0;
}

int proxy_spool_write_error() {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
         qvn_get_last_strerror());
  return 1;
}

namespace {

// The next chunk of the spool for a receiver whose queue has room: its
// length, 0 at the end of the spool, -1 after a read error (logged), -2
// while the receiver's queue is full.
ssize_t spool_chunk(proxy_connection* c, buffer* out, char* chunk) {
  if (BufferLen(out) > PROXY_READ_SIZE - 1) return -2;
  const int fd = qvn_file_fileno(c->spool);
  ssize_t n = fd < 0 ? -1 : pread(fd, chunk, PROXY_READ_SIZE, (off_t)c->spool_at);
  if (n < 0 && fd >= 0) qvn_set_errno(QVN_ETYPE_ERRNO, errno);
  if (n < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
           qvn_get_last_strerror());
    return -1;
  }
  c->spool_at += n;
  return n;
}

}  // namespace

int proxy_sendfile(proxy_connection* c, buffer* out) {
  char chunk[PROXY_READ_SIZE];
  ssize_t n = spool_chunk(c, out, chunk);
  if (n == -2) return 0;
  if (n < 0) return -1;
  if (n > 0 && !BufferCat(out, chunk, (size_t)n)) malloc_die();
  // A read of the spool comes short only at its end: the last chunk and
  // the end go together, with no read for the end of the file.
  return (size_t)n < PROXY_READ_SIZE ? 1 : 0;
}

void proxy_dot_reset(proxy_dot_state* s) {
  s->line_start = 1;
  s->prev_cr = 0;
}

void proxy_dot_stuff(proxy_dot_state* s, buffer* out, const char* bytes, size_t n) {
  const char* p = bytes;
  const char* end = bytes + n;
  while (p < end) {
    if (s->line_start && *p == '.' && !BufferCat(out, ".", 1)) malloc_die();
    s->line_start = 0;
    const char* lf = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
    if (!lf) {
      if (!BufferCat(out, p, (size_t)(end - p))) malloc_die();
      s->prev_cr = end[-1] == '\r';
      return;
    }
    int cr = lf > p ? lf[-1] == '\r' : s->prev_cr;
    if (!BufferCat(out, p, (size_t)(lf - p)) || (!cr && !BufferCat(out, "\r", 1)) || !BufferCat(out, "\n", 1))
      malloc_die();
    s->line_start = 1;
    s->prev_cr = 0;
    p = lf + 1;
  }
}

int proxy_deliver_message(proxy_connection* c, buffer* out, proxy_dot_state* s) {
  char chunk[PROXY_READ_SIZE];
  ssize_t n = spool_chunk(c, out, chunk);
  if (n == -2) return 0;
  if (n < 0) return -1;
  if (n > 0) {
    proxy_dot_stuff(s, out, chunk, (size_t)n);
    // A read of the spool comes short only at its end (or on an error, then
    // -1): the end of data leaves in the same write, with no read for the
    // end of the file.
    if ((size_t)n == PROXY_READ_SIZE) return 0;
  }
  if (!s->line_start) proxy_dot_stuff(s, out, "\n", 1);
  if (!BufferCat(out, ".\r\n", 3)) malloc_die();
  proxy_dot_reset(s);
  return 1;
}

void proxy_unstuff(const char** line, size_t* n, int line_start) {
  if (line_start && *n > 0 && (*line)[0] == '.') {
    (*line)++;
    (*n)--;
  }
}

void proxy_line_too_long(int server) {
  do_log(3, LOG_CLASS_ERROR, "error",
         server ? getstring("IDBA_SERVER_LINE_TOO_LONG|Server line longer than %u bytes")
                : getstring("IDBA_CLIENT_LINE_TOO_LONG|Client line longer than %u bytes"),
         (unsigned)PROXY_LINE_MAX);
}

int proxy_debug_comm() { return log_tolva.syslog_on && (log_tolva.classes & LOG_CLASS_DEBUG_COMM); }

void proxy_connection_close(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection close attempt");
  lock();
  if (ug_proxy_conns_count[c->worker] > 0) ug_proxy_conns_count[c->worker]--;
  ug_proxy_conn_accept[c->worker] = proxy_connection_shall_accept(c->worker);
  unlock();
  proxy_spool_truncate(c);
  c->in_use = c->closing = c->transparent = 0;
  c->phase = 0;
  c->c_addr[0] = c->d_addr[0] = 0;
  c->c_port = c->d_port = 0;
  if (c->c_fd >= 0) close(c->c_fd);
  if (c->s_fd >= 0) close(c->s_fd);
  c->c_fd = c->s_fd = -1;
  c->c_dead = c->s_dead = c->c_eof = 0;
  clear_buffers(c);
  c->c_rcount = c->s_rcount = 0;
  c->stop_done = 0;
  proxy_cmd_clear(c);
  proxy_scan_drop(c);
  if (p->on_close) p->on_close(c);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection close success");
}

int proxy_connection_timeout(proxy_connection* c, int64_t now) {
  // A slot waiting for its verdict is bounded by the scan bound instead.
  if (!c->in_use || c->daemon) return 0;
  const proxy_protocol* p = ug_proxy_protocol;
  const int64_t since = p->client_paced && p->client_paced(c) ? c->c_last : c->last;
  if (since + proxy_setup.timeout_client >= now) return 0;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Timeout connection \n");
  proxy_connection_close(c);
  return 1;
}

int cs_send_buffer(int fd, buffer* b) { return cs_send_buffer(fd, b, nullptr); }

int cs_send_buffer(int fd, buffer* b, size_t* secret) {
  assert(b);
  if (IsBufferEmpty(b) || fd < 0) return 0;
  ssize_t n = BufferWrite(fd, b);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : 1;
  size_t shown = BufferLen(b);
  if (secret && *secret < shown) shown = *secret;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "fd[%d] [%d][%.*s]", fd, (int)n, (int)shown, BufferString(b));
  BufferStripFirst(b, (size_t)n, PROXY_STRIP_THRESHOLD);
  if (secret && *secret != PROXY_NO_SECRET) *secret = *secret > (size_t)n ? *secret - (size_t)n : 0;
  if (secret && IsBufferEmpty(b)) *secret = PROXY_NO_SECRET;
  return 0;
}

void proxy_queue(proxy_connection* c, buffer* out, const char* line, size_t length, size_t secret_from) {
  size_t* mark = out == c->s_out ? &c->s_secret : out == c->c_out ? &c->c_secret : nullptr;
  if (mark && secret_from < length && *mark == PROXY_NO_SECRET) *mark = BufferLen(out) + secret_from;
  if (length && !BufferCat(out, line, length)) malloc_die();
}

size_t proxy_cut_pieces(proxy_connection* c, const char* bytes, size_t n,
                        int (*hook)(proxy_connection*, const char*, size_t), int (*stop)(proxy_connection*),
                        int* result) {
  size_t done = 0;
  *result = 0;
  while (done < n && !(stop && stop(c))) {
    const char* lf = static_cast<const char*>(memchr(bytes + done, '\n', n - done));
    size_t len = lf ? (size_t)(lf - (bytes + done)) + 1 : n - done;
    assert(len > 0);
    int r = hook(c, bytes + done, len);
    done += len;
    if (r == 1) {
      *result = 1;
      break;
    }
  }
  return done;
}

int proxy_release_held(proxy_connection* c, buffer* held, int (*hook)(proxy_connection*, const char*, size_t)) {
  if (IsBufferEmpty(held)) return 0;
  std::string bytes(BufferString(held), BufferLen(held));
  BufferClear(held);
  int result = 0;
  proxy_cut_pieces(c, bytes.data(), bytes.size(), hook, nullptr, &result);
  return result;
}

int proxy_connection_read_object(proxy_connection* c) {
  const proxy_protocol* p = ug_proxy_protocol;
  int fd = p->object_side_server ? c->s_fd : c->c_fd;
  char bytes[PROXY_READ_SIZE];
  ssize_t n = read_side(fd, bytes, p->object_side_server);
  if (n < 0) return n == -2 ? 2 : 1;
  if (n > 0 && !BufferCat(c->in, bytes, (size_t)n)) malloc_die();
  return 0;
}

int proxy_connection_handle_object(proxy_connection* c) {
  if (IsBufferEmpty(c->in)) return 0;
  int result = 0;
  size_t done = proxy_cut_pieces(c, BufferString(c->in), BufferLen(c->in), object_hook, object_waiting, &result);
  if (result == 1) return 1;
  BufferStripFirst(c->in, done, PROXY_STRIP_THRESHOLD);
  return 0;
}

int proxy_connection_handle_direct(proxy_connection* c) { return read_lines(c, !ug_proxy_protocol->object_side_server); }

namespace {

// A scan request went out in this pass: its answer for a small object
// comes within microseconds, sooner than the worker would fall asleep and
// be woken, so the wait first looks at every socket without sleeping, for
// up to the daemon client's spin time. Whatever becomes ready meanwhile is
// served as after any wait.
int wait_for_io(_qvn_fdsets_t_* sets, int ms) {
  const int spin_us = t_scan_asked ? agent_answer_spin_budget() : 0;
  t_scan_asked = false;
  if (spin_us <= 0) return qvn_select(sets, ms);
  const _qvn_fdsets_t_ asked = *sets;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t until = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 + spin_us;
  do {
    const int n = qvn_select(sets, 0);
    if (n != 0) return n;
    *sets = asked;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 < until);
  agent_answer_spin_missed();
  return qvn_select(sets, ms);
}

// The object side's bytes just read are taken in the same pass, so that
// what they queue (a relayed command, a scan request) leaves with this
// pass's writes instead of a select round later. A protocol that ends the
// connection here closes it as in the pass before the select.
void take_read_object(proxy_connection* c) {
  if (!c->closing && proxy_connection_handle_object(c) == 1) c->closing = 1;
}

}  // namespace

int proxy_connection_session(int i, proxy_connection* slots) {
  const proxy_protocol* p = ug_proxy_protocol;
  const proxy_slot_hooks* h = p->slot;
  t_pid = (unsigned long)getpid();
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  if (!sets) malloc_die();
  int result = 0;
  while (!signal_invoked || (t_drain_until && proxy_now() < t_drain_until && any_in_use(slots))) {
    set_sid(i, 0);
    qvn_fdsets_zero(sets);
    int listen_fd = proxy_setup.listen_fd;
    if (!signal_invoked && ug_proxy_conn_accept[i] && listen_fd >= 0 && !agent_accept_paused())
      qvn_fdsets_set(sets, QVN_FDSET_READ, listen_fd);
    for (int k = 0; k < ug_proxy_conns_max_count; k++) {
      proxy_connection* c = &slots[k];
      if (!c->in_use) continue;
      set_sid(i, k + 1);
      if (c->daemon && agent_scan_expired(c->scan_started)) scan_finish(c, agent_timeout_response());
      if (p->pre_step) p->pre_step(c);
      stop_when_owing_nothing(c);
      if (closing_now(c)) {
        proxy_connection_close(c);
        continue;
      }
      // A stopping slot takes no command of the client's any more.
      if (!IsBufferEmpty(c->in) && (p->object_side_server || (!c->closing && !proxy_stopping()))) {
        if (proxy_connection_handle_object(c) == 1) c->closing = 1;
      }
      if (c->daemon) c->daemon->SetIO(sets);
      int reading = !c->closing && !signal_invoked;
      // While a stop waits for the replies owed, the server is still heard.
      int reading_server = !c->closing && (!signal_invoked || proxy_stopping());
      // The object side waits for a pending verdict.
      int client_waits = c->daemon && !p->object_side_server;
      int server_waits = c->daemon && p->object_side_server;
      if (c->c_fd >= 0 && reading && !c->c_eof && !client_waits && (!p->may_read_client || p->may_read_client(c)) &&
          BufferLen(c->s_out) < PROXY_OUT_MAX)
        qvn_fdsets_set(sets, QVN_FDSET_READ, c->c_fd);
      if (c->c_fd >= 0 && !IsBufferEmpty(c->c_out)) qvn_fdsets_set(sets, QVN_FDSET_WRITE, c->c_fd);
      if (c->s_fd >= 0 && reading_server && !server_waits && (!p->may_read_server || p->may_read_server(c)) &&
          BufferLen(c->c_out) < PROXY_OUT_MAX)
        qvn_fdsets_set(sets, QVN_FDSET_READ, c->s_fd);
      if (c->s_fd >= 0 && !IsBufferEmpty(c->s_out)) qvn_fdsets_set(sets, QVN_FDSET_WRITE, c->s_fd);
      if (h && h->add_fds) h->add_fds(c, sets);
    }
    set_sid(i, 0);
    int n = wait_for_io(sets, agent_accept_wait_ms(1000));
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Select returned %d", n);
    if (n < 0) {
      unsigned code = qvn_get_last_error();
      if (code != qvn_get_error_errno(EINTR) && code != qvn_get_error_errno(EINVAL))
        do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_SELECT|Cannot wait for I/O: %s"),
               qvn_get_last_strerror());
      break;
    }
    if (n == 0) {
      int64_t now = proxy_now();
      for (int k = 0; k < ug_proxy_conns_max_count && !(h && h->time_check); k++) {
        set_sid(i, k + 1);
        proxy_connection_timeout(&slots[k], now);
      }
      break;
    }
    for (int k = 0; k < ug_proxy_conns_max_count && h && h->time_check; k++) {
      if (!slots[k].in_use) continue;
      set_sid(i, k + 1);
      h->time_check(&slots[k]);
    }
    if (listen_fd >= 0 && qvn_fdsets_isset_clr(sets, QVN_FDSET_READ, listen_fd)) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - listen socket (%d)", listen_fd);
      for (int k = 0; k < ug_proxy_conns_max_count; k++) {
        if (slots[k].in_use) continue;
        set_sid(i, k + 1);
        if (proxy_connection_open(&slots[k]) == 1) {
          result = 1;
          goto out;
        }
        break;
      }
    }
    // Only what happened on a slot's own sockets makes it active: a slot
    // that waits on a silent peer ages while others are served.
    const int64_t now = proxy_now();
    for (int k = 0; k < ug_proxy_conns_max_count; k++) {
      proxy_connection* c = &slots[k];
      if (!c->in_use) continue;
      set_sid(i, k + 1);
      bool client_ready = false, active = false;
      if (c->daemon) {
        DaemonRespRaw* r = AgentCheckResponse(c->daemon, sets);
        if (r) {
          active = true;
          scan_finish(c, r);
          // As after a verdict in the pass before the select: the step it
          // allows (a delivery) is taken now and leaves with this pass's
          // writes, together with the answer the verdict queued.
          if (p->pre_step) p->pre_step(c);
        }
      }
      if (h && h->serve_before && h->serve_before(c, sets) != 0) continue;
      if (c->c_fd >= 0 && qvn_fdsets_isset_clr(sets, QVN_FDSET_WRITE, c->c_fd)) {
        client_ready = true;
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - c_fd (%d)", c->c_fd);
        if (cs_send_buffer(c->c_fd, c->c_out, &c->c_secret) != 0) side_dead(c, 0);
        else after_send(c, 0);
      }
      if (c->s_fd >= 0 && qvn_fdsets_isset_clr(sets, QVN_FDSET_WRITE, c->s_fd)) {
        active = true;
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - s_fd (%d)", c->s_fd);
        if (cs_send_buffer(c->s_fd, c->s_out, &c->s_secret) != 0) side_dead(c, 1);
        else after_send(c, 1);
      }
      int may = !c->closing && !(p->stop_closes && signal_invoked) && !proxy_stopping();
      if (c->c_fd >= 0 && qvn_fdsets_isset_clr(sets, QVN_FDSET_READ, c->c_fd) && may) {
        client_ready = true;
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - c_fd (%d)", c->c_fd);
        int r = client_direct() ? read_lines(c, 0) : proxy_connection_read_object(c);
        if (r == 1 && h && h->client_end_closes) {
          proxy_connection_close(c);
          continue;
        }
        if (r == 0 && !client_direct()) take_read_object(c);
        if (r == 2) {
          c->c_eof = 1;  // a half-close: what it sent is still served and answered
        } else if (r == 1) {
          BufferClear(c->c_out);
          c->c_secret = PROXY_NO_SECRET;
          c->c_dead = 1;
          c->closing = 1;
        }
      }
      may = !c->closing && !(p->stop_closes && signal_invoked);
      if (c->s_fd >= 0 && qvn_fdsets_isset_clr(sets, QVN_FDSET_READ, c->s_fd) && may) {
        active = true;
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - s_fd (%d)", c->s_fd);
        int r = server_direct() ? read_lines(c, 1) : proxy_connection_read_object(c);
        if (r == 0 && !server_direct()) take_read_object(c);
        if (r != 0) {
          BufferClear(c->s_out);
          c->s_secret = PROXY_NO_SECRET;
          c->s_dead = 1;
          c->closing = 1;
        }
      }
      if (h && h->serve_after) h->serve_after(c, sets);
      // What this pass queued goes out at once; the next select only waits
      // for what a full socket left behind.
      if (c->c_fd >= 0 && !c->c_dead && !IsBufferEmpty(c->c_out)) {
        if (cs_send_buffer(c->c_fd, c->c_out, &c->c_secret) != 0) side_dead(c, 0);
        else after_send(c, 0);
      }
      if (c->s_fd >= 0 && !c->s_dead && !IsBufferEmpty(c->s_out)) {
        if (cs_send_buffer(c->s_fd, c->s_out, &c->s_secret) != 0) side_dead(c, 1);
        else after_send(c, 1);
      }
      if (c->spool_release) proxy_spool_truncate(c);
      if (client_ready) c->c_last = now;
      if (client_ready || active) c->last = now;
      else if (!(h && h->time_check)) proxy_connection_timeout(c, now);
    }
  }
out:
  qvn_fdsets_destroy(sets);
  return result;
}

void proxy_connection_drain(int i, proxy_connection* slots, int seconds) {
  t_drain_until = proxy_now() + seconds;
  while (proxy_now() < t_drain_until && any_in_use(slots)) proxy_connection_session(i, slots);
  t_drain_until = 0;
}

int proxy_line_add(buffer* line, const char* piece, size_t length) {
  assert(length > 0);
  if (!BufferCat(line, piece, length)) malloc_die();
  return piece[length - 1] == '\n';
}

int proxy_is_dot_line(const char* text, size_t length) {
  return (length == 3 && memcmp(text, ".\r\n", 3) == 0) || (length == 2 && memcmp(text, ".\n", 2) == 0);
}

int proxy_word_is(const char* text, const char* word, const char** rest) {
  while (*text == ' ' || *text == '\t') text++;
  size_t n = strlen(word);
  if (strncasecmp(text, word, n) != 0) return 0;
  if (rest) *rest = text + n;
  return 1;
}

size_t proxy_after_word(const char* line, size_t length, int words) {
  size_t k = 0;
  while (k < length && (line[k] == ' ' || line[k] == '\t')) k++;
  for (int w = 0; w < words; w++) {
    while (k < length && line[k] != ' ' && line[k] != '\t' && line[k] != '\r' && line[k] != '\n') k++;
    if (w + 1 < words)
      while (k < length && (line[k] == ' ' || line[k] == '\t')) k++;
  }
  return k;
}

const char* proxy_redact(proxy_log_text* out, const char* line, size_t length, size_t secret_from) {
  size_t n = length;
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
  if (secret_from < n) n = secret_from;
  if (n > sizeof out->text - 1) n = sizeof out->text - 1;
  memcpy(out->text, line, n);
  out->text[n] = 0;
  return out->text;
}
