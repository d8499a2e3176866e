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

// An AUTH exchange as the server reads it: after the AUTH and after each
// line the server asked for with "+ ", what the client sends next waits
// until the server has answered, and is then credentials (another "+ ") or
// commands (a final status line), never read before.
enum pop3_auth_state {
  POP3_AUTH_NONE = 0,      // no exchange: client lines are commands
  POP3_AUTH_WAITING = 1,   // the AUTH or a response waits for the server's reply: client bytes are held
  POP3_AUTH_RESPONSE = 2,  // the server's "+ " asked for a response: the next client line is credentials
};

// The protocol record of a POP3 slot.
struct pop3_ext {
  struct_list* resptype;  // response types of the requests not yet answered, oldest first
  int auth;               // the authentication exchange (pop3_auth_state)
  int auth_reply;         // the number of the server reply that answers the exchange's last line
  buffer* held;           // client bytes read while the exchange waits for the server's word
  int midline;            // the server line being relayed or spooled was too long and is streamed
  int spool_failed;       // a spool write of this message failed: the message is refused, the session goes on
  proxy_dot_state dots;   // the delivery's dot-stuffing
};

extern const proxy_protocol pop3_protocol;

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_server_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_is_argument(const char* text);
int cs_evaluate_pending_responses(proxy_connection* c);
// Asks for the verdict of the spooled message; pop3_scan_done applies it
// (accepted: phase 4, the agent's status line queued; refused: phase 0 and
// the error line).
void scan(proxy_connection* c);
void pop3_scan_done(proxy_connection* c, hop_action action, hop_reason reason);
int pop3_sendfile(proxy_connection* c);
void pop3_connection_reset(proxy_connection* c);
// The response type that a request line asks for (0 to 3).
int pop3_request_type(const char* line);
