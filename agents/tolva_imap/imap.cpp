// The IMAP protocol hooks of tolva_imap (see imap.h). Both directions are
// read by the reader of imapread.h, and every decision (scan, refuse, hide,
// leave out) is taken on the item it parsed, never on words found in a
// line. The server's bytes are placed as they are read: relayed, held until
// the event that decides on them, spooled as an object's content, or
// dropped; a response line is held whole only where the agent may rewrite
// it (tagged answers, continuation requests, status responses, capability
// lists; all bounded, a longer one ends the connection), so no part of a
// long response is ever lost or passed unread. A scanned object is complete
// on disk before the client gets any of it. Client command lines are
// bounded (an overlong one ends the connection) and read whole before they
// go on. Credentials (the arguments and literals of LOGIN, every line of an
// AUTHENTICATE exchange after its command words) never reach a debug or
// warning line. The client's bytes after a literal announcement, and during
// an AUTHENTICATE exchange, are held until the server has said what they
// are: its "+" makes them the literal (or the one line of credentials it
// asked for), its tagged answer makes them the client's next commands. A
// non-synchronizing literal goes to the server as a synchronizing one, so
// that the server's "+" decides there too; a command that the server
// refused can never hide commands in the bytes the agent took for its
// literal.
#include "tolva_imap/imap.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

// Bytes of a CATENATE URL sent as a literal that are gathered to judge it;
// a longer one is taken for a piece of a message.
constexpr size_t kUrlMax = 8192;

std::atomic<int64_t> g_partial_stamp{0};
std::atomic<int64_t> g_invalid_stamp{0};

imap_ext* ext(proxy_connection* c) { return static_cast<imap_ext*>(c->ext); }

imap_sphase sphase(proxy_connection* c) { return static_cast<imap_sphase>(c->phase); }
void set_sphase(proxy_connection* c, imap_sphase p) { c->phase = static_cast<int>(p); }

void queue(buffer* out, const char* text, size_t n) {
  if (n && !BufferCat(out, text, n)) xalloc_die();
}

void queue_s(buffer* out, const std::string& s) { queue(out, s.data(), s.size()); }

std::string take(buffer* b) {
  std::string s(BufferString(b), BufferLen(b));
  BufferClear(b);
  return s;
}

bool contains_nocase(const std::string& s, const char* needle) {
  const size_t n = strlen(needle);
  for (size_t k = 0; k + n <= s.size(); k++)
    if (strncasecmp(s.data() + k, needle, n) == 0) return true;
  return false;
}

void rate_limited(std::atomic<int64_t>* stamp, const char* format, const char* arg) {
  int64_t now = proxy_now();
  if (now - stamp->load(std::memory_order_relaxed) <= 60) return;
  stamp->store(now, std::memory_order_relaxed);
  do_log(2, LOG_CLASS_WARNING, "warning", format, arg);
}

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

// A capability that the agent cannot relay: the stream would leave its
// sight (TLS, compression), a message's text would come outside a literal,
// or the server would make messages of pieces of others (URL-PARTIAL) or
// send a message's text in an URLFETCH response, which is no FETCH.
bool hidden_capability(const std::string& w) {
  const char* s = w.c_str();
  return strcasecmp(s, "STARTTLS") == 0 || strncasecmp(s, "COMPRESS=", 9) == 0 || strcasecmp(s, "PREVIEW") == 0 ||
         strncasecmp(s, "PREVIEW=", 8) == 0 || strcasecmp(s, "SNIPPET") == 0 || strncasecmp(s, "SNIPPET=", 8) == 0 ||
         strcasecmp(s, "URL-PARTIAL") == 0 || strcasecmp(s, "URLAUTH") == 0 || strncasecmp(s, "URLAUTH=", 8) == 0;
}

bool any_of(const std::string& w, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (imap_word_is(w, n)) return true;
  return false;
}

// Responses whose strings and literals are the server's own (mailbox
// names, its identity, search results) and pass as read.
bool known_response(const std::string& name, bool numbered) {
  if (numbered) return any_of(name, {"EXISTS", "RECENT", "EXPUNGE"});
  return any_of(name, {"FLAGS", "LIST", "LSUB", "XLIST", "STATUS", "SEARCH", "ESEARCH", "SORT", "THREAD",
                       "VANISHED", "NAMESPACE", "ID", "ENABLED", "QUOTA", "QUOTAROOT", "ACL", "LISTRIGHTS",
                       "MYRIGHTS", "LANGUAGE", "COMPARATOR"});
}

// What a held line is, read again whole: the capability names to take
// out and where a tagged answer's status word stands.
struct held_facts {
  std::vector<std::pair<size_t, size_t>> hidden;
  size_t status_at = std::string::npos;
  std::string tag;
  std::string status;
  imap_line line = imap_line::none;
};

void read_held(const std::string& text, held_facts* f) {
  imap_reader r;
  imap_reader_init(&r, imap_side::server);
  size_t k = 0;
  for (;;) {
    size_t used;
    imap_ev ev = imap_read(&r, text.data() + k, text.size() - k, &used);
    k += used;
    if (ev == imap_ev::more || ev == imap_ev::error || ev == imap_ev::line_end) break;
    if (ev == imap_ev::tag) f->tag = r.word;
    if (ev == imap_ev::name) {
      f->status_at = k - r.word.size();
      f->status = r.word;
    }
    if (ev == imap_ev::atom && r.caps && hidden_capability(r.word)) f->hidden.emplace_back(k - r.word.size(), k);
  }
  f->line = r.line;
}

// The hidden capability names out of a held line, each with the blank before it.
bool apply_hidden(std::string* line, const held_facts& f) {
  for (auto it = f.hidden.rbegin(); it != f.hidden.rend(); ++it) {
    size_t from = it->first;
    if (from > 0 && (*line)[from - 1] == ' ') from--;
    line->erase(from, it->second - from);
  }
  return !f.hidden.empty();
}

// ---- the server's responses ----------------------------------------------

int server_resume(proxy_connection* c);
int release_held(proxy_connection* c);

bool waiting(proxy_connection* c) { return c->daemon || sphase(c) == imap_sphase::delivering; }

bool literal_object(imap_object o) {
  return o == imap_object::whole || o == imap_object::text || o == imap_object::part || o == imap_object::mime ||
         o == imap_object::decoded;
}

bool raw_object(imap_object o) {
  return o == imap_object::envelope || o == imap_object::structure || o == imap_object::other ||
         o == imap_object::response;
}

// A write of an object's bytes; a full disk fails this object alone (the
// rest of it is read and dropped, and it is left out as not judged).
void spool_bytes(proxy_connection* c, _qvn_file_t_* f, const char* p, size_t n) {
  imap_ext* e = ext(c);
  if (e->spool_failed || !n) return;
  if (f == c->spool) {
    if (proxy_spool_write(c, p, n) != 0) e->spool_failed = proxy_spool_write_error();
    return;
  }
  ssize_t w = qvn_file_write(f, p, n);
  if (w < 0 || (size_t)w != n) e->spool_failed = proxy_spool_write_error();
}

// A structure's or response's string, to be judged with the others.
void content_bytes(proxy_connection* c, const char* p, size_t n) {
  ext(c)->content = 1;
  spool_bytes(c, ext(c)->part, p, n);
}

_qvn_file_t_* object_spool(proxy_connection* c) {
  return ext(c)->object == imap_object::part ? ext(c)->part : c->spool;
}

int place(proxy_connection* c, const char* p, size_t n, imap_ev ev) {
  imap_ext* e = ext(c);
  if (!n) return 0;
  switch (e->route) {
    case imap_route::relay:
      queue(c->c_out, p, n);
      return 0;
    case imap_route::hold:
      queue(e->pend, p, n);
      if (BufferLen(e->pend) <= PROXY_LINE_MAX) return 0;
      // A line the agent cannot take whole: ended as a literal too large.
      proxy_line_too_long(1);
      return 1;
    case imap_route::drop:
      return 0;
    case imap_route::spool:
      spool_bytes(c, object_spool(c), p, n);
      return 0;
    case imap_route::raw:
      spool_bytes(c, c->spool, p, n);
      if (ev != imap_ev::data) return 0;
      content_bytes(c, p, n);
      // Each string of a structure stands on a line of its own.
      if (e->srd.lit_left == 0) content_bytes(c, "\r\n", 2);
      return 0;
  }
  return 0;
}

// Text of a FETCH response for the client; the blanks that begin it go
// when an item that stood first in the list was left out.
void relay_text(proxy_connection* c, const char* text, size_t n) {
  imap_ext* e = ext(c);
  if (e->strip) {
    while (n && *text == ' ') text++, n--;
    if (n) e->strip = 0;
  }
  queue(c->c_out, text, n);
}

// The item read so far reaches the client.
void relay_pend(proxy_connection* c) {
  imap_ext* e = ext(c);
  relay_text(c, BufferString(e->pend), BufferLen(e->pend));
  BufferClear(e->pend);
  e->relayed++;
}

// An item is left out of its response; when it stood first in the list,
// the separator of the next one goes too.
void drop_item(proxy_connection* c) {
  imap_ext* e = ext(c);
  BufferClear(e->item);
  if (e->relayed == 0) e->strip = 1;
}

// An object that could not be judged is left out, so that the client stores
// nothing in its place, and the command's tagged OK becomes BAD
// [UNAVAILABLE]: a client that gets NO for a message may take it for one to
// skip for good (mbsync does), a failed command makes every client fetch it
// again on its next run.
void leave_out(proxy_connection* c) {
  drop_item(c);
  ext(c)->unavailable = 1;
}

// The pending part gets no MIME header: it cannot be scanned as an entity
// and is left out.
void withhold_part(proxy_connection* c) {
  imap_ext* e = ext(c);
  leave_out(c);
  truncate_file(e->part);
  e->part_pending = 0;
  e->part_section[0] = 0;
  e->spool_failed = 0;
  log_mail_scan_action(HOP_ACTION_DEFERRED);
}

// The value of the current item (or response) waits for the verdict.
void hold_item(proxy_connection* c) {
  imap_ext* e = ext(c);
  BufferClear(e->item);
  queue(e->item, BufferString(e->pend), BufferLen(e->pend));
  BufferClear(e->pend);
}

int invalid_response(const char* what) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"), what);
  return 1;
}

int response_name(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_reader* r = &e->srd;
  if (r->line != imap_line::untagged) return 0;
  const std::string& w = r->word;
  if (any_of(w, {"OK", "NO", "BAD", "PREAUTH", "BYE", "CAPABILITY"}) && r->number == 0) return 0;
  if (r->number > 0 && imap_word_is(w, "FETCH")) {
    relay_pend(c);
    e->relayed = e->strip = 0;
    e->route = imap_route::relay;
    return 0;
  }
  if (known_response(w, r->number > 0)) {
    queue(c->c_out, BufferString(e->pend), BufferLen(e->pend));
    BufferClear(e->pend);
    e->route = imap_route::relay;
    return 0;
  }
  // Its strings may be anything: the response is judged whole.
  hold_item(c);
  e->object = imap_object::response;
  e->route = imap_route::raw;
  e->content = 0;
  return 0;
}

void item_read(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_item& it = e->srd.item;
  imap_object obj = imap_item_object(it);
  const bool header_of_pending = e->part_pending && it.section && it.text == imap_text::mime &&
                                 !imap_word_is(it.name, "BINARY") && it.part == e->part_section;
  if (header_of_pending) obj = imap_object::mime;
  else if (e->part_pending) withhold_part(c);
  e->object = obj;
  e->date_item = imap_word_is(it.name, "INTERNALDATE") || imap_word_is(it.name, "SAVEDATE");
  e->extended = imap_word_is(it.name, "BODYSTRUCTURE");
}

int value_begin(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_value v = e->srd.value;
  imap_object obj = e->object;
  if (obj == imap_object::unknown) {
    obj = v == imap_value::atom ? imap_object::none : v == imap_value::list ? imap_object::other : imap_object::text;
  }
  if (obj == imap_object::mime && v == imap_value::atom) {
    // No header for the part: it is left out, and this item the agent's.
    withhold_part(c);
    obj = imap_object::piece;
  }
  switch (obj) {
    case imap_object::piece:
      // Pieces of a body scanned one by one could each pass: none is
      // relayed, the item is left out of its response.
      BufferClear(e->pend);
      if (e->relayed == 0) e->strip = 1;
      e->route = imap_route::drop;
      if (e->object != imap_object::mime) partial_refused();
      break;
    case imap_object::mime:
      BufferClear(e->pend);  // the client did not ask for it
      e->route = imap_route::drop;
      break;
    case imap_object::none:
      if (v == imap_value::literal || (v == imap_value::string && !e->date_item))
        return invalid_response(e->srd.item.name.c_str());
      relay_pend(c);
      e->route = imap_route::relay;
      break;
    default:
      if (v == imap_value::atom) {
        // NIL: nothing to judge.
        relay_pend(c);
        obj = imap_object::none;
        e->route = imap_route::relay;
        break;
      }
      if (v == imap_value::list) {
        if (!raw_object(obj)) obj = imap_object::other;
        hold_item(c);
        e->route = imap_route::raw;
        e->content = 0;
        break;
      }
      if (raw_object(obj)) obj = imap_object::text;
      // The announcement or the quotes are the agent's to make again.
      hold_item(c);
      e->lit8 = 0;
      e->route = imap_route::drop;
      break;
  }
  e->object = obj;
  return 0;
}

int string_read(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_reader* r = &e->srd;
  if (r->ctx == imap_ctx::section) return 0;  // a header name: part of the item's text
  if (e->route == imap_route::raw) {
    content_bytes(c, r->text.data(), r->text.size());
    content_bytes(c, "\r\n", 2);
    return 0;
  }
  if (literal_object(e->object)) {
    spool_bytes(c, object_spool(c), r->text.data(), r->text.size());
    return 0;
  }
  if (r->fetch && e->object == imap_object::none && !(e->date_item && r->depth == r->base))
    return invalid_response(r->item.name.c_str());
  return 0;
}

int literal_read(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_reader* r = &e->srd;
  if (r->ctx == imap_ctx::section) return 0;
  if (e->route == imap_route::raw) {
    if (r->lit_size) e->content = 1;
    return 0;
  }
  if (literal_object(e->object)) {
    e->lit8 = r->lit8;
    e->route = imap_route::spool;
    return 0;
  }
  if (e->route == imap_route::drop || (e->route == imap_route::relay && !r->fetch)) return 0;
  return invalid_response(r->fetch ? r->item.name.c_str() : "literal");
}

// A structure or response read whole into the main spool: judged by its
// strings, or passed when it has none.
void raw_done(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (e->content) return scan(c);
  if (!e->spool_failed && qvn_file_flush(c->spool) != 0) e->spool_failed = proxy_spool_write_error();
  imap_scan_done(c, e->spool_failed ? HOP_ACTION_DEFERRED : HOP_ACTION_ACCEPTED,
                 e->spool_failed ? HOP_REASON_IO_ERROR : HOP_REASON_UNKNOWN);
}

int value_end(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_object obj = e->object;
  e->route = imap_route::hold;  // what follows is the next item's separator
  switch (obj) {
    case imap_object::part:
      e->part_pending = 1;
      strcpy_m(e->part_section, sizeof e->part_section, e->srd.item.part.c_str());
      return 0;
    case imap_object::mime:
      if (e->spool_failed) {
        truncate_file(e->part);
        e->part_pending = 0;
      } else if (imap_addfile(c) != 0) {
        e->spool_failed = 1;
      }
      scan(c);
      return 0;
    case imap_object::whole:
    case imap_object::text:
    case imap_object::decoded:
      scan(c);
      return 0;
    case imap_object::envelope:
    case imap_object::structure:
    case imap_object::other:
      raw_done(c);
      return 0;
    default:
      e->object = imap_object::none;
      return 0;
  }
}

void items_end(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (e->part_pending) withhold_part(c);
  relay_text(c, BufferString(e->pend), BufferLen(e->pend));
  BufferClear(e->pend);
  e->strip = 0;
  e->route = imap_route::relay;
}

int continuation(proxy_connection* c, const std::string& line);
int tagged_answer(proxy_connection* c, std::string* line, const held_facts& f);

// A line the agent held whole is complete.
int held_line(proxy_connection* c) {
  imap_ext* e = ext(c);
  std::string line = take(e->pend);
  held_facts f;
  read_held(line, &f);
  apply_hidden(&line, f);
  if (f.line == imap_line::continuation) return continuation(c, line);
  if (f.line == imap_line::tagged) return tagged_answer(c, &line, f);
  queue_s(c->c_out, line);
  return 0;
}

int line_end(proxy_connection* c) {
  imap_ext* e = ext(c);
  const imap_route route = e->route;
  e->route = imap_route::hold;
  if (route == imap_route::raw && e->object == imap_object::response) {
    raw_done(c);
    return 0;
  }
  e->object = imap_object::none;
  if (route == imap_route::hold) return held_line(c);
  return 0;
}

int server_event(proxy_connection* c, imap_ev ev) {
  imap_ext* e = ext(c);
  switch (ev) {
    case imap_ev::name:
      return response_name(c);
    case imap_ev::item_begin:
      e->route = imap_route::hold;
      return 0;
    case imap_ev::item:
      item_read(c);
      return 0;
    case imap_ev::value_begin:
      return value_begin(c);
    case imap_ev::string:
      return string_read(c);
    case imap_ev::literal:
      return literal_read(c);
    case imap_ev::value_end:
      return value_end(c);
    case imap_ev::items_end:
      items_end(c);
      return 0;
    case imap_ev::line_end:
      return line_end(c);
    case imap_ev::error:
      if (e->srd.error == imap_error::too_large) {
        do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"),
               "literal too large");
        return 1;
      }
      return invalid_response(std::string(BufferString(e->pend), BufferLen(e->pend) < 80 ? BufferLen(e->pend) : 80).c_str());
    default:
      return 0;
  }
}

void server_phase_after(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (sphase(c) == imap_sphase::delivering) return;
  const bool between = !c->daemon && imap_reader_at_line_start(&e->srd) && IsBufferEmpty(e->pend);
  set_sphase(c, between ? imap_sphase::between : imap_sphase::response);
}

// Reads server bytes until every one is placed or the slot waits (for a
// verdict or a delivery); *taken: the bytes read.
int server_feed(proxy_connection* c, const char* bytes, size_t n, size_t* taken) {
  imap_ext* e = ext(c);
  size_t k = 0;
  int r = 0;
  while (!waiting(c)) {
    size_t used = 0;
    imap_ev ev = imap_read(&e->srd, bytes + k, n - k, &used);
    if (place(c, bytes + k, used, ev) != 0) {
      r = 1;
      break;
    }
    k += used;
    if (ev == imap_ev::more) break;
    if (server_event(c, ev) != 0) {
      r = 1;
      break;
    }
  }
  *taken = k;
  server_phase_after(c);
  return r;
}

// Server bytes that waited behind a verdict or a delivery are read on.
int server_resume(proxy_connection* c) {
  if (waiting(c)) return 0;
  if (IsBufferEmpty(c->s_line)) {
    // A verdict may leave an event due without more input.
    size_t taken;
    return server_feed(c, "", 0, &taken);
  }
  std::string rest = take(c->s_line);
  size_t taken = 0;
  int r = server_feed(c, rest.data(), rest.size(), &taken);
  if (taken < rest.size()) queue(c->s_line, rest.data() + taken, rest.size() - taken);
  return r;
}

// ---- the client's commands ----------------------------------------------

// Client bytes held for the server's word go through the client hook again
// (where they are held anew once the next literal or exchange waits).
int release_held(proxy_connection* c) { return proxy_release_held(c, ext(c)->held, cs_client_process_line); }

// A continuation request: the literal that waits is taken, or the
// authentication exchange gets one line.
int continuation(proxy_connection* c, const std::string& line) {
  imap_ext* e = ext(c);
  if (e->lit_wait) {
    // The client that announced a non-synchronizing literal asked for no "+".
    if (!e->lit_nonsync) queue_s(c->c_out, line);
    e->lit_wait = e->lit_nonsync = 0;
    if (e->crd.lit_left == 0) e->cphase = imap_cphase::continuation;
    return release_held(c);
  }
  queue_s(c->c_out, line);
  if (e->exchange == imap_exchange::none) return 0;
  e->auth_due++;
  return release_held(c);
}

// A tagged answer. The answer to the command whose literal or exchange waits
// ends the wait: the held bytes are the client's next commands.
int tagged_answer(proxy_connection* c, std::string* line, const held_facts& f) {
  imap_ext* e = ext(c);
  // The oldest open command of that tag has its answer (a client may use a
  // tag more than once).
  int answered = 0;
  for (auto it = e->open->begin(); it != e->open->end(); ++it) {
    if (*it == f.tag) {
      e->open->erase(it);
      answered = 1;
      break;
    }
  }
  if (e->unavailable && imap_word_is(f.status, "OK")) {
    line->replace(f.status_at, std::string::npos,
                  "BAD [UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it again later\r\n");
  }
  e->unavailable = 0;
  queue_s(c->c_out, *line);
  if (!answered || !e->open->empty()) return 0;
  if (e->open_wait) {
    // The command that waited for the others goes to the server now.
    e->open_wait = 0;
    return release_held(c);
  }
  // The command whose literal or exchange waits is the only one open: this
  // is its answer.
  if (!e->lit_wait && e->exchange == imap_exchange::none) return 0;
  if (e->lit_wait) {
    e->lit_wait = e->lit_nonsync = 0;
    imap_reader_reset(&e->crd);
    e->cphase = imap_cphase::command;
    e->login = e->append = e->url_next = e->url_literal = 0;
  }
  e->exchange = imap_exchange::none;
  e->auth_due = 0;
  return release_held(c);
}

size_t client_secret_from(proxy_connection* c, const char* line, size_t n, const std::string& name) {
  imap_ext* e = ext(c);
  if (e->exchange != imap_exchange::none || (e->login && e->cphase != imap_cphase::command)) return 0;
  if (e->cphase == imap_cphase::command && (imap_word_is(name, "LOGIN") || imap_word_is(name, "AUTHENTICATE")))
    return proxy_after_word(line, n, 2);
  return n;
}

void log_client(proxy_connection* c, const char* text, size_t n, size_t secret_from) {
  if (!proxy_debug_comm()) return;
  proxy_log_text t;
  do_log(0, LOG_CLASS_DEBUG_COMM, "debug_comm", "C[%d] phase[%d]: [%zu][%s]", c->c_fd,
         static_cast<int>(ext(c)->cphase), n, proxy_redact(&t, text, n, secret_from));
}

// A command line went to the server: its tag is open until its tagged
// answer.
void open_command(imap_ext* e, const std::string& tag) { e->open->push_back(tag); }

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
  if (e->exchange == imap_exchange::idle) e->exchange = imap_exchange::none, e->auth_due = 0;
  return 0;
}

void own_answer(imap_ext* e, const char* answer) {
  if (!BufferCatPrintF(e->own, "%s %s", BufferString(e->tag), answer)) xalloc_die();
}

// What the reader made of one client line.
struct client_facts {
  size_t tag_end = 0;
  std::string name;
  imap_error error = imap_error::none;
  imap_refusal refusal = imap_refusal::none;
  bool literal = false;
  uint64_t lit_size = 0;
  bool lit_plus = false;
  bool listed = false;
  size_t items_at = 0;
  // Where a body part's MIME item goes in (after the part's item) and its section.
  std::vector<std::pair<size_t, std::string>> mime;
};

void refuse(client_facts* f, imap_refusal why) {
  if (f->refusal == imap_refusal::none) f->refusal = why;
}

// A FETCH item of the client's.
void client_item(client_facts* f, const imap_item& it, size_t end) {
  if (it.partial) return refuse(f, imap_refusal::partial);
  if (imap_word_is(it.name, "PREVIEW") || imap_word_is(it.name, "SNIPPET")) return refuse(f, imap_refusal::text_item);
  // BINARY sections come decoded by the server and are never joined to a MIME header.
  const bool body = imap_word_is(it.name, "BODY") || imap_word_is(it.name, "BODY.PEEK");
  if (body && it.section && !it.part.empty() && it.text == imap_text::none) f->mime.emplace_back(end, it.part);
}

// A value of an APPEND: a CATENATE URL that names a piece of a message is refused.
void append_value(imap_ext* e, client_facts* f, imap_ev ev, const imap_reader* r) {
  if (ev == imap_ev::literal) {
    if (e->url_next) {
      e->url_literal = 1;
      e->url->clear();
    }
    e->url_next = 0;
    return;
  }
  const std::string& v = ev == imap_ev::string ? r->text : r->word;
  if (e->url_next && (contains_nocase(v, ";PARTIAL=") || (ev == imap_ev::atom && r->word_long)))
    refuse(f, imap_refusal::partial);
  e->url_next = ev == imap_ev::atom && r->depth > 0 && imap_word_is(v, "URL");
}

// Reads one client line (a whole command line, or the continuation of one
// after its literal) with the client's reader.
void read_client_line(proxy_connection* c, imap_reader* r, const char* line, size_t n, client_facts* f) {
  imap_ext* e = ext(c);
  const bool start = imap_reader_at_line_start(r);
  size_t k = 0;
  for (;;) {
    size_t used;
    imap_ev ev = imap_read(r, line + k, n - k, &used);
    k += used;
    switch (ev) {
      case imap_ev::more:
      case imap_ev::line_end:
        return;
      case imap_ev::error:
        f->error = r->error;
        return;
      case imap_ev::tag:
        f->tag_end = k;
        break;
      case imap_ev::name:
        f->name = r->word;
        if (start && imap_word_is(r->word, "APPEND")) e->append = 1;
        break;
      case imap_ev::item_begin:
        if (!r->listed && f->items_at == 0) f->items_at = k;
        f->listed = r->listed;
        break;
      case imap_ev::item:
        client_item(f, r->item, k);
        break;
      case imap_ev::literal:
        // Items after a literal would reach the server unexamined.
        if (r->fetch) refuse(f, imap_refusal::syntax);
        if (e->append) append_value(e, f, ev, r);
        f->literal = true;
        f->lit_size = r->lit_size;
        f->lit_plus = r->lit_plus;
        return;
      case imap_ev::atom:
      case imap_ev::string:
        if (e->append) append_value(e, f, ev, r);
        break;
      default:
        break;
    }
  }
}

// The line with the MIME item of each body part it asks for behind the
// part's item; a single item becomes a list of two, or the command would
// no longer be valid.
std::string with_mime_items(const char* line, size_t n, const client_facts& f) {
  std::string out;
  size_t from = 0;
  for (const auto& m : f.mime) {
    out.append(line + from, m.first - from);
    if (!f.listed) out.insert(f.items_at, 1, '(');
    out += " BODY.PEEK[" + m.second + ".MIME]";
    if (!f.listed) out += ')';
    from = m.first;
  }
  out.append(line + from, n - from);
  return out;
}

// The decision on a line that begins a command.
imap_refusal command_refusal(const client_facts& f) {
  if (f.error != imap_error::none) return imap_refusal::syntax;
  if (f.refusal != imap_refusal::none) return f.refusal;
  if (imap_word_is(f.name, "AUTHENTICATE") && f.literal) return imap_refusal::syntax;
  if (imap_word_is(f.name, "STARTTLS") || imap_word_is(f.name, "COMPRESS") || imap_word_is(f.name, "URLFETCH"))
    return imap_refusal::not_implemented;
  return imap_refusal::none;
}

// The tag of a line as the server takes it: its bytes up to the first blank.
std::string line_tag(const char* line, size_t n, const client_facts& f) {
  if (f.tag_end) return std::string(line, f.tag_end);
  size_t t = 0;
  while (t < n && line[t] != ' ' && line[t] != '\r' && line[t] != '\n') t++;
  return std::string(line, t);
}

void answer_refusal(proxy_connection* c, imap_refusal why, const char* line, size_t n) {
  imap_ext* e = ext(c);
  switch (why) {
    case imap_refusal::partial:
      partial_refused();
      own_answer(e, "BAD Partial transfer is not allowed\r\n");
      break;
    case imap_refusal::text_item:
      own_answer(e, "BAD Error: fetch item not implemented by TOLVA_IMAP\r\n");
      break;
    case imap_refusal::not_implemented:
      own_answer(e, "BAD Error: command not implemented by TOLVA_IMAP\r\n");
      break;
    default: {
      std::string shown(line, n);
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
      rate_limited(&g_invalid_stamp, getstring("IDBA_INVALID_REQUEST|Invalid request: %s"), shown.c_str());
      own_answer(e, "BAD Error in request syntax\r\n");
      break;
    }
  }
}

// The command's start is the server's already: a bare line end takes the
// rest of it away, so that the server refuses the command as incomplete.
// What the client sends after it are commands.
void cut_command(proxy_connection* c) {
  imap_ext* e = ext(c);
  proxy_queue(c, c->s_out, "\r\n", 2, PROXY_NO_SECRET);
  BufferClear(c->c_line);
  imap_reader_reset(&e->crd);
  e->cphase = imap_cphase::command;
  e->login = e->append = e->url_next = e->url_literal = e->cut = 0;
}

// A complete line of the client's, in the client line buffer.
int client_line(proxy_connection* c) {
  imap_ext* e = ext(c);
  const char* line = BufferString(c->c_line);
  size_t n = BufferLen(c->c_line);
  const bool start = e->cphase == imap_cphase::command;
  if (e->cut) {
    partial_refused();
    cut_command(c);
    return 0;
  }
  client_facts f;
  read_client_line(c, &e->crd, line, n, &f);
  // The server reads a literal too large for the agent as one: its bytes
  // cannot be told from commands here, and the connection ends.
  if (f.error == imap_error::too_large) return 1;
  const bool readable = f.error == imap_error::none;
  if (start && readable && !e->open->empty() &&
      (f.literal || imap_word_is(f.name, "AUTHENTICATE") || imap_word_is(f.name, "IDLE"))) {
    // A "+" of the server answers this command only once no other command
    // is open (IDLE's "+" would pass for the literal's, and a literal taken
    // for commands would reach the server unexamined): it waits, and what
    // follows it too; it is read again then.
    e->open_wait = 1;
    e->append = e->url_next = 0;
    imap_reader_reset(&e->crd);
    queue(e->held, line, n);
    BufferClear(c->c_line);
    return 0;
  }
  const size_t secret_from = client_secret_from(c, line, n, f.name);
  log_client(c, line, n, secret_from);
  std::string out;
  if (start) {
    BufferClear(e->tag);
    queue_s(e->tag, line_tag(line, n, f));
    const imap_refusal why = command_refusal(f);
    if (why != imap_refusal::none) {
      // Never sent: the agent answers it once the server's stream is between responses.
      answer_refusal(c, why, line, n);
      imap_reader_reset(&e->crd);
      e->append = e->url_next = e->url_literal = 0;
      BufferClear(c->c_line);
      return 0;
    }
    if (imap_word_is(f.name, "LOGIN")) e->login = 1;
    out = with_mime_items(line, n, f);
  } else if (!readable || f.refusal != imap_refusal::none) {
    if (f.refusal == imap_refusal::partial) partial_refused();
    cut_command(c);
    return 0;
  } else {
    out.assign(line, n);
  }
  if (f.literal) {
    // The server is asked for its "+" even where the client did not wait
    // for one: only the server's answer tells a literal from commands.
    e->lit_nonsync = f.lit_plus;
    if (f.lit_plus) out.erase(out.find_last_of('}') - 1, 1);
    e->lit_wait = 1;
    e->cphase = imap_cphase::literal;
  } else {
    e->cphase = imap_cphase::command;
    e->login = e->append = e->url_next = 0;  // the command is complete
  }
  proxy_queue(c, c->s_out, out.data(), out.size(), secret_from);
  BufferClear(c->c_line);
  if (start && f.tag_end) open_command(e, out.substr(0, f.tag_end));
  // The exchange holds the client's next lines until the server asks for
  // them; so does IDLE, whose one line (DONE) waits for its "+".
  if (start && imap_word_is(f.name, "AUTHENTICATE")) e->exchange = imap_exchange::authenticate;
  else if (start && imap_word_is(f.name, "IDLE")) e->exchange = imap_exchange::idle;
  return 0;
}

// Bytes of a client literal: passed to the server unexamined.
int client_literal(proxy_connection* c, const char* piece, size_t length) {
  imap_ext* e = ext(c);
  size_t used = 0;
  imap_ev ev = imap_read(&e->crd, piece, length, &used);
  if (ev != imap_ev::data) abort();  // the reader stands in the literal
  const size_t secret_from = e->login ? 0 : used;
  log_client(c, piece, used, secret_from);
  proxy_queue(c, c->s_out, piece, used, secret_from);
  if (e->url_literal) {
    if (e->url->size() + used > kUrlMax) e->cut = 1;
    else e->url->append(piece, used);
  }
  if (e->crd.lit_left == 0) {
    e->cphase = imap_cphase::continuation;
    if (e->url_literal && contains_nocase(*e->url, ";PARTIAL=")) e->cut = 1;
    e->url_literal = 0;
  }
  // The command goes on after its literal, on the same piece.
  if (used < length) return cs_client_process_line(c, piece + used, length - used);
  return 0;
}

// ---- the slot ---------------------------------------------------------------

void* ext_init(proxy_connection* c) {
  auto* e = new imap_ext();
  imap_reader_init(&e->crd, imap_side::client);
  imap_reader_init(&e->srd, imap_side::server);
  e->tag = BufferInit(0);
  e->own = BufferInit(0);
  e->held = BufferInit(0);
  e->item = BufferInit(0);
  e->pend = BufferInit(0);
  if (!e->tag || !e->own || !e->held || !e->item || !e->pend) xalloc_die();
  e->open = new std::vector<std::string>();
  e->url = new std::string();
  e->part = qvn_get_temp_file_unlinked("imapbp", e->part_name, sizeof e->part_name, nullptr);
  if (!e->part) exit(73);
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
  BufferFree(e->pend);
  delete e->open;
  delete e->url;
  if (e->part) qvn_file_close(e->part);
  delete e;
}

void reset_ext(imap_ext* e) {
  imap_reader_reset(&e->crd);
  imap_reader_reset(&e->srd);
  BufferClear(e->tag);
  BufferClear(e->own);
  BufferClear(e->held);
  BufferClear(e->item);
  BufferClear(e->pend);
  e->cphase = imap_cphase::command;
  e->shutdown = 0;
  e->route = imap_route::hold;
  e->object = imap_object::none;
  e->lit8 = e->joined = e->content = e->date_item = e->extended = e->relayed = e->strip = e->unavailable = 0;
  e->spool_failed = 0;
  e->exchange = imap_exchange::none;
  e->auth_due = e->open_wait = e->lit_wait = e->lit_nonsync = 0;
  e->open->clear();
  e->login = e->append = e->url_next = e->url_literal = e->cut = e->fatal = 0;
  e->url->clear();
}

void on_open(proxy_connection* c) {
  reset_ext(ext(c));
  set_sphase(c, imap_sphase::between);
}

void on_close(proxy_connection* c) {
  imap_ext* e = ext(c);
  truncate_file(e->part);
  e->part_pending = 0;
  e->part_section[0] = 0;
  reset_ext(e);
  set_sphase(c, imap_sphase::between);
}

void pre_step(proxy_connection* c) {
  imap_ext* e = ext(c);
  switch (sphase(c)) {
    case imap_sphase::between:
      if (signal_invoked && !e->shutdown) {
        queue(c->c_out, "* TOLVA_IMAP is shutting down\r\n", 31);
        e->shutdown = 1;
      }
      if (!IsBufferEmpty(e->own)) queue_s(c->c_out, take(e->own));
      break;
    case imap_sphase::delivering:
      if (c->c_dead) {
        // Nobody to deliver to: the rest of the response is dropped with it.
        proxy_spool_truncate(c);
        set_sphase(c, imap_sphase::response);
        break;
      }
      imap_sendfile(c);
      return;
    case imap_sphase::response:
      break;
  }
  // What followed an object whose verdict came from the select loop.
  if (server_resume(c) != 0) c->closing = e->fatal = 1;
}

// A client that ended its sending (a half-close) gets the answer of every
// command it sent first.
int closing_rule(proxy_connection* c) {
  imap_ext* e = ext(c);
  if (e->fatal) return 1;
  if (sphase(c) != imap_sphase::between || e->cphase != imap_cphase::command) return 0;
  return !c->c_eof || (e->open->empty() && IsBufferEmpty(e->own) && IsBufferEmpty(e->held));
}

int can_progress(proxy_connection* c) {
  return !c->c_dead && !ext(c)->fatal &&
         (sphase(c) == imap_sphase::delivering || !IsBufferEmpty(c->in) || !IsBufferEmpty(c->s_line));
}

int object_waiting(proxy_connection* c) { return sphase(c) == imap_sphase::delivering; }

int may_read_server(proxy_connection* c) { return sphase(c) != imap_sphase::delivering; }

// Held client bytes are bounded: the client is not read while they wait.
int may_read_client(proxy_connection* c) { return BufferLen(ext(c)->held) < PROXY_LINE_MAX; }

// The parts of the agent's notice message.
struct notice_head {
  char date[64];
  char message_id[96];
};

void notice_head_now(notice_head* h) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static std::atomic<unsigned> serial{0};
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  snprintf(h->date, sizeof h->date, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  snprintf(h->message_id, sizeof h->message_id, "<%lld.%ld.%u.tolva-imap@localhost>", (long long)now,
           (long)getpid(), serial.fetch_add(1, std::memory_order_relaxed));
}

std::string notice_text(int whole, hop_action action, hop_reason reason) {
  std::string why = hop_action_name(action);
  if (reason != HOP_REASON_UNKNOWN) why += std::string(", ") + get_reason(reason);
  return std::string("TOLVA_IMAP refused this ") + (whole ? "message" : "part of a message") +
         " when it was fetched from the mail server (" + why +
         "). Its content was not passed on; it stays on the server.\r\n";
}

constexpr const char* kNoticeFrom = "TOLVA_IMAP";
constexpr const char* kNoticeMailbox = "postmaster";
constexpr const char* kNoticeHost = "localhost";
constexpr const char* kNoticeSubject = "A message was refused by TOLVA_IMAP";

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

imap_object imap_item_object(const imap_item& it) {
  const std::string& n = it.name;
  if (it.name_long) return imap_object::unknown;
  if (it.section) {
    const bool body = imap_word_is(n, "BODY") || imap_word_is(n, "BODY.PEEK");
    const bool binary = imap_word_is(n, "BINARY") || imap_word_is(n, "BINARY.PEEK");
    if (imap_word_is(n, "BINARY.SIZE")) return imap_object::none;
    if (!body && !binary) return imap_object::unknown;
    // A section from an offset, however the command that asked for it
    // reached the server.
    if (it.partial) return imap_object::piece;
    if (it.part.empty() && it.text == imap_text::none) return imap_object::whole;
    if (binary) return imap_object::decoded;
    // A header is scanned like a text: the server's header is whatever
    // stands before the message's first empty line, all of a message that
    // has none. A MIME header the client asked for is scanned alone.
    if (it.text != imap_text::none) return imap_object::text;
    return imap_object::part;
  }
  if (imap_word_is(n, "RFC822")) return imap_object::whole;
  if (any_of(n, {"RFC822.TEXT", "RFC822.HEADER", "PREVIEW", "SNIPPET"})) return imap_object::text;
  if (imap_word_is(n, "ENVELOPE")) return imap_object::envelope;
  if (imap_word_is(n, "BODY") || imap_word_is(n, "BODYSTRUCTURE")) return imap_object::structure;
  if (any_of(n, {"UID", "FLAGS", "RFC822.SIZE", "INTERNALDATE", "MODSEQ", "EMAILID", "THREADID", "SAVEDATE",
                 "X-GM-MSGID", "X-GM-THRID"}))
    return imap_object::none;
  return imap_object::unknown;
}

int hide_capabilities(std::string* line) {
  held_facts f;
  read_held(*line, &f);
  return apply_hidden(line, f) ? 1 : 0;
}

imap_refusal parse_fetch_request(proxy_connection* c, const char* line) {
  size_t n = strlen(line);
  imap_reader r;
  imap_reader_init(&r, imap_side::client);
  client_facts f;
  read_client_line(c, &r, line, n, &f);
  ext(c)->append = ext(c)->url_next = 0;
  const imap_refusal why = command_refusal(f);
  if (why != imap_refusal::none || f.mime.empty()) return why;
  std::string out = with_mime_items(line, n, f);
  BufferClear(c->c_line);
  queue_s(c->c_line, out);
  return imap_refusal::none;
}

namespace {

int client_piece(proxy_connection* c, const char* piece, size_t length) {
  imap_ext* e = ext(c);
  if (e->lit_wait || (e->exchange != imap_exchange::none && e->auth_due == 0) || e->open_wait) {
    // What these bytes are is the server's to say: its "+" or its answer.
    queue(e->held, piece, length);
    return 0;
  }
  if (e->exchange != imap_exchange::none) return auth_line(c, piece, length);
  if (e->cphase == imap_cphase::literal) return client_literal(c, piece, length);
  if (!proxy_line_add(c->c_line, piece, length)) {
    if (BufferLen(c->c_line) <= PROXY_LINE_MAX) return 0;
    proxy_line_too_long(0);
    return 1;
  }
  return client_line(c);
}

int server_piece(proxy_connection* c, const char* piece, size_t length) {
  if (sphase(c) == imap_sphase::delivering) abort();  // the core holds server input meanwhile
  if (!IsBufferEmpty(c->s_line) || waiting(c)) {
    // Bytes that came before these wait still: these go behind them.
    queue(c->s_line, piece, length);
    return server_resume(c);
  }
  size_t taken = 0;
  int r = server_feed(c, piece, length, &taken);
  if (taken < length) queue(c->s_line, piece + taken, length - taken);
  return r;
}

}  // namespace

int cs_client_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  const int r = client_piece(c, piece, length);
  if (r) ext(c)->fatal = 1;
  return r;
}

int cs_server_process_line(proxy_connection* c, const char* piece, size_t length) {
  assert(length > 0);
  const int r = server_piece(c, piece, length);
  if (r) ext(c)->fatal = 1;
  return r;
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
  const bool raw = raw_object(e->object);
  if (!e->spool_failed && qvn_file_flush(c->spool) != 0) e->spool_failed = proxy_spool_write_error();
  if (!e->spool_failed && raw && qvn_file_flush(e->part) != 0) e->spool_failed = proxy_spool_write_error();
  if (e->spool_failed) {
    // What the disk refused is dropped, before any seek.
    if (raw) truncate_file(e->part);
    imap_scan_done(c, HOP_ACTION_DEFERRED, HOP_REASON_IO_ERROR);
    return;
  }
  char spec[512];
  proxy_user_spec(c, spec, sizeof spec);
  hop_reason reason = HOP_REASON_UNKNOWN;
  // A whole message is mail; a text, a part behind its header and the
  // strings of a structure are a file.
  const bool whole = e->object == imap_object::whole;
  if (proxy_scan_start(c, whole ? HOP_FLAG_MAIL : 0, raw ? e->part : c->spool, whole ? nullptr : "PART", spec,
                       &reason) != 0)
    imap_scan_done(c, HOP_ACTION_DEFERRED, reason);
}

std::string refusal_notice(int whole, hop_action action, hop_reason reason) {
  const std::string text = notice_text(whole, action, reason);
  if (!whole) return text;
  // A message of its own, so that clients store it in the refused one's place.
  notice_head h;
  notice_head_now(&h);
  char head[640];
  snprintf(head, sizeof head,
           "From: %s <%s@%s>\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: %s\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\n",
           kNoticeFrom, kNoticeMailbox, kNoticeHost, kNoticeSubject, h.date, h.message_id);
  return head + text;
}

std::string refusal_structure(imap_object object, int extended, hop_action action, hop_reason reason) {
  char out[768];
  if (object == imap_object::envelope) {
    notice_head h;
    notice_head_now(&h);
    char addr[128];
    snprintf(addr, sizeof addr, "((\"%s\" NIL \"%s\" \"%s\"))", kNoticeFrom, kNoticeMailbox, kNoticeHost);
    snprintf(out, sizeof out, "(\"%s\" \"%s\" %s %s %s NIL NIL NIL NIL \"%s\")", h.date, kNoticeSubject, addr, addr,
             addr, h.message_id);
    return out;
  }
  const std::string text = notice_text(1, action, reason);
  snprintf(out, sizeof out, "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" %zu 1%s)", text.size(),
           extended ? " NIL NIL NIL NIL" : "");
  return out;
}

namespace {

// The verdict on a structure or response the main spool holds as sent.
void raw_verdict(proxy_connection* c, hop_action action, hop_reason reason) {
  imap_ext* e = ext(c);
  const imap_object obj = e->object;
  if (e->content) log_mail_scan_action(action);
  truncate_file(e->part);
  e->content = 0;
  e->object = imap_object::none;
  set_sphase(c, imap_sphase::response);
  if (action == HOP_ACTION_ACCEPTED) {
    std::string item = take(e->item);
    if (obj == imap_object::response) {
      queue_s(c->c_out, item);
    } else {
      relay_text(c, item.data(), item.size());
      e->relayed++;
    }
    proxy_spool_rewind(c);
    set_sphase(c, imap_sphase::delivering);
    return;
  }
  proxy_spool_truncate(c);
  if (obj == imap_object::response) {
    BufferClear(e->item);
    if (action == HOP_ACTION_DEFERRED) e->unavailable = 1;
    return;
  }
  if (action == HOP_ACTION_DEFERRED) return leave_out(c);
  if (obj == imap_object::other) return drop_item(c);
  std::string item = take(e->item);
  relay_text(c, item.data(), item.size());
  e->relayed++;
  queue_s(c->c_out, refusal_structure(obj, e->extended, action, reason));
}

}  // namespace

void imap_scan_done(proxy_connection* c, hop_action action, hop_reason reason) {
  imap_ext* e = ext(c);
  if (!hop_action_valid(action)) abort();
  const int spool_failed = e->spool_failed;
  e->spool_failed = 0;
  if (raw_object(e->object)) return raw_verdict(c, action, reason);
  int64_t start = 0;
  int joined = e->joined;
  e->joined = 0;
  const int whole = e->object == imap_object::whole;
  e->object = imap_object::none;
  if (spool_failed) proxy_spool_truncate(c);
  if (!whole && joined && action == HOP_ACTION_ACCEPTED) {
    // The part alone goes to the client: its MIME header is skipped.
    if (read_headers(nullptr, c->spool) != 0) action = HOP_ACTION_DEFERRED;
    else start = qvn_file_seek(c->spool, 0, SEEK_CUR);
    if (start < 0) start = 0, action = HOP_ACTION_DEFERRED;
  }
  proxy_spool_rewind(c, start);
  log_mail_scan_action(action);
  int lit8 = e->lit8;
  e->lit8 = 0;
  set_sphase(c, imap_sphase::response);
  if (action == HOP_ACTION_DEFERRED) {
    leave_out(c);
    proxy_spool_truncate(c);
    return;
  }
  std::string item = take(e->item);
  relay_text(c, item.data(), item.size());
  e->relayed++;
  if (action != HOP_ACTION_ACCEPTED) {
    std::string notice = refusal_notice(whole, action, reason);
    if (!BufferCatPrintF(c->c_out, "%s{%zu}\r\n", lit8 ? "~" : "", notice.size())) xalloc_die();
    queue_s(c->c_out, notice);
    proxy_spool_truncate(c);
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
  set_sphase(c, imap_sphase::delivering);
}

int imap_sendfile(proxy_connection* c) {
  int r = proxy_sendfile(c, c->c_out);
  if (r < 0) return -1;
  if (r == 1) {
    proxy_spool_release(c);  // emptied once the last chunk is sent
    set_sphase(c, imap_sphase::response);
    if (server_resume(c) != 0) c->closing = 1;
  }
  return 0;
}
