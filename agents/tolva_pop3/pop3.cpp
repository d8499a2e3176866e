// The POP3 protocol hooks of tolva_pop3 (see pop3.h). A RETR message is held
// on disk, never in memory; a line longer than the core's line bound is
// streamed to the spool or the client in parts, never cut. Credentials (the
// arguments of PASS and APOP, every line of an AUTH exchange after its first
// word) never reach a debug line. Status lines must come as lines: an overlong
// one ends the connection, and so does one that answers no request or is no
// status line where one is due (the server's answers no longer pair with the
// requests, and whatever followed could be taken for an answer it is not).
// Which answer belongs to which request is the core's queue of commands.
#include "tolva_pop3/pop3.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "agent/commands.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/str.h"

namespace {

const char kBlocked[] = "-ERR Blocked by TOLVA_POP3\r\n";
const char kAccepted[] = "+OK Accepted by TOLVA_POP3\r\n";
const char kTooLong[] = "-ERR TOLVA_POP3 command line too long\r\n";

pop3_ext* ext(proxy_connection* c) { return static_cast<pop3_ext*>(c->ext); }

// A request sent to the server (holds: what the client sends after it waits
// for its answer), or one the agent refuses itself.
void queue_request(proxy_connection* c, pop3_reply type, bool holds) {
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "response type set %d", (int)type);
  const bool own = type == POP3_REPLY_REFUSED;
  proxy_cmd_push(c, {type, own, type == POP3_REPLY_MESSAGE ? PROXY_TO_SPOOL : PROXY_TO_CLIENT, holds});
}

void queue(buffer* out, const char* text, size_t n) {
  if (!BufferCat(out, text, n)) xalloc_die();
}

// Where a client line's credentials start (its length when it has none).
size_t client_secret_from(proxy_connection* c, const char* line, size_t n) {
  if (ext(c)->auth == POP3_AUTH_RESPONSE) return 0;
  if (proxy_word_is(line, "PASS", nullptr) || proxy_word_is(line, "APOP", nullptr) ||
      proxy_word_is(line, "AUTH", nullptr))
    return proxy_after_word(line, n, 1);
  return n;
}

void log_line(char side, int fd, proxy_connection* c, buffer* line, size_t secret_from) {
  if (!proxy_debug_comm()) return;
  proxy_log_text t;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", side == 'C' ? "C[%d] phase[%d]: [%zu][%s]" : "S[%d] phase[%d]: [%zu][%s]",
         fd, c->phase, BufferLen(line), proxy_redact(&t, BufferString(line), BufferLen(line), secret_from));
}

const char* skip_blanks(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

// Data of a multi-line answer or of a message: relayed as it comes, or
// spooled without the stuffed dot of its line start.
int data_line(proxy_connection* c, const char* line, size_t n) {
  if (c->phase == POP3_PHASE_SPOOL) {
    proxy_unstuff(&line, &n, !ext(c)->midline);
    // A full disk fails this message only: the rest of it is read and
    // dropped, and the client gets the refusal at its end.
    if (!ext(c)->spool_failed && proxy_spool_write(c, line, n) != 0) ext(c)->spool_failed = proxy_spool_write_error();
    return 0;
  }
  queue(c->c_out, line, n);
  return 0;
}

// Client bytes held during an exchange go through the client hook again
// (where they are held anew once the exchange waits again).
int release_held(proxy_connection* c) { return proxy_release_held(c, ext(c)->held, cs_client_process_line); }

// Requests the agent refuses itself are answered in their turn: once every
// request before them has its answer and no answer is being relayed.
void own_answers(proxy_connection* c) {
  proxy_command cmd;
  while (c->phase == POP3_PHASE_STATUS && proxy_cmd_at(c, 0) && proxy_cmd_at(c, 0)->by_agent &&
         proxy_cmd_take(c, &cmd)) {
    c->s_rcount++;
    queue(c->c_out, kTooLong, sizeof kTooLong - 1);
  }
}

// The server's replies no longer pair with the requests: the line is
// logged and the connection ends.
int out_of_step(const char* line, size_t n) {
  proxy_log_text t;
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"),
         proxy_redact(&t, line, n, n));
  return 1;
}

int status_line(proxy_connection* c, const char* line, size_t n) {
  const char* s = skip_blanks(line);
  if (*s != '-' && *s != '+') return out_of_step(s, n - (size_t)(s - line));
  proxy_command cmd;
  if (!proxy_cmd_answer(c, &cmd)) return out_of_step(s, n - (size_t)(s - line));  // an answer nobody asked for
  c->s_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->c_rcount, c->s_rcount);
  pop3_ext* e = ext(c);
  if (cmd.holds) {
    // The reply to an exchange's line: "+ " asks for one more line of
    // credentials, a final status line ends the exchange. What the client
    // sent meanwhile is read now, as the server reads it.
    const bool more = *s == '+' && (s[1] == ' ' || s[1] == '\r' || s[1] == '\n' || s[1] == 0);
    e->auth = more ? POP3_AUTH_RESPONSE : POP3_AUTH_NONE;
    queue(c->c_out, line, n);
    return release_held(c);
  }
  if (*s == '-') {
    queue(c->c_out, line, n);
    return 0;
  }
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "response type get %d", cmd.kind);
  switch (static_cast<pop3_reply>(cmd.kind)) {
    case POP3_REPLY_LINE:
      queue(c->c_out, line, n);
      break;
    case POP3_REPLY_MULTILINE:
      queue(c->c_out, line, n);
      c->phase = POP3_PHASE_MULTILINE;
      break;
    case POP3_REPLY_CAPA:
      queue(c->c_out, line, n);
      c->phase = POP3_PHASE_CAPA;
      break;
    case POP3_REPLY_MESSAGE:
      proxy_spool_truncate(c);
      ext(c)->spool_failed = 0;
      c->phase = POP3_PHASE_SPOOL;
      break;
    case POP3_REPLY_REFUSED:
      abort();  // never the server's to answer
  }
  return 0;
}

void* ext_init(proxy_connection*) {
  auto* e = static_cast<pop3_ext*>(xcalloc(1, sizeof(pop3_ext)));
  e->held = BufferInit(0);
  if (!e->held) xalloc_die();
  return e;
}

void ext_deinit(proxy_connection* c) {
  if (!c->ext) return;
  BufferFree(ext(c)->held);
  free(c->ext);
}

void clear_ext(proxy_connection* c) {
  pop3_ext* e = ext(c);
  BufferClear(e->held);
  e->auth = POP3_AUTH_NONE;
  e->midline = e->too_long = 0;
  proxy_dot_reset(&e->dots);
}

void on_open(proxy_connection* c) {
  clear_ext(c);
  proxy_cmd_clear(c);
  queue_request(c, POP3_REPLY_LINE, false);  // the greeting answers the connection itself
  c->c_rcount = 1;
  c->s_rcount = 0;
  c->phase = POP3_PHASE_STATUS;
}

void on_close(proxy_connection* c) {
  clear_ext(c);
  c->c_rcount = c->s_rcount = 0;
  c->phase = POP3_PHASE_STATUS;
}

// The agent's failure line stands for the greeting.
void on_failure_line(proxy_connection* c) {
  proxy_command greeting;
  proxy_cmd_take(c, &greeting);
  c->s_rcount++;
}

void pre_step(proxy_connection* c) {
  if (c->phase != POP3_PHASE_DELIVER) return;
  if (c->c_dead) {
    pop3_connection_reset(c);  // nobody to deliver to
    return;
  }
  pop3_sendfile(c);
}

int closing_rule(proxy_connection* c) {
  return c->phase == POP3_PHASE_STATUS && proxy_cmd_due(c) == 0 && IsBufferEmpty(ext(c)->held);
}

int can_progress(proxy_connection* c) {
  return !c->c_dead && (c->phase == POP3_PHASE_DELIVER || !IsBufferEmpty(c->in));
}

int object_waiting(proxy_connection* c) { return c->phase == POP3_PHASE_DELIVER; }

int may_read_server(proxy_connection* c) { return c->phase != POP3_PHASE_DELIVER; }

// Held client bytes are bounded: the client is not read while they wait.
int may_read_client(proxy_connection* c) { return BufferLen(ext(c)->held) < PROXY_LINE_MAX; }

}  // namespace

const proxy_protocol pop3_protocol = {
    "pop3",
    "pop3tmp",
    "-ERR TOLVA_POP3 cannot connect server, closing connection\r\n",
    1,
    0,
    ext_init,
    ext_deinit,
    on_open,
    on_close,
    on_failure_line,
    pre_step,
    closing_rule,
    can_progress,
    object_waiting,
    may_read_client,
    may_read_server,
    nullptr,
    cs_client_process_line,
    cs_server_process_line,
    pop3_scan_done,
    nullptr,
    nullptr,
    // A stop lets a message under way reach the client whole.
    3,
    nullptr,
};

int cs_is_argument(const char* text) {
  auto white = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
  if (!text || !white(*text)) return 0;
  for (const char* s = text; *s; s++)
    if (!white(*s)) return 1;
  return 0;
}

int cs_evaluate_pending_responses(proxy_connection* c) { return (int)proxy_cmd_due(c); }

pop3_reply pop3_request_type(const char* line) {
  const char* rest = nullptr;
  if (proxy_word_is(line, "CAPA", nullptr)) return POP3_REPLY_CAPA;
  if (proxy_word_is(line, "RETR", nullptr)) return POP3_REPLY_MESSAGE;
  if ((proxy_word_is(line, "AUTH", &rest) || proxy_word_is(line, "LIST", &rest) ||
       proxy_word_is(line, "UIDL", &rest)) &&
      !cs_is_argument(rest))
    return POP3_REPLY_MULTILINE;
  // TOP's answer is as much of a message as the client asks for (fetchmail
  // takes whole messages with it): scanned like RETR's.
  if (proxy_word_is(line, "TOP", nullptr)) return POP3_REPLY_MESSAGE;
  return POP3_REPLY_LINE;
}

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  pop3_ext* e = ext(c);
  if (proxy_cmd_holding(c)) {
    // What these bytes are is the server's to say: its "+ " or its answer.
    queue(e->held, piece, length);
    return 0;
  }
  int complete = proxy_line_add(c->c_line, piece, length);
  const char* line = BufferString(c->c_line);
  size_t n = BufferLen(c->c_line);
  // A line of an authentication exchange is credentials, never a request:
  // the server answers it with one status line ("+ " or the final one),
  // whatever words its text happens to begin with. It is bounded only by
  // the line bound (a response is no command line).
  const bool credentials = e->auth == POP3_AUTH_RESPONSE;
  log_line('C', c->c_fd, c, c->c_line, client_secret_from(c, line, n));
  if (!complete) {
    if (credentials) {
      if (n <= PROXY_LINE_MAX) return 0;
      proxy_line_too_long(0);
      return 1;
    }
    if (n > POP3_COMMAND_MAX) {
      // Dropped up to its end, refused there.
      e->too_long = 1;
      BufferClear(c->c_line);
    }
    return 0;
  }
  c->c_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->c_rcount, c->s_rcount);
  if (!credentials && (e->too_long || n > POP3_COMMAND_MAX)) {
    e->too_long = 0;
    BufferClear(c->c_line);
    queue_request(c, POP3_REPLY_REFUSED, false);
    own_answers(c);
    return 0;
  }
  size_t secret_from = client_secret_from(c, line, n);
  pop3_reply type = credentials ? POP3_REPLY_LINE : pop3_request_type(line);
  const char* rest = nullptr;
  // Until the server has answered an exchange's line, nothing after it is read.
  const bool holds = credentials || (proxy_word_is(line, "AUTH", &rest) && cs_is_argument(rest));
  if (credentials) e->auth = POP3_AUTH_NONE;
  queue_request(c, type, holds);
  if (!credentials && proxy_word_is(line, "STLS", nullptr)) {
    // TLS would carry every message past the scanner: the server gets a
    // command it refuses in STLS's place, so its refusal reaches the client
    // in the order of the client's requests and no handshake ever starts.
    static const char kRefusedStls[] = "XTOLVA-STLS\r\n";
    proxy_queue(c, c->s_out, kRefusedStls, sizeof kRefusedStls - 1, PROXY_NO_SECRET);
  } else {
    proxy_queue(c, c->s_out, line, n, secret_from);
  }
  BufferClear(c->c_line);
  return 0;
}

int cs_server_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  pop3_ext* e = ext(c);
  int complete = proxy_line_add(c->s_line, piece, length);
  const char* line = BufferString(c->s_line);
  size_t n = BufferLen(c->s_line);
  const bool exchange = e->auth == POP3_AUTH_RESPONSE || proxy_cmd_holding(c);
  log_line('S', c->s_fd, c, c->s_line, (exchange && c->phase == POP3_PHASE_STATUS) ? proxy_after_word(line, n, 1) : n);
  if (!complete) {
    if (n <= PROXY_LINE_MAX) return 0;
    if (c->phase == POP3_PHASE_STATUS) {
      proxy_line_too_long(1);
      return 1;
    }
    // A long data line: stream what is there; the rest of it is no line start.
    int r = data_line(c, line, n);
    BufferClear(c->s_line);
    e->midline = 1;
    return r;
  }
  int r = 0;
  if (e->midline) {
    r = data_line(c, line, n);
    e->midline = 0;
    BufferClear(c->s_line);
    return r;
  }
  switch (static_cast<pop3_phase>(c->phase)) {
    case POP3_PHASE_STATUS:
      r = status_line(c, line, n);
      break;
    case POP3_PHASE_MULTILINE:
      queue(c->c_out, line, n);
      if (proxy_is_dot_line(line, n)) c->phase = POP3_PHASE_STATUS;
      break;
    case POP3_PHASE_CAPA:
      if (proxy_is_dot_line(line, n)) {
        queue(c->c_out, line, n);
        c->phase = POP3_PHASE_STATUS;
      } else if (!proxy_word_is(line, "STLS", nullptr)) {
        queue(c->c_out, line, n);
      }
      break;
    case POP3_PHASE_SPOOL:
      if (!proxy_is_dot_line(line, n)) {
        r = data_line(c, line, n);
      } else {
        proxy_dot_reset(&e->dots);
        scan(c);
      }
      break;
    default:
      abort();
  }
  BufferClear(c->s_line);
  if (r == 0) own_answers(c);
  return r;
}

void scan(proxy_connection* c) {
  if (!ext(c)->spool_failed && qvn_file_flush(c->spool) != 0) ext(c)->spool_failed = proxy_spool_write_error();
  if (ext(c)->spool_failed) {
    pop3_scan_done(c, HOP_ACTION_DEFERRED, HOP_REASON_IO_ERROR);
    return;
  }
  char spec[512];
  proxy_user_spec(c, spec, sizeof spec);
  hop_reason reason = HOP_REASON_UNKNOWN;
  if (proxy_scan_start(c, HOP_FLAG_MAIL, c->spool, nullptr, spec, &reason) != 0)
    pop3_scan_done(c, HOP_ACTION_DEFERRED, reason);
}

void pop3_scan_done(proxy_connection* c, hop_action action, hop_reason) {
  proxy_spool_rewind(c);
  if (!hop_action_valid(action)) abort();
  log_mail_scan_action(action);
  if (action != HOP_ACTION_ACCEPTED) {
    proxy_spool_truncate(c);
    queue(c->c_out, kBlocked, sizeof kBlocked - 1);
    c->phase = POP3_PHASE_STATUS;
    own_answers(c);
    return;
  }
  queue(c->c_out, kAccepted, sizeof kAccepted - 1);
  c->phase = POP3_PHASE_DELIVER;
}

int pop3_sendfile(proxy_connection* c) {
  int r = proxy_deliver_message(c, c->c_out, &ext(c)->dots);
  if (r == 1) pop3_connection_reset(c);
  return r < 0 ? -1 : 0;
}

void pop3_connection_reset(proxy_connection* c) {
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection reset attempt");
  // What the spool held is queued or nobody's: it is emptied after the sends.
  proxy_spool_release(c);
  c->phase = POP3_PHASE_STATUS;
  proxy_dot_reset(&ext(c)->dots);
  own_answers(c);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection reset success");
}
