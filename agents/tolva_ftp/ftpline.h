// The lines of FTP's control connection as tolva_ftp reads them, one grammar
// for both directions: a client's command line by the Telnet bytes in front
// of it, its command word and its argument; a server's reply line by its code
// and whether the reply goes on, with a small reader that follows a
// multi-line reply to its last line. Every decision of the proxy on a command
// or a reply comes from what these readers parse, and what goes on to the
// server is the command as parsed (from its word on). A line they cannot
// parse is reported as such, never guessed at. Pure functions over a whole
// line: they own nothing and touch no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The command words the proxy has a rule for; every other word is
// FTP_VERB_OTHER and passes with no rule of its own. Words are matched whole
// and in any case, as the servers take them.
enum ftp_verb : uint8_t {
  FTP_VERB_OTHER,
  FTP_VERB_ABOR,
  FTP_VERB_ACCT,
  FTP_VERB_APPE,
  FTP_VERB_AUTH,
  FTP_VERB_EPRT,
  FTP_VERB_EPSV,
  FTP_VERB_FEAT,
  FTP_VERB_LIST,
  FTP_VERB_MLSD,
  FTP_VERB_MODE,
  FTP_VERB_NLST,
  FTP_VERB_NOOP,
  FTP_VERB_PASS,
  FTP_VERB_PASV,
  FTP_VERB_PORT,
  FTP_VERB_REST,
  FTP_VERB_RETR,
  FTP_VERB_STAT,
  FTP_VERB_STOR,
  FTP_VERB_STOU,
  FTP_VERB_STRU,
};

// Why a command line cannot be read as a command.
enum ftp_line_fault : uint8_t {
  FTP_LINE_OK,
  FTP_LINE_WORD,     // the command word holds a byte that is no ASCII letter (a server may still read a word there)
  FTP_LINE_TELNET,   // a Telnet command that is not whole, unknown, or stands after the word began (only the
                     // data byte IAC IAC may stand in an argument)
  FTP_LINE_CONTROL,  // a CR or NUL inside the line (a server may end a line or a string there)
};

// One command line (whole, with its line end) as parsed.
struct ftp_command {
  ftp_line_fault fault;
  ftp_verb verb;
  bool interrupt;         // an IAC IP stood in front of the word
  size_t front;           // bytes in front of the word (Telnet commands and blanks): dropped
  std::string_view text;  // from the word to the end of the line, line end included: what the server gets
  std::string_view word;  // the command word as sent (empty for an empty line)
  std::string_view arg;   // after the blanks behind the word, without the line end
};

ftp_command ftp_command_read(std::string_view line);
// The upper-case name of a verb ("OTHER" for FTP_VERB_OTHER).
const char* ftp_verb_name(ftp_verb verb);

// One reply line by its start: three digits (100 to 999) and a blank or the
// line end close a reply, three digits and "-" open a multi-line one;
// anything else is text (inside a multi-line reply, or astray).
enum ftp_reply_mark : uint8_t {
  FTP_MARK_TEXT,
  FTP_MARK_OPENS,
  FTP_MARK_CLOSES,
};

struct ftp_reply_line {
  ftp_reply_mark mark;
  int code;  // 0 for text
};

ftp_reply_line ftp_reply_line_read(std::string_view line);

// Where a reply stands between the server's lines: a multi-line reply ends
// only at a line with its own code and a blank, as the clients read it, so
// a text line inside it that begins with other digits ends nothing.
enum ftp_reply_state : uint8_t {
  FTP_REPLY_BETWEEN,  // the next line begins a reply
  FTP_REPLY_INSIDE,   // inside a multi-line reply of `code`
};

struct ftp_reply_reader {
  ftp_reply_state state;
  int code;
};

// What one line is to the reply it belongs to.
enum ftp_reply_step : uint8_t {
  FTP_STEP_WHOLE,      // a reply of one line
  FTP_STEP_FIRST,      // the first line of a multi-line reply
  FTP_STEP_INSIDE,     // a line inside one
  FTP_STEP_LAST,       // its last line
  FTP_STEP_ASTRAY,     // a line without a code between replies
};

// Feeds one whole line; the reply's code (also for its inner lines) in *code.
ftp_reply_step ftp_reply_feed(ftp_reply_reader* r, std::string_view line, int* code);
