// The pages that the HTTP and ICAP agents write themselves: the notice page
// of every local error reply, the block page expanded from a template
// setting with the single variable "log" and the scan log's lines for it,
// and HTML escaping of every value placed into a page. Exhausted memory ends the process (status 71); nothing
// here logs or fails otherwise.
#pragma once

#include "platform/buffer.h"

struct scanlog_t;

// A notice reply: the status line, Content-Length, Connection: close, the
// extra header line when given (without its line end), the empty line and
// the notice page with text (placed as it stands: escape it first).
void http_notice_reply(buffer* out, const char* status_line, const char* extra_header, const char* text);
// Appends text with &, <, > and " replaced by their character references.
void http_html_escape(buffer* out, const char* text);
// Appends one group of a scan log to the log text of a block page (out, a
// buffer*; scanlogs_parse's walker): its name, threat, action and
// information, escaped, and a line break.
void http_scanlog_printer(const scanlog_t* group, void* out);
// The template (the setting's text itself) expanded with the variable "log"
// as a new buffer; "%%" gives "%", other names stay as they are.
buffer* http_tmpfile_template_format(const char* tmpl, const char* log_text);
// "HTTP/1.1 403 Blocked" with Content-Type text/html, Connection: close and
// the expanded template as its body.
void http_template_reply(buffer* out, const char* tmpl, const char* log_text);
