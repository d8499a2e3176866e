// The IMAP protocol of tolva_imap: watches the client's FETCH commands and
// the server's untagged responses, passes commands, responses and unscanned
// literals, and takes whole messages, message texts and numbered body parts
// out of the stream to scan them. A body part is joined behind its MIME
// header (which the agent asks for itself) so that the daemon sees a whole
// entity, and delivered alone after the verdict. A refused object becomes a
// literal holding a notice (a whole message: a short message of the agent's
// own); one that could not be judged is left out of its response, and the
// command's tagged OK becomes BAD [UNAVAILABLE], so that the client fetches it
// again later (sync clients take a NO for a message to skip for good). BINARY fetches are scanned too (their decoded parts alone);
// the capabilities that would take the stream or a message's text out of the
// agent's sight (STARTTLS, COMPRESS, PREVIEW, SNIPPET) are hidden and their
// commands or items refused, and so are pieces of messages however asked for
// (partial fetches, URL-PARTIAL in an APPEND's CATENATE). The client's stream is framed as the server
// frames it: after a literal announcement or during an AUTHENTICATE
// exchange the client's further bytes wait until the server has said what
// they are (its "+" or its tagged answer). Runs inside the proxy core's
// worker that owns the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/proxy.h"

struct buffer;
struct _qvn_file_t_;

// The protocol record of an IMAP slot; the slot's phase is the server phase.
struct imap_ext {
  buffer* tag;           // first word of the last line that began a command
  int cphase;            // client phase 0 to 2
  int64_t c_size, c_count;
  int64_t s_size, s_count;
  buffer* own;           // the agent's own answers, released while the server phase is 0
  int shutdown;          // the shutdown line was queued
  char part_name[1024];
  _qvn_file_t_* part;    // spool of a body part waiting for its MIME header
  int part_pending;
  char part_section[128];  // the pending part's section ("2.1"), whose MIME header is awaited
  int mime_now;          // the literal being spooled is the pending part's MIME header
  int lit8;              // the scanned literal came as literal8 ("~{n}") and goes back as one
  int joined;            // the main spool holds a part behind its MIME header
  int auth;              // inside an exchange the server's "+" drives: 1 AUTHENTICATE, 2 IDLE
  int auth_due;          // client lines the server asked for with "+" (credentials or IDLE's DONE, passed raw)
  std::vector<std::string>* open;  // tags of the commands the server has not answered yet, oldest first
  int open_wait;         // a command that a "+" can answer waits until no other command is open
  int lit_wait;          // a client literal waits for the server's "+" (or its tagged refusal)
  int lit_nonsync;       // that literal was announced non-synchronizing: the server's "+" is not relayed
  buffer* held;          // client bytes that wait for the server's word on what they are
  buffer* item;          // a scanned literal's item ("BODY[] ", blanks before it included), held until its verdict
  int after_open;        // what was relayed of the response line ends with its list's "("
  int strip;             // the rest of the line follows a left-out item right after "(": its blanks go
  int unavailable;       // an object was left out: the next tagged OK becomes BAD [UNAVAILABLE]
  int login;             // inside a LOGIN command: its literals and continuations are credentials
  int append;            // inside an APPEND command: a URL of a piece of a message (";PARTIAL=") is refused
  int s_cont;            // the head of an overlong server line was relayed already
  int spool_failed;      // a spool write of the object failed (a full disk): it is left out
};

extern const proxy_protocol imap_protocol;

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_server_process_line(proxy_connection* c, const char* piece, size_t length);
int parse_fetch_request(proxy_connection* c, const char* line);
// 2 when the line ends with a literal announcement (its size in *size), else 0.
int client_phase(const char* line, int64_t* size);
// The server phase of a response line's literal: 0 none, 2 unscanned, 3 a
// numbered body part (now pending), 4 a message text, a header or a MIME
// header (the pending part's with it, any other alone), 5 a whole message,
// 7 a decoded (BINARY) part, 9 a partial section (dropped, its item left
// out); -1 for a literal too large to take in (the connection ends).
int server_phase(proxy_connection* c, const char* line, int64_t* size, size_t* offset);
// Takes the capabilities the agent cannot relay out of a CAPABILITY
// response or response code; 1 when the line changed.
int hide_capabilities(std::string* line);
// Asks for the verdict of the main spool; imap_scan_done applies it
// (accepted: the literal's new size queued, server phase 6; refused: a
// literal with the notice, server phase 1; not judged: the item left out,
// server phase 1).
void scan(proxy_connection* c);
void imap_scan_done(proxy_connection* c, hop_action action, hop_reason reason);
int imap_sendfile(proxy_connection* c);
int imap_addfile(proxy_connection* c);
// The literal that stands for a refused object: for a whole message a
// message of the agent's own, else the notice text alone.
std::string refusal_notice(int whole, hop_action action, hop_reason reason);
