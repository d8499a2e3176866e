// Mail text helpers shared by the mail proxies and the mail-server filters:
// the header block of a spooled message read into a caller's table of string
// slots, a folded header value made one line, the bare address of an SMTP
// envelope argument, and the user spec that goes with a mail
// object to the daemon. None of them keeps state or takes a lock; every
// returned string belongs to the caller (free()). They never write to the
// spooled file and never end the program except for exhausted memory.
#pragma once

#include <cstddef>

struct _qvn_file_t_;
struct variable;

// The most bytes kept of one logical header line; the rest of a longer line
// is read past and dropped.
constexpr size_t MAIL_HEADER_LINE_MAX = 1 << 20;

// Reads the header block from the start of file: each header whose name
// matches a row of table (ignoring case; rows of kind VAR_PSTR, ended by a
// row with a null name; a slot must hold null before the call) fills that
// row's slot with a copy of its value, the first occurrence winning. A null
// table only steps over the block. 0 when the block was read to its empty
// line (the file then stands right after it) or to the end of the file; -1
// when the file could not be positioned or read (logged).
int read_headers(variable* table, _qvn_file_t_* file);

// One logical header line from the current position: the line and its
// continuation lines, every CR removed, LF kept. "" at the end of the file,
// null after a failure (logged). The file stands right after the line.
char* read_header_line(_qvn_file_t_* file);

// In place: every LF and the run of white space (blanks, tabs, CR, LF) after
// it become one blank. Null is left alone.
void join_multiline(char* text);

// The bare address of the text after "MAIL FROM:" or "RCPT TO:" (leading
// white space and '<' skipped, up to white space, '>' or the end), or null
// when it is empty (the null sender "<>").
char* parse_mailaddr(const char* argument);

// "recipient|sender", an absent part counting as empty; null when both are
// empty.
char* UserSpecCreateMail(const char* recipient, const char* sender);
