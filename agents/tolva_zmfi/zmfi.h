// The ZMailer filter's pieces: the request line reader, the spool file
// opened safely from the path the mail server names, the envelope reader and
// the answer lines. The spool file belongs to the mail server: the filter
// only opens it, reads its envelope and hands its descriptor to the daemon;
// it never creates, copies, moves or unlinks it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "agent/verdict.h"

struct _qvn_file_t_;

// The longest spool path taken from one request line.
constexpr size_t ZMFI_PATH_MAX = 1023;

enum zmfi_request : int {
  ZMFI_END = 0,       // the input ended before another line
  ZMFI_PATH = 1,      // path holds the line without its newline
  ZMFI_TOO_LONG = 2,  // the line was longer than ZMFI_PATH_MAX; read past, path holds its start
  ZMFI_BAD_BYTE = 3,  // the line holds a NUL byte; path holds the text before it
};

// Reads one request line of in (the last line may lack its newline). A line
// is always read to its end, so one line is one request and one answer.
zmfi_request zmfi_read_request(FILE* in, std::string* path);

// Opens an existing spool file for reading and writing: never through a
// symbolic link as the last component, never anything but a regular file,
// never a descriptor named by a /dev/fd path, never blocking on a FIFO.
// Null with the cause in the thread's error state.
_qvn_file_t_* zmfi_open_spool(const char* path);

// Reads the envelope from the start of the file to the line "env-end" (or
// the end of the file, or a read error): the first "to " line gives the
// recipient, the first "from " line the sender (owned strings, or null).
// The file is left right after the envelope. Lines are bounded: only the
// start of a very long line is looked at.
void zmfi_read_envelope(_qvn_file_t_* file, char** recipient, char** sender);

// The answer line of a verdict, with its newline; reason is the text in
// the parentheses (unused for accepted).
std::string zmfi_answer(hop_action action, const char* reason);
