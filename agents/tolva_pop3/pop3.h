// The POP3 protocol of tolva_pop3: pairs every server status line with the
// client request it answers, relays single- and multi-line answers, hides the
// STLS capability and turns every RETR into a scanned object that is
// delivered from the spool under the agent's own status line or replaced by
// an error line. Runs inside the proxy core's worker that owns the slot.
#pragma once

#include <cstddef>

#include "agent/proxy.h"

struct struct_list;
struct buffer;

// What the server's answer to a request will look like.
enum pop3_reply {
  POP3_REPLY_LINE = 0,       // one status line
  POP3_REPLY_MULTILINE = 1,  // a status line and, after "+", lines up to a dot line
  POP3_REPLY_CAPA = 2,       // a capability list, relayed without STLS
  POP3_REPLY_MESSAGE = 3,    // a message, spooled and scanned
  POP3_REPLY_REFUSED = 4,    // a request the agent refuses itself (it never reached the server)
};

// Where the server's input stands.
enum pop3_phase {
  POP3_PHASE_STATUS = 0,     // a status line is due
  POP3_PHASE_MULTILINE = 1,  // relaying a multi-line answer up to its dot line
  POP3_PHASE_CAPA = 2,       // relaying a capability list up to its dot line, STLS left out
  POP3_PHASE_SPOOL = 3,      // spooling a message up to its dot line
  POP3_PHASE_DELIVER = 4,    // delivering the spool to the client (server input waits)
};

// An AUTH exchange as the server reads it: the AUTH and each line the
// server asked for with "+ " hold what the client sends after them (the
// command is queued with `holds`) until the server has answered; the
// answer says what the next line is.
enum pop3_auth_state {
  POP3_AUTH_NONE = 0,      // client lines are commands
  POP3_AUTH_RESPONSE = 1,  // the server's "+ " asked for a response: the next client line is credentials
};

// The longest command line a server must take, its CR LF included; a
// longer one is refused by the agent (a server that reads it in pieces
// would answer each piece, and its answers would pair with later requests).
constexpr size_t POP3_COMMAND_MAX = 255;

// The protocol record of a POP3 slot.
struct pop3_ext {
  pop3_auth_state auth;   // what the client's next line is
  buffer* held;           // client bytes read while a command holds them
  int midline;            // the server line being relayed or spooled was too long and is streamed
  int too_long;           // the client line being read is longer than POP3_COMMAND_MAX: dropped to its end
  int spool_failed;       // a spool write of this message failed: the message is refused, the session goes on
  proxy_dot_state dots;   // the delivery's dot-stuffing
};

extern const proxy_protocol pop3_protocol;

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_server_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_is_argument(const char* text);
// The requests whose answers have not come.
int cs_evaluate_pending_responses(proxy_connection* c);
// Asks for the verdict of the spooled message; pop3_scan_done applies it
// (accepted: delivery, the agent's status line queued; refused: the error
// line).
void scan(proxy_connection* c);
void pop3_scan_done(proxy_connection* c, hop_action action, hop_reason reason);
int pop3_sendfile(proxy_connection* c);
void pop3_connection_reset(proxy_connection* c);
// The answer that a request line asks for.
pop3_reply pop3_request_type(const char* line);
