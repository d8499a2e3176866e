// The SMTP protocol hooks of tolva_smtp (see smtp.h). The message lives on
// disk from its first line and goes to the server only after the verdict; a
// message line longer than the core's line bound is streamed to the spool in
// parts, never cut. Commands and replies must come as lines: an overlong one
// ends the connection. Credentials (every line of an AUTH exchange after its
// first word) never reach a debug line, and the lines of an AUTH exchange are
// never taken for commands. Which reply answers which command is the
// core's queue: the client's commands, the agent's own answers and the
// agent's own commands to the server, in their order. Message lines reach
// the server as the client sent them (a bare LF made CR LF): only the end of
// the data is framed as the server frames it.
#include "tolva_smtp/smtp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>

#include "agent/commands.h"
#include "agent/mailtext.h"
#include "log/log.h"
#include "misc/format.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"

char ug_hostname[256] = "localhost";

namespace {

const char k354[] = "354 Enter mail to TOLVA_SMTP\r\n";
const char k502[] = "502 5.5.1 Error: command not implemented by TOLVA_SMTP\r\n";
const char k502Bdat[] = "502 5.5.1 Error: command BDAT not implemented by TOLVA_SMTP\r\n";
const char k452[] = "452 4.3.1 Insufficient system storage for TOLVA_SMTP\r\n";
const char kStopping[] = "421 TOLVA_SMTP shutting down, closing connection\r\n";
// Seconds the server connection may stay silent while the client sends a
// message before the agent sends the server a byte of its NOOP line: below
// the time-out of a busy Postfix (10 s), so that no upload outlasts the next
// hop's patience. The line grows by a blank each time and ends at the
// verdict or after kKeepAliveLine bytes, a minute: every NOOP is a junk
// command to Postfix (100 a transaction, then each one is an error, and 20
// end the session), so a whole line every few seconds would end an upload
// of some minutes with "too many errors"; a line is still whole well within
// a server's time-out for a whole command line (Postfix's
// smtpd_per_record_deadline, 300 s).
constexpr int64_t kServerKeepAlive = 4;
constexpr size_t kKeepAliveLine = 4 + 15;
// Where the X-Virus-Scanner header sends its reader.
const char kProductSite[] = "http://www.vemora.example/";

smtp_ext* ext(proxy_connection* c) { return static_cast<smtp_ext*>(c->ext); }

void queue(buffer* out, const char* text, size_t n) {
  if (!BufferCat(out, text, n)) xalloc_die();
}

void queue_s(buffer* out, const char* text) { queue(out, text, strlen(text)); }

// A command of the client's, sent on (holds: its later lines wait for the reply).
void push_relayed(proxy_connection* c, bool holds) { proxy_cmd_push(c, {SMTP_CMD_RELAYED, false, PROXY_TO_CLIENT, holds}); }

// A command the agent answers itself, in its turn.
void push_own_answer(proxy_connection* c, smtp_command_kind kind) { proxy_cmd_push(c, {kind, true, PROXY_TO_CLIENT, false}); }

// A command of the agent's own to the server: its reply stays here.
void push_own_command(proxy_connection* c, smtp_command_kind kind) { proxy_cmd_push(c, {kind, false, PROXY_TO_AGENT, false}); }

// The agent's NOOP line is ended: its reply is the agent's own.
void end_keepalive(proxy_connection* c) {
  smtp_ext* e = ext(c);
  if (e->keepalive_open == 0) return;
  queue_s(c->s_out, "\r\n");
  e->keepalive_open = 0;
  push_own_command(c, SMTP_CMD_OWN_NOOP);
}

void agent_reply(proxy_connection* c, const char* text, size_t n) {
  queue(c->c_out, text, n);
  c->s_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->c_rcount, c->s_rcount);
}

// The agent answers its commands once every command before them has its
// reply. A stopping agent gives no 354 (the client is told of the stop
// instead, and sends no message the agent would not finish).
void own_answers(proxy_connection* c) {
  for (const proxy_command* front = proxy_cmd_at(c, 0); front && front->by_agent; front = proxy_cmd_at(c, 0)) {
    proxy_command cmd;
    switch (front->kind) {
      case SMTP_CMD_DATA:
        if (proxy_stopping()) return;
        proxy_cmd_take(c, &cmd);
        agent_reply(c, k354, sizeof k354 - 1);
        c->phase = SMTP_PHASE_MESSAGE;
        break;
      case SMTP_CMD_STARTTLS:
        proxy_cmd_take(c, &cmd);
        agent_reply(c, k502, sizeof k502 - 1);
        c->phase = SMTP_PHASE_COMMANDS;
        break;
      case SMTP_CMD_BDAT:
        proxy_cmd_take(c, &cmd);
        agent_reply(c, k502Bdat, sizeof k502Bdat - 1);
        c->phase = SMTP_PHASE_COMMANDS;
        break;
      default:
        return;  // the message waits for its verdict
    }
  }
}

// Whether the client waits for a reply: from the server or from the agent.
bool owes_client(const proxy_connection* c) {
  for (size_t k = 0; const proxy_command* cmd = proxy_cmd_at(c, k); k++)
    if (cmd->to == PROXY_TO_CLIENT) return true;
  return false;
}

// The command word of a client line as the server reads it: after any white
// space, up to the next white space, in any case ("BDAT\t5 LAST" is BDAT).
// *rest: the text after the word.
int command_is(const char* line, const char* word, const char** rest = nullptr) {
  while (*line && isspace((unsigned char)*line)) line++;
  size_t n = strlen(word);
  if (strncasecmp(line, word, n) != 0) return 0;
  if (line[n] && !isspace((unsigned char)line[n])) return 0;
  if (rest) *rest = line + n;
  return 1;
}

// The argument of MAIL or RCPT after its "FROM:" or "TO:", white space
// before it allowed.
int argument_is(const char* line, const char* word, const char* key, const char** rest) {
  const char* after = nullptr;
  if (!command_is(line, word, &after)) return 0;
  while (*after && isspace((unsigned char)*after)) after++;
  size_t n = strlen(key);
  if (strncasecmp(after, key, n) != 0) return 0;
  *rest = after + n;
  return 1;
}

size_t client_secret_from(proxy_connection* c, const char* line, size_t n) {
  if (ext(c)->auth == SMTP_AUTH_RESPONSE) return 0;
  if (command_is(line, "AUTH")) return proxy_after_word(line, n, 1);
  return n;
}

void set_buffer(buffer* b, const char* text) {
  BufferClear(b);
  if (text && !BufferCatS(b, text)) xalloc_die();
}

// A spool write that failed (a full disk) fails this message only: the rest
// of it is read and dropped, and its end gets the 452 answer.
void spool_failed(proxy_connection* c) {
  if (!ext(c)->spool_failed) ext(c)->spool_failed = proxy_spool_write_error();
}

void spool_bytes(proxy_connection* c, const char* bytes, size_t n) {
  if (!ext(c)->spool_failed && proxy_spool_write(c, bytes, n) != 0) spool_failed(c);
}

// Writes a message line as it came, without the stuffed dot of its line
// start; only an LF without a CR before it becomes CR LF. The server reads
// the bytes it would have read from the client: a CR before the LF is the
// server's to keep or drop (Postfix drops those that end a line, but keeps
// one that falls at the end of a piece of an overlong line).
void spool_line(proxy_connection* c, const char* line, size_t n) {
  smtp_ext* e = ext(c);
  proxy_unstuff(&line, &n, !e->midline);
  if (n == 0) return;
  if (line[n - 1] != '\n') return spool_bytes(c, line, n);
  const bool cr = n >= 2 ? line[n - 2] == '\r' : e->midline && e->prev_cr;
  if (cr) return spool_bytes(c, line, n);
  spool_bytes(c, line, n - 1);
  spool_bytes(c, "\r\n", 2);
}

void command(proxy_connection* c, const char* line, size_t n) {
  smtp_ext* e = ext(c);
  const char* rest = nullptr;
  if (e->auth == SMTP_AUTH_RESPONSE) {
    // The response the server asked for with its 334, never a command; the
    // client's next line waits for the server's next reply.
    proxy_queue(c, c->s_out, line, n, 0);
    e->auth = SMTP_AUTH_NONE;
    push_relayed(c, true);
    return;
  }
  if (command_is(line, "DATA")) {
    c->phase = SMTP_PHASE_DATA;
    push_own_answer(c, SMTP_CMD_DATA);
    own_answers(c);
    return;
  }
  if (command_is(line, "STARTTLS")) {
    c->phase = SMTP_PHASE_STARTTLS;
    push_own_answer(c, SMTP_CMD_STARTTLS);
    own_answers(c);
    return;
  }
  if (command_is(line, "BDAT")) {
    c->phase = SMTP_PHASE_BDAT;
    push_own_answer(c, SMTP_CMD_BDAT);
    own_answers(c);
    return;
  }
  if (command_is(line, "RSET")) smtp_connection_reset(c);
  if (command_is(line, "HELO", &rest) || command_is(line, "EHLO", &rest)) {
    smtp_connection_reset(c);
    BufferClear(e->helo);
    char* name = cs_parse_heloname(rest);
    if (name) set_buffer(e->helo, name);
    free(name);
  }
  if (argument_is(line, "MAIL", "FROM:", &rest)) {
    smtp_connection_reset(c);
    char* addr = parse_mailaddr(rest);
    if (addr) set_buffer(e->sender, addr);
    free(addr);
  }
  if (argument_is(line, "RCPT", "TO:", &rest)) {
    char* addr = parse_mailaddr(rest);
    if (addr && ListAppend(e->recipients, addr) != 0) xalloc_die();
  }
  size_t secret_from = client_secret_from(c, line, n);
  // Until the server has answered the AUTH, nothing after it is read: its
  // 334 makes the next line a response, any other reply ends the exchange
  // and the lines after it are commands again.
  push_relayed(c, command_is(line, "AUTH"));
  proxy_queue(c, c->s_out, line, n, secret_from);
}

void* ext_init(proxy_connection*) {
  auto* e = static_cast<smtp_ext*>(xcalloc(1, sizeof(smtp_ext)));
  e->helo = BufferInit(0);
  e->sender = BufferInit(0);
  e->recipients = ListInit("Recipients", free);
  if (!e->helo || !e->sender || !e->recipients) xalloc_die();
  return e;
}

void ext_deinit(proxy_connection* c) {
  if (!c->ext) return;
  BufferFree(ext(c)->helo);
  BufferFree(ext(c)->sender);
  ListFree(ext(c)->recipients);
  free(c->ext);
}

void clear_ext(proxy_connection* c) {
  smtp_ext* e = ext(c);
  BufferClear(e->helo);
  BufferClear(e->sender);
  ListClear(e->recipients);
  e->auth = SMTP_AUTH_NONE;
  e->midline = e->prev_cr = 0;
  e->spool_failed = 0;
  e->keepalive_open = 0;
  e->quiet_since = 0;
  proxy_dot_reset(&e->dots);
}

void on_open(proxy_connection* c) {
  clear_ext(c);
  proxy_cmd_clear(c);
  proxy_cmd_push(c, {SMTP_CMD_GREETING, false, PROXY_TO_CLIENT, false});
  c->c_rcount = 1;
  c->s_rcount = 0;
  c->phase = SMTP_PHASE_COMMANDS;
}

void on_close(proxy_connection* c) {
  clear_ext(c);
  c->phase = SMTP_PHASE_COMMANDS;
}

// A spool read that failed while nothing was queued would get no further
// send to run the next step after.
void pre_step(proxy_connection* c) {
  smtp_ext* e = ext(c);
  if (c->phase == SMTP_PHASE_SENDING && IsBufferEmpty(c->s_out)) smtp_sendfile(c);
  // While the client sends its message (and while it is scanned) the server
  // hears nothing of it: a byte of a NOOP line now and then keeps the server
  // from ending the connection as idle.
  if (c->phase != SMTP_PHASE_MESSAGE || c->s_dead || !IsBufferEmpty(c->s_out)) {
    e->quiet_since = 0;
    return;
  }
  int64_t now = proxy_now();
  if (!e->quiet_since) e->quiet_since = now;
  if (now - e->quiet_since < kServerKeepAlive) return;
  e->quiet_since = now;
  if (!e->keepalive_open) {
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "NOOP sent to server while the client sends its message");
    queue_s(c->s_out, "NOOP");
    e->keepalive_open = 4;
    return;
  }
  queue_s(c->s_out, " ");
  if (++e->keepalive_open >= kKeepAliveLine) end_keepalive(c);
}

// While the client sends its message only the client moves the slot on: the
// NOOP bytes the agent sends the server meanwhile keep no silent client's
// slot.
int client_paced(proxy_connection* c) { return c->phase == SMTP_PHASE_MESSAGE; }

// Where the client's lines are read: commands and message lines.
bool reading_phase(const proxy_connection* c) {
  return c->phase == SMTP_PHASE_COMMANDS || c->phase == SMTP_PHASE_MESSAGE;
}

// Lines behind a STARTTLS or BDAT that waits for the earlier replies wait
// too: the server never sees either command, so it reads them as commands.
int object_waiting(proxy_connection* c) { return !reading_phase(c) || proxy_cmd_holding(c); }

int may_read_client(proxy_connection* c) { return reading_phase(c) && !proxy_cmd_holding(c); }

// A client that ended its sending is answered in full: its slot closes once
// every command it sent has its reply (a message it left unfinished gets
// none).
int closing_rule(proxy_connection* c) {
  return reading_phase(c) && !owes_client(c) && IsBufferEmpty(c->in);
}

void after_server_send(proxy_connection* c) {
  if (c->phase == SMTP_PHASE_SENDING) smtp_sendfile(c);
}

// The client's name and address for the Received line, "(name [address])",
// or "(name)" without a numeric address; empty when the peer is unknown.
std::string received_peer_text(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return "";
  char name[128] = "";
  char addr[128] = "";
  int named = getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, name, sizeof name, nullptr, 0, 0) == 0;
  if (!named) name[0] = 0;
  int numeric = getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST) == 0;
  // A name from the resolver goes into a header: nothing but printable text.
  for (char* p = name; *p; p++)
    if (!isgraph((unsigned char)*p)) *p = '?';
  std::string text = "(";
  text += name;
  if (named && numeric) text += std::string(" [") + addr + "]";
  return text + ")";
}

// Headers of the agent's own are whole lines of at most kHeaderLineMax
// characters: a word that would pass the bound begins a folded line (CR LF
// and a tab), and a word no line can hold (a HELO name of any length is
// taken) is cut to kHeaderWordMax.
constexpr size_t kHeaderLineMax = 78;
constexpr size_t kHeaderWordMax = 255;

void header_word(buffer* out, size_t* col, std::string_view word, int new_line) {
  if (word.empty()) return;
  if (word.size() > kHeaderWordMax) word = word.substr(0, kHeaderWordMax);
  if (*col > 0) {
    if (new_line || *col + 1 + word.size() > kHeaderLineMax) {
      queue(out, "\r\n\t", 3);
      *col = 1;
    } else {
      queue(out, " ", 1);
      (*col)++;
    }
  }
  queue(out, word.data(), word.size());
  *col += word.size();
}

// The final reply to a command of the agent's own.
void own_reply(proxy_connection* c, const char* line, size_t n, int code) {
  proxy_command cmd;
  proxy_cmd_answer(c, &cmd);
  switch (cmd.kind) {
    case SMTP_CMD_OWN_NOOP:
      return;
    case SMTP_CMD_OWN_RSET:
      if (code != 250) {
        proxy_log_text t;
        do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"),
               proxy_redact(&t, line, n, n));
      }
      smtp_connection_reset(c);
      return;
    case SMTP_CMD_OWN_DATA:
      if (code == 354) {
        c->phase = SMTP_PHASE_SENDING;
        send_headers(c);
        smtp_sendfile(c);
        return;
      }
      // The server refuses the message: its reply is the message's answer.
      proxy_cmd_answer(c, &cmd);
      queue(c->c_out, line, n);
      proxy_spool_truncate(c);
      c->phase = SMTP_PHASE_COMMANDS;
      c->s_rcount++;
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->c_rcount, c->s_rcount);
      return;
    default:
      abort();
  }
}

// The transaction's state, the spool aside.
void reset_transaction(proxy_connection* c) {
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection reset attempt");
  c->phase = SMTP_PHASE_COMMANDS;
  BufferClear(ext(c)->sender);
  ListClear(ext(c)->recipients);
  ext(c)->midline = 0;
  ext(c)->spool_failed = 0;
  proxy_dot_reset(&ext(c)->dots);
  if (c->s_rcount > c->c_rcount) {
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_NUMBER_OF_RESP_HIGHER_THAN_REQ|Number of responses (%d) higher than number of requests (%d)"),
           c->s_rcount, c->c_rcount);
    c->s_rcount = c->c_rcount;
  }
  do_log(0, LOG_CLASS_DEBUG_CONN, "debug_conn", "Connection reset success");
}

}  // namespace

const proxy_protocol smtp_protocol = {
    "smtp",
    "smtptmp",
    "421 TOLVA_SMTP cannot connect server, closing connection\r\n",
    0,
    0,
    ext_init,
    ext_deinit,
    on_open,
    on_close,
    nullptr,
    pre_step,
    closing_rule,
    nullptr,
    object_waiting,
    may_read_client,
    nullptr,
    after_server_send,
    cs_client_process_line,
    cs_server_process_line,
    smtp_scan_done,
    nullptr,
    client_paced,
    // A stop gives every message whose end the server has its reply (the
    // client would send it again, and the server would hold two copies);
    // within the supervisor's grace, which the core sets above it.
    10,
    kStopping,
};

void smtp_startup() {
  setlocale(LC_TIME, "C");
  if (gethostname(ug_hostname, sizeof ug_hostname) != 0) snprintf(ug_hostname, sizeof ug_hostname, "localhost");
  ug_hostname[sizeof ug_hostname - 1] = 0;
}

char* cs_parse_heloname(const char* text) {
  if (!text || (*text != ' ' && *text != '\t')) return nullptr;
  while (*text == ' ' || *text == '\t') text++;
  size_t n = 0;
  while (isalnum((unsigned char)text[n]) || text[n] == '-' || text[n] == '.') n++;
  return n ? xstrndup(text, n) : nullptr;
}

void smtp_connection_reset(proxy_connection* c) {
  proxy_spool_truncate(c);
  reset_transaction(c);
}

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  smtp_ext* e = ext(c);
  int complete = proxy_line_add(c->c_line, piece, length);
  const char* line = BufferString(c->c_line);
  size_t n = BufferLen(c->c_line);
  if (!complete) {
    if (n <= PROXY_LINE_MAX) return 0;
    if (c->phase != SMTP_PHASE_MESSAGE) {
      proxy_line_too_long(0);
      return 1;
    }
    const char* part = line;
    size_t m = n;
    proxy_unstuff(&part, &m, !e->midline);
    spool_bytes(c, part, m);
    e->midline = 1;
    e->prev_cr = line[n - 1] == '\r';
    BufferClear(c->c_line);
    return 0;
  }
  if (proxy_debug_comm()) {
    if (c->phase == SMTP_PHASE_MESSAGE) {
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "C[%d] phase[%d]: [%zu][--DATA--]", c->c_fd, c->phase, n);
    } else {
      proxy_log_text t;
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "C[%d] phase[%d]: [%zu][%s]", c->c_fd, c->phase, n,
             proxy_redact(&t, line, n, client_secret_from(c, line, n)));
    }
  }
  int r = 0;
  switch (static_cast<smtp_phase>(c->phase)) {
    case SMTP_PHASE_COMMANDS:
      c->c_rcount++;
      do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->c_rcount, c->s_rcount);
      command(c, line, n);
      break;
    case SMTP_PHASE_MESSAGE:
      if (e->midline) {
        spool_line(c, line, n);
        e->midline = 0;
      } else if (smtp_data_end(line, n)) {
        c->c_rcount++;
        do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount++[%d] s_rcount[%d]", c->c_rcount, c->s_rcount);
        // The agent answers the message once the verdict is in.
        push_own_answer(c, SMTP_CMD_MESSAGE);
        scan(c);
      } else {
        spool_line(c, line, n);
      }
      break;
    case SMTP_PHASE_STARTTLS:
    case SMTP_PHASE_BDAT:
      break;
    default:
      abort();
  }
  BufferClear(c->c_line);
  return r;
}

int cs_server_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  smtp_ext* e = ext(c);
  int complete = proxy_line_add(c->s_line, piece, length);
  if (!complete) {
    if (BufferLen(c->s_line) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(1);
    return 1;
  }
  char* line = BufferString(c->s_line);
  size_t n = BufferLen(c->s_line);
  if (proxy_debug_comm()) {
    proxy_log_text t;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "S[%d] phase[%d]: [%zu][%s]", c->s_fd, c->phase, n,
           proxy_redact(&t, line, n, e->auth ? proxy_after_word(line, n, 1) : n));
  }
  int code = 0;
  for (size_t k = 0; k < n && k < 4 && isdigit((unsigned char)line[k]); k++) code = code * 10 + (line[k] - '0');
  const int final = code >= 100 && code <= 999 && n >= 4 && isspace((unsigned char)line[3]);
  const proxy_command* next = proxy_cmd_server_next(c);
  if (next && next->to == PROXY_TO_AGENT) {
    // The reply to a command of the agent's own: never relayed.
    if (final) own_reply(c, line, n, code);
    BufferClear(c->s_line);
    return 0;
  }
  if (code == 250 && n >= 4 &&
      (strncasecmp(line + 4, "STARTTLS", 8) == 0 || strncasecmp(line + 4, "CHUNKING", 8) == 0)) {
    BufferStripLen(c->s_line, 4);
    if (!BufferCatS(c->s_line, "OK\r\n")) xalloc_die();
    line = BufferString(c->s_line);
    n = BufferLen(c->s_line);
  }
  if (final) {
    c->s_rcount++;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->c_rcount, c->s_rcount);
    // A reply nobody asked for (a server's 421 before it closes) still
    // reaches the client.
    proxy_command cmd;
    if (proxy_cmd_answer(c, &cmd) && cmd.holds) e->auth = code == 334 ? SMTP_AUTH_RESPONSE : SMTP_AUTH_NONE;
  }
  proxy_queue(c, c->c_out, line, n, n);
  if (final) own_answers(c);
  BufferClear(c->s_line);
  return 0;
}

void scan(proxy_connection* c) {
  smtp_ext* e = ext(c);
  // Bytes the stream still buffers go to the disk now, so that a full one
  // shows here and not as a failed scan.
  if (!e->spool_failed && qvn_file_flush(c->spool) != 0) spool_failed(c);
  if (e->spool_failed) {
    // The server's transaction is reset as for a refusal; the client may
    // send the message again later.
    end_keepalive(c);
    proxy_command message;
    proxy_cmd_withdraw(c, SMTP_CMD_MESSAGE, &message);
    queue_s(c->s_out, "RSET\r\n");
    push_own_command(c, SMTP_CMD_OWN_RSET);
    agent_reply(c, k452, sizeof k452 - 1);
    c->phase = SMTP_PHASE_REFUSED;
    return;
  }
  list_item* first = ListFirst(e->recipients);
  const char* rcpt = first ? static_cast<const char*>(ListIteratorValue(first)) : nullptr;
  const char* sender = IsBufferEmpty(e->sender) ? nullptr : BufferString(e->sender);
  char* spec = UserSpecCreateMail(rcpt, sender);
  hop_reason reason = HOP_REASON_UNKNOWN;
  int started = proxy_scan_start(c, HOP_FLAG_MAIL, c->spool, nullptr, spec, &reason) == 0;
  free(spec);
  if (!started) smtp_scan_done(c, HOP_ACTION_DEFERRED, reason);
}

void smtp_scan_done(proxy_connection* c, hop_action action, hop_reason reason) {
  end_keepalive(c);  // before the DATA or RSET of the verdict
  proxy_spool_rewind(c);
  if (!hop_action_valid(action)) abort();
  log_mail_scan_action(action);
  c->phase = smtp_apply_verdict(c, action, reason) == 0 ? SMTP_PHASE_ACCEPTED : SMTP_PHASE_REFUSED;
}

int smtp_apply_verdict(proxy_connection* c, hop_action action, hop_reason reason) {
  const char* format;
  proxy_command message;
  // The message's answer is now the agent's refusal, or the server's reply
  // to the end of data that follows the agent's DATA.
  proxy_cmd_withdraw(c, SMTP_CMD_MESSAGE, &message);
  switch (action) {
    case HOP_ACTION_ACCEPTED:
      queue_s(c->s_out, "DATA\r\n");
      push_own_command(c, SMTP_CMD_OWN_DATA);
      proxy_cmd_push(c, {SMTP_CMD_MESSAGE, false, PROXY_TO_CLIENT, false});
      return 0;
    case HOP_ACTION_DEFERRED:
      format = "450 Deferred by TOLVA_SMTP (%s)\r\n";
      break;
    case HOP_ACTION_DISCARDED:
      format = "250 Discarded by TOLVA_SMTP (%s)\r\n";
      break;
    case HOP_ACTION_REJECTED:
      format = "550 Rejected by TOLVA_SMTP (%s)\r\n";
      break;
    default:
      abort();
  }
  queue_s(c->s_out, "RSET\r\n");
  push_own_command(c, SMTP_CMD_OWN_RSET);
  if (!BufferCatPrintF(c->c_out, format, get_reason(reason))) xalloc_die();
  c->s_rcount++;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "c_rcount[%d] s_rcount++[%d]", c->c_rcount, c->s_rcount);
  return 1;
}

void send_headers(proxy_connection* c) {
  smtp_ext* e = ext(c);
  if (proxy_setup.add_header_received) {
    size_t col = 0;
    std::string from = "Received: from ";
    from += IsBufferEmpty(e->helo) ? "unknown" : std::string(BufferString(e->helo), BufferLen(e->helo));
    header_word(c->s_out, &col, from, 0);
    header_word(c->s_out, &col, received_peer_text(c->c_fd), 0);
    header_word(c->s_out, &col, std::string("by ") + ug_hostname, 1);
    header_word(c->s_out, &col, "(tolva_smtp);", 0);
    char date[64];
    char* pos = date;
    size_t left = sizeof date;
    date[0] = 0;
    my_strftime(&pos, &left, "%a, %d %b %Y %H:%M:%S %z", time(nullptr));
    header_word(c->s_out, &col, date, 0);
    queue(c->s_out, "\r\n", 2);
  }
  if (proxy_setup.add_header_xvirus) {
    if (!BufferCatPrintF(c->s_out,
                         "X-Virus-Scanner: This message was checked by Vemora Post Shield\r\n\tfor Linux/BSD. For "
                         "more information on Vemora Post Shield,\r\n\tplease, visit our website: %s.\r\n",
                         kProductSite))
      xalloc_die();
  }
}

int smtp_sendfile(proxy_connection* c) {
  int r = proxy_deliver_message(c, c->s_out, &ext(c)->dots);
  if (r == 1) {
    // The whole message is queued: the spool is emptied once it is sent.
    proxy_spool_release(c);
    reset_transaction(c);
  }
  return r < 0 ? -1 : 0;
}

// The end of a message as the server reads it: a dot alone on its line,
// whatever CRs stand before the LF.
bool smtp_data_end(const char* line, size_t n) {
  if (n < 2 || line[0] != '.' || line[n - 1] != '\n') return false;
  for (size_t k = 1; k + 1 < n; k++)
    if (line[k] != '\r') return false;
  return true;
}
