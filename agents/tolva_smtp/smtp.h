// The SMTP protocol of tolva_smtp: remembers the HELO name, the sender and
// the recipients of a transaction, keeps STARTTLS and BDAT from the server
// (and hides both capabilities), answers DATA itself, spools the message and
// then either sends it to the server with its own DATA (and optional headers)
// or cancels the server's transaction with RSET and refuses the message with
// the verdict's reason. Runs inside the proxy core's worker that owns the slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/proxy.h"
#include "agent/verdict.h"

struct buffer;
struct struct_list;

// Where the client's input stands.
enum smtp_phase {
  SMTP_PHASE_COMMANDS = 0,  // commands: read and processed
  SMTP_PHASE_STARTTLS = 1,  // STARTTLS refused: the agent's 502 waits for every earlier reply
  SMTP_PHASE_DATA = 2,      // DATA received: the agent's 354 waits for every earlier reply
  SMTP_PHASE_MESSAGE = 3,   // message data: lines go to the spool
  SMTP_PHASE_REFUSED = 4,   // message refused: the reply to the agent's RSET is awaited
  SMTP_PHASE_ACCEPTED = 5,  // message accepted: the server's 354 to the agent's DATA is awaited
  SMTP_PHASE_SENDING = 6,   // headers, spool and end of data going to the server
  SMTP_PHASE_BDAT = 7,      // BDAT refused: the agent's 502 waits for every earlier reply
};

// The commands of a connection awaiting their replies, as the agent reads
// them (the kind of their record in the core's queue).
enum smtp_command_kind {
  SMTP_CMD_GREETING = 0,  // the connection itself: the server's greeting answers it
  SMTP_CMD_RELAYED,       // a client command sent on to the server
  SMTP_CMD_DATA,          // the client's DATA: the agent answers 354
  SMTP_CMD_STARTTLS,      // answered 502 by the agent
  SMTP_CMD_BDAT,          // answered 502 by the agent
  SMTP_CMD_MESSAGE,       // the end of the client's message: the verdict, then the server, answer it
  SMTP_CMD_OWN_DATA,      // the agent's DATA for an accepted message
  SMTP_CMD_OWN_RSET,      // the agent's RSET after a refusal
  SMTP_CMD_OWN_NOOP,      // the agent's NOOP line that kept the server waiting
};

// Where an AUTH exchange stands: the AUTH and each response hold the
// client's later lines (`holds` in the queue) until the server's reply says
// what they are.
enum smtp_auth_state {
  SMTP_AUTH_NONE = 0,      // no exchange: client lines are commands
  SMTP_AUTH_RESPONSE = 2,  // the server's 334 asked for a response: the next client line is credentials
};

// The protocol record of an SMTP slot.
struct smtp_ext {
  buffer* helo;             // the last HELO or EHLO name, empty when none
  buffer* sender;           // the bare address of the last MAIL FROM, empty when none
  struct_list* recipients;  // bare addresses of the transaction's RCPT TO, in order
  smtp_auth_state auth;     // what the client's next line is
  int midline;              // a message line longer than the line bound is being streamed
  int prev_cr;              // the last byte spooled of such a line was a CR
  int spool_failed;         // a spool write of this message failed: it is answered 452
  size_t keepalive_open;    // bytes sent of the agent's NOOP line that is not ended yet (0: none)
  int64_t quiet_since;      // since when the server has heard nothing while the client sends a message
  proxy_dot_state dots;     // the delivery's dot-stuffing
};

extern const proxy_protocol smtp_protocol;
extern char ug_hostname[256];

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_server_process_line(proxy_connection* c, const char* piece, size_t length);
// A new string with the name after HELO or EHLO (the text after the four
// letters), or null.
char* cs_parse_heloname(const char* text);
void smtp_connection_reset(proxy_connection* c);
// Asks for the verdict of the spooled message; smtp_scan_done applies it
// (accepted: SMTP_PHASE_ACCEPTED, DATA queued for the server; refused:
// SMTP_PHASE_REFUSED, RSET queued and the client's answer).
void scan(proxy_connection* c);
void smtp_scan_done(proxy_connection* c, hop_action action, hop_reason reason);
int smtp_apply_verdict(proxy_connection* c, hop_action action, hop_reason reason);
void send_headers(proxy_connection* c);
int smtp_sendfile(proxy_connection* c);
// Start-up step: the time locale "C" and the host name.
void smtp_startup();
// The end of a message as the server reads it: a dot alone on its line,
// whatever CRs stand before the LF.
bool smtp_data_end(const char* line, size_t n);
