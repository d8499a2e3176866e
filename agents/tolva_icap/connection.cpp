// The ICAP agent's connection slots and the worker's select loop: accepting
// while the worker's load is low against its process's other workers, one
// read per readiness event, the parser fed line by line, the spool step and
// its sending, the daemon replies of pending scans, the idle time-out and
// the closing of slots. A slot belongs to one worker and is touched by no
// other thread; nothing here blocks but the select call (and a daemon
// connect or an alert script, which the spool runs).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/acceptpause.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/supervisor.h"
#include "icap.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace {

void dbg_conn(const char* text) { do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "%s", text); }

// Recomputes the worker's accept flag; called with the counters' mutex held.
void recompute_accept(int i) { ug_icap_conn_accept[i] = icap_connection_shall_accept(i); }

unsigned long slot_sid(int thread_index, int slot) {
  // Asked for every slot of every pass: the process id is taken once per
  // thread (workers start after the fork, so it is the child's).
  static thread_local unsigned long pid = (unsigned long)getpid();
  return get_tolva_sid(pid, (unsigned long)thread_index + 1, (unsigned long)slot);
}

// Writes what waits for the client at once rather than after the next
// select: false when the slot was closed on a failed write.
bool flush_client(icap_connection* slot) {
  icap_endpoint_ctl* c = slot->endpoint->ctl;
  if (!c->out_buf->length) return true;
  if (icap_send_client(slot->endpoint) == 0) return true;
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Cannot write to client: %s", qvn_get_last_strerror());
  icap_connection_close(slot);
  return false;
}

}  // namespace

// ---- records -----------------------------------------------------------------

icap_connection_ctl* icap_connection_ctl_init() {
  auto* c = static_cast<icap_connection_ctl*>(xcalloc(1, sizeof(icap_connection_ctl)));
  c->last_tick = icap_clock();
  return c;
}

void icap_connection_ctl_deinit(icap_connection_ctl* c) { free(c); }

void icap_connection_ctl_reset(icap_connection_ctl* c) {
  c->in_use = 0;
  c->close_signalled = 0;
  c->client_close = 0;
  c->last_tick = icap_clock();
}

void icap_connection_init(icap_connection* slot, int thread_index) {
  slot->thread_index = thread_index;
  slot->ctl = icap_connection_ctl_init();
  slot->endpoint = icap_endpoint_init();
}

void icap_connection_deinit(icap_connection* slot) {
  icap_connection_ctl_deinit(slot->ctl);
  icap_endpoint_deinit(slot->endpoint);
  slot->ctl = nullptr;
  slot->endpoint = nullptr;
}

// ---- accepting and closing -------------------------------------------------

int icap_connection_shall_accept(int i) {
  int count = ug_icap_conns_count[i];
  if (count <= 0) return 1;
  int sum = 0;
  for (int k = 0; k < setup.num_thrd; k++) sum += ug_icap_conns_count[k];
  int mean = sum / setup.num_thrd;
  int accept = !(count >= mean + 3 || count >= ug_icap_conns_max_count);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection statistics: actual[%d], mean[%d], accept[%d]", count,
         mean, accept);
  return accept;
}

namespace {

// One accept on the listening socket: the new client, or -1 when there was
// none (quietly) and -2 on an accept error (logged).
int accept_client() {
  int fd = accept4(setup.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  const int err = errno;
  if (signal_invoked) {
    if (fd >= 0) close(fd);
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection open omitted: %s", "signal invoked");
    return -1;
  }
  if (fd < 0) {
    if (agent_accept_failed(err) == accept_failure::fatal) return -2;
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection open omitted: %s", tolva_strerror(err));
    return -1;
  }
  agent_accept_succeeded();
  // A client the loop's descriptor sets cannot hold would never be served
  // and would keep its slot for good: it is turned away at once.
  if (qvn_fdsets_fits(fd) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_ERROR_ACCEPT|Cannot accept connection: %s"),
           qvn_get_last_strerror());
    close(fd);
    return -1;
  }
  return fd;
}

void install_client(icap_connection* slot, int fd) {
  qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK);
  slot->endpoint->ctl->sock = fd;
  slot->endpoint->ctl->last_read_ms = slot->endpoint->ctl->last_write_ms = icap_now_ms();
  slot->ctl->in_use = 1;
  pthread_mutex_lock(&ug_mutex_icap_conns_count);
  ug_icap_conns_count[slot->thread_index]++;
  recompute_accept(slot->thread_index);
  pthread_mutex_unlock(&ug_mutex_icap_conns_count);
  dbg_conn("Connection open success");
}

}  // namespace

int icap_connection_open(icap_connection* slot) {
  if (slot->ctl->in_use) abort();
  dbg_conn("Connection open attempt");
  int fd = accept_client();
  if (fd == -2) return 1;
  if (fd >= 0) install_client(slot, fd);
  return 0;
}

icap_connection* icap_connection_idle_victim(icap_connection* slots, int n) {
  icap_connection* victim = nullptr;
  for (int k = 0; k < n; k++) {
    icap_connection* s = &slots[k];
    const icap_endpoint_ctl* c = s->endpoint->ctl;
    // Only a connection that was served and waits for its next request: one
    // that has not sent its first request yet may be about to.
    if (!s->ctl->in_use || c->idle_since < 0 || c->requests == 0 || c->in_buf->length) continue;
    if (!victim || c->idle_since < victim->endpoint->ctl->idle_since) victim = s;
  }
  return victim;
}

int icap_connection_open_over(icap_connection* victim) {
  dbg_conn("Connection open attempt");
  int fd = accept_client();
  if (fd == -2) return 1;
  if (fd < 0) return 0;
  // Every slot is taken: the connection idle longest makes room, so that a
  // client beyond the slots is served rather than left waiting unanswered.
  dbg_conn("Connection close for a new client: all slots taken, this one idle longest");
  icap_connection_close(victim);
  install_client(victim, fd);
  return 0;
}

void icap_connection_close(icap_connection* slot) {
  dbg_conn("Connection close attempt");
  pthread_mutex_lock(&ug_mutex_icap_conns_count);
  int& count = ug_icap_conns_count[slot->thread_index];
  if (count > 0) count--;
  recompute_accept(slot->thread_index);
  pthread_mutex_unlock(&ug_mutex_icap_conns_count);
  icap_connection_ctl_reset(slot->ctl);
  icap_endpoint_close(slot->endpoint);
  dbg_conn("Connection close success");
}

void icap_connection_signal_close(icap_connection* slot) {
  dbg_conn("Connection close signal attempt");
  BufferClear(slot->endpoint->ctl->in_buf);
  slot->ctl->close_signalled = 1;
  dbg_conn("Connection close signal success");
}

// ---- the idle time-out -------------------------------------------------------

void icap_connection_timeout_start(icap_connection* slot) {
  icap_endpoint_ctl* c = slot->endpoint->ctl;
  if (c->responses > c->requests) {
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_NUMBER_OF_RESP_HIGHER_THAN_REQ|Number of responses (%d) higher than number of requests "
                     "(%d)"),
           c->responses, c->requests);
    c->responses = c->requests;
  }
  if (c->responses == c->requests && !c->out_buf->length && icap_tmpfile_is_sent(slot->endpoint) &&
      c->idle_since < 0) {
    c->idle_since = icap_clock();
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Start count down client's timeout");
  }
}

void icap_connection_timeout_stop(icap_endpoint* ep) {
  if (ep->ctl->idle_since < 0) return;
  ep->ctl->idle_since = -1;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Stop count down client's timeout");
}

int icap_connection_client_stalled(icap_connection* slot, int64_t now) {
  icap_endpoint* ep = slot->endpoint;
  icap_endpoint_ctl* c = ep->ctl;
  const int64_t bound = setup.timeout_client != 0 ? setup.timeout_client : ICAP_HEAD_BOUND;
  const bool in_head = (c->phase >= ICAP_PHASE_ICAP_HEADER && c->phase <= ICAP_PHASE_RES_HEADER) ||
                       (c->phase == ICAP_PHASE_REQUEST && c->line_buf->length);
  if (!in_head) {
    c->head_since = -1;
  } else if (c->head_since < 0) {
    c->head_since = now;
  } else if (now - c->head_since > bound) {
    return 1;
  }
  if (setup.timeout_client == 0 || c->idle_since >= 0 || ep->tmpfile->daemon) return 0;
  const bool waits = c->phase != ICAP_PHASE_REQUEST || c->out_buf->length || ep->tmpfile->send_state == SEND_SENDING;
  const int64_t last = c->last_read_ms > c->last_write_ms ? c->last_read_ms : c->last_write_ms;
  return waits && icap_now_ms() - last > (int64_t)setup.timeout_client * 1000;
}

// ---- input -------------------------------------------------------------------

int icap_connection_read_fd(icap_endpoint* ep) {
  constexpr size_t kRead = 65536;
  buffer* in = ep->ctl->in_buf;
  // A read that filled the buffer is followed by more (a body arriving fast
  // then costs fewer select passes), up to a bound on what one pass takes in.
  // Each read lands at the end of the input, not in a copy on the way.
  for (int round = 0; round < 8; round++) {
    const size_t had = in->length;
    char* at = BufferExtend(in, kRead);
    if (!at) {
      errno = ENOMEM;
      xalloc_die();
    }
    ssize_t n = qvn_socket_recv(ep->ctl->sock, at, kRead, 0);
    BufferStripLen(in, had + (n > 0 ? (size_t)n : 0));
    if (n == 0) {
      if (round) return 0;  // the end is seen on the next pass, after what came before it
      dbg_conn("Client closed connection");
      return 1;
    }
    if (n < 0) {
      unsigned code = qvn_get_last_error();
      if (code == QVN_ERROR_WOULD_BLOCK || code == QVN_ERROR_INTERRUPTED) return 0;
      if (round) return 0;
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Cannot read from client: %s", qvn_get_last_strerror());
      return 1;
    }
    ep->ctl->last_read_ms = icap_now_ms();
    if ((size_t)n < kRead) break;
  }
  return 0;
}

int icap_condition_handle_stop(icap_connection_ctl* cctl, icap_endpoint* ep) {
  if (cctl->close_signalled) return 1;
  // After a stop signal no new request is begun.
  if (signal_invoked && ep->ctl->phase == ICAP_PHASE_REQUEST) return 1;
  return ep->ctl->phase == ICAP_PHASE_REQUEST && (ep->ctl->out_buf->length || !icap_tmpfile_is_sent(ep));
}

int icap_connection_handle_fd(icap_connection_ctl* cctl, icap_endpoint* ep) {
  icap_endpoint_ctl* c = ep->ctl;
  size_t done = 0;
  int result = 0;
  while (done < c->in_buf->length && !icap_condition_handle_stop(cctl, ep)) {
    const char* rest = icap_str(c->in_buf) + done;
    size_t left = c->in_buf->length - done;
    size_t piece;
    if (c->phase == ICAP_PHASE_DATA) {
      // Only the rest of the chunk: what follows it is framing, parsed as lines.
      int64_t chunk_left = ep->msg_info->chunk_size - ep->msg_info->chunk_read;
      piece = (uint64_t)chunk_left < left ? (size_t)chunk_left : left;
      result = icap_endpoint_process_line(cctl, ep, rest, piece);
    } else {
      const char* lf = static_cast<const char*>(memchr(rest, '\n', left));
      piece = lf ? (size_t)(lf - rest) + 1 : left;
      result = icap_endpoint_process_line(cctl, ep, rest, piece);
    }
    done += piece;
    if (result) break;
  }
  BufferStripFirst(c->in_buf, done, 512000);
  return result;
}

int icap_connection_evaluate_pending_responses(icap_connection* slot) {
  icap_endpoint_ctl* c = slot->endpoint->ctl;
  int pending = c->requests - c->responses;
  if (pending < 0) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Server sent %i responses, but received only %i requests",
           c->responses, c->requests);
    return 0;
  }
  return pending;
}

// ---- the stop -------------------------------------------------------------------

namespace {

// Whether a connection owes its client nothing: no request begun whose
// answer is not complete and written.
bool owes_nothing(icap_connection* slot) {
  icap_endpoint* ep = slot->endpoint;
  const icap_endpoint_ctl* c = ep->ctl;
  return c->phase == ICAP_PHASE_REQUEST && c->requests <= c->responses && !c->out_buf->length &&
         icap_tmpfile_is_sent(ep);
}

// A round of the stop: connections that owe nothing are closed, the others
// go on until they do, or until the drain's end closes them too. True while
// any is left.
bool stop_round(int i, icap_connection* slots, int n, int64_t drain_until) {
  const bool over = icap_now_ms() >= drain_until;
  bool left = false;
  for (int k = 0; k < n; k++) {
    icap_connection* slot = &slots[k];
    if (!slot->ctl->in_use) continue;
    if (over || owes_nothing(slot)) {
      log_set_sid(slot_sid(i, k + 1));
      if (!owes_nothing(slot)) dbg_conn("Stop: answer not finished within the bound, close connection");
      icap_connection_close(slot);
    } else {
      left = true;
    }
  }
  return left;
}

// A pending scan has waited its bound. During a stop the scan is left to
// finish (within the drain): the stop flag alone does not end it.
bool scan_overdue(const icap_tmpfile* t) {
  return signal_invoked ? agent_scan_overdue(t->scan_started) : agent_scan_expired(t->scan_started);
}

}  // namespace

// ---- the select loop ---------------------------------------------------------

void icap_connection_session(int i, icap_connection* slots) {
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  if (!sets) xalloc_die();
  const int n = ug_icap_conns_max_count;
  // After a stop signal: accept nothing, begin no request, finish the
  // answers under way within the drain, then end.
  int64_t drain_until = 0;
  for (;;) {
    const bool stopping = signal_invoked != 0;
    if (stopping) {
      if (!drain_until) drain_until = icap_now_ms() + ICAP_STOP_DRAIN_MS;
      if (!stop_round(i, slots, n, drain_until)) break;
    }
    log_set_sid(slot_sid(i, 0));
    qvn_fdsets_zero(sets);
    bool listening = false, full = false;
    pthread_mutex_lock(&ug_mutex_icap_conns_count);
    listening = ug_icap_conn_accept[i] == 1 && !stopping;
    full = ug_icap_conns_count[i] >= n;
    pthread_mutex_unlock(&ug_mutex_icap_conns_count);
    // A worker with every slot taken still watches for new clients while one
    // of its connections only idles, to hand that slot over.
    icap_connection* victim =
        !listening && full && !stopping ? icap_connection_idle_victim(slots, n) : nullptr;
    if ((listening || victim) && !agent_accept_paused()) qvn_fdsets_set(sets, QVN_FDSET_READ, setup.listen_fd);
    int wait_ms = stopping ? 100 : 1000;

    for (int k = 0; k < n; k++) {
      icap_connection* slot = &slots[k];
      if (!slot->ctl->in_use) continue;
      log_set_sid(slot_sid(i, k + 1));
      icap_endpoint* ep = slot->endpoint;
      icap_endpoint_ctl* c = ep->ctl;
      const int64_t now = icap_clock();
      if (slot->ctl->last_tick < now) {
        slot->ctl->last_tick = now;
        if (setup.timeout_client != 0 && c->idle_since >= 0 && now - c->idle_since > setup.timeout_client) {
          dbg_conn("Client's timeout registered, close connection");
          icap_connection_close(slot);
          continue;
        }
        if (icap_connection_client_stalled(slot, now)) {
          dbg_conn("Client stalled inside a request or its answer, close connection");
          icap_connection_close(slot);
          continue;
        }
        icap_connection_timeout_start(slot);
        if (ep->tmpfile->send_state == SEND_WAIT || ep->tmpfile->send_state == SEND_SENDING)
          icap_tmpfile_set_sf_limit(ep);
      }
      if (c->in_buf->length && !icap_condition_handle_stop(slot->ctl, ep)) {
        icap_connection_timeout_stop(ep);
        int r = icap_connection_handle_fd(slot->ctl, ep);
        if (r == 1) {
          icap_connection_signal_close(slot);
        } else if (r == 2) {
          icap_connection_close(slot);
          continue;
        }
      }
      // A scan without an answer in time counts as not scanned; its daemon
      // connection is dropped with the verdict.
      if (ep->tmpfile->daemon && scan_overdue(ep->tmpfile)) {
        if (icap_tmpfile_scan_response(agent_timeout_response(), slot->ctl, ep) != 0) {
          icap_connection_close(slot);
          continue;
        }
      }
      if (icap_tmpfile_process(slot->ctl, ep) != 0) {
        icap_connection_close(slot);
        continue;
      }
      if (ep->tmpfile->send_state == SEND_SENDING) {
        icap_connection_timeout_stop(ep);
        if (icap_tmpfile_send(ep) < 0) {
          icap_connection_close(slot);
          continue;
        }
      }
      if (!flush_client(slot)) continue;
      if (slot->ctl->close_signalled && !c->out_buf->length && icap_tmpfile_is_sent(ep)) {
        icap_connection_close(slot);
        continue;
      }
      if (!icap_condition_handle_stop(slot->ctl, ep)) qvn_fdsets_set(sets, QVN_FDSET_READ, c->sock);
      // More of the spool to send waits for room in the socket, as queued output does.
      if (c->out_buf->length || ep->tmpfile->send_state == SEND_SENDING) qvn_fdsets_set(sets, QVN_FDSET_WRITE, c->sock);
      if (ep->tmpfile->daemon) ep->tmpfile->daemon->SetIO(sets);
      if (icap_tmpfile_stall_watch(ep)) wait_ms = ICAP_STALL_MS / 2;
      if (icap_tmpfile_due(ep)) wait_ms = 0;
      wait_ms = agent_connect_pace_wait_ms(&ep->tmpfile->connect_pace, wait_ms);
    }

    log_set_sid(slot_sid(i, 0));
    int ready = qvn_select(sets, agent_accept_wait_ms(wait_ms));
    do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Select returned %d", ready);
    if (ready < 0) {
      unsigned code = qvn_get_last_error();
      if (code != QVN_ERROR_INTERRUPTED && code != QVN_ERROR_INVALID_PARAMETER)
        do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_SELECT|Cannot wait for I/O: %s"),
               qvn_get_last_strerror());
      // The stop signal's interruption: the drain goes on.
      if (!signal_invoked || code != QVN_ERROR_INTERRUPTED) break;
      continue;
    }
    if (ready == 0) {
      if (!signal_invoked) break;
      continue;
    }

    if ((listening || victim) && qvn_fdsets_isset(sets, QVN_FDSET_READ, setup.listen_fd)) {
      do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - listen socket (%d)", setup.listen_fd);
      int k = 0;
      while (k < n && slots[k].ctl->in_use) k++;
      int failed;
      if (k < n) {
        log_set_sid(slot_sid(i, k + 1));
        failed = icap_connection_open(&slots[k]);
      } else {
        log_set_sid(slot_sid(i, (int)(victim - slots) + 1));
        failed = victim ? icap_connection_open_over(victim) : 0;
      }
      if (failed) {
        qvn_fdsets_destroy(sets);
        return;
      }
    }

    for (int k = 0; k < n; k++) {
      icap_connection* slot = &slots[k];
      if (!slot->ctl->in_use) continue;
      log_set_sid(slot_sid(i, k + 1));
      icap_endpoint* ep = slot->endpoint;
      icap_endpoint_ctl* c = ep->ctl;
      // A slot opened in this pass was not in the sets.
      if (c->sock < 0) continue;
      if (qvn_fdsets_isset(sets, QVN_FDSET_WRITE, c->sock) && c->out_buf->length) {
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset WRITE - c_fd (%d)", c->sock);
        if (icap_send_client(ep) != 0) {
          do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Cannot write to client: %s", qvn_get_last_strerror());
          icap_connection_close(slot);
          continue;
        }
      }
      if (ep->tmpfile->daemon) {
        DaemonRespRaw* reply = AgentCheckResponse(ep->tmpfile->daemon, sets);
        if (reply) {
          do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - dc_fd (%s)", "sarvikcon");
          if (icap_tmpfile_scan_response(reply, slot->ctl, ep) != 0) {
            icap_connection_close(slot);
            continue;
          }
          if (!flush_client(slot)) continue;
        }
      }
      if (qvn_fdsets_isset(sets, QVN_FDSET_READ, c->sock) && !icap_condition_handle_stop(slot->ctl, ep)) {
        do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Isset READ - c_fd (%d)", c->sock);
        icap_connection_timeout_stop(ep);
        if (icap_connection_read_fd(ep) != 0) icap_connection_close(slot);
      }
    }
  }
  qvn_fdsets_destroy(sets);
}
