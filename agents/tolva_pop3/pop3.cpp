// The POP3 protocol hooks of tolva_pop3 (see pop3.h). A RETR message is held
// on disk, never in memory; a line longer than the core's line bound is
// streamed to the spool or the client in parts, never cut. Credentials (the
// arguments of PASS and APOP, every line of an AUTH exchange after its first
// word) never reach a debug line. Status lines must come as lines: an overlong
// one ends the connection.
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
#include "platform/list.h"
#include "platform/str.h"

namespace {

const char kBlocked[] = "-ERR Blocked by TOLVA_POP3\r\n";
const char kAccepted[] = "+OK Accepted by TOLVA_POP3\r\n";

pop3_ext* ext(proxy_connection* c) { return static_cast<pop3_ext*>(c->ext); }

void queue_type(proxy_connection* c, int type) {
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "response type set %d", type);
  if (ListAppend(ext(c)->resptype, xnewint(type)) != 0) xalloc_die();
}

// -1 when no request waits for an answer.
int take_type(proxy_connection* c) {
  int* t = static_cast<int*>(ListPopFirst(ext(c)->resptype));
  if (!t) return -1;
  int type = *t;
  free(t);
  return type;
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
  if (c->phase == 3) {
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

int status_line(proxy_connection* c, const char* line, size_t n) {
  const char* s = skip_blanks(line);
  if (*s != '-' && *s != '+') {
    proxy_log_text t;
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"),
           proxy_redact(&t, s, n - (size_t)(s - line), n));
    return 0;
  }
  c->s_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->c_rcount, c->s_rcount);
  int type = take_type(c);
  if (type < 0) return 0;  // an answer nobody asked for
  pop3_ext* e = ext(c);
  if (e->auth == POP3_AUTH_WAITING && c->s_rcount >= e->auth_reply) {
    // The reply to the exchange's last line: "+ " asks for one more line of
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
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "response type get %d", type);
  switch (type) {
    case 0:
      queue(c->c_out, line, n);
      break;
    case 1:
      queue(c->c_out, line, n);
      c->phase = 1;
      break;
    case 2:
      queue(c->c_out, line, n);
      c->phase = 2;
      break;
    case 3:
      proxy_spool_truncate(c);
      ext(c)->spool_failed = 0;
      c->phase = 3;
      break;
    default:
      abort();
  }
  return 0;
}

void* ext_init(proxy_connection*) {
  auto* e = static_cast<pop3_ext*>(xcalloc(1, sizeof(pop3_ext)));
  e->resptype = ListInit("resptype", free);
  e->held = BufferInit(0);
  if (!e->resptype || !e->held) xalloc_die();
  return e;
}

void ext_deinit(proxy_connection* c) {
  if (!c->ext) return;
  ListFree(ext(c)->resptype);
  BufferFree(ext(c)->held);
  free(c->ext);
}

void on_open(proxy_connection* c) {
  ListClear(ext(c)->resptype);
  BufferClear(ext(c)->held);
  ext(c)->auth = POP3_AUTH_NONE;
  ext(c)->auth_reply = 0;
  ext(c)->midline = 0;
  proxy_dot_reset(&ext(c)->dots);
  queue_type(c, 0);
  c->c_rcount = 1;
  c->s_rcount = 0;
  c->phase = 0;
}

void on_close(proxy_connection* c) {
  ListClear(ext(c)->resptype);
  BufferClear(ext(c)->held);
  ext(c)->auth = POP3_AUTH_NONE;
  ext(c)->auth_reply = 0;
  ext(c)->midline = 0;
  c->c_rcount = c->s_rcount = 0;
  c->phase = 0;
}

void on_failure_line(proxy_connection* c) { c->s_rcount++; }

void pre_step(proxy_connection* c) {
  if (c->phase != 4) return;
  if (c->c_dead) {
    pop3_connection_reset(c);  // nobody to deliver to
    return;
  }
  pop3_sendfile(c);
}

int closing_rule(proxy_connection* c) {
  return c->phase == 0 && cs_evaluate_pending_responses(c) == 0 && IsBufferEmpty(ext(c)->held);
}

int can_progress(proxy_connection* c) { return !c->c_dead && (c->phase == 4 || !IsBufferEmpty(c->in)); }

int object_waiting(proxy_connection* c) { return c->phase == 4; }

int may_read_server(proxy_connection* c) { return c->phase != 4; }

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
};

int cs_is_argument(const char* text) {
  auto white = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
  if (!text || !white(*text)) return 0;
  for (const char* s = text; *s; s++)
    if (!white(*s)) return 1;
  return 0;
}

int cs_evaluate_pending_responses(proxy_connection* c) {
  int d = c->c_rcount - c->s_rcount;
  if (d >= 0) return d;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "Server sent %i responses, but received only %i requests",
         c->s_rcount, c->c_rcount);
  return 0;
}

int pop3_request_type(const char* line) {
  const char* rest = nullptr;
  if (proxy_word_is(line, "CAPA", nullptr)) return 2;
  if (proxy_word_is(line, "RETR", nullptr)) return 3;
  if ((proxy_word_is(line, "AUTH", &rest) || proxy_word_is(line, "LIST", &rest) ||
       proxy_word_is(line, "UIDL", &rest)) &&
      !cs_is_argument(rest))
    return 1;
  // TOP's answer is as much of a message as the client asks for (fetchmail
  // takes whole messages with it): scanned like RETR's.
  if (proxy_word_is(line, "TOP", nullptr)) return 3;
  return 0;
}

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  pop3_ext* e = ext(c);
  if (e->auth == POP3_AUTH_WAITING) {
    // What these bytes are is the server's to say: its "+ " or its answer.
    queue(e->held, piece, length);
    return 0;
  }
  int complete = proxy_line_add(c->c_line, piece, length);
  const char* line = BufferString(c->c_line);
  size_t n = BufferLen(c->c_line);
  log_line('C', c->c_fd, c, c->c_line, client_secret_from(c, line, n));
  if (!complete) {
    if (n <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;
  }
  c->c_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->c_rcount, c->s_rcount);
  size_t secret_from = client_secret_from(c, line, n);
  // A line of an authentication exchange is credentials, never a request:
  // the server answers it with one status line ("+ " or the final one),
  // whatever words its text happens to begin with.
  const bool credentials = e->auth == POP3_AUTH_RESPONSE;
  int type = credentials ? 0 : pop3_request_type(line);
  const char* rest = nullptr;
  if (credentials || (proxy_word_is(line, "AUTH", &rest) && cs_is_argument(rest))) {
    // Until the server has answered this line, nothing after it is read.
    e->auth = POP3_AUTH_WAITING;
    e->auth_reply = c->c_rcount;
  }
  queue_type(c, type);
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
  log_line('S', c->s_fd, c, c->s_line, (e->auth && c->phase == 0) ? proxy_after_word(line, n, 1) : n);
  if (!complete) {
    if (n <= PROXY_LINE_MAX) return 0;
    if (c->phase == 0) {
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
  switch (c->phase) {
    case 0:
      r = status_line(c, line, n);
      break;
    case 1:
      queue(c->c_out, line, n);
      if (proxy_is_dot_line(line, n)) c->phase = 0;
      break;
    case 2:
      if (proxy_is_dot_line(line, n)) {
        queue(c->c_out, line, n);
        c->phase = 0;
      } else if (!proxy_word_is(line, "STLS", nullptr)) {
        queue(c->c_out, line, n);
      }
      break;
    case 3:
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
    c->phase = 0;
    return;
  }
  queue(c->c_out, kAccepted, sizeof kAccepted - 1);
  c->phase = 4;
}

int pop3_sendfile(proxy_connection* c) {
  int r = proxy_deliver_message(c, c->c_out, &ext(c)->dots);
  if (r == 1) pop3_connection_reset(c);
  return r < 0 ? -1 : 0;
}

void pop3_connection_reset(proxy_connection* c) {
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection reset attempt");
  proxy_spool_truncate(c);
  c->phase = 0;
  proxy_dot_reset(&ext(c)->dots);
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection reset success");
}
