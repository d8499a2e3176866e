// The notice page, block-page templates and HTML escaping shared by the
// HTTP and ICAP agents.
#include "agent/notice.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "agent/commands.h"
#include "misc/format.h"
#include "misc/xalloc.h"

namespace {

// The head leaves a table cell open and the tail closes it, so the two must be changed together.
// Their lengths are taken with size(), so an edit needs no number adjusted.
constexpr std::string_view kNoticeHead =
    "<html><head><title>Vemora Edge Shield message</title><meta http-equiv=\"content-type\" "
    "content=\"text/html; charset=UTF-8\"></head><body bgcolor=\"#FFFFFF\" text=\"#000000\" topmargin=\"3\" "
    "marginheight=\"3\"><br><br><table width=\"100%\" bgcolor=\"#009794\" cellpadding=\"5\"><tr><td "
    "style=\"color: #000000\"><strong>________ Notification from Vemora Edge Shield ________</strong><br><br>";
constexpr std::string_view kNoticeTail = "<br></td></tr></table><br></body></html>";

// An empty append is skipped, so a failed BufferCat here counts as exhausted memory and ends the
// process.
void cat_bytes(buffer* b, const void* bytes, size_t n) {
  if (n && !BufferCat(b, bytes, n)) xalloc_die();
}
void cat_str(buffer* b, const char* s) { cat_bytes(b, s, strlen(s)); }
void cat_buffer(buffer* b, const buffer* src) {
  // The content starts at data + offset, not at data; a null or empty source appends nothing.
  if (src && src->length) cat_bytes(b, src->data + src->offset, src->length);
}
void cat_printf(buffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cat_printf(buffer* b, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  buffer* r = BufferCatVPrintF(b, format, ap);
  va_end(ap);
  if (!r) xalloc_die();
}

}  // namespace

void http_notice_reply(buffer* out, const char* status_line, const char* extra_header, const char* text) {
  // Must equal the bytes of the three pieces appended after the empty line: a text of "abc" adds
  // 3.
  size_t body = kNoticeHead.size() + strlen(text) + kNoticeTail.size();
  cat_printf(out, "%s\r\nContent-Length: %zu\r\nConnection: close\r\n", status_line, body);
  // Null leaves the line out. An empty string would not: its bare line end would close the headers
  // early.
  if (extra_header) cat_printf(out, "%s\r\n", extra_header);
  cat_str(out, "\r\n");
  cat_bytes(out, kNoticeHead.data(), kNoticeHead.size());
  cat_str(out, text);
  cat_bytes(out, kNoticeTail.data(), kNoticeTail.size());
}

void http_html_escape(buffer* out, const char* text) {
  for (const char* p = text ? text : ""; *p; p++) {
    switch (*p) {
      case '&': cat_str(out, "&amp;"); break;
      case '<': cat_str(out, "&lt;"); break;
      case '>': cat_str(out, "&gt;"); break;
      case '"': cat_str(out, "&quot;"); break;
      // Copying byte by byte keeps UTF-8 intact, because no byte of a multi-byte character equals
      // one of the four escaped here.
      default: cat_bytes(out, p, 1);
    }
  }
}

// Only the values are escaped; the quotes and the break are markup. The collected text is
// therefore HTML already, and escaping it again would show the tags.
void http_scanlog_printer(const scanlog_t* group, void* data) {
  buffer* out = static_cast<buffer*>(data);
  cat_str(out, "name = \"");
  http_html_escape(out, group->object);
  cat_str(out, "\", virus=\"");
  http_html_escape(out, group->threat);
  cat_str(out, "\", action=\"");
  http_html_escape(out, group->action);
  cat_str(out, "\", info=\"");
  http_html_escape(out, group->info);
  cat_str(out, "\"<br>");
}

buffer* http_tmpfile_template_format(const char* tmpl, const char* log_text) {
  formatter_def_t table[2] = {};
  table[0].name = "log";
  table[0].kind = FORMATTER_STRING;
  table[0].value.s = log_text ? log_text : "";
  // Ends the table: a further variable goes before this entry, and the array grows with it.
  table[1].kind = FORMATTER_END;
  return formatter(nullptr, tmpl ? tmpl : "", table);
}

void http_template_reply(buffer* out, const char* tmpl, const char* log_text) {
  // Expanded before anything is written, since the header needs the page's final length.
  buffer* page = http_tmpfile_template_format(tmpl, log_text);
  cat_printf(out, "HTTP/1.1 403 Blocked\r\nContent-Length: %zu\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
            page->length);
  cat_buffer(out, page);
  BufferFree(page);
}
