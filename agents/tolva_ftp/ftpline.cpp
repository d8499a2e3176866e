// The control-line readers of tolva_ftp (see ftpline.h). The command line
// is read byte by byte by a small state machine: Telnet commands and blanks
// in front (what a synch or a client's Telnet layer leaves there; a server
// that reads Telnet drops them, so the proxy does too), then the word, the
// blanks, the argument. Telnet commands elsewhere are refused: a server that
// reads Telnet would drop them and see another word or argument than the
// proxy ("RE" IAC NOP "ST" is REST to it).
#include "tolva_ftp/ftpline.h"

namespace {

constexpr unsigned char kIAC = 255;
constexpr unsigned char kIP = 244;
constexpr unsigned char kSB = 250;   // subnegotiation: no FTP peer sends it
constexpr unsigned char kWILL = 251;  // WILL, WONT, DO, DONT (251 to 254) take an option byte
constexpr unsigned char kSE = 240;   // the lowest command byte

struct verb_row {
  const char* word;
  ftp_verb verb;
};

constexpr verb_row kVerbs[] = {
    {"ABOR", FTP_VERB_ABOR}, {"ACCT", FTP_VERB_ACCT}, {"APPE", FTP_VERB_APPE}, {"AUTH", FTP_VERB_AUTH},
    {"EPRT", FTP_VERB_EPRT}, {"EPSV", FTP_VERB_EPSV}, {"FEAT", FTP_VERB_FEAT}, {"LIST", FTP_VERB_LIST},
    {"MLSD", FTP_VERB_MLSD}, {"MODE", FTP_VERB_MODE}, {"NLST", FTP_VERB_NLST}, {"NOOP", FTP_VERB_NOOP},
    {"PASS", FTP_VERB_PASS}, {"PASV", FTP_VERB_PASV}, {"PORT", FTP_VERB_PORT}, {"REST", FTP_VERB_REST},
    {"RETR", FTP_VERB_RETR}, {"STAT", FTP_VERB_STAT}, {"STOR", FTP_VERB_STOR}, {"STOU", FTP_VERB_STOU},
    {"STRU", FTP_VERB_STRU},
};

bool is_letter(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

bool is_blank(unsigned char ch) { return ch == ' ' || ch == '\t'; }

unsigned char upper(unsigned char ch) { return ch >= 'a' && ch <= 'z' ? (unsigned char)(ch - 32) : ch; }

ftp_verb verb_of(std::string_view word) {
  for (const verb_row& r : kVerbs) {
    std::string_view name(r.word);
    if (name.size() != word.size()) continue;
    size_t k = 0;
    while (k < word.size() && upper((unsigned char)word[k]) == (unsigned char)name[k]) k++;
    if (k == word.size()) return r.verb;
  }
  return FTP_VERB_OTHER;
}

// Where the command reader stands.
enum command_state {
  CMD_FRONT,         // blanks and Telnet commands before the word
  CMD_FRONT_IAC,     // after an IAC in front
  CMD_FRONT_OPTION,  // after IAC WILL, WONT, DO or DONT: the option byte
  CMD_WORD,
  CMD_BLANKS,        // after the word
  CMD_ARG,
  CMD_ARG_IAC,       // after an IAC in the argument: only a second IAC may follow
};

}  // namespace

const char* ftp_verb_name(ftp_verb verb) {
  for (const verb_row& r : kVerbs)
    if (r.verb == verb) return r.word;
  return "OTHER";
}

ftp_command ftp_command_read(std::string_view line) {
  ftp_command c{FTP_LINE_OK, FTP_VERB_OTHER, false, 0, {}, {}, {}};
  // The line end (LF, or CR LF) is not part of what is read.
  size_t end = line.size();
  if (end && line[end - 1] == '\n') end--;
  if (end && line[end - 1] == '\r') end--;
  command_state s = CMD_FRONT;
  size_t word = end, word_end = end, arg = end;
  for (size_t k = 0; k < end && c.fault == FTP_LINE_OK; k++) {
    const unsigned char ch = (unsigned char)line[k];
    if (ch == '\r' || ch == '\n' || ch == 0) {
      c.fault = FTP_LINE_CONTROL;
      break;
    }
    switch (s) {
      case CMD_FRONT:
        if (ch == kIAC) {
          s = CMD_FRONT_IAC;
        } else if (!is_blank(ch)) {
          word = k;
          s = CMD_WORD;
          if (!is_letter(ch)) c.fault = FTP_LINE_WORD;
        }
        break;
      case CMD_FRONT_IAC:
        if (ch == kIAC) {
          // A data byte 255 begins the word, which is then no word.
          word = k - 1;
          c.fault = FTP_LINE_WORD;
        } else if (ch >= kWILL) {
          s = CMD_FRONT_OPTION;
        } else if (ch < kSE || ch == kSB) {
          c.fault = FTP_LINE_TELNET;
        } else {
          if (ch == kIP) c.interrupt = true;
          s = CMD_FRONT;
        }
        break;
      case CMD_FRONT_OPTION:
        s = CMD_FRONT;
        break;
      case CMD_WORD:
        if (is_blank(ch)) {
          word_end = k;
          s = CMD_BLANKS;
        } else if (ch == kIAC) {
          c.fault = FTP_LINE_TELNET;
        } else if (!is_letter(ch)) {
          c.fault = FTP_LINE_WORD;
        }
        break;
      case CMD_BLANKS:
        if (is_blank(ch)) break;
        arg = k;
        s = CMD_ARG;
        [[fallthrough]];
      case CMD_ARG:
        if (ch == kIAC) s = CMD_ARG_IAC;
        break;
      case CMD_ARG_IAC:
        if (ch != kIAC) c.fault = FTP_LINE_TELNET;
        s = CMD_ARG;
        break;
    }
  }
  if (c.fault == FTP_LINE_OK && (s == CMD_FRONT_IAC || s == CMD_FRONT_OPTION || s == CMD_ARG_IAC))
    c.fault = FTP_LINE_TELNET;  // a Telnet command cut short by the line end
  if (s == CMD_WORD) word_end = end;
  if (s == CMD_FRONT || s == CMD_FRONT_IAC || s == CMD_FRONT_OPTION) word = word_end = end;
  c.front = word;
  c.text = line.substr(word);
  c.word = line.substr(word, word_end - word);
  c.arg = arg < end ? line.substr(arg, end - arg) : std::string_view();
  if (c.fault == FTP_LINE_OK) c.verb = verb_of(c.word);
  return c;
}

ftp_reply_line ftp_reply_line_read(std::string_view line) {
  if (line.size() < 3) return {FTP_MARK_TEXT, 0};
  int code = 0;
  for (size_t k = 0; k < 3; k++) {
    if (line[k] < '0' || line[k] > '9') return {FTP_MARK_TEXT, 0};
    code = code * 10 + (line[k] - '0');
  }
  if (code < 100) return {FTP_MARK_TEXT, 0};
  const char after = line.size() > 3 ? line[3] : '\n';
  if (after == '-') return {FTP_MARK_OPENS, code};
  if (after == ' ' || after == '\r' || after == '\n') return {FTP_MARK_CLOSES, code};
  return {FTP_MARK_TEXT, 0};
}

ftp_reply_step ftp_reply_feed(ftp_reply_reader* r, std::string_view line, int* code) {
  const ftp_reply_line l = ftp_reply_line_read(line);
  if (r->state == FTP_REPLY_INSIDE) {
    *code = r->code;
    if (l.mark == FTP_MARK_CLOSES && l.code == r->code) {
      r->state = FTP_REPLY_BETWEEN;
      return FTP_STEP_LAST;
    }
    return FTP_STEP_INSIDE;
  }
  *code = l.code;
  switch (l.mark) {
    case FTP_MARK_OPENS:
      r->state = FTP_REPLY_INSIDE;
      r->code = l.code;
      return FTP_STEP_FIRST;
    case FTP_MARK_CLOSES:
      return FTP_STEP_WHOLE;
    case FTP_MARK_TEXT:
      break;
  }
  return FTP_STEP_ASTRAY;
}
