// The CommuniGate Pro filter's pieces: the request line parser with the
// answers that need no scan, the answer text escaping, the skipping of the
// queue file's envelope and the FILE request (the message copied past its
// envelope into an unlinked temporary file and scanned there). The queue
// file belongs to the mail server: it is only opened for reading, never
// changed. Nothing here writes to standard output; callers do.
#pragma once

#include <cstddef>
#include <string>

#include "agent/verdict.h"

struct _qvn_file_t_;

enum cgp_response : int {
  CGP_OK = 0,
  CGP_ADDHEADER = 1,  // never produced
  CGP_FAILURE = 2,
  CGP_ERROR = 3,
  CGP_DISCARD = 4,
  CGP_REJECTED = 5,
};
extern const char* const cgp_response_string[6];

// Bounds of a request line's parts, and of a line as a whole: more than
// CGP_LINE_MAX bytes without a newline end the line there.
constexpr size_t CGP_ID_MAX = 4094;       // 4095 characters or more are refused
constexpr size_t CGP_COMMAND_MAX = 254;   // 255 characters or more are refused
constexpr size_t CGP_LINE_MAX = 65536;
constexpr size_t CGP_ANSWER_TEXT = 16384;  // answer text buffer, terminator included

struct cgp_line {
  std::string id;
  std::string command;
  std::string argument;
  std::string from_command;  // the line from the command to its end
};
void cgp_parse(const std::string& line, cgp_line* out);

enum cgp_kind : int {
  CGP_KIND_ANSWERED = 0,  // *answer holds the whole answer
  CGP_KIND_QUIT = 1,      // *answer holds the three lines; the filter then finishes
  CGP_KIND_FILE = 2,      // scan parsed->argument
};
// What a request line asks for; every answer line ends with a newline.
cgp_kind cgp_classify(const std::string& line, cgp_line* parsed, std::string* answer);

// A double quote or backslash gets a backslash, CR and LF become \r and \n.
std::string cgp_escape(const std::string& text);
// "%s %s\n", or "%s %s \"%s\"\n" with the escaped text when there is one.
std::string cgp_answer(const std::string& id, cgp_response response, const std::string& text);

// Leaves the file right after the envelope's empty line when the envelope
// is sound (at least two lines, each with a blank as its second character,
// then an empty line); otherwise back at its start, with false.
bool cgp_skip_envelope(_qvn_file_t_* file);

// The scan of the copy; the daemon's HOP in the program.
typedef hop_action (*cgp_scan_fn)(_qvn_file_t_* copy, const char* path, hop_reason* reason);
hop_action cgp_scan_daemon(_qvn_file_t_* copy, const char* path, hop_reason* reason);

// The FILE request for path: the response with its answer text (cut to the
// answer text buffer).
cgp_response cgp_file(const std::string& path, std::string* text, cgp_scan_fn scan);
