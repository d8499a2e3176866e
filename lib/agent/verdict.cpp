// Verdict codes, their texts and the action lines. The texts are fixed
// protocol and log vocabulary, not catalogue texts: summary lines are read
// by log parsers and must not change with the language.
#include "agent/verdict.h"

#include <strings.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "log/log.h"

namespace {

// Maps numeric verdicts to fixed texts through small constant tables, turns foreign inputs
// (configuration words, scanner results, score classes) into those verdicts, and writes one
// summary line per handled object. The validity checks and the name functions search the same
// tables, so a value that passes its check can be named without aborting. The log functions
// combine both halves: the action picks the log class and its name, while caller strings are
// escaped before they go between quotes. The tables are constant and no state is kept between
// calls.
struct code_text {
  int value;
  const char* text;
};

constexpr code_text k_actions[] = {
    {HOP_ACTION_ACCEPTED, "accepted"},
    {HOP_ACTION_DEFERRED, "deferred"},
    {HOP_ACTION_DISCARDED, "discarded"},
    {HOP_ACTION_REJECTED, "rejected"},
};

// Indexed directly by hop_reason, so the order must follow the enum. "forced" stands twice because
// values 3 and 7 share that text.
constexpr const char* k_reasons[] = {
    "unknown", "I/O error", "daemon error", "forced", "deleted",
    "infected", "anti-virus not scanned", "forced", "spam", "anti-spam not scanned",
};

constexpr code_text k_av_codes[] = {
    {100, "clean (unused)"}, {200, "clean"}, {201, "clean (cleaned)"}, {202, "clean (deleted)"},
    {203, "excluded"}, {300, "infected"}, {400, "not scanned"}, {500, "not scanned (daemon error)"},
};

constexpr code_text k_as_codes[] = {
    {100, "ok (unused)"}, {200, "ok"}, {201, "ok (hold)"},
    {300, "spam"}, {400, "not scanned (timeout)"}, {500, "not scanned (error)"},
};

constexpr code_text k_events[] = {
    {HOP_EVENT_OPEN, "open"},
    {HOP_EVENT_CREATE, "create"},
    {HOP_EVENT_EXEC, "exec"},
};

// Linear search; N is deduced from the array, so a new row needs no count changed elsewhere. Null
// means the value has no row.
template <size_t N>
const char* find_text(const code_text (&table)[N], int value) {
  for (const code_text& row : table)
    if (row.value == value) return row.text;
  return nullptr;
}

template <size_t N>
const char* name_or_abort(const code_text (&table)[N], int value) {
  const char* text = find_text(table, value);
  // A value without a row ends the process, so callers holding an unchecked number must test it
  // with the matching _valid function first.
  if (!text) abort();
  return text;
}

int action_class(hop_action action) { return action == HOP_ACTION_ACCEPTED ? 0x8 : 0x4; }

// A value from outside (a file name, a URL, a client's header) stays one
// quoted value of its line: it cannot close the quotes or start a line.
std::string or_default(const char* s, const char* missing) { return action_line_escape(s ? s : missing); }

}  // namespace

// Needs a non-null string; or_default substitutes its fallback before calling. For example, a"b
// becomes a\"b, and a newline becomes the four characters \x0a.
std::string action_line_escape(const char* s) {
  std::string out;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for
  // control bytes; they pass through unchanged.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20 || *p == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[*p >> 4];
      out += hex[*p & 15];
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

bool hop_action_valid(int value) { return find_text(k_actions, value) != nullptr; }
bool scan_av_code_valid(int value) { return find_text(k_av_codes, value) != nullptr; }
bool scan_as_code_valid(int value) { return find_text(k_as_codes, value) != nullptr; }

const char* hop_action_name(hop_action action) { return name_or_abort(k_actions, action); }
const char* get_scan_av_code_name(scan_av_code code) { return name_or_abort(k_av_codes, code); }
const char* get_scan_as_code_name(scan_as_code code) { return name_or_abort(k_as_codes, code); }
const char* hop_event_name(int event) { return name_or_abort(k_events, event); }

const char* get_reason(hop_reason reason) {
  int r = reason;
  // Unlike the other name functions this one never aborts: 0, negatives and anything from 10 up
  // give "unknown".
  if (r < 1 || r >= (int)std::size(k_reasons)) return k_reasons[0];
  return k_reasons[r];
}

// Case is ignored, and null or an unlisted word falls through to rejected. The words differ from
// the logged names: "accept" matches, "accepted" does not.
hop_action hop_action_from_string(const char* text) {
  if (text) {
    if (!strcasecmp(text, "accept") || !strcasecmp(text, "scan")) return HOP_ACTION_ACCEPTED;
    if (!strcasecmp(text, "defer")) return HOP_ACTION_DEFERRED;
    if (!strcasecmp(text, "discard")) return HOP_ACTION_DISCARDED;
  }
  return HOP_ACTION_REJECTED;
}

// clean_kind counts only when result is 0: 1 gives cleaned, 2 deleted, anything else plain clean.
// A result not listed here aborts.
scan_av_code get_scan_av_code(int result, int clean_kind) {
  switch (result) {
    case 0:
      return clean_kind == 1 ? SCAN_AV_CLEANED : clean_kind == 2 ? SCAN_AV_DELETED : SCAN_AV_CLEAN;
    case 10:
      return SCAN_AV_INFECTED;
    case 100:
    case -1:
      return SCAN_AV_NOT_SCANNED;
    default:
      abort();
  }
}

scan_as_code get_scan_as_code(int score_class) {
  if (score_class < 16) return SCAN_AS_OK_UNUSED;
  if (score_class == 16 || score_class == 17) return SCAN_AS_OK;
  if (score_class == 32 || score_class == 33) return SCAN_AS_SPAM;
  // Classes 18 to 31 and those above 33 end here, with the same code as those below 16.
  return SCAN_AS_OK_UNUSED;
}

void log_mail_scan_action(hop_action action) {
  do_log(0, action_class(action), "summ", "action=\"%s\"", hop_action_name(action));
}

void log_inet_transfer_scan_action(hop_action action, const char* method, const char* object, const char* status) {
  // Returns before the escaped copies are built when the line is not wanted.
  if (!log_wanted(0, action_class(action))) return;
  do_log(0, action_class(action), "summ", "method=\"%s\", object=\"%s\", status=\"%s\", action=\"%s\"",
         or_default(method, "").c_str(), or_default(object, "").c_str(), or_default(status, "").c_str(),
         hop_action_name(action));
}

void log_file_access_scan_action(hop_action action, const char* name, int event, const char* uid) {
  if (!log_wanted(0, action_class(action))) return;
  // hop_event_name aborts on an event outside its table, but only once the line is wanted.
  do_log(0, action_class(action), "summ", "name=\"%s\", event=\"%s\", uid=\"%s\", action=\"%s\"",
         or_default(name, "?").c_str(), hop_event_name(event), or_default(uid, "?").c_str(), hop_action_name(action));
}

void log_http_transfer_scan_action(hop_action action, const char* method, const char* direction, const char* object,
                                   const char* dst_addr, const char* peer_addr, const char* xff, const char* status) {
  if (!log_wanted(0, action_class(action))) return;
  // The escaped strings are temporaries that live until the call ends, which keeps each c_str()
  // pointer valid while do_log runs.
  do_log(0, action_class(action), "summ",
         "method=\"%s\", direction=\"%s\", object=\"%s\", dst_addr=\"%s\", peer_addr=\"%s\", xff=\"%s\", "
         "status=\"%s\", action=\"%s\"",
         or_default(method, "").c_str(), or_default(direction, "").c_str(), or_default(object, "").c_str(),
         or_default(dst_addr, "").c_str(), or_default(peer_addr, "").c_str(), or_default(xff, "").c_str(),
         or_default(status, "").c_str(), hop_action_name(action));
}
