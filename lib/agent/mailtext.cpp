// Mail text helpers: the header-block reader over a spooled message, the
// folding of header values, the envelope address parser and the
// user spec of a mail object. Owns no state. The reader keeps at most
// MAIL_HEADER_LINE_MAX bytes of one logical line (the rest is read and
// dropped), so a message without line ends cannot make it hold the file.
#include "agent/mailtext.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

constexpr size_t kReadPiece = 1024;

bool is_fold_char(char c) { return c == ' ' || c == '\f' || c == '\t' || c == '\v'; }
bool is_value_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void log_error(const char* literal) { do_log(3, 1, "error", getstring(literal), qvn_get_last_strerror()); }

// Appends part without its CRs, keeping the collected text within bounds.
void append_without_cr(std::string* out, const char* part, size_t len) {
  for (size_t i = 0; i < len && out->size() < MAIL_HEADER_LINE_MAX; ++i)
    if (part[i] != '\r') out->push_back(part[i]);
}

}  // namespace

char* read_header_line(_qvn_file_t_* file) {
  int64_t pos = qvn_file_seek(file, 0, 1);
  if (pos < 0) {
    log_error("IDBA_ERROR_FILE_GETPOS|Cannot get file position: %s");
    return nullptr;
  }
  std::string line;
  char piece[kReadPiece];
  ssize_t got;
  while ((got = qvn_file_read(file, piece, sizeof piece)) > 0) {
    const char* lf = static_cast<const char*>(memchr(piece, '\n', static_cast<size_t>(got)));
    const size_t len = lf ? static_cast<size_t>(lf - piece) + 1 : static_cast<size_t>(got);
    pos += static_cast<int64_t>(len);
    if (!lf) {
      append_without_cr(&line, piece, len);
      continue;
    }
    if (qvn_file_seek(file, pos, 0) < 0) {
      log_error("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s");
      return nullptr;
    }
    append_without_cr(&line, piece, len);
    // A line cut at the bound has lost its LF; the logical line still ends here.
    if (line.back() != '\n') line.back() = '\n';
    if (line == "\n") break;
    // Only a line that starts with a blank continues the header.
    char next;
    const ssize_t peek = qvn_file_read(file, &next, 1);
    if (peek == 1 && qvn_file_seek(file, pos, 0) >= 0 && is_fold_char(next)) continue;
    // After end of file or a failed look-ahead the position is put back as
    // well, so the next line starts where this one ended.
    if (peek != 1) qvn_file_seek(file, pos, 0);
    break;
  }
  if (got < 0) {
    log_error("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s");
    return nullptr;
  }
  return xstrdup(line.c_str());
}

int read_headers(variable* table, _qvn_file_t_* file) {
  if (qvn_file_seek(file, 0, 0) < 0) {
    log_error("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s");
    return -1;
  }
  bool envelope = false;
  for (;;) {
    char* raw = read_header_line(file);
    if (!raw) return -1;
    size_t len = strlen(raw);
    if (len && raw[len - 1] == '\n') raw[--len] = '\0';
    if (len == 0) {
      free(raw);
      return 0;
    }
    if (table) {
      const std::string_view line(raw, len);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        raw[colon] = '\0';
        const char* value = raw + colon + 1;
        while (is_value_space(*value)) ++value;
        variable* row = table;
        while (row->name && strcasecmp(row->name, raw) != 0) ++row;
        if (row->name) {
          if (row->type != VAR_PSTR) abort();  // p->type == VAR_PSTR
          char** slot = static_cast<char**>(row->value);
          if (!*slot) *slot = xstrdup(value);
        }
      } else {
        if (line == "external" || line.starts_with("rcvdfrom"))
          envelope = true;
        else if (!envelope)
          do_log(2, 2, "warning", "%s", getstring("IDBA_NO_COLON_IN_MAIL_HEADER|No colon in message header"));
        if (line == "env-end") envelope = false;
      }
    }
    free(raw);
  }
}

void join_multiline(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in;) {
    if (*in != '\n') {
      *out++ = *in++;
      continue;
    }
    ++in;
    while (*in == ' ' || *in == '\t' || *in == '\r' || *in == '\n') ++in;
    *out++ = ' ';
  }
  *out = '\0';
}

char* parse_mailaddr(const char* argument) {
  if (!argument) return nullptr;
  const char* start = argument;
  while (*start == '<' || *start == ' ' || *start == '\t' || *start == '\r' || *start == '\n' || *start == '\f' ||
         *start == '\v')
    ++start;
  size_t len = 0;
  while (start[len] && start[len] != '>' && !strchr(" \t\r\n\f\v", start[len])) ++len;
  if (len == 0) return nullptr;
  return xstrndup(start, len);
}

char* UserSpecCreateMail(const char* recipient, const char* sender) {
  if (!recipient) recipient = "";
  if (!sender) sender = "";
  if (!*recipient && !*sender) return nullptr;
  char* spec = nullptr;
  xasprintf(&spec, "%s|%s", recipient, sender);
  return spec;
}
