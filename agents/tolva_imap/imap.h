// The IMAP protocol of tolva_imap: reads the client's commands and the
// server's responses with the reader of imapread.h and decides on every
// item from what the reader parsed. It passes commands, responses and the
// server's own data, and takes out of the stream to scan them: whole
// messages, message texts and headers, numbered body parts (joined behind
// their MIME header, which the agent asks for itself, so that the daemon
// sees a whole entity, and delivered alone after the verdict), decoded
// (BINARY) parts, the header text that ENVELOPE and BODYSTRUCTURE carry,
// and any string of an item or response the agent does not know. A refused
// object becomes a notice (a whole message: a short message of the agent's
// own; an envelope or body structure: the notice's); one that could not be
// judged is left out of its response, and the command's tagged OK becomes
// BAD [UNAVAILABLE], so that the client fetches it again later (sync
// clients take a NO for a message to skip for good). The capabilities that
// would take the stream or a message's text out of the agent's sight
// (STARTTLS, COMPRESS, PREVIEW, SNIPPET, URL-PARTIAL, URLAUTH) are hidden
// and their commands or items refused, and so are pieces of messages however
// asked for (partial fetches, ;PARTIAL= in an APPEND's CATENATE). The
// client's stream is framed as the server frames it: after a literal
// announcement or during an AUTHENTICATE exchange the client's further
// bytes wait until the server has said what they are (its "+" or its tagged
// answer). What the reader cannot read is refused: a client's command with
// the agent's own BAD, a server's response by ending the connection. Runs
// inside the proxy core's worker that owns the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/proxy.h"
#include "tolva_imap/imapread.h"

struct buffer;
struct _qvn_file_t_;

// Where the server's stream stands (the slot's phase).
enum class imap_sphase : int {
  between = 0,  // between responses: the agent's own lines may go out
  response,     // inside a response, or waiting for the verdict of an object in it
  delivering,   // the main spool goes to the client; the server's input waits
};

// Where the client's stream stands.
enum class imap_cphase : uint8_t {
  command,       // a line that begins a command
  continuation,  // the line that goes on with a command after a literal
  literal,       // inside a client literal: its bytes pass to the server
};

// An exchange in which the server's "+" lets client lines pass raw.
enum class imap_exchange : uint8_t { none, authenticate, idle };

// Why the agent answers a client's command itself.
enum class imap_refusal : uint8_t {
  none,
  syntax,           // no IMAP, or a FETCH with a literal (its items would pass unexamined)
  partial,          // a piece of a message (a partial range, a CATENATE URL with ;PARTIAL=)
  text_item,        // a fetch item that gives a message's text outside a literal (PREVIEW, SNIPPET)
  not_implemented,  // STARTTLS, COMPRESS, URLFETCH: the stream or a text would leave the agent's sight
};

// What an item's value (or a whole response) is to the agent.
enum class imap_object : uint8_t {
  none,       // the server's own data (UID, FLAGS, sizes, dates): relayed as read
  unknown,    // an item the agent does not know: its value decides
  whole,      // a whole message (BODY[], RFC822, BINARY[]): scanned as mail
  text,       // a message text or header, PREVIEW, or a string of an item the agent does not know
  part,       // a numbered body part, waiting for its MIME header
  mime,       // the MIME header of the part that waits for it (asked for by the agent)
  decoded,    // a part as the server decoded it (BINARY[n]): scanned alone
  piece,      // a piece of a section (from an origin): dropped, left out
  envelope,   // ENVELOPE: header text of the message
  structure,  // BODY, BODYSTRUCTURE: header text of every part
  other,      // a list of an item the agent does not know
  response,   // a response the agent does not know
};

// Where the server bytes the reader takes go.
enum class imap_route : uint8_t {
  relay,  // to the client as read
  hold,   // kept until the next event decides on them
  drop,   // nowhere
  spool,  // an object's content
  raw,    // a structure or response as sent, its strings also to the part spool to be judged
};

// The protocol record of an IMAP slot.
struct imap_ext {
  imap_reader crd;       // the client's commands
  imap_reader srd;       // the server's responses
  buffer* tag;           // first word of the last line that began a command
  imap_cphase cphase;
  buffer* own;           // the agent's own answers, released between responses
  int shutdown;          // the shutdown line was queued
  char part_name[1024];
  _qvn_file_t_* part;    // a body part waiting for its MIME header, or the strings of a structure
  int part_pending;
  char part_section[128];  // the pending part's section ("2.1"), whose MIME header is awaited
  imap_route route;
  imap_object object;    // what the value being read (or waiting for its verdict) is
  buffer* pend;          // server bytes whose place the next event decides
  buffer* item;          // an object's item text (its name, the blanks before it), held until its verdict
  int lit8;              // the object came as literal8 ("~{n}") and goes back as one
  int joined;            // the main spool holds a part behind its MIME header
  int content;           // the part spool holds strings of a structure or response
  int date_item;         // the item's value may be a quoted string (INTERNALDATE, SAVEDATE)
  int extended;          // the structure is a BODYSTRUCTURE (with extension data)
  int relayed;           // items of the FETCH response relayed so far
  int strip;             // an item left out stood first: the separator of the next one goes
  int unavailable;       // an object was left out: the next tagged OK becomes BAD [UNAVAILABLE]
  int spool_failed;      // a spool write of the object failed (a full disk): it is left out
  imap_exchange exchange;
  int auth_due;          // client lines the server asked for with "+" (credentials or IDLE's DONE, passed raw)
  std::vector<std::string>* open;  // tags of the commands the server has not answered yet, oldest first
  int open_wait;         // a command that a "+" can answer waits until no other command is open
  int lit_wait;          // a client literal waits for the server's "+" (or its tagged refusal)
  int lit_nonsync;       // that literal was announced non-synchronizing: the server's "+" is not relayed
  buffer* held;          // client bytes that wait for the server's word on what they are
  int login;             // inside a LOGIN command: its literals and continuations are credentials
  int append;            // inside an APPEND command
  int url_next;          // the next value of the APPEND is a CATENATE URL
  int url_literal;       // that URL comes as a literal, gathered in url
  int cut;               // the rest of the command goes as a bare line end (the server refuses it)
  int fatal;             // a stream the agent cannot read on: the connection ends at once
  std::string* url;
};

extern const proxy_protocol imap_protocol;

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length);
int cs_server_process_line(proxy_connection* c, const char* piece, size_t length);
// The decision on a command line that begins a command (a FETCH's items
// read): the client line buffer holds the line as it goes to the server
// (the MIME items of body parts added).
imap_refusal parse_fetch_request(proxy_connection* c, const char* line);
// What a FETCH item of a response is, by its name and section.
imap_object imap_item_object(const imap_item& item);
// Takes the capabilities the agent cannot relay out of a CAPABILITY
// response or response code; 1 when the line changed.
int hide_capabilities(std::string* line);
// Asks for the verdict of the object; imap_scan_done applies it (accepted:
// the object delivered, server phase delivering; refused: a notice in its
// place; not judged: the item left out).
void scan(proxy_connection* c);
void imap_scan_done(proxy_connection* c, hop_action action, hop_reason reason);
int imap_sendfile(proxy_connection* c);
int imap_addfile(proxy_connection* c);
// The literal that stands for a refused object: for a whole message a
// message of the agent's own, else the notice text alone.
std::string refusal_notice(int whole, hop_action action, hop_reason reason);
// The value that stands for a refused ENVELOPE, BODY or BODYSTRUCTURE: that
// of the agent's notice message.
std::string refusal_structure(imap_object object, int extended, hop_action action, hop_reason reason);
