// The IMAP reader of tolva_imap: one resumable state machine over the bytes
// of either direction (the client's commands, the server's responses) that
// reads the protocol's grammar as the peers read it: tags, command and
// response names, atoms, quoted strings, literals and literal8, nested
// lists, response codes and texts, and the items of a FETCH with their
// section specs (part numbers, HEADER, HEADER.FIELDS[.NOT] with a list of
// atom, quoted or literal names, TEXT, MIME) and partial ranges. It stops at
// every event the protocol module decides on and says how many bytes it took
// to get there, so the caller knows which bytes belong to what. It may be
// handed any number of bytes at a time, down to one, and gives the same
// events wherever the input is cut; it never looks back at bytes it has
// passed and keeps no more of them than one word or one quoted string
// (bounded). Owns only its record; decides nothing about what is relayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class imap_side : uint8_t { client, server };

// What the reader stopped for. "Before" events leave the byte that tells
// them in the input (the caller hands it again); the others come after the
// last byte of their token.
enum class imap_ev : uint8_t {
  more,         // every byte was taken; the next event needs more of them
  tag,          // before the end of a line's first word: r->word, r->line
  name,         // before the end of a command or response name: r->word (r->uid for "UID FETCH")
  code,         // before the end of a response code's name: r->word
  item_begin,   // before the first byte of a FETCH item
  item,         // before the byte after an item's name, section and range: r->item
  value_begin,  // before the first byte of an item's value (responses): r->value
  atom,         // before the end of an atom (NIL and numbers too): r->word, r->depth
  string,       // after a quoted string: r->text holds its content
  literal,      // after a literal's announcement and its line end: r->lit_size, lit8, lit_plus
  data,         // the bytes taken are a literal's content (r->lit_left still to come)
  value_end,    // after the last byte of an item's value
  items_end,    // before the ")" that closes a FETCH item list
  line_end,     // after the line end of a command or response: the next byte begins a new one
                //   (r->line still tells what the line was)
  error,        // the bytes cannot be read as IMAP: r->error (the reader stays here until reset)
};

enum class imap_line : uint8_t { none, empty, tagged, untagged, continuation };

enum class imap_value : uint8_t { none, atom, string, literal, list };

// The text part of a section spec ("[1.2.MIME]": part "1.2", text mime).
enum class imap_text : uint8_t { none, header, header_fields, header_fields_not, text, mime };

enum class imap_error : uint8_t {
  none,
  syntax,     // no IMAP
  too_large,  // a literal of more bytes than any peer here takes in (2 GiB or more)
  too_long,   // a quoted string or a list nesting beyond what the reader keeps
};

// One FETCH item as read: "BODY.PEEK[1.HEADER.FIELDS (A)]<0.10>".
struct imap_item {
  std::string name;      // as sent ("BODY.PEEK"), cut at 64 bytes (name_long then)
  bool name_long;
  bool section;          // a "[...]" follows the name
  std::string part;      // the section's part numbers ("1.2"), empty for the message itself
  imap_text text;
  bool partial;          // a "<origin>" or "<origin.length>" follows the section
  uint64_t origin;
  bool has_length;
  uint64_t length;
};

// Where the reader stands (its named states; see imapread.cpp).
enum class imap_state : uint8_t {
  line_start, line_lf, error,
  tag, tag_sp, untagged, untagged_first, number, plus,
  name_first, name, name_after,
  text_first, code_name, code_args, code_after, text,
  fetch_seq_first, fetch_seq, fetch_items, item_first, item_name,
  sec_start, sec_part, sec_part_dot, sec_word, sec_list_open, sec_close, sec_after,
  partial_origin_first, partial_origin, partial_length_first, partial_length, partial_end,
  item_spec_end, att_sp, att_value, items_after, att_next, citem_sp, items_close,
  fetch_after_items, fetch_mods, resp_end,
  values, atom, quoted, quoted_escape, tilde,
  lit_open, lit_digits, lit_plus, lit_close, lit_cr, lit_data,
};

// What the values being read belong to (how a list's end and a line end read).
enum class imap_ctx : uint8_t {
  args,      // a command's or response's arguments: the line ends them
  value,     // a FETCH item's value in a response
  section,   // the names of a HEADER.FIELDS list
  caps,      // capability names (response CAPABILITY, code [CAPABILITY ...])
  item_args, // a client's list behind a FETCH item ("PREVIEW (LAZY)")
  modifiers, // a client's FETCH modifiers ("(CHANGEDSINCE 5)")
};

struct imap_reader {
  imap_side side;
  imap_state state;
  imap_state after;   // where a value being read returns to once it is complete
  imap_ev pending;    // an event due before the next byte is read
  imap_line line;
  imap_ctx ctx;
  imap_value value;   // the kind of the item value that begins (value_begin)
  imap_error error;
  int depth;          // open lists
  int base;           // the depth at which the current context's values end
  bool uid;           // the command is "UID <name>"
  bool fetch;         // the line is a FETCH command or response
  bool listed;        // the client's FETCH items stand in a list
  bool caps;          // the atoms being read are capability names
  bool in_code;       // inside a response code's "[...]"
  bool word_long;     // r->word was cut
  uint8_t trail;      // how far the end of a response text looks like a literal announcement
  uint64_t number;    // "* <number> FETCH"
  std::string word;
  std::string text;
  imap_item item;
  uint64_t lit_size;
  uint64_t lit_left;
  bool lit8;
  bool lit_plus;      // the announcement was non-synchronizing ("{5+}")
};

void imap_reader_init(imap_reader* r, imap_side side);
// Back to the start of a line (a command or response): what the peer made
// of the bytes read so far no longer counts (a command refused, a literal
// the server did not take).
void imap_reader_reset(imap_reader* r);
// Reads bytes[0, n) up to the next event; *used is the number taken. Called
// with n == 0 it gives an event that is due without more input, else more.
imap_ev imap_read(imap_reader* r, const char* bytes, size_t n, size_t* used);
// Whether the reader stands at the start of a line.
bool imap_reader_at_line_start(const imap_reader* r);
// Case-insensitive comparison of a word read with a name.
bool imap_word_is(const std::string& word, const char* name);
