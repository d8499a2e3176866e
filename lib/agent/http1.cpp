// The HTTP/1 head reader: one state per place in the line grammar, one byte
// at a time, so that a head split anywhere reads as the same head. Parsed
// pieces go to the head's text; a field is judged when its line ends (its
// name classified, a framing field's value read), the head when its empty
// line comes.
#include "agent/http1.h"

#include <algorithm>
#include <array>

#include "misc/xalloc.h"

namespace {

// Works on fixed ASCII ranges, so the locale plays no part and bytes from 0x80 up fail. Callers
// cast to unsigned char first.
constexpr bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\t'; }
// A byte of a request target: visible ASCII or beyond ASCII.
constexpr bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7f; }

// ASCII letters only; '_' and bytes from 0x80 up come back as they are.
constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

struct known_name {
  std::string_view name;
  http1_name id;
};
// Spelled with '-', which the fold in classify relies on. Letter case is free, since both sides
// are lowered when compared. The array's size has to follow the number of entries.
constexpr std::array<known_name, 22> kNames{{
    {"Content-Length", HTTP1_CONTENT_LENGTH},
    {"Transfer-Encoding", HTTP1_TRANSFER_ENCODING},
    {"Host", HTTP1_HOST},
    {"Connection", HTTP1_CONNECTION},
    {"Proxy-Connection", HTTP1_PROXY_CONNECTION},
    {"Keep-Alive", HTTP1_KEEP_ALIVE},
    {"TE", HTTP1_TE},
    {"Trailer", HTTP1_TRAILER},
    {"Upgrade", HTTP1_UPGRADE},
    {"Expect", HTTP1_EXPECT},
    {"Content-Encoding", HTTP1_CONTENT_ENCODING},
    {"Content-Type", HTTP1_CONTENT_TYPE},
    {"Accept", HTTP1_ACCEPT},
    {"Accept-Encoding", HTTP1_ACCEPT_ENCODING},
    {"Range", HTTP1_RANGE},
    {"If-Range", HTTP1_IF_RANGE},
    {"Accept-Ranges", HTTP1_ACCEPT_RANGES},
    {"Content-Range", HTTP1_CONTENT_RANGE},
    {"Max-Forwards", HTTP1_MAX_FORWARDS},
    {"X-Forwarded-For", HTTP1_X_FORWARDED_FOR},
    {"Authorization", HTTP1_AUTHORIZATION},
    {"Proxy-Authorization", HTTP1_PROXY_AUTHORIZATION},
}};

// The id of a name; with fold, '_' counts as '-' (and only a name that
// needed the fold is a look-alike).
http1_name classify(std::string_view name, bool fold) {
  for (const known_name& k : kNames) {
    if (k.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); i++) {
      unsigned char c = lower((unsigned char)name[i]);
      // The fold touches the received name and not the table's, so "Content_Length" matches with
      // fold and fails without it.
      if (fold && c == '_') c = '-';
      same = c == lower((unsigned char)k.name[i]);
    }
    if (same) return k.id;
  }
  return HTTP1_OTHER;
}

// The result still points into the caller's storage. codings_add needs that, as it turns such a
// view back into an offset in the head's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws((unsigned char)s.back())) s.remove_suffix(1);
  return s;
}

// A Content-Length value: one or more elements of decimal digits that are
// all the same number (RFC 9110 8.6); -1 for anything else.
int64_t length_value(std::string_view v) {
  // -1 doubles as "no element yet", which no parsed number can equal. "5, 5" gives 5; "5, 6", "+5"
  // and an empty value give -1.
  int64_t value = -1;
  std::string_view e;
  bool any = false;
  while (http1_list_next(&v, &e)) {
    any = true;
    // Eighteen digits stay below 10^18, which fits an int64_t, so the sum below cannot overflow. A
    // longer element is refused even if its extra digits are leading zeros.
    if (e.size() > 18 || e.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    int64_t n = 0;
    for (char c : e) n = n * 10 + (c - '0');
    if (value != -1 && n != value) return -1;
    value = n;
  }
  return any ? value : -1;
}

// A transfer-coding's parameters after its name: ";" name "=" (token or
// quoted string), with white space around the ";" and "=".
bool parameters_valid(std::string_view p) {
  // Each round takes one parameter off the front. An empty string, meaning no parameters, is
  // valid; a lone ";" is not, because no "=" follows it.
  while (!p.empty()) {
    p = trim(p);
    if (p.empty() || p.front() != ';') return false;
    p = trim(p.substr(1));
    // The first "=" ends the name. In ";a;b=1" the name would be "a;b", which is no token, so a
    // parameter without a value is refused.
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !http1_is_token(trim(p.substr(0, eq)))) return false;
    p = trim(p.substr(eq + 1));
    if (!p.empty() && p.front() == '"') {
      size_t i = 1;
      // Starts after the opening quote. A backslash skips the byte it escapes, so \" does not end
      // the string.
      for (; i < p.size() && p[i] != '"'; i++)
        if (p[i] == '\\') i++;
      // No closing quote was found. After a trailing backslash i can be one past the size, hence
      // >= and not ==.
      if (i >= p.size()) return false;
      p.remove_prefix(i + 1);
    } else {
      size_t end = 0;
      while (end < p.size() && is_tchar((unsigned char)p[end])) end++;
      if (!end) return false;
      p.remove_prefix(end);
    }
  }
  return true;
}

// Makes a refusal stick: http1_read repeats the same reason for every later call until the reader
// is reset. Returning the reason lets callers refuse and return in one statement.
http1_result refuse(http1_reader* r, http1_result why) {
  r->state = http1_state::refused;
  r->refusal = why;
  return why;
}

// Spans are offsets and not pointers because the text may move while it grows. The piece runs from
// at to the current end, so this has to be called before anything else is appended.
http1_span span_from(const http1_head& h, size_t at) { return {(uint32_t)at, (uint32_t)(h.text.size() - at)}; }

// The version word, one byte at a time: the protocol's name, "/", a digit,
// ".", a digit (for an answer "HTTP/1.").
bool version_byte(http1_reader* r, unsigned char c) {
  // With a protocol of "HTTP", n is 4: positions 0 to 3 are the letters, 4 the "/", 5 the major
  // digit, 6 the "." and 7 the minor digit. A byte at position 8 fails.
  const size_t n = r->protocol.size();
  size_t pos = r->version_pos++;
  bool ok;
  if (pos < n)
    ok = c == (unsigned char)r->protocol[pos];
  else if (pos == n)
    ok = c == '/';
  else if (pos == n + 1)
    ok = r->head.kind == HTTP1_RESPONSE ? c == '1' : (c >= '0' && c <= '9');
  else if (pos == n + 2)
    ok = c == '.';
  else if (pos == n + 3)
    ok = c >= '0' && c <= '9';
  else
    ok = false;
  if (ok) r->head.text.push_back((char)c);
  return ok;
}

// version_byte takes no byte beyond this length, so equality means the whole word was matched and
// not just a beginning of it.
bool version_whole(const http1_reader* r) { return r->version_pos == r->protocol.size() + 4; }

// Call it only once version_whole holds: the digits are found by counting from the end, at v[5]
// and v[7] in "HTTP/1.1".
void version_done(http1_reader* r) {
  http1_head& h = r->head;
  h.version = span_from(h, r->piece_at);
  std::string_view v = http1_str(h, h.version);
  h.major = v[v.size() - 3] - '0';
  h.minor = v[v.size() - 1] - '0';
}

// Transfer-Encoding's codings join the ones before (several fields make one
// list).
http1_result codings_add(http1_reader* r, const http1_field& f) {
  // The views below point into h.text, so nothing may be appended to the text while this loop
  // runs.
  http1_head& h = r->head;
  std::string_view v = http1_field_value(h, f), e;
  // Remembered so that a field adding nothing, such as an empty value or ",", is told apart from
  // codings left by an earlier field.
  const size_t before = h.codings.size();
  while (http1_list_next(&v, &e)) {
    std::string_view name = http1_element_name(e);
    size_t semi = e.find(';');
    if (!http1_is_token(name) || !parameters_valid(semi == std::string_view::npos ? "" : e.substr(semi)))
      return refuse(r, HTTP1_BAD_CODING);
    for (const http1_span& s : h.codings)
      if (http1_equals_nocase(http1_str(h, s), "chunked") && http1_equals_nocase(name, "chunked"))
        return refuse(r, HTTP1_BAD_CODING);  // chunked twice
    // Chunked before another coding: the body's end is not chunked's.
    if (!h.codings.empty() && http1_equals_nocase(http1_str(h, h.codings.back()), "chunked") &&
        h.kind == HTTP1_REQUEST)
      return refuse(r, HTTP1_BAD_CODING);
    // The pointer difference is the name's offset in the text. Parameters are checked above but
    // not kept in the span.
    h.codings.push_back({(uint32_t)(name.data() - h.text.data()), (uint32_t)name.size()});
  }
  // A field that names no coding frames the body differently for each
  // receiver.
  if (h.codings.size() == before) return refuse(r, HTTP1_BAD_CODING);
  // Worked out again for each field, as the last coding decides: "gzip, chunked" sets it, while an
  // answer's "chunked, gzip" clears it.
  h.chunked = http1_equals_nocase(http1_str(h, h.codings.back()), "chunked");
  return HTTP1_MORE;
}

// A field line ended: the field is judged and kept, or dropped.
http1_result field_done(http1_reader* r) {
  http1_head& h = r->head;
  http1_field& f = h.fields.back();
  // Cuts the trailing white space that the value state stored before it could know that the line
  // would end there.
  h.text.resize(r->value_end);
  f.value = {(uint32_t)r->piece_at, (uint32_t)(r->value_end - r->piece_at)};
  std::string_view name = http1_field_name(h, f);
  f.id = classify(name, false);
  // The exact match goes first, so a correctly spelled name is kept. "Content_Length" is dropped
  // because another receiver might read it as the real field; "X_Custom" resembles no known name
  // and stays as HTTP1_OTHER.
  if (f.id == HTTP1_OTHER && name.find('_') != std::string_view::npos && classify(name, true) != HTTP1_OTHER) {
    // Cutting the text back to the name's start removes name and value together. f refers to the
    // element popped next, so it must not be used after that.
    h.text.resize(f.name.at);
    h.fields.pop_back();
    h.dropped++;
    return HTTP1_MORE;
  }
  if (f.id == HTTP1_CONTENT_LENGTH) {
    int64_t n = length_value(http1_field_value(h, f));
    // A repeated field is accepted if it gives the same number; two different lengths would leave
    // the body's end open to doubt.
    if (n < 0 || (h.content_length >= 0 && n != h.content_length)) return refuse(r, HTTP1_BAD_LENGTH);
    h.content_length = n;
  } else if (f.id == HTTP1_TRANSFER_ENCODING) {
    return codings_add(r, f);
  }
  return HTTP1_MORE;
}

// The head's empty line: what the fields framed together is judged.
http1_result head_done(http1_reader* r) {
  http1_head& h = r->head;
  // Set before the check because refuse() replaces the state; the other way round, a refused head
  // would read as done.
  r->state = http1_state::done;
  // A request's body must end where chunked ends it.
  if (h.kind == HTTP1_REQUEST && !h.codings.empty() && !h.chunked) return refuse(r, HTTP1_BAD_CODING);
  return HTTP1_DONE;
}

// The name's length stays 0 until the name state meets the end of the name. field_done later works
// on this last element.
void start_field(http1_reader* r) {
  http1_head& h = r->head;
  r->piece_at = h.text.size();
  h.fields.push_back(http1_field{{(uint32_t)r->piece_at, 0}, {}, HTTP1_OTHER});
}

// One byte in the current state; HTTP1_MORE to go on.
http1_result step(http1_reader* r, unsigned char c) {
  // Separators are not stored: "GET / HTTP/1.1" becomes "GET/HTTP/1.1" in the text, with the
  // method at 0 (3 bytes), the target at 3 (1 byte) and the version at 4 (8 bytes).
  http1_head& h = r->head;
  const bool request = h.kind == HTTP1_REQUEST;
  switch (r->state) {
    case http1_state::first:
      if (request) {
        if (c == '\r') { r->state = http1_state::empty_lf; return HTTP1_MORE; }
        // An empty first line stands in for the request line: start_empty is set, the method,
        // target and version stay empty, and fields are read next. Each move to field_start
        // restarts line_len, so that line_max bounds single lines.
        if (c == '\n') { h.start_empty = true; r->state = http1_state::field_start; r->line_len = 0; return HTTP1_MORE; }
        if (!is_tchar(c)) return refuse(r, HTTP1_BAD_START_LINE);
        r->piece_at = 0;
        h.text.push_back((char)c);
        r->state = http1_state::method;
        return HTTP1_MORE;
      }
      r->piece_at = 0;
      r->version_pos = 0;
      r->state = http1_state::version;
      // An answer has no piece before the version, so this first byte already belongs to it and is
      // matched at once.
      return version_byte(r, c) ? HTTP1_MORE : refuse(r, HTTP1_BAD_START_LINE);
    case http1_state::empty_lf:
      if (c != '\n') return refuse(r, HTTP1_BARE_CR);
      h.start_empty = true;
      r->state = http1_state::field_start;
      r->line_len = 0;
      return HTTP1_MORE;
    case http1_state::method:
      if (is_tchar(c)) { h.text.push_back((char)c); return HTTP1_MORE; }
      if (c != ' ') return refuse(r, HTTP1_BAD_START_LINE);
      h.method = span_from(h, r->piece_at);
      r->piece_at = h.text.size();
      r->state = http1_state::target;
      return HTTP1_MORE;
    case http1_state::target:
      if (is_target_char(c)) { h.text.push_back((char)c); return HTTP1_MORE; }
      // A second space after the method arrives here with nothing stored for the target and is
      // refused; one space separates the pieces.
      if (c != ' ' || h.text.size() == r->piece_at) return refuse(r, HTTP1_BAD_START_LINE);
      h.target = span_from(h, r->piece_at);
      r->piece_at = h.text.size();
      r->version_pos = 0;
      r->state = http1_state::version;
      return HTTP1_MORE;
    case http1_state::version:
      // A line may end in CR LF or in LF alone. A CR leads to a state that accepts nothing but LF.
      if (request && (c == '\r' || c == '\n')) {
        if (!version_whole(r)) return refuse(r, HTTP1_BAD_START_LINE);
        version_done(r);
        if (c == '\n') { r->state = http1_state::field_start; r->line_len = 0; return HTTP1_MORE; }
        r->state = http1_state::start_lf;
        return HTTP1_MORE;
      }
      if (!request && c == ' ') {
        if (!version_whole(r)) return refuse(r, HTTP1_BAD_START_LINE);
        version_done(r);
        r->piece_at = h.text.size();
        r->state = http1_state::status;
        return HTTP1_MORE;
      }
      return version_byte(r, c) ? HTTP1_MORE : refuse(r, HTTP1_BAD_START_LINE);
    case http1_state::status: {
      size_t digits = h.text.size() - r->piece_at;
      // A fourth digit falls through to the next test, which refuses it. "20" followed by a space
      // fails there too, having two digits.
      if (c >= '0' && c <= '9' && digits < 3) { h.text.push_back((char)c); return HTTP1_MORE; }
      if (digits != 3 || (c != ' ' && c != '\r' && c != '\n')) return refuse(r, HTTP1_BAD_START_LINE);
      std::string_view code = std::string_view(h.text).substr(r->piece_at);
      h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      r->piece_at = h.text.size();
      // Set now because the line may end right after the code, in which case the reason state is
      // not entered.
      h.reason = {(uint32_t)r->piece_at, 0};
      if (c == ' ') { r->state = http1_state::reason; return HTTP1_MORE; }
      if (c == '\n') { r->state = http1_state::field_start; r->line_len = 0; return HTTP1_MORE; }
      r->state = http1_state::start_lf;
      return HTTP1_MORE;
    }
    case http1_state::reason:
      if (c == '\r' || c == '\n') {
        h.reason = span_from(h, r->piece_at);
        if (c == '\n') { r->state = http1_state::field_start; r->line_len = 0; return HTTP1_MORE; }
        r->state = http1_state::start_lf;
        return HTTP1_MORE;
      }
      // A NUL is the one byte refused in a reason; others are kept as received.
      if (c == 0) return refuse(r, HTTP1_BAD_VALUE);
      h.text.push_back((char)c);
      return HTTP1_MORE;
    case http1_state::start_lf:
      if (c != '\n') return refuse(r, HTTP1_BARE_CR);
      r->state = http1_state::field_start;
      r->line_len = 0;
      return HTTP1_MORE;
    case http1_state::field_start:
      if (c == '\r') { r->state = http1_state::end_lf; return HTTP1_MORE; }
      if (c == '\n') return head_done(r);
      // A line folded onto the one before, or white space before the first
      // field: a receiver may join it to the line before, or not.
      if (is_ws(c)) return refuse(r, HTTP1_FOLD);
      if (!is_tchar(c)) return refuse(r, HTTP1_BAD_NAME);
      start_field(r);
      h.text.push_back((char)c);
      r->state = http1_state::name;
      return HTTP1_MORE;
    case http1_state::name:
      if (is_tchar(c)) { h.text.push_back((char)c); return HTTP1_MORE; }
      // In an answer, white space may end the name. It is not stored, so "Server :" gives the name
      // "Server".
      if (c == ':' || (!request && is_ws(c))) {
        h.fields.back().name = span_from(h, r->piece_at);
        r->state = c == ':' ? http1_state::value_lead : http1_state::name_space;
        // Both marks start at the value's place. If the value is empty or all white space,
        // value_end stays there and field_done gets a length of 0.
        r->piece_at = r->value_end = h.text.size();
        return HTTP1_MORE;
      }
      // A server must refuse a request whose name has white space before
      // its colon; a proxy takes an answer's name without it.
      if (is_ws(c)) return refuse(r, HTTP1_SPACE_BEFORE_COLON);
      return refuse(r, HTTP1_BAD_NAME);
    case http1_state::name_space:
      if (is_ws(c)) return HTTP1_MORE;
      if (c != ':') return refuse(r, HTTP1_BAD_NAME);
      r->state = http1_state::value_lead;
      return HTTP1_MORE;
    case http1_state::value_lead:
      if (is_ws(c)) return HTTP1_MORE;
      // The first byte that is not white space belongs to the value or ends the line, so it is
      // handled by the next state and not consumed here.
      r->state = http1_state::value;
      [[fallthrough]];
    case http1_state::value:
      if (c == '\r') { r->state = http1_state::field_lf; return HTTP1_MORE; }
      if (c == '\n') {
        // The state moves on before field_done, which may refuse the field; setting it afterwards
        // would undo the refusal.
        r->state = http1_state::field_start;
        r->line_len = 0;
        return field_done(r);
      }
      if (c == 0) return refuse(r, HTTP1_BAD_VALUE);
      h.text.push_back((char)c);
      // Moves past non-blank bytes only: for "a b  " it ends after the b, keeping the inner space
      // and leaving the last two to be cut.
      if (!is_ws(c)) r->value_end = h.text.size();
      return HTTP1_MORE;
    case http1_state::field_lf:
      if (c != '\n') return refuse(r, HTTP1_BARE_CR);
      r->state = http1_state::field_start;
      r->line_len = 0;
      return field_done(r);
    case http1_state::end_lf:
      if (c != '\n') return refuse(r, HTTP1_BARE_CR);
      return head_done(r);
    case http1_state::done:
      return HTTP1_DONE;
    case http1_state::refused:
      return r->refusal;
  }
  return refuse(r, HTTP1_BAD_START_LINE);
}

}  // namespace

// The texts are constants for logs and messages; the caller does not free them.
const char* http1_result_text(http1_result r) {
  switch (r) {
    case HTTP1_MORE: return "incomplete head";
    case HTTP1_DONE: return "complete head";
    case HTTP1_BARE_CR: return "bare CR";
    case HTTP1_BAD_START_LINE: return "no request or status line";
    case HTTP1_FOLD: return "folded header line";
    case HTTP1_BAD_NAME: return "bad header name";
    case HTTP1_SPACE_BEFORE_COLON: return "white space before a header's colon";
    case HTTP1_BAD_VALUE: return "NUL in a header";
    case HTTP1_BAD_LENGTH: return "bad or differing Content-Length";
    case HTTP1_BAD_CODING: return "bad Transfer-Encoding";
    case HTTP1_LINE_TOO_LONG: return "header line too long";
    case HTTP1_HEAD_TOO_LARGE: return "header too large";
  }
  return "unknown";
}

// Gives the first match in order of arrival. Dropped look-alikes are not in the list. The pointer
// goes into h.fields, so it does not outlast a reset of the head.
const http1_field* http1_find(const http1_head& h, http1_name id) {
  for (const http1_field& f : h.fields)
    if (f.id == id) return &f;
  return nullptr;
}

http1_body http1_framing(const http1_head& h) {
  // Codings go before Content-Length, so a head carrying both is framed by its codings, though
  // content_length keeps its value. The status is not looked at: an answer that has no body
  // because of its status or its request is for the caller to recognise.
  if (!h.codings.empty()) return h.chunked ? HTTP1_BODY_CHUNKED : HTTP1_BODY_CLOSE;
  if (h.content_length >= 0) return HTTP1_BODY_LENGTH;
  return h.kind == HTTP1_REQUEST ? HTTP1_BODY_NONE : HTTP1_BODY_CLOSE;
}

// Sets what a reset leaves alone: the kind, the protocol and the two limits. The reader can then
// take one head after another with http1_reader_reset between them.
void http1_reader_init(http1_reader* r, http1_kind kind, std::string_view protocol, size_t line_max,
                       size_t head_max) {
  r->protocol = protocol;
  r->line_max = line_max;
  r->head_max = head_max;
  r->head.kind = kind;
  http1_reader_reset(r);
}

http1_reader* http1_reader_new(http1_kind kind, std::string_view protocol, size_t line_max, size_t head_max) {
  auto* r = new http1_reader;
  http1_reader_init(r, kind, protocol, line_max, head_max);
  return r;
}

void http1_reader_free(http1_reader* r) { delete r; }

void http1_reader_reset(http1_reader* r) {
  http1_head& h = r->head;
  h.text.clear();
  h.method = h.target = h.version = h.reason = http1_span{};
  h.major = h.minor = h.status = 0;
  h.start_empty = false;
  h.fields.clear();
  // -1 means no Content-Length was seen, as 0 is a valid length.
  h.content_length = -1;
  h.codings.clear();
  h.chunked = false;
  h.dropped = 0;
  h.size = 0;
  r->state = http1_state::first;
  r->refusal = HTTP1_MORE;
  r->line_len = r->piece_at = r->value_end = r->version_pos = 0;
}

// On HTTP1_DONE, *used counts the final LF, so data + *used is where the body or the next bytes
// begin. On a refusal it includes the byte refused. A finished or refused reader consumes nothing
// until it is reset.
http1_result http1_read(http1_reader* r, const char* data, size_t len, size_t* used) {
  *used = 0;
  if (r->state == http1_state::done) return HTTP1_DONE;
  if (r->state == http1_state::refused) return r->refusal;
  for (size_t i = 0; i < len; i++) {
    *used = i + 1;
    // Counted before the byte is judged, line end included: with line_max 10, eight characters and
    // CR LF pass, and an eleventh byte is refused.
    if (++r->line_len > r->line_max) return refuse(r, HTTP1_LINE_TOO_LONG);
    if (++r->head.size > r->head_max) return refuse(r, HTTP1_HEAD_TOO_LARGE);
    http1_result res = step(r, (unsigned char)data[i]);
    if (res != HTTP1_MORE) return res;
  }
  return HTTP1_MORE;
}

bool http1_list_next(std::string_view* rest, std::string_view* element) {
  // Goes round again for empty elements, so "a,,b" yields "a" and "b". With nothing left it
  // returns false and leaves *element untouched.
  while (!rest->empty()) {
    // A comma inside a quoted string is no separator.
    size_t i = 0;
    bool quoted = false;
    for (; i < rest->size(); i++) {
      char c = (*rest)[i];
      // Skips the escaped byte, so that \" does not close the string. This can push i past the
      // end, which the min calls below make up for.
      if (quoted && c == '\\') {
        i++;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        break;
      }
    }
    std::string_view e = trim(rest->substr(0, std::min(i, rest->size())));
    // Takes the comma along with the element. A quoted string left open runs to the end of the
    // list, leaving rest empty.
    rest->remove_prefix(std::min(i + 1, rest->size()));
    if (!e.empty()) {
      *element = e;
      return true;
    }
  }
  return false;
}

// "gzip;q=1" gives "gzip". Without a ";" find returns npos and the whole element is taken.
std::string_view http1_element_name(std::string_view element) { return trim(element.substr(0, element.find(';'))); }

bool http1_is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar((unsigned char)c)) return false;
  return true;
}

bool http1_equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) return false;
  return true;
}

// Parameters are ignored and case does not matter: "Keep-Alive, Close" has "close". value is a
// copy of the view, so the caller's own is not used up.
bool http1_list_has(std::string_view value, std::string_view token) {
  std::string_view e;
  while (http1_list_next(&value, &e))
    if (http1_equals_nocase(http1_element_name(e), token)) return true;
  return false;
}

void http1_append_field(buffer* out, std::string_view name, std::string_view value) {
  // An empty value skips its append and leaves "Name: " before the line end. A failed append ends
  // the program, so callers have no error to check.
  if (!BufferCat(out, name.data(), name.size()) || !BufferCat(out, ": ", 2) ||
      (!value.empty() && !BufferCat(out, value.data(), value.size())) || !BufferCat(out, "\r\n", 2))
    xalloc_die();
}
