// The IMAP protocol hooks of tolva_imap (see imap.h). Literals of any size
// pass through the spools in pieces; a scanned literal is complete on disk
// before the client gets any of it. The kind of a server literal is taken
// from the item right before its announcement, so an earlier item of the
// same response line cannot make a message pass unscanned. Client command
// lines are bounded (an overlong one ends the connection); an overlong
// server line is relayed in parts, its end still examined. Credentials (the
// arguments and literals of LOGIN, every line of an AUTHENTICATE exchange
// after its command words) never reach a debug or warning line. The client's
// bytes after a literal announcement, and during an AUTHENTICATE exchange,
// are held until the server has said what they are: its "+" makes them the
// literal (or the one line of credentials it asked for), its tagged answer
// makes them the client's next commands. A non-synchronizing literal goes to
// the server as a synchronizing one, so that the server's "+" decides there
// too; a command that the server refused can never hide commands in the
// bytes the agent took for its literal.
#include "tolva_imap/imap.h"

#include <atomic>
#include <cassert>
#include <ctime>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "agent/commands.h"
#include "agent/mailtext.h"
#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/str.h"

namespace {

// Bytes of an overlong server line kept for the examination of its end: the
// item that names a literal stands right before the announcement.
constexpr size_t kServerTailKept = 1024;
constexpr int64_t kMaxLiteral = 2147483647;

std::atomic<int64_t> g_partial_stamp{0};
std::atomic<int64_t> g_invalid_stamp{0};

imap_ext* ext(proxy_connection* c) { return static_cast<imap_ext*>(c->ext); }

void queue(buffer* out, const char* text, size_t n) {
  if (n && !BufferCat(out, text, n)) xalloc_die();
}

int white(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Case-insensitive search of needle in [from, end).
const char* find_nocase(const char* from, const char* end, const char* needle) {
  size_t n = strlen(needle);
  for (const char* p = from; p + n <= end; p++)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

// The last occurrence of needle that starts before end.
const char* rfind_nocase(const char* from, const char* end, const char* needle) {
  const char* last = nullptr;
  for (const char* p = find_nocase(from, end, needle); p; p = find_nocase(p + 1, end, needle)) last = p;
  return last;
}

// The FETCH items whose section the agent reads; BINARY sections come
// decoded by the server and are never joined to a MIME header.
struct fetch_key {
  const char* word;
  int binary;
};
constexpr fetch_key kFetchKeys[] = {{"BODY[", 0}, {"BODY.PEEK[", 0}, {"BINARY[", 1}, {"BINARY.PEEK[", 1}};

int item_start(const char* line, const char* p) { return p == line || p[-1] == ' ' || p[-1] == '(' || p[-1] == '\t'; }

// The first of the items above in [from, end) that begins a word.
const char* next_item(const char* line, const char* from, const char* end, const fetch_key** key) {
  const char* best = nullptr;
  for (const auto& k : kFetchKeys) {
    for (const char* p = find_nocase(from, end, k.word); p; p = find_nocase(p + 1, end, k.word)) {
      if (!item_start(line, p)) continue;
      if (!best || p < best) best = p, *key = &k;
      break;
    }
  }
  return best;
}

// The last of the items above before end that begins a word.
const char* last_item(const char* line, const char* end, const fetch_key** key) {
  const char* best = nullptr;
  for (const auto& k : kFetchKeys) {
    const char* last = nullptr;
    for (const char* p = find_nocase(line, end, k.word); p; p = find_nocase(p + 1, end, k.word))
      if (item_start(line, p)) last = p;
    if (last && (!best || last > best)) best = last, *key = &k;
  }
  return best;
}

// The literal announcement at the end of a line: 1 with the size and the
// offset of its "{", 0 for none, -1 for a malformed one, -2 for one of more
// bytes than the agent takes in (both logged). The peer reads an oversized
// one as a literal all the same: its bytes are no lines.
int announcement(const char* line, size_t n, int allow_plus, int64_t* size, size_t* offset) {
  size_t end = n;
  if (end && line[end - 1] == '\n') end--;
  if (end && line[end - 1] == '\r') end--;
  if (end == n || end == 0 || line[end - 1] != '}') return 0;
  const char* open = static_cast<const char*>(memrchr(line, '{', end));
  if (!open) return 0;
  const char* p = open + 1;
  const char* close = line + end - 1;
  if (allow_plus && close > p && close[-1] == '+') close--;
  int64_t v = 0;
  int ok = p < close, big = 0;
  for (const char* q = p; q < close && ok; q++) {
    if (!isdigit((unsigned char)*q)) ok = 0;
    else if ((v = v * 10 + (*q - '0')) > kMaxLiteral) ok = 0, big = 1;
  }
  if (!ok) {
    std::string text(open, (size_t)(line + end - open));
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"), text.c_str());
    return big ? -2 : -1;
  }
  *size = v;
  *offset = (size_t)(open - line);
  return 1;
}

// The second word of a command line (after its tag), for the credential rules.
int command_is(const char* line, const char* word) {
  size_t n = strlen(line);
  size_t k = proxy_after_word(line, n, 1);
  while (k < n && (line[k] == ' ' || line[k] == '\t')) k++;
  size_t w = strlen(word);
  return k + w <= n && strncasecmp(line + k, word, w) == 0 && (k + w == n || white(line[k + w]));
}

size_t client_secret_from(proxy_connection* c, const char* line, size_t n) {
  imap_ext* e = ext(c);
  if (e->auth || (e->login && e->cphase != 0)) return 0;
  if (e->cphase == 0 && (command_is(line, "LOGIN") || command_is(line, "AUTHENTICATE")))
    return proxy_after_word(line, n, 2);
  return n;
}

void log_client(proxy_connection* c, const char* text, size_t n, size_t secret_from) {
  if (!proxy_debug_comm()) return;
  proxy_log_text t;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "C[%d] phase[%d]: [%zu][%s]", c->c_fd, ext(c)->cphase, n,
         proxy_redact(&t, text, n, secret_from));
}

void rate_limited(std::atomic<int64_t>* stamp, const char* format, const char* arg) {
  int64_t now = proxy_now();
  if (now - stamp->load(std::memory_order_relaxed) <= 60) return;
  stamp->store(now, std::memory_order_relaxed);
  do_log(2, LOG_CLASS_WARNING, "warning", format, arg);
}

// A line of an APPEND that names a piece of a message as a URL: CATENATE
// would make a message of it on the server, and pieces scanned one by one
// could each pass.
int partial_url(const char* line, size_t n) { return find_nocase(line, line + n, ";PARTIAL=") != nullptr; }

void partial_refused() {
  rate_limited(&g_partial_stamp, getstring("IDBA_PARTIAL_TRANSFER_IS_NOT_ALLOWED|Partial transfer is not allowed"),
               nullptr);
}

void truncate_file(_qvn_file_t_* f) {
  if (qvn_file_truncate(f, 0) != 0 || qvn_file_seek(f, 0, SEEK_SET) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_CLEAN|Cannot clean temporary file: %s"),
           qvn_get_last_strerror());
    _exit(74);
  }
}

int server_line(proxy_connection* c);

// Client bytes held for the server's word go through the client hook again
// (where they are held anew once the next literal or exchange waits).
int release_held(proxy_connection* c) { return proxy_release_held(c, ext(c)->held, cs_client_process_line); }

// A continuation request: the literal that waits is taken, or the
// authentication exchange gets one line.
int continuation(proxy_connection* c, const char* line, size_t n) {
  imap_ext* e = ext(c);
  if (e->lit_wait) {
    // The client that announced a non-synchronizing literal asked for no "+".
    if (!e->lit_nonsync) queue(c->c_out, line, n);
    e->lit_wait = e->lit_nonsync = 0;
    e->c_count = 0;
    if (e->c_size == 0) {
      e->c_size = e->c_count = -1;
      e->cphase = 1;
    }
    return release_held(c);
  }
  queue(c->c_out, line, n);
  if (!e->auth) return 0;
  e->auth_due++;
  return release_held(c);
}

// A tagged answer. The answer to the command whose literal or exchange waits
// ends the wait: the held bytes are the client's next commands.
int tagged_answer(proxy_connection* c, std::string* line) {
  imap_ext* e = ext(c);
  size_t t = proxy_after_word(line->data(), line->size(), 1);
  size_t s = t;
  while (s < line->size() && ((*line)[s] == ' ' || (*line)[s] == '\t')) s++;
  // The oldest open command of that tag has its answer (a client may use a
  // tag more than once).
  int answered = 0;
  for (auto it = e->open->begin(); it != e->open->end(); ++it) {
    if (it->size() == t && memcmp(it->data(), line->data(), t) == 0) {
      e->open->erase(it);
      answered = 1;
      break;
    }
  }
  if (e->unavailable && line->size() >= s + 2 && strncasecmp(line->data() + s, "OK", 2) == 0 &&
      (line->size() == s + 2 || white((*line)[s + 2]))) {
    line->replace(s, std::string::npos,
                  "BAD [UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it again later\r\n");
  }
  e->unavailable = 0;
  queue(c->c_out, line->data(), line->size());
  if (!answered || !e->open->empty()) return 0;
  if (e->open_wait) {
    // The command that waited for the others goes to the server now.
    e->open_wait = 0;
    return release_held(c);
  }
  // The command whose literal or exchange waits is the only one open: this
  // is its answer.
  if (!e->lit_wait && !e->auth) return 0;
  if (e->lit_wait) {
    e->lit_wait = e->lit_nonsync = 0;
    e->c_size = e->c_count = -1;
    e->cphase = 0;
    e->login = 0;
  }
  e->auth = e->auth_due = 0;
  return release_held(c);
}

// Held bytes after a literal are examined once the server phase is 1 again.
int resume_held(proxy_connection* c) {
  if (c->phase != 1 || IsBufferEmpty(c->s_line)) return 0;
  const char* s = BufferString(c->s_line);
  if (s[BufferLen(c->s_line) - 1] != '\n') return 0;
  return server_line(c);
}

// The literal of the current server phase is complete.
int literal_done(proxy_connection* c) {
  imap_ext* e = ext(c);
  e->s_size = e->s_count = -1;
  switch (c->phase) {
    case 2:
    case 3:
      c->phase = 1;
      return 0;
    case 4:
      if (e->mime_now) {
        e->mime_now = 0;
        if (e->spool_failed) {
          truncate_file(e->part);
          e->part_pending = 0;
        } else if (imap_addfile(c) != 0) {
          e->spool_failed = 1;
        }
      }
      scan(c);
      return 0;
    case 5:
    case 7:
      scan(c);
      return 0;
    case 9:
      c->phase = 1;
      return 0;
    default:
      abort();
  }
}

// What a response line's literal is, by the item right before its
// announcement: 0 none, 2 unscanned, 3 a numbered body part, 4 a message
// text or header, 5 a whole message, 7 a decoded part, 8 a part's MIME
// header (with the section without its ".MIME" and the offset of the item),
// 9 a partial section; -1 for one too large to take in. A header is
// scanned like a text: the server's header is whatever stands before the
// message's first empty line, all of a message that has none.
int literal_kind(const char* line, int64_t* size, size_t* offset, std::string* section, size_t* item) {
  size_t n = strlen(line);
  const int a = announcement(line, n, 0, size, offset);
  if (a == -2) return -1;
  if (a != 1) return 0;
  const char* brace = line + *offset;
  const fetch_key* key = nullptr;
  const char* at = last_item(line, brace, &key);
  const char* rfc = rfind_nocase(line, brace, "RFC822");
  if (!at || (rfc && rfc > at)) {
    if (!rfc) return 2;
    *item = (size_t)(rfc - line);
    if (white(rfc[6])) return 5;
    if (find_nocase(rfc + 6, brace, "TEXT") || find_nocase(rfc + 6, brace, "HEADER")) return 4;
    return 2;
  }
  const char* sec = at + strlen(key->word);
  const char* close = static_cast<const char*>(memchr(sec, ']', (size_t)(brace - sec)));
  if (!close) close = brace;
  *item = (size_t)(at - line);
  // A section from an offset ("BODY[]<0>"), however the command that asked
  // for it reached the server.
  if (close + 1 < brace && close[1] == '<') return 9;
  if (key->binary) return close == sec ? 5 : 7;
  if (close == sec) return 5;
  if (find_nocase(sec, close, "HEADER") || find_nocase(sec, close, "TEXT")) return 4;
  const char* mime = find_nocase(sec, close, "MIME");
  if (mime) {
    const char* cut = mime > sec && mime[-1] == '.' ? mime - 1 : mime;
    section->assign(sec, (size_t)(cut - sec));
    return 8;
  }
  section->assign(sec, (size_t)(close - sec));
  return 3;
}

// A MIME header literal is the pending part's when it names the part's
// section and nothing but blanks stands between the part and it.
int pending_mime(imap_ext* e, const char* line, const std::string& section, size_t item) {
  if (!e->part_pending || !e->part_section[0] || strcasecmp(section.c_str(), e->part_section) != 0) return 0;
  for (size_t k = 0; k < item; k++)
    if (line[k] != ' ' && line[k] != '\t') return 0;
  return 1;
}

// Text of a response line for the client. The blanks that begin it go when
// an item right after the list's "(" was left out before it.
void relay(proxy_connection* c, const char* text, size_t n) {
  imap_ext* e = ext(c);
  if (e->strip) {
    while (n && (*text == ' ' || *text == '\t')) text++, n--;
    if (n) e->strip = 0;
  }
  if (!n) return;
  queue(c->c_out, text, n);
  e->after_open = text[n - 1] == '(';
}

// The held item of an object that could not be judged is left out of its
// response, so that the client stores nothing in its place, and the
// command's tagged OK becomes BAD [UNAVAILABLE]: a client that gets NO for a
// message may take it for one to skip for good (mbsync does), a failed
// command makes every client fetch it again on its next run.
void leave_out(proxy_connection* c) {
  imap_ext* e = ext(c);
  BufferClear(e->item);
  e->unavailable = 1;
  if (e->after_open) e->strip = 1;
}

// The pending part gets no MIME header: it cannot be scanned as an entity
// and is left out.
void withhold_part(proxy_connection* c) {
  imap_ext* e = ext(c);
  leave_out(c);
  truncate_file(e->part);
  e->part_pending = 0;
  e->part_section[0] = 0;
  e->lit8 = 0;
  e->spool_failed = 0;
  log_mail_scan_action(HOP_ACTION_DEFERRED);
}

// A response line that may announce a literal.
int announce(proxy_connection* c, const char* line, size_t n) {
  imap_ext* e = ext(c);
  int64_t size = -1;
  size_t off = 0;
  std::string section;
  size_t item = 0;
  int kind = literal_kind(line, &size, &off, &section, &item);
  // Its bytes would be read as lines and relayed: the connection ends.
  if (kind < 0) return 1;
  int mime = kind == 8 && pending_mime(e, line, section, item);
  if (e->part_pending && !mime) withhold_part(c);
  // A MIME header that goes with no part the agent holds is scanned alone.
  int p = kind == 8 ? 4 : kind;
  e->mime_now = mime;
  // A scanned literal's announcement is the agent's own; a literal8 marker
  // before it stays with it.
  size_t shown = off;
  int lit8 = off > 0 && line[off - 1] == '~';
  if (lit8) shown--;
  switch (p) {
    case 0:
      relay(c, line, n);
      c->phase = 0;
      return 0;
    case 2:
      relay(c, line, n);
      break;
    case 9: {
      // Pieces of a body scanned one by one could each pass: none is
      // relayed, the item is left out of its response.
      size_t cut = item < shown ? item : shown;
      while (cut > 0 && (line[cut - 1] == ' ' || line[cut - 1] == '\t')) cut--;
      relay(c, line, cut);
      if (e->after_open) e->strip = 1;
      partial_refused();
      break;
    }
    case 3:
      e->part_pending = 1;
      strcpy_m(e->part_section, sizeof e->part_section, section.size() < sizeof e->part_section ? section.c_str() : "");
      [[fallthrough]];
    case 4:
    case 5:
    case 7:
      if (!mime) {
        // The item waits with its literal for the verdict, the blanks
        // before it too: an object left out leaves a valid list behind.
        size_t cut = item < shown ? item : shown;
        while (cut > 0 && (line[cut - 1] == ' ' || line[cut - 1] == '\t')) cut--;
        relay(c, line, cut);
        BufferClear(e->item);
        queue(e->item, line + cut, shown - cut);
        e->lit8 = lit8;
      }
      break;
    default:
      abort();
  }
  c->phase = p;
  e->s_size = size;
  e->s_count = 0;
  if (size == 0) return literal_done(c);
  return 0;
}

// The complete line in the server line buffer, in phase 0 or 1.
int server_line(proxy_connection* c) {
  imap_ext* e = ext(c);
  std::string line(BufferString(c->s_line), BufferLen(c->s_line));
  BufferClear(c->s_line);
  size_t n = line.size();
  if (proxy_debug_comm()) {
    proxy_log_text t;
    do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "S[%d] phase[%d]: [%zu][%s]", c->s_fd, c->phase, n,
           proxy_redact(&t, line.data(), n, e->auth ? proxy_after_word(line.data(), n, 1) : n));
  }
  int r = 0;
  if (c->phase == 0 && find_nocase(line.data(), line.data() + n, "CAPABILITY")) {
    hide_capabilities(&line);
    n = line.size();
  }
  if (e->s_cont) {
    e->s_cont = 0;
    r = announce(c, line.data(), n);
  } else if (c->phase == 1) {
    r = announce(c, line.data(), n);
  } else if (n >= 2 && line[0] == '+' && white(line[1])) {
    r = continuation(c, line.data(), n);
  } else if (n >= 2 && line[0] == '*' && white(line[1])) {
    const char* rest = line.c_str() + 2;
    while (*rest == ' ' || *rest == '\t') rest++;
    if (strncasecmp(rest, "BYE", 3) == 0 && white(rest[3])) queue(c->c_out, line.data(), n);
    else r = announce(c, line.data(), n);
  } else {
    r = tagged_answer(c, &line);
  }
  if (r == 0 && c->phase == 1) r = resume_held(c);
  return r;
}

void* ext_init(proxy_connection* c) {
  auto* e = static_cast<imap_ext*>(xcalloc(1, sizeof(imap_ext)));
  e->tag = BufferInit(0);
  e->own = BufferInit(0);
  e->held = BufferInit(0);
  e->item = BufferInit(0);
  if (!e->tag || !e->own || !e->held || !e->item) xalloc_die();
  e->open = new std::vector<std::string>();
  e->part = qvn_get_temp_file_unlinked("imapbp", e->part_name, sizeof e->part_name, nullptr);
  if (!e->part) exit(73);
  e->c_size = e->c_count = e->s_size = e->s_count = -1;
  (void)c;
  return e;
}

void ext_deinit(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (!e) return;
  BufferFree(e->tag);
  BufferFree(e->own);
  BufferFree(e->held);
  BufferFree(e->item);
  delete e->open;
  if (e->part) qvn_file_close(e->part);
  free(e);
}

void reset_ext(imap_ext* e) {
  BufferClear(e->tag);
  BufferClear(e->own);
  BufferClear(e->held);
  BufferClear(e->item);
  e->cphase = 0;
  e->shutdown = 0;
  e->joined = e->auth = e->login = e->s_cont = e->mime_now = e->lit8 = 0;
  e->auth_due = e->lit_wait = e->lit_nonsync = e->after_open = e->strip = e->unavailable = 0;
  e->open->clear();
  e->open_wait = e->spool_failed = e->append = 0;
  e->c_size = e->c_count = e->s_size = e->s_count = -1;
}

void on_open(proxy_connection* c) {
  reset_ext(ext(c));
  c->phase = 0;
}

void on_close(proxy_connection* c) {
  imap_ext* e = ext(c);
  truncate_file(e->part);
  e->part_pending = 0;
  e->part_section[0] = 0;
  reset_ext(e);
  c->phase = 0;
}

void pre_step(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (c->phase == 0) {
    if (signal_invoked && !e->shutdown) {
      queue(c->c_out, "* TOLVA_IMAP is shutting down\r\n", 31);
      e->shutdown = 1;
    }
    if (!IsBufferEmpty(e->own)) {
      queue(c->c_out, BufferString(e->own), BufferLen(e->own));
      BufferClear(e->own);
    }
  } else if (c->phase == 6) {
    if (c->c_dead) {
      // Nobody to deliver to: the rest of the response is dropped with it.
      proxy_spool_truncate(c);
      c->phase = 1;
      resume_held(c);
      return;
    }
    imap_sendfile(c);
  } else if (c->phase == 1 && resume_held(c) != 0) {
    // What followed a literal whose verdict came from the select loop.
    c->closing = 1;
  }
}

// A client that ended its sending (a half-close) gets the answer of every
// command it sent first.
int closing_rule(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (c->phase != 0 || e->cphase != 0) return 0;
  return !c->c_eof || (e->open->empty() && IsBufferEmpty(e->own) && IsBufferEmpty(e->held));
}

int can_progress(proxy_connection* c) { return !c->c_dead && (c->phase == 6 || !IsBufferEmpty(c->in)); }

int object_waiting(proxy_connection* c) { return c->phase == 6; }

int may_read_server(proxy_connection* c) { return c->phase != 6; }

// Held client bytes are bounded: the client is not read while they wait.
int may_read_client(proxy_connection* c) { return BufferLen(ext(c)->held) < PROXY_LINE_MAX; }

}  // namespace

const proxy_protocol imap_protocol = {
    "imap",
    "imaptmp",
    "* TOLVA_IMAP cannot connect server, closing connection\r\n",
    1,
    1,
    ext_init,
    ext_deinit,
    on_open,
    on_close,
    nullptr,
    pre_step,
    closing_rule,
    can_progress,
    object_waiting,
    may_read_client,
    may_read_server,
    nullptr,
    cs_client_process_line,
    cs_server_process_line,
    imap_scan_done,
    nullptr,
    nullptr,
};

int client_phase(const char* line, int64_t* size) {
  size_t off;
  int64_t v;
  const int a = announcement(line, strlen(line), 1, &v, &off);
  if (a == -2) return -1;
  if (a != 1) return 0;
  *size = v;
  return 2;
}

namespace {

// A FETCH item that gives a message's text outside a literal (PREVIEW,
// SNIPPET), as a word of the item list outside a section's brackets.
int text_item(const char* from, const char* end) {
  int depth = 0;
  for (const char* p = from; p < end; p++) {
    if (*p == '[') depth++;
    else if (*p == ']') depth--;
    else if (depth == 0 && (p == from || strchr("( \t", p[-1])) && p + 7 <= end &&
             (strncasecmp(p, "PREVIEW", 7) == 0 || strncasecmp(p, "SNIPPET", 7) == 0) &&
             (p + 7 == end || strchr("() \t\r\n", p[7])))
      return 1;
  }
  return 0;
}

// A capability that the agent cannot relay: the stream would leave its
// sight (TLS, compression), a message's text would come outside a literal,
// or the server would make messages of pieces of others (URL-PARTIAL) or
// send a message's text in an URLFETCH response, which is no FETCH.
int hidden_capability(const std::string& word) {
  const char* w = word.c_str();
  return strcasecmp(w, "STARTTLS") == 0 || strncasecmp(w, "COMPRESS=", 9) == 0 || strcasecmp(w, "PREVIEW") == 0 ||
         strncasecmp(w, "PREVIEW=", 8) == 0 || strcasecmp(w, "SNIPPET") == 0 || strncasecmp(w, "SNIPPET=", 8) == 0 ||
         strcasecmp(w, "URL-PARTIAL") == 0 || strcasecmp(w, "URLAUTH") == 0 || strncasecmp(w, "URLAUTH=", 8) == 0;
}

}  // namespace

int parse_fetch_request(proxy_connection* c, const char* line) {
  size_t n = strlen(line);
  const char* end = line + n;
  // tag [UID] FETCH sequence-set items
  size_t k = proxy_after_word(line, n, 1);
  auto blanks = [&]() {
    while (k < n && (line[k] == ' ' || line[k] == '\t')) k++;
  };
  auto word = [&](const char* w) {
    size_t l = strlen(w);
    if (k + l < n && strncasecmp(line + k, w, l) == 0 && (line[k + l] == ' ' || line[k + l] == '\t')) {
      k += l;
      return 1;
    }
    return 0;
  };
  blanks();
  if (word("UID")) blanks();
  if (!word("FETCH")) return 0;
  blanks();
  while (k < n && !white(line[k])) k++;  // the sequence set
  blanks();
  const size_t items = k;
  int64_t announced;
  // Items after a literal would reach the server unexamined.
  if (client_phase(line, &announced) == 2) return -1;
  if (text_item(line + items, end)) return -3;
  const int listed = k < n && line[k] == '(';
  std::string out;
  int rewritten = 0;
  const char* p = line + items;
  out.append(line, items);
  for (;;) {
    const fetch_key* key = nullptr;
    const char* at = next_item(line, p, end, &key);
    if (!at) break;
    const char* sec = at + strlen(key->word);
    const char* close = static_cast<const char*>(memchr(sec, ']', (size_t)(end - sec)));
    if (!close) return -1;
    if (close[1] == '<') return -2;
    out.append(p, (size_t)(close + 1 - p));
    p = close + 1;
    if (key->binary || close == sec || find_nocase(sec, close, "HEADER") || find_nocase(sec, close, "MIME") ||
        find_nocase(sec, close, "TEXT"))
      continue;
    out += " BODY.PEEK[" + std::string(sec, (size_t)(close - sec)) + ".MIME]";
    if (!listed && !rewritten) {
      // A single item becomes a list of two, or the command is no longer valid.
      out.insert(items, 1, '(');
      out += ")";
    }
    rewritten = 1;
  }
  out.append(p, (size_t)(end - p));
  if (rewritten) {
    BufferClear(c->c_line);
    queue(c->c_line, out.data(), out.size());
  }
  return 0;
}

int server_phase(proxy_connection* c, const char* line, int64_t* size, size_t* offset) {
  imap_ext* e = ext(c);
  std::string section;
  size_t item = 0;
  int kind = literal_kind(line, size, offset, &section, &item);
  if (kind == 3) {
    e->part_pending = 1;
    strcpy_m(e->part_section, sizeof e->part_section, section.size() < sizeof e->part_section ? section.c_str() : "");
  }
  if (kind == 8) return 4;
  return kind;
}

int hide_capabilities(std::string* line) {
  const char* s = line->c_str();
  const char* end = s + line->size();
  size_t from, to;
  const char* code = find_nocase(s, end, "[CAPABILITY ");
  if (code) {
    from = (size_t)(code - s) + 12;
    const char* close = static_cast<const char*>(memchr(s + from, ']', (size_t)(end - s - from)));
    if (!close) return 0;
    to = (size_t)(close - s);
  } else if (line->size() >= 13 && strncasecmp(s, "* CAPABILITY ", 13) == 0) {
    from = 13;
    to = line->size();
    while (to > from && (s[to - 1] == '\r' || s[to - 1] == '\n')) to--;
  } else {
    return 0;
  }
  std::string kept;
  int changed = 0;
  for (size_t k = from; k < to;) {
    size_t e = k;
    while (e < to && s[e] != ' ') e++;
    std::string word(s + k, e - k);
    if (hidden_capability(word)) {
      changed = 1;
    } else if (!word.empty()) {
      if (!kept.empty()) kept += ' ';
      kept += word;
    }
    k = e < to ? e + 1 : e;
  }
  if (changed) line->replace(from, to - from, kept);
  return changed;
}

namespace {

// A command line went to the server: its tag is open until its tagged
// answer. The server's tag ends at the first blank; one that is empty or
// holds a control character (a tab) it answers untagged ("* BAD"), so it
// never stays open.
void open_command(imap_ext* e, const std::string& line) {
  size_t t = line.find_first_of(" \r\n");
  if (t == std::string::npos) t = line.size();
  if (t == 0) return;
  for (size_t k = 0; k < t; k++)
    if ((unsigned char)line[k] < 0x20 || line[k] == 0x7f) return;
  e->open->emplace_back(line, 0, t);
}

// A line of an AUTHENTICATE exchange that the server asked for: credentials,
// passed raw and never shown.
int auth_line(proxy_connection* c, const char* piece, size_t length) {
  imap_ext* e = ext(c);
  if (!proxy_line_add(c->c_line, piece, length)) {
    if (BufferLen(c->c_line) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;
  }
  const char* line = BufferString(c->c_line);
  size_t n = BufferLen(c->c_line);
  log_client(c, line, n, 0);
  proxy_queue(c, c->s_out, line, n, 0);
  BufferClear(c->c_line);
  e->auth_due--;
  // IDLE's one line (its DONE) ends it for the client: what follows are commands.
  if (e->auth == 2) e->auth = e->auth_due = 0;
  return 0;
}

// A tag as the server takes it: the characters of an atom (no control,
// 8-bit, blank or "(){%*\"\\" character) and "]", but no "+".
int valid_tag(const char* line, size_t t) {
  for (size_t k = 0; k < t; k++) {
    const unsigned char ch = (unsigned char)line[k];
    if (ch <= 0x20 || ch >= 0x7f || strchr("(){%*\"\\+", ch)) return 0;
  }
  return 1;
}

void own_answer(imap_ext* e, const char* answer) {
  if (!BufferCatPrintF(e->own, "%s %s", BufferString(e->tag), answer)) xalloc_die();
}


}  // namespace

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  imap_ext* e = ext(c);
  if (e->cphase < 0) abort();
  if (e->lit_wait || (e->auth && e->auth_due == 0) || e->open_wait) {
    // What these bytes are is the server's to say: its "+" or its answer.
    queue(e->held, piece, length);
    return 0;
  }
  if (e->auth) return auth_line(c, piece, length);
  if (e->cphase == 2) {
    size_t take = (size_t)(e->c_size - e->c_count) < length ? (size_t)(e->c_size - e->c_count) : length;
    log_client(c, piece, take, client_secret_from(c, piece, take));
    proxy_queue(c, c->s_out, piece, take, client_secret_from(c, piece, take));
    e->c_count += (int64_t)take;
    if (e->c_count >= e->c_size) {
      e->c_size = e->c_count = -1;
      e->cphase = 1;
    }
    // The command goes on after its literal, on the same piece.
    if (take < length) return cs_client_process_line(c, piece + take, length - take);
    return 0;
  }
  if (e->cphase != 0 && e->cphase != 1) abort();
  int complete = proxy_line_add(c->c_line, piece, length);
  if (!complete) {
    if (BufferLen(c->c_line) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;
  }
  const char* line = BufferString(c->c_line);
  size_t n = BufferLen(c->c_line);
  int64_t size = -1;
  const int literal = client_phase(line, &size);
  // The server reads a literal too large for the agent as one: its bytes
  // cannot be told from commands here, and the connection ends.
  if (literal < 0) return 1;
  int announced = literal == 2;
  const int start = e->cphase == 0;
  if (start && !e->open->empty() &&
      (announced || command_is(line, "AUTHENTICATE") || command_is(line, "IDLE"))) {
    // A "+" of the server answers this command only once no other command
    // is open (IDLE's "+" would pass for the literal's, and a literal taken
    // for commands would reach the server unexamined): it waits, and what
    // follows it too.
    e->open_wait = 1;
    queue(e->held, line, n);
    BufferClear(c->c_line);
    return 0;
  }
  size_t secret_from = client_secret_from(c, line, n);
  log_client(c, line, n, secret_from);
  if (start) {
    // A command begins; the continuation of one after its literal is no
    // command of its own and is not examined as one.
    size_t t = proxy_after_word(line, n, 1);
    BufferClear(e->tag);
    queue(e->tag, line, t);
    // A tag the server refuses gets no tagged answer: the command would stay
    // open for good, and every later literal and exchange wait behind it.
    int r = t > 0 && !valid_tag(line, t) ? -1 : command_is(line, "LOGIN") ? 0 : parse_fetch_request(c, line);
    if (r == 0 && command_is(line, "AUTHENTICATE") && announced) r = -1;
    if (r == 0 && command_is(line, "APPEND") && partial_url(line, n)) r = -2;
    if (r == 0 && (command_is(line, "STARTTLS") || command_is(line, "COMPRESS") || command_is(line, "URLFETCH"))) {
      // The stream or a message's text would leave the agent's sight: the
      // server never sees it.
      own_answer(e, "BAD Error: command not implemented by TOLVA_IMAP\r\n");
      BufferClear(c->c_line);
      return 0;
    }
    if (r != 0) {
      std::string shown(line, n);
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
      if (r == -2) {
        partial_refused();
        own_answer(e, "BAD Partial transfer is not allowed\r\n");
      } else if (r == -3) {
        own_answer(e, "BAD Error: fetch item not implemented by TOLVA_IMAP\r\n");
      } else {
        rate_limited(&g_invalid_stamp, getstring("IDBA_INVALID_REQUEST|Invalid request: %s"), shown.c_str());
        own_answer(e, "BAD Error in request syntax\r\n");
      }
      BufferClear(c->c_line);
      return 0;
    }
    if (command_is(line, "LOGIN")) e->login = 1;
    e->append = command_is(line, "APPEND");
    line = BufferString(c->c_line);  // may have been rewritten
    n = BufferLen(c->c_line);
  } else if (e->append && partial_url(line, n)) {
    // The command's start is the server's already: a bare line end takes
    // the rest of it away, so that the server refuses the command as
    // incomplete. What the client sends after it are commands.
    partial_refused();
    proxy_queue(c, c->s_out, "\r\n", 2, PROXY_NO_SECRET);
    BufferClear(c->c_line);
    e->cphase = 0;
    e->login = e->append = 0;
    return 0;
  }
  std::string out(line, n);
  if (announced) {
    // The server is asked for its "+" even where the client did not wait
    // for one: only the server's answer tells a literal from commands.
    size_t close = out.find_last_of('}');
    e->lit_nonsync = close > 0 && out[close - 1] == '+';
    if (e->lit_nonsync) out.erase(close - 1, 1);
    e->lit_wait = 1;
    e->cphase = 2;
    e->c_size = size;
    e->c_count = 0;
  } else {
    e->cphase = 0;
    e->login = e->append = 0;  // the command is complete
  }
  proxy_queue(c, c->s_out, out.data(), out.size(), secret_from);
  BufferClear(c->c_line);
  if (start) open_command(e, out);
  // The exchange holds the client's next lines until the server asks for
  // them; so does IDLE, whose one line (DONE) waits for its "+".
  if (start && command_is(out.c_str(), "AUTHENTICATE")) e->auth = 1;
  else if (start && command_is(out.c_str(), "IDLE")) e->auth = 2;
  return 0;
}

int cs_server_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  imap_ext* e = ext(c);
  switch (c->phase) {
    case 0:
    case 1: {
      int complete = proxy_line_add(c->s_line, piece, length);
      if (complete) return server_line(c);
      size_t n = BufferLen(c->s_line);
      if (n > PROXY_LINE_MAX) {
        // Relay the head of an overlong line; keep its end for the examination.
        // A part still pending gets its value before anything that follows it.
        if (e->part_pending) withhold_part(c);
        relay(c, BufferString(c->s_line), n - kServerTailKept);
        BufferStripFirst(c->s_line, n - kServerTailKept, PROXY_STRIP_THRESHOLD);
        e->s_cont = 1;
      }
      return 0;
    }
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 9: {
      size_t left = (size_t)(e->s_size - e->s_count);
      size_t take = left < length ? left : length;
      if (c->phase == 2) {
        queue(c->c_out, piece, take);
      } else if (c->phase != 9 && !e->spool_failed) {
        // A full disk fails this object alone: the rest of it is read and
        // dropped, and it is left out as one that could not be judged.
        if (c->phase != 3) {
          if (proxy_spool_write(c, piece, take) != 0) e->spool_failed = proxy_spool_write_error();
        } else {
          ssize_t w = qvn_file_write(e->part, piece, take);
          if (w < 0 || (size_t)w != take) e->spool_failed = proxy_spool_write_error();
        }
      }
      e->s_count += (int64_t)take;
      if (take < length) queue(c->s_line, piece + take, length - take);
      if (e->s_count < e->s_size) return 0;
      if (literal_done(c) != 0) return 1;
      return resume_held(c);
    }
    default:
      abort();
  }
}

int imap_addfile(proxy_connection* c) {
  imap_ext* e = ext(c);
  int r = 0;
  if (qvn_file_seek(e->part, 0, SEEK_SET) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
           qvn_get_last_strerror());
    r = -1;
  }
  char chunk[4096];
  while (r == 0) {
    ssize_t n = qvn_file_read(e->part, chunk, sizeof chunk);
    if (n < 0) {
      do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
             qvn_get_last_strerror());
      r = -1;
    }
    if (n <= 0) break;
    if (proxy_spool_write(c, chunk, (size_t)n) != 0) {
      do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
             qvn_get_last_strerror());
      r = -1;
    }
  }
  truncate_file(e->part);
  e->part_pending = 0;
  e->joined = r == 0;
  return r;
}

void scan(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (!e->spool_failed && qvn_file_flush(c->spool) != 0) e->spool_failed = proxy_spool_write_error();
  if (e->spool_failed) {
    e->spool_failed = 0;
    e->joined = 0;
    proxy_spool_truncate(c);  // drops what the disk refused, before any seek
    imap_scan_done(c, HOP_ACTION_DEFERRED, HOP_REASON_IO_ERROR);
    return;
  }
  char spec[512];
  proxy_user_spec(c, spec, sizeof spec);
  hop_reason reason = HOP_REASON_UNKNOWN;
  // A whole message is mail; a text or a part behind its header is a file.
  int whole = c->phase == 5;
  if (proxy_scan_start(c, whole ? HOP_FLAG_MAIL : 0, c->spool, whole ? nullptr : "PART", spec, &reason) != 0)
    imap_scan_done(c, HOP_ACTION_DEFERRED, reason);
}

std::string refusal_notice(int whole, hop_action action, hop_reason reason) {
  std::string why = hop_action_name(action);
  if (reason != HOP_REASON_UNKNOWN) why += std::string(", ") + get_reason(reason);
  std::string text = std::string("TOLVA_IMAP refused this ") + (whole ? "message" : "part of a message") +
                     " when it was fetched from the mail server (" + why +
                     "). Its content was not passed on; it stays on the server.\r\n";
  if (!whole) return text;
  // A message of its own, so that clients store it in the refused one's place.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static std::atomic<unsigned> serial{0};
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char head[512];
  snprintf(head, sizeof head,
           "From: TOLVA_IMAP <postmaster@localhost>\r\n"
           "Subject: A message was refused by TOLVA_IMAP\r\n"
           "Date: %s, %02d %s %04d %02d:%02d:%02d +0000\r\n"
           "Message-ID: <%lld.%ld.%u.tolva-imap@localhost>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "\r\n",
           kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
           (long long)now, (long)getpid(), serial.fetch_add(1, std::memory_order_relaxed));
  return head + text;
}

void imap_scan_done(proxy_connection* c, hop_action action, hop_reason reason) {
  imap_ext* e = ext(c);
  int64_t start = 0;
  int joined = e->joined;
  e->joined = 0;
  if (c->phase != 5 && joined && action == HOP_ACTION_ACCEPTED) {
    // The part alone goes to the client: its MIME header is skipped.
    if (read_headers(nullptr, c->spool) != 0) action = HOP_ACTION_DEFERRED;
    else start = qvn_file_seek(c->spool, 0, SEEK_CUR);
    if (start < 0) start = 0, action = HOP_ACTION_DEFERRED;
  }
  if (qvn_file_seek(c->spool, start, SEEK_SET) < 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s"),
           qvn_get_last_strerror());
    _exit(74);
  }
  if (!hop_action_valid(action)) abort();
  log_mail_scan_action(action);
  int lit8 = e->lit8;
  e->lit8 = 0;
  std::string item(BufferString(e->item), BufferLen(e->item));
  BufferClear(e->item);
  if (action == HOP_ACTION_DEFERRED) {
    leave_out(c);
    proxy_spool_truncate(c);
    c->phase = 1;
    return;
  }
  relay(c, item.data(), item.size());
  if (action != HOP_ACTION_ACCEPTED) {
    std::string notice = refusal_notice(c->phase == 5, action, reason);
    if (!BufferCatPrintF(c->c_out, "%s{%zu}\r\n", lit8 ? "~" : "", notice.size())) xalloc_die();
    queue(c->c_out, notice.data(), notice.size());
    e->after_open = 0;
    proxy_spool_truncate(c);
    c->phase = 1;
    return;
  }
  FILETIME mtime;
  int64_t size = -1;
  uint32_t attrs = 0;
  if (qvn_file_get_info(c->spool, &mtime, &size, &attrs) != 0 || size < 0) {
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_ERROR_TEMPFILE_STAT|Cannot get information about temporary file: %s"),
           qvn_get_last_strerror());
    _exit(74);
  }
  if (!BufferCatPrintF(c->c_out, "%s{%lu}\r\n", lit8 ? "~" : "", (unsigned long)(size - start))) xalloc_die();
  e->after_open = 0;
  c->phase = 6;
}

int imap_sendfile(proxy_connection* c) {
  int r = proxy_sendfile(c, c->c_out);
  if (r < 0) return -1;
  if (r == 1) {
    proxy_spool_truncate(c);
    c->phase = 1;
    if (resume_held(c) != 0) c->closing = 1;
  }
  return 0;
}
