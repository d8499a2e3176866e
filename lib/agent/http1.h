// The head of an HTTP/1 message (its start line and header fields) read as
// RFC 9112 writes it, by every program here that reads HTTP/1: the proxy's
// requests and answers, the ICAP server's ICAP heads and encapsulated HTTP
// heads, the embedded server's requests. One grammar, so that they all
// frame a message alike and alike with its receiver.
//
// The reader is resumable at any byte: bytes come in pieces of any size, it
// keeps what it has parsed (never the caller's bytes) and says where the
// head ended, so the caller takes the body from there. It yields the parsed
// items (the start line's parts, each field's name and value, the body's
// framing), from which the agents write the header blocks they send: as
// parsed, never as the bytes came.
//
// What it cannot frame it refuses with a code, so that nothing reaches a
// receiver that would read it otherwise: a CR not followed by LF, a first
// line that is no request line (no "NAME/D.D" version) or no status line
// ("HTTP/1.D" and three digits), a line folded onto the one before, white
// space before a request field's colon, a field name that is no token, a
// NUL, Content-Length values that differ, a Transfer-Encoding that is no
// list of codings, names chunked twice or (a request) not last. A field
// whose name writes one of the names below with '_' for '-' (servers that
// fold the two, as CGI and WSGI do, read it as that name) is dropped.
//
// Owns only its record; never logs, never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buffer.h"

enum http1_kind : uint8_t { HTTP1_REQUEST, HTTP1_RESPONSE };

enum http1_result : uint8_t {
  HTTP1_MORE,                // every byte taken, the head goes on
  HTTP1_DONE,                // the head is whole: its empty line was taken
  HTTP1_BARE_CR,             // a CR not followed by LF
  HTTP1_BAD_START_LINE,      // no request line or status line
  HTTP1_FOLD,                // a line that starts with white space
  HTTP1_BAD_NAME,            // a field name that is no token, or a line without colon
  HTTP1_SPACE_BEFORE_COLON,  // white space between a request field's name and colon
  HTTP1_BAD_VALUE,           // a NUL in a field value or the start line's reason
  HTTP1_BAD_LENGTH,          // a Content-Length that is no number, or values that differ
  HTTP1_BAD_CODING,          // a Transfer-Encoding that frames no body these rules can find
  HTTP1_LINE_TOO_LONG,
  HTTP1_HEAD_TOO_LARGE,
};

// A short English text of the result ("bare CR", ...), for log lines.
const char* http1_result_text(http1_result r);

// The names the readers act on. A field with one of these names carries its
// id; every other field HTTP1_OTHER. New names are added at the end.
enum http1_name : uint8_t {
  HTTP1_OTHER,
  HTTP1_CONTENT_LENGTH,
  HTTP1_TRANSFER_ENCODING,
  HTTP1_HOST,
  HTTP1_CONNECTION,
  HTTP1_PROXY_CONNECTION,
  HTTP1_KEEP_ALIVE,
  HTTP1_TE,
  HTTP1_TRAILER,
  HTTP1_UPGRADE,
  HTTP1_EXPECT,
  HTTP1_CONTENT_ENCODING,
  HTTP1_CONTENT_TYPE,
  HTTP1_ACCEPT,
  HTTP1_ACCEPT_ENCODING,
  HTTP1_RANGE,
  HTTP1_IF_RANGE,
  HTTP1_ACCEPT_RANGES,
  HTTP1_CONTENT_RANGE,
  HTTP1_MAX_FORWARDS,
  HTTP1_X_FORWARDED_FOR,
  HTTP1_AUTHORIZATION,
  HTTP1_PROXY_AUTHORIZATION,
};

// A piece of the head's text.
struct http1_span {
  uint32_t at = 0;
  uint32_t len = 0;
};

struct http1_field {
  http1_span name;   // as it came (its case kept)
  http1_span value;  // without the white space around it
  http1_name id;
};

struct http1_head {
  http1_kind kind = HTTP1_REQUEST;
  std::string text;  // the parsed pieces the spans point into
  // Request line: method, target and version ("HTTP/1.1", "ICAP/1.0").
  // Status line: version, status and reason.
  http1_span method, target, version, reason;
  int major = 0, minor = 0;
  int status = 0;
  // A request whose first line was empty: the fields that follow are read
  // all the same, and the caller refuses the request once they are.
  bool start_empty = false;
  std::vector<http1_field> fields;
  int64_t content_length = -1;        // -1 when no Content-Length came
  std::vector<http1_span> codings;    // Transfer-Encoding's codings in order, names only
  bool chunked = false;               // the last coding is chunked
  int dropped = 0;                    // fields dropped as look-alikes of the names above
  size_t size = 0;                    // bytes of the head read
};

inline std::string_view http1_str(const http1_head& h, http1_span s) {
  return std::string_view(h.text).substr(s.at, s.len);
}
inline std::string_view http1_field_name(const http1_head& h, const http1_field& f) { return http1_str(h, f.name); }
inline std::string_view http1_field_value(const http1_head& h, const http1_field& f) { return http1_str(h, f.value); }
// The first field with the id, or null.
const http1_field* http1_find(const http1_head& h, http1_name id);

// How the body of a message is framed by its head alone. A response's
// framing also depends on its request (HEAD) and status (1xx, 204, 304):
// the caller's part.
enum http1_body : uint8_t {
  HTTP1_BODY_NONE,     // no body (a request without length or codings)
  HTTP1_BODY_LENGTH,   // content_length bytes
  HTTP1_BODY_CHUNKED,  // chunked, the last coding
  HTTP1_BODY_CLOSE,    // a response that ends with the connection
};
http1_body http1_framing(const http1_head& h);

enum class http1_state : uint8_t {
  first,         // the first byte of the head
  empty_lf,      // a CR began an empty request line: its LF is due
  method,        // the request line's method
  target,        // the request line's target
  version,       // the version: the request line's last word, the status line's first
  status,        // the status line's three digits
  reason,        // the status line's reason
  start_lf,      // a CR ended the start line: its LF is due
  field_start,   // the first byte of a field line, or of the head's empty line
  name,          // a field's name
  name_space,    // an answer's white space between a name and its colon
  value_lead,    // white space before a value
  value,         // a value
  field_lf,      // a CR ended a field line: its LF is due
  end_lf,        // a CR began the empty line: its LF ends the head
  done,          // the head is whole
  refused,       // a refusal was given
};

struct http1_reader {
  http1_head head;
  http1_state state = http1_state::first;
  http1_result refusal = HTTP1_MORE;
  std::string_view protocol = "HTTP";  // the version's name; static storage
  size_t line_max = 65536;
  size_t head_max = 262144;
  size_t line_len = 0;   // bytes of the current line
  size_t piece_at = 0;   // where in head.text the current name or value starts
  size_t value_end = 0;  // the value's end before white space that may trail it
  size_t version_pos = 0;  // bytes of the version matched
};

// A reader for heads of the kind; the protocol names the version
// ("HTTP", "ICAP": a static text), the limits bound one line (line end
// included) and the head.
void http1_reader_init(http1_reader* r, http1_kind kind, std::string_view protocol = "HTTP",
                       size_t line_max = 65536, size_t head_max = 262144);
// The same on the heap, for records made by calloc (a reader holds standard
// containers): new and initialised, and freed.
http1_reader* http1_reader_new(http1_kind kind, std::string_view protocol = "HTTP", size_t line_max = 65536,
                               size_t head_max = 262144);
void http1_reader_free(http1_reader* r);
// Ready for the next head of the same stream (kind, protocol and limits
// kept; the text's storage kept for it).
void http1_reader_reset(http1_reader* r);
// Reads up to len bytes. HTTP1_MORE: all were taken and the head goes on.
// HTTP1_DONE: the head is whole, *used bytes of these were its last (the
// body starts after them). A refusal: the head cannot be framed (*used up
// to the byte refused); the reader stays refused until it is reset. Once
// done or refused it takes nothing more.
http1_result http1_read(http1_reader* r, const char* data, size_t len, size_t* used);

// ---- the grammar's pieces, for the callers' own values ------------------------

// The next element of a comma-separated list (RFC 9110 5.6.1): white space
// around it trimmed, empty elements skipped; false at the list's end.
bool http1_list_next(std::string_view* rest, std::string_view* element);
// An element's name: the part before its parameters (";"), trimmed.
std::string_view http1_element_name(std::string_view element);
bool http1_is_token(std::string_view s);
bool http1_equals_nocase(std::string_view a, std::string_view b);
// Whether the list value names the token (in any case, parameters aside).
bool http1_list_has(std::string_view value, std::string_view token);

// Appends "name: value" and CR LF: a field line as the agents send it.
// Exhausted memory ends the process (status 71).
void http1_append_field(buffer* out, std::string_view name, std::string_view value);
