// The CommuniGate Pro filter's request handling. A request line is parsed
// into id, command and argument; FILE copies the queue file past its
// envelope into an unlinked temporary file, has it scanned and turns the
// verdict into the response word. Both files are closed on every path.
#include "tolva_cgp/cgp.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/commands.h"
#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

// Requests pass through two stages: cgp_classify splits the line and answers at once what needs no
// scan, and a FILE line goes on to cgp_file with the parsed argument. That step yields a response
// and a text, which cgp_answer joins with the id into one escaped line. The response values index
// this table, so its order must match the enum. No state is shared between calls: results travel
// through the caller's out parameters.
const char* const cgp_response_string[6] = {"OK", "ADDHEADER", "FAILURE", "ERROR", "DISCARD", "REJECTED"};

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

constexpr size_t kEnvelopeLine = 4094;
constexpr size_t kCopyChunk = 4096;

// The answer text, cut to what the answer buffer holds.
std::string text_of(const char* format, const char* a, const char* b = nullptr) {
  char buf[CGP_ANSWER_TEXT];
  snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

}  // namespace

// For "7 FILE  q/a b.msg" the id is "7", the command "FILE", from_command "FILE  q/a b.msg" and
// the argument "q/a b.msg". The argument runs to the end of the line, so a path with blanks inside
// stays whole. Missing parts come out empty.
void cgp_parse(const std::string& line, cgp_line* out) {
  size_t i = 0, n = line.size();
  while (i < n && !blank(line[i])) ++i;
  out->id = line.substr(0, i);
  while (i < n && blank(line[i])) ++i;
  size_t c = i;
  while (i < n && !blank(line[i])) ++i;
  out->command = line.substr(c, i - c);
  out->from_command = line.substr(c);
  while (i < n && blank(line[i])) ++i;
  out->argument = line.substr(i);
}

cgp_kind cgp_classify(const std::string& line, cgp_line* p, std::string* answer) {
  cgp_parse(line, p);
  answer->clear();
  // Tested first because the later answers repeat the id; this one leaves it out and starts with
  // the blank.
  if (p->id.size() > CGP_ID_MAX) {
    *answer = " FAILURE Too long identifier\n";
    return CGP_KIND_ANSWERED;
  }
  if (p->command.empty()) {
    *answer = p->id + " FAILURE Missing command\n";
    return CGP_KIND_ANSWERED;
  }
  if (p->command.size() > CGP_COMMAND_MAX) {
    *answer = p->id + " FAILURE Too long command: " + p->from_command + "\n";
    return CGP_KIND_ANSWERED;
  }
  if (p->command == "QUIT") {
    *answer = "* quit accepted\n* TOLVA Engine shutdown\n" + p->id + " OK\n";
    return CGP_KIND_QUIT;
  }
  if (p->command == "INTF") {
    *answer = p->id + " INTF 3\n";
    return CGP_KIND_ANSWERED;
  }
  if (p->command == "FILE") return CGP_KIND_FILE;
  *answer = p->id + " FAILURE Unknown command: " + p->from_command + "\n";
  return CGP_KIND_ANSWERED;
}

std::string cgp_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The backslash must be escaped too, or a text holding \n as two characters would read like an
    // escaped newline.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string cgp_answer(const std::string& id, cgp_response response, const std::string& text) {
  std::string a = id + " " + cgp_response_string[response];
  if (!text.empty()) a += " \"" + cgp_escape(text) + "\"";
  return a + "\n";
}

bool cgp_skip_envelope(_qvn_file_t_* file) {
  char line[kEnvelopeLine + 1];
  int lines = 0;
  bool sound = false;
  while (fgets(line, sizeof line, file->stream)) {
    // This test must come before the one on the second character: in "\r\n" that character is a
    // newline, which isspace accepts, so the empty line would count as an envelope line.
    if (strcmp(line, "\n") == 0 || strcmp(line, "\r\n") == 0) {
      sound = lines >= 2;
      break;
    }
    if (!line[0] || !line[1] || !isspace((unsigned char)line[1])) break;
    ++lines;
  }
  if (sound) return true;
  if (qvn_file_seek(file, 0, 0) < 0) return false;
  do_log(2, 2, "warning", "%s", getstring("IDBA_MISSING_CGP_HEADER|Missing CommuniGate Pro header"));
  return false;
}

hop_action cgp_scan_daemon(_qvn_file_t_* copy, const char* path, hop_reason* reason) {
  return AgentHOPM(4, "cgp", nullptr, copy, path, reason);
}

cgp_response cgp_file(const std::string& path, std::string* text, cgp_scan_fn scan) {
  text->clear();
  if (path.empty()) {
    *text = "Missing file name: FILE";
    return CGP_FAILURE;
  }
  _qvn_file_t_* in = qvn_file_open(path.c_str(), nullptr, QVN_FILE_READ, QVN_OPEN_EXISTING);
  if (!in) {
    *text = text_of("Cannot open file %s: %s", path.c_str(), qvn_get_last_strerror());
    return CGP_REJECTED;
  }
  // A false result is no refusal: a file without a sound envelope is copied from its start.
  cgp_skip_envelope(in);
  char tmp_name[1024];
  _qvn_file_t_* copy = qvn_get_temp_file_unlinked("tolvacgp", tmp_name, sizeof tmp_name, nullptr);
  if (!copy) {
    *text = text_of("Cannot create temporary file: %s", qvn_get_last_strerror());
    qvn_file_close(in);
    return CGP_REJECTED;
  }
  char chunk[kCopyChunk];
  for (;;) {
    ssize_t n = qvn_file_read(in, chunk, sizeof chunk);
    if (n < 0) {
      *text = text_of("Cannot read from file %s: %s", path.c_str(), qvn_get_last_strerror());
      break;
    }
    if (n == 0) break;
    // A short write counts as a failure, so a truncated copy is never scanned.
    if (qvn_file_write(copy, chunk, (size_t)n) != n) {
      *text = text_of("Cannot write to temporary file: %s", qvn_get_last_strerror());
      break;
    }
  }
  qvn_file_close(in);
  // From the copy loop on, an empty text means no error so far. The rewind lets the scan start at
  // the copy's first byte.
  if (text->empty() && qvn_file_seek(copy, 0, 0) < 0)
    *text = text_of("Cannot seek in temporary file: %s", qvn_get_last_strerror());
  if (!text->empty()) {
    qvn_file_close(copy);
    return CGP_REJECTED;
  }

  hop_reason reason = HOP_REASON_UNKNOWN;
  hop_action action = scan(copy, path.c_str(), &reason);
  cgp_response response;
  // The words differ from the action names: a deferral answers REJECTED, as the local file errors
  // do, while a rejection answers ERROR.
  switch (action) {
    case HOP_ACTION_ACCEPTED:
      response = CGP_OK;
      break;
    case HOP_ACTION_DEFERRED:
      response = CGP_REJECTED;
      *text = text_of("Deferred by TOLVA_CGP (%s)", get_reason(reason));
      break;
    case HOP_ACTION_DISCARDED:
      response = CGP_DISCARD;
      *text = text_of("Discarded by TOLVA_CGP (%s)", get_reason(reason));
      break;
    case HOP_ACTION_REJECTED:
      response = CGP_ERROR;
      *text = text_of("Rejected by TOLVA_CGP (%s)", get_reason(reason));
      break;
    default:
      abort();
  }
  // The copy is closed whatever the verdict, but a failed close only overrides OK; a deferral,
  // discard or rejection keeps its response and text.
  if (qvn_file_close(copy) != 0 && response == CGP_OK) {
    *text = text_of("Cannot close temporary file: %s", qvn_get_last_strerror());
    response = CGP_REJECTED;
  }
  return response;
}
