// Request-line and header rewriting of the HTTP agent, and the texts it
// writes itself: taking a request URI apart, choosing the request line that
// goes on, building the request's URL, writing the parsed head's fields
// through a strip list and completing a header with the proxy's own lines; the notice
// replies of the connection layer (pages from agent/notice.h); writing a
// buffer to a socket or the end of a spool file. Exhausted memory ends the process
// (status 71); nothing here blocks except the resolver.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/notice.h"
#include "http.h"

void http_parse_init_request_line(http_connection_ctl* ctl);
void http_provide_init_request_line(http_connection_ctl* ctl, http_endpoint* client);
// The parsed head's fields (after an answer's status line) that the strip
// list (a comma list of names) does not name, into the output header.
void http_provide_header_stripped(http_endpoint* ep);
void http_provide_header_complete(http_connection_ctl* ctl, http_endpoint* ep);

// 1 "HTTP/x.y" with both numbers above 0, 0 other versions or empty, -1 no
// HTTP version.
int http_test_proto_type(const char* text);
// 1 when the line is empty (starts with CR LF or LF).
int http_test_line_crlf(const buffer* line);

// Leading decimal digits of the text (0 when none).
int64_t http_leading_number(std::string_view text);
// Whether the last coding of a Transfer-Encoding value is chunked: only
// then is the body chunked; otherwise its length (or the close) frames it.
bool http_te_chunked(std::string_view value);
// Whether a status code is an interim answer (1xx but 101), which neither
// ends the exchange nor counts as its response.
bool http_status_interim(std::string_view status);
// Case-insensitive substring test.
bool http_contains_nocase(std::string_view haystack, std::string_view needle);

// The notice replies of the connection layer and the phase machine.
void http_reply_not_found(buffer* out);
void http_reply_forbidden(buffer* out);
void http_reply_bad_request(buffer* out);
// An answer of the server that cannot be framed; why goes into the page.
void http_reply_bad_gateway(buffer* out, const char* why);
void http_reply_not_allowed(buffer* out);


// Writes what the socket takes of the buffer and drops it from the buffer;
// 1 on a write error. A negative descriptor or empty buffer: 0.
int http_send_buffer(int fd, buffer* b, int flags = 0);
// Appends the first n bytes of the buffer (all when fewer) at the end of
// the file and drops them from the buffer; non-zero on failure.
int http_writefull_buffer_first(_qvn_file_t_* file, buffer* b, size_t n);
