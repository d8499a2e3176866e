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

// Where an AUTH exchange stands: the client's lines are read only where the
// server reads them as commands or as the one response its 334 asked for.
enum smtp_auth_state {
  SMTP_AUTH_NONE = 0,      // no exchange: client lines are commands
  SMTP_AUTH_WAITING = 1,   // the AUTH or a response waits for the server's reply: nothing more is read
  SMTP_AUTH_RESPONSE = 2,  // the server's 334 asked for a response: the next client line is credentials
};

// The protocol record of an SMTP slot.
struct smtp_ext {
  buffer* helo;             // the last HELO or EHLO name, empty when none
  buffer* sender;           // the bare address of the last MAIL FROM, empty when none
  struct_list* recipients;  // bare addresses of the transaction's RCPT TO, in order
  int auth;                 // an smtp_auth_state
  int auth_reply;           // the number of the reply that answers the exchange's last line
  int midline;              // a message line longer than the line bound is being streamed
  int prev_cr;              // the last byte spooled of such a line was a CR
  int spool_failed;         // a spool write of this message failed: it is answered 452
  int noops_due;            // NOOPs of the agent's own whose replies have not come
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
// (accepted: phase 5, DATA queued for the server; refused: phase 4, RSET
// queued and the client's answer).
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
