// The IMAP reader (see imapread.h): a state machine in the manner of nginx's
// protocol parsers, one switch over the named state per byte, with the
// content of a literal taken in one step. Its grammar is the one the peers
// read (RFC 3501 and RFC 9051): a "{" begins a literal wherever a value may
// begin, a quoted string ends at its first unescaped quote, a list at its
// matching parenthesis, and a section spec and a partial range are read as
// parts of the FETCH item they follow, never as words of their own. Lenient
// only where no peer could frame the bytes otherwise (runs of blanks between
// values, lists that follow each other without a blank); everything else
// that is no IMAP is an error, which the caller refuses.
#include "tolva_imap/imapread.h"

#include <strings.h>

#include <cstring>

namespace {

// Longest word kept. word_add cuts a longer one at this length and sets word_long, while a tag
// that would grow past it is refused.
constexpr size_t kWordMax = 1024;
constexpr size_t kNameMax = 64;
// Bounds the part number text such as "2.1.3". With a terminator it fills 128 bytes, the size of
// part_section in imap_ext, so raising one means raising the other.
constexpr size_t kPartMax = 127;
// The longest section word that section_word accepts, HEADER.FIELDS.NOT, has 17 characters, so a
// word cut off here could not have matched.
constexpr size_t kSectionWordMax = 32;
constexpr size_t kStringMax = 65536;
constexpr int kDepthMax = 256;
constexpr uint64_t kLiteralMax = 2147483647;
// Bound below which one more digit cannot overflow: a value under UINT64_MAX / 16, times ten plus
// nine, still fits in 64 bits.
constexpr uint64_t kNumberMax = UINT64_MAX / 16;

bool ctl(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }
bool digit(unsigned char ch) { return ch >= '0' && ch <= '9'; }
// Setting bit 0x20 folds upper case onto lower case without letting other bytes in: "[" (0x5b)
// becomes "{" (0x7b), which is above "z", and "@" becomes "`", just below "a".
bool alpha(unsigned char ch) { return (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'; }

// A command, response, code or item name: letters, digits, "-", "." and "_".
// One more decimal digit of a number the reader keeps (held at its bound:
// only literal sizes must be exact, and those are checked on their own).
void number_add(uint64_t* v, unsigned char ch) {
  // Once the value has reached the bound, further digits are dropped, so a huge number stays huge
  // instead of wrapping round to a small one.
  if (*v < kNumberMax) *v = *v * 10 + (ch - '0');
}

bool name_char(unsigned char ch) { return alpha(ch) || digit(ch) || ch == '-' || ch == '.' || ch == '_'; }

// A tag's byte: an atom's or "]", but no "+", no list wildcard, no quote or
// backslash, no 8-bit byte (what the servers take as a tag).
bool tag_char(unsigned char ch) { return ch > 0x20 && ch < 0x7f && !strchr("(){%*\"\\+", ch); }

// An atom's byte among values: anything but a blank, a control, a list's
// parentheses, a literal's brace and a quote; capability names in a
// response code end at its "]" too.
bool atom_char(const imap_reader* r, unsigned char ch) {
  // Wildcards, backslashes and 8-bit bytes pass, so a flag such as \Seen or a sequence set such as
  // 1:* reads as one atom.
  if (ctl(ch) || ch == ' ' || ch == '(' || ch == ')' || ch == '{' || ch == '"') return false;
  return !(ch == ']' && r->in_code);
}

void word_add(imap_reader* r, char ch) {
  // The caller's loop still takes the bytes of a word that is too long. They are just not kept, so
  // word holds the first 1024 and word_long says that it is incomplete.
  if (r->word.size() < kWordMax) r->word += ch;
  else r->word_long = true;
}

void word_start(imap_reader* r, char ch) {
  r->word.clear();
  r->word_long = false;
  word_add(r, ch);
}

// What a line begins with: nothing of the last one stays.
void line_reset(imap_reader* r) {
  // The line kind, the error, the item and the text of word are left alone here, so the caller can
  // still look at them when it gets line_end. The item is cleared by the first byte of the next
  // line.
  r->state = imap_state::line_start;
  r->after = imap_state::values;
  r->pending = imap_ev::more;
  r->ctx = imap_ctx::args;
  r->value = imap_value::none;
  r->depth = r->base = 0;
  r->uid = r->fetch = r->listed = r->caps = r->in_code = r->word_long = false;
  r->trail = 0;
  r->number = 0;
  r->lit_size = r->lit_left = 0;
  r->lit8 = r->lit_plus = false;
}

void item_reset(imap_item* it) {
  it->name.clear();
  it->name_long = it->section = it->partial = it->has_length = false;
  it->part.clear();
  it->text = imap_text::none;
  it->origin = it->length = 0;
}

imap_ev fail(imap_reader* r, imap_error e, size_t taken, size_t* used) {
  // The error state holds: imap_read answers error from then on, taking no bytes, until
  // imap_reader_reset. The callers pass the index of the offending byte, so *used counts the bytes
  // before it and not that byte.
  r->state = imap_state::error;
  r->error = e;
  *used = taken;
  return imap_ev::error;
}

// A value (atom, quoted string, literal) is complete: back to the values
// around it; true when it was a response item's whole value.
bool value_complete(imap_reader* r) {
  // Equal depths mean that the value stood directly after the item name. In "UID 7" inside the
  // FETCH list both are 1 and the atom is the whole value; in "FLAGS (\Seen)" the flag is read at
  // depth 2 over base 1, and the closing parenthesis ends the value instead.
  if (r->ctx == imap_ctx::value && r->depth == r->base) {
    r->state = imap_state::items_after;
    return true;
  }
  r->state = imap_state::values;
  return false;
}

imap_ev line_done(imap_reader* r, size_t taken, size_t* used) {
  // The reset comes before the event is returned, so imap_reader_at_line_start is already true
  // while the caller handles line_end.
  line_reset(r);
  *used = taken;
  return imap_ev::line_end;
}

// A line ends here (CR or LF), in a state where it may.
imap_ev line_ending(imap_reader* r, unsigned char ch, size_t i, size_t* used, bool* done) {
  *done = ch == '\n';
  // After a CR the caller's branch has to step over it and stay in the loop, since done is false;
  // line_lf then insists on the LF. With a bare LF done is true, *used is set, and the caller
  // returns the event at once.
  if (ch == '\r') {
    r->state = imap_state::line_lf;
    return imap_ev::more;
  }
  return line_done(r, i + 1, used);
}

// A response text may hold no literal announcement at its end: a client
// that takes one there would read what follows as the literal's content.
void trail_step(imap_reader* r, unsigned char ch) {
  switch (r->trail) {
    case 1:
    // Steps: 1 after "{", 2 in the digits, 4 after "+", 3 after the closing "}". "{12}" runs 1, 2,
    // 2, 3 and "{12+}" runs 1, 2, 2, 4, 3. A byte after the "}" leaves 3 again, so 3 at the line
    // end means that the announcement was the last thing in the text.
    case 2: r->trail = digit(ch) ? 2 : ch == '{' ? 1 : (r->trail == 2 && ch == '}') ? 3 : (r->trail == 2 && ch == '+') ? 4 : 0; break;
    case 4: r->trail = ch == '}' ? 3 : ch == '{' ? 1 : 0; break;
    default: r->trail = ch == '{' ? 1 : 0; break;
  }
}

bool section_word(imap_item* it, const std::string& w, bool list) {
  // The caller sets list when a blank follows the word. The two field forms need their list and
  // the others must not have one, so "HEADER.FIELDS]" and "TEXT (" are both refused.
  if (list) {
    if (strcasecmp(w.c_str(), "HEADER.FIELDS") == 0) it->text = imap_text::header_fields;
    else if (strcasecmp(w.c_str(), "HEADER.FIELDS.NOT") == 0) it->text = imap_text::header_fields_not;
    else return false;
    return true;
  }
  if (strcasecmp(w.c_str(), "HEADER") == 0) it->text = imap_text::header;
  else if (strcasecmp(w.c_str(), "TEXT") == 0) it->text = imap_text::text;
  else if (strcasecmp(w.c_str(), "MIME") == 0 && !it->part.empty()) it->text = imap_text::mime;
  else return false;
  return true;
}

// Matches by prefix, so BINARY.PEEK and BINARY.SIZE fall under the same section rule as BINARY.
bool is_binary_item(const imap_item* it) { return strncasecmp(it->name.c_str(), "BINARY", 6) == 0; }

}  // namespace

bool imap_word_is(const std::string& word, const char* name) { return strcasecmp(word.c_str(), name) == 0; }

void imap_reader_init(imap_reader* r, imap_side side) {
  // The side is set here and kept by imap_reader_reset, so a reader serves one direction of the
  // stream.
  r->side = side;
  r->line = imap_line::none;
  r->error = imap_error::none;
  r->word.reserve(64);
  r->text.reserve(64);
  item_reset(&r->item);
  line_reset(r);
}

// The way out of the error state. It drops whatever was half read, so the next byte given to
// imap_read has to be the first of a line.
void imap_reader_reset(imap_reader* r) {
  r->line = imap_line::none;
  r->error = imap_error::none;
  item_reset(&r->item);
  line_reset(r);
}

bool imap_reader_at_line_start(const imap_reader* r) {
  // Between the CR and the LF of a line end the state is line_lf, so this is false until the LF
  // has been taken.
  return r->state == imap_state::line_start && r->pending == imap_ev::more;
}

// Returns one event per call and sets *used to the bytes it took; the caller passes the rest again
// until it gets more. "* 5 FETCH (UID 7)" gives name, item_begin, item, value_begin, atom,
// value_end, items_end and line_end. Many events stop before the byte that ended the word, which
// the next call then reads in the new state. An event may take no bytes, so *used of 0 does not
// mean that the reader is stuck.
imap_ev imap_read(imap_reader* r, const char* bytes, size_t n, size_t* used) {
  *used = 0;
  // A value that ends together with its atom, string or literal gives two events, and the second
  // waits here. It is handed out before any new byte is looked at, and also when n is 0, so the
  // caller must ask again even with its input used up.
  if (r->pending != imap_ev::more) {
    imap_ev ev = r->pending;
    r->pending = imap_ev::more;
    return ev;
  }
  if (r->state == imap_state::error) return imap_ev::error;
  if (r->state == imap_state::lit_data) {
    // Literal content is counted and not examined, so quotes, parentheses and line ends in it mean
    // nothing to the reader. With 10 bytes left and 4 at hand, this returns data for 4 and keeps 6
    // for the next call.
    size_t take = r->lit_left < n ? (size_t)r->lit_left : n;
    if (take == 0) return imap_ev::more;
    r->lit_left -= take;
    *used = take;
    // value_complete also moves the state off lit_data, so it has to run at the last byte of a
    // literal even where no value_end follows, as inside a list.
    if (r->lit_left == 0 && value_complete(r)) r->pending = imap_ev::value_end;
    return imap_ev::data;
  }
  const bool server = r->side == imap_side::server;
  size_t i = 0;
  bool done = false;
  // A branch that breaks without advancing i hands the same byte to the state it has just set.
  // Every such step has to change the state, or the loop would not end.
  while (i < n) {
    const unsigned char ch = (unsigned char)bytes[i];
    switch (r->state) {
      // ---- the line's first words -------------------------------------
      case imap_state::line_start:
        item_reset(&r->item);
        if (ch == '\r' || ch == '\n') {
          // An empty line is accepted from a client and reported as its own kind of line; from a
          // server it is an error.
          if (server) return fail(r, imap_error::syntax, i, used);
          r->line = imap_line::empty;
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
          i++;
          break;
        }
        if (server && ch == '*') {
          r->line = imap_line::untagged;
          r->state = imap_state::untagged;
          i++;
          break;
        }
        if (server && ch == '+') {
          r->line = imap_line::continuation;
          r->state = imap_state::plus;
          i++;
          break;
        }
        // A client line that begins with "*" or "+" ends up here and fails, because tag_char
        // excludes both.
        if (!tag_char(ch)) return fail(r, imap_error::syntax, i, used);
        r->line = imap_line::tagged;
        word_start(r, (char)ch);
        r->state = imap_state::tag;
        i++;
        break;
      case imap_state::line_lf:
        if (ch != '\n') return fail(r, imap_error::syntax, i, used);
        return line_done(r, i + 1, used);
      case imap_state::tag:
        if (tag_char(ch)) {
          // A tag that is too long is refused and not cut, since a shortened tag would no longer
          // match the one its command or answer carries.
          if (r->word.size() >= kWordMax) return fail(r, imap_error::syntax, i, used);
          word_add(r, (char)ch);
          i++;
          break;
        }
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::tag_sp;
        *used = i;
        // The blank is left for tag_sp. The word holds the tag until the command name overwrites
        // it, so a caller that needs the tag later must copy it at this event.
        return imap_ev::tag;
      case imap_state::tag_sp:
        r->state = imap_state::name_first;
        i++;
        break;
      case imap_state::untagged:
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::untagged_first;
        i++;
        break;
      case imap_state::untagged_first:
        if (digit(ch)) {
          // The number stands before the name, as in "* 5 FETCH" or "* 23 EXISTS", and stays in
          // r->number until the line ends.
          r->number = ch - '0';
          r->state = imap_state::number;
        } else if (name_char(ch)) {
          word_start(r, (char)ch);
          r->state = imap_state::name;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::number:
        if (digit(ch)) {
          number_add(&r->number, ch);
        } else if (ch == ' ') {
          r->state = imap_state::name_first;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::plus:
        if (ch == '\r' || ch == '\n') {
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
          i++;
          break;
        }
        // The blank after "+" is optional. Any other byte is not taken but read again as the first
        // of the text, where it may open a response code.
        r->state = imap_state::text_first;
        if (ch == ' ') i++;
        break;
      case imap_state::name_first:
        if (!name_char(ch)) return fail(r, imap_error::syntax, i, used);
        word_start(r, (char)ch);
        r->state = imap_state::name;
        i++;
        break;
      case imap_state::name:
        if (name_char(ch)) {
          word_add(r, (char)ch);
          i++;
          break;
        }
        // The prefix is taken once: in "UID UID" the second word is reported as the name. On the
        // server's side UID is no prefix, and it is reported as a name like any other.
        if (!server && !r->uid && ch == ' ' && imap_word_is(r->word, "UID")) {
          // "UID FETCH" is a FETCH: the name that counts comes next.
          r->uid = true;
          r->state = imap_state::name_first;
          i++;
          break;
        }
        r->state = imap_state::name_after;
        *used = i;
        // Reported before the byte after the name is judged, so a command or response can still
        // turn out malformed after its name event.
        return imap_ev::name;
      case imap_state::name_after: {
        if (ch == '\r' || ch == '\n') {
          // A tagged response has to be OK, NO or BAD. The check is made here for a line that ends
          // after the word, and again below for one that goes on with text.
          if (server && r->line == imap_line::tagged && !imap_word_is(r->word, "OK") &&
              !imap_word_is(r->word, "NO") && !imap_word_is(r->word, "BAD"))
            return fail(r, imap_error::syntax, i, used);
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
          i++;
          break;
        }
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        i++;
        const std::string& w = r->word;
        const bool status = imap_word_is(w, "OK") || imap_word_is(w, "NO") || imap_word_is(w, "BAD");
        if (server && r->line == imap_line::tagged) {
          // The blank has been taken by now, so i - 1 puts the failure at the blank, as in the
          // checks above.
          if (!status) return fail(r, imap_error::syntax, i - 1, used);
          r->state = imap_state::text_first;
        } else if (server && (status || imap_word_is(w, "PREAUTH") || imap_word_is(w, "BYE"))) {
          r->state = imap_state::text_first;
        } else if (server && imap_word_is(w, "CAPABILITY")) {
          r->ctx = imap_ctx::caps;
          r->caps = true;
          r->state = imap_state::values;
        } else if (imap_word_is(w, "FETCH") && (!server || r->number > 0)) {
          r->fetch = true;
          r->state = server ? imap_state::fetch_items : imap_state::fetch_seq_first;
        } else {
          r->state = imap_state::values;
        }
        break;
      }

      // ---- response texts and codes -----------------------------------
      case imap_state::text_first:
        // A code is recognised at the very start of the text. A "[" further on is ordinary text.
        if (ch == '[') {
          r->word.clear();
          r->word_long = false;
          // From here atom_char stops at "]", so in "[CAPABILITY IMAP4rev1 IDLE]" the last atom is
          // IDLE and the bracket is left to close the code.
          r->in_code = true;
          r->state = imap_state::code_name;
          i++;
          break;
        }
        r->state = imap_state::text;
        break;
      case imap_state::code_name:
        if (name_char(ch)) {
          word_add(r, (char)ch);
          i++;
          break;
        }
        if (r->word.empty() || (ch != ' ' && ch != ']')) return fail(r, imap_error::syntax, i, used);
        r->caps = imap_word_is(r->word, "CAPABILITY");
        r->state = imap_state::code_args;
        *used = i;
        return imap_ev::code;
      case imap_state::code_args:
        if (ch == ']') {
          r->state = imap_state::code_after;
          i++;
          break;
        }
        // Capabilities are read as values, so that each one arrives as an atom event the caller
        // can act on. The "]" branch of the values state then leads back to code_after.
        if (r->caps && ch == ' ') {
          r->ctx = imap_ctx::caps;
          r->state = imap_state::values;
          i++;
          break;
        }
        // The arguments of any other code are text up to its "]".
        if (ch == '\r' || ch == '\n' || ch == 0) return fail(r, imap_error::syntax, i, used);
        i++;
        break;
      case imap_state::code_after:
        // Clearing in_code makes "]" an ordinary byte of an atom again.
        r->caps = r->in_code = false;
        r->ctx = imap_ctx::args;
        r->state = imap_state::text;
        if (ch == ' ') i++;
        break;
      case imap_state::text:
        if (ch == '\r' || ch == '\n') {
          // "* OK see {12}" is refused, while "* OK see {12} now" passes because the text goes on
          // after the brace.
          if (r->trail == 3) return fail(r, imap_error::syntax, i, used);
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
          i++;
          break;
        }
        if (ch == 0) return fail(r, imap_error::syntax, i, used);
        trail_step(r, ch);
        i++;
        break;

      // ---- FETCH --------------------------------------------------------
      case imap_state::fetch_seq_first:
        // The sequence set is skipped as one run of atom bytes and not checked, so "1:*,7" and a
        // malformed set pass alike, and the server is left to judge it.
        if (!atom_char(r, ch)) return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::fetch_seq;
        i++;
        break;
      case imap_state::fetch_seq:
        if (atom_char(r, ch)) {
          i++;
          break;
        }
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::fetch_items;
        i++;
        break;
      case imap_state::fetch_items:
        if (ch == '(') {
          r->listed = true;
          // The depth counts the item list itself, so an item's value stands at depth 1 in a list
          // and a client's single item, as in "FETCH 1 FLAGS", at depth 0.
          r->depth = 1;
          r->state = imap_state::att_next;
          i++;
          break;
        }
        // A server has to send its items in parentheses; a client may name one item without them.
        if (server) return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::item_first;
        break;
      case imap_state::att_next:
        if (ch == ' ') {
          i++;
          break;
        }
        if (ch == ')') {
          // The ")" is left untaken, so that the caller learns of the end of the items while the
          // parenthesis is still ahead. An empty list "()" comes through here as well.
          r->state = imap_state::items_close;
          *used = i;
          return imap_ev::items_end;
        }
        r->state = imap_state::item_first;
        break;
      case imap_state::item_first:
        if (!name_char(ch)) return fail(r, imap_error::syntax, i, used);
        item_reset(&r->item);
        r->state = imap_state::item_name;
        *used = i;
        // Nothing of the name has been taken yet, which lets the caller tell the bytes before the
        // item, such as its separating blank, from the item itself.
        return imap_ev::item_begin;
      case imap_state::item_name:
        if (name_char(ch)) {
          // A name past 64 bytes is cut and flagged, so a comparison with a known name has to heed
          // name_long.
          if (r->item.name.size() < kNameMax) r->item.name += (char)ch;
          else r->item.name_long = true;
          i++;
          break;
        }
        if (ch == '[') {
          r->item.section = true;
          r->state = imap_state::sec_start;
          i++;
          break;
        }
        r->state = imap_state::item_spec_end;
        break;
      case imap_state::sec_start:
        // "BODY[]" ends here with an empty part and text none, which is how a section for the
        // whole message looks to the caller.
        if (ch == ']') {
          r->state = imap_state::sec_after;
        } else if (ch >= '1' && ch <= '9') {
          r->item.part += (char)ch;
          r->state = imap_state::sec_part;
        } else if (alpha(ch)) {
          word_start(r, (char)ch);
          r->state = imap_state::sec_word;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::sec_part:
        if (digit(ch)) {
          if (r->item.part.size() >= kPartMax) return fail(r, imap_error::syntax, i, used);
          r->item.part += (char)ch;
        } else if (ch == '.') {
          // The dot is not stored until a digit follows it. For "2.1.MIME" the part therefore
          // stays "2.1", without a trailing dot, and MIME goes to the section word.
          r->state = imap_state::sec_part_dot;
        } else if (ch == ']') {
          r->state = imap_state::sec_after;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::sec_part_dot:
        if (ch >= '1' && ch <= '9') {
          if (r->item.part.size() + 2 > kPartMax) return fail(r, imap_error::syntax, i, used);
          r->item.part += '.';
          r->item.part += (char)ch;
          r->state = imap_state::sec_part;
        } else if (alpha(ch)) {
          word_start(r, (char)ch);
          r->state = imap_state::sec_word;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::sec_word:
        if (alpha(ch) || ch == '.') {
          // Fails instead of cutting, so that a long word cannot be taken for a known one by its
          // first bytes.
          if (r->word.size() >= kSectionWordMax) return fail(r, imap_error::syntax, i, used);
          word_add(r, (char)ch);
          i++;
          break;
        }
        if ((ch != ']' && ch != ' ') || !section_word(&r->item, r->word, ch == ' '))
          return fail(r, imap_error::syntax, i, used);
        r->state = ch == ']' ? imap_state::sec_after : imap_state::sec_list_open;
        i++;
        break;
      case imap_state::sec_list_open:
        if (ch != '(') return fail(r, imap_error::syntax, i, used);
        // Setting base to the outer depth lets the values state find the end of the field list. In
        // a listed item base is 1 and depth 2, and the ")" that brings depth back to 1 leads to
        // sec_close.
        r->base = r->depth;
        r->depth++;
        r->ctx = imap_ctx::section;
        r->state = imap_state::values;
        i++;
        break;
      case imap_state::sec_close:
        if (ch != ']') return fail(r, imap_error::syntax, i, used);
        // The section context has to be dropped here, or later lists on this line would be held to
        // its rule against nesting.
        r->ctx = imap_ctx::args;
        r->state = imap_state::sec_after;
        i++;
        break;
      case imap_state::sec_after:
        // A BINARY section names a part, never a header or text of one.
        if (is_binary_item(&r->item) && r->item.text != imap_text::none) return fail(r, imap_error::syntax, i, used);
        if (ch == '<') {
          r->item.partial = true;
          r->state = imap_state::partial_origin_first;
          i++;
          break;
        }
        r->state = imap_state::item_spec_end;
        break;
      case imap_state::partial_origin_first:
        if (!digit(ch)) return fail(r, imap_error::syntax, i, used);
        r->item.origin = ch - '0';
        r->state = imap_state::partial_origin;
        i++;
        break;
      case imap_state::partial_origin:
        if (digit(ch)) {
          number_add(&r->item.origin, ch);
        } else if (ch == '.' && !server) {
          r->state = imap_state::partial_length_first;
        } else if (ch == '>') {
          r->state = imap_state::partial_end;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::partial_length_first:
        // The first digit may not be 0, so a range of zero length is refused.
        if (ch < '1' || ch > '9') return fail(r, imap_error::syntax, i, used);
        r->item.has_length = true;
        r->item.length = ch - '0';
        r->state = imap_state::partial_length;
        i++;
        break;
      case imap_state::partial_length:
        if (digit(ch)) {
          number_add(&r->item.length, ch);
        } else if (ch == '>') {
          r->state = imap_state::partial_end;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::partial_end:
      case imap_state::item_spec_end:
        // From here the two sides differ: in a response a value must follow the item, while in a
        // command the item is complete.
        r->state = server ? imap_state::att_sp : imap_state::items_after;
        *used = i;
        return imap_ev::item;
      case imap_state::att_sp:
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::att_value;
        i++;
        break;
      case imap_state::att_value:
        if (ch == ' ') {
          i++;
          break;
        }
        // The first byte settles the kind, so value_begin can tell the caller what is coming
        // before any of it is taken. A "~" is announced as a literal, and the tilde state fails if
        // no "{" follows.
        if (ch == '(') r->value = imap_value::list;
        else if (ch == '"') r->value = imap_value::string;
        else if (ch == '{' || ch == '~') r->value = imap_value::literal;
        else if (atom_char(r, ch)) r->value = imap_value::atom;
        else return fail(r, imap_error::syntax, i, used);
        r->ctx = imap_ctx::value;
        // Taking the current depth as base is what lets value_complete and the ")" branch
        // recognise the end of this value, however deep its own lists go.
        r->base = r->depth;
        r->state = imap_state::values;
        *used = i;
        return imap_ev::value_begin;
      case imap_state::items_after:
        if (ch == ')' && r->listed) {
          r->state = imap_state::items_close;
          *used = i;
          return imap_ev::items_end;
        }
        if (server) {
          if (ch != ' ') return fail(r, imap_error::syntax, i, used);
          r->state = imap_state::att_next;
          i++;
          break;
        }
        // A single item ends the list of items by itself. In "FETCH 1 PREVIEW (LAZY)" the
        // parentheses are thus read as modifiers, not as the item's own list.
        if (!r->listed) {
          r->state = imap_state::fetch_after_items;
          break;
        }
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::citem_sp;
        i++;
        break;
      case imap_state::citem_sp:
        if (ch == '(') {
          // The list that follows a client's item is its own ("PREVIEW (LAZY)").
          r->base = r->depth;
          r->depth++;
          r->ctx = imap_ctx::item_args;
          r->state = imap_state::values;
          i++;
          break;
        }
        r->state = imap_state::att_next;
        break;
      case imap_state::items_close:
        // The ")" that items_end left behind is taken here. In a response nothing but the line end
        // may follow; a command may still bring modifiers such as "(CHANGEDSINCE 5)".
        r->depth = 0;
        r->state = server ? imap_state::resp_end : imap_state::fetch_after_items;
        i++;
        break;
      case imap_state::fetch_after_items:
        if (ch == '\r' || ch == '\n') {
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
          i++;
          break;
        }
        if (ch != ' ') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::fetch_mods;
        i++;
        break;
      case imap_state::fetch_mods:
        if (ch != '(') return fail(r, imap_error::syntax, i, used);
        r->base = 0;
        r->depth = 1;
        r->ctx = imap_ctx::modifiers;
        r->state = imap_state::values;
        i++;
        break;
      case imap_state::resp_end:
        if (ch != '\r' && ch != '\n') return fail(r, imap_error::syntax, i, used);
        {
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
        }
        i++;
        break;

      // ---- values -------------------------------------------------------
      case imap_state::values:
        if (ch == ' ') {
          i++;
          break;
        }
        if (ch == '(') {
          // A list of header fields and a list of capabilities hold no inner lists, so nesting is
          // refused in both.
          if (r->ctx == imap_ctx::section || r->ctx == imap_ctx::caps) return fail(r, imap_error::syntax, i, used);
          if (r->depth >= kDepthMax) return fail(r, imap_error::too_long, i, used);
          r->depth++;
          i++;
          break;
        }
        if (ch == ')') {
          // Catches a ")" that no "(" opened. At depth 0 over base 0 it would otherwise take the
          // depth below the level where the line can end.
          if (r->depth <= r->base || r->ctx == imap_ctx::caps) return fail(r, imap_error::syntax, i, used);
          r->depth--;
          i++;
          if (r->depth > r->base) break;
          // The outermost list of its context has closed, and the context says where reading goes
          // on. For plain arguments nothing changes, so further values may follow.
          switch (r->ctx) {
            case imap_ctx::section:
              r->state = imap_state::sec_close;
              break;
            case imap_ctx::item_args:
              r->ctx = imap_ctx::args;
              r->state = imap_state::items_after;
              break;
            case imap_ctx::modifiers:
              r->ctx = imap_ctx::args;
              r->state = imap_state::resp_end;
              break;
            case imap_ctx::value:
              r->state = imap_state::items_after;
              *used = i;
              // The closing parenthesis is already counted in *used, so it belongs to the bytes of
              // the value. No pending event is needed, because a list has no event of its own.
              return imap_ev::value_end;
            default:
              break;
          }
          break;
        }
        if (ch == '"') {
          if (r->ctx == imap_ctx::caps) return fail(r, imap_error::syntax, i, used);
          r->text.clear();
          r->state = imap_state::quoted;
          i++;
          break;
        }
        if (ch == '{') {
          if (r->ctx == imap_ctx::caps) return fail(r, imap_error::syntax, i, used);
          r->lit8 = r->lit_plus = false;
          r->state = imap_state::lit_open;
          i++;
          break;
        }
        if (ch == '~' && r->ctx != imap_ctx::caps && r->ctx != imap_ctx::section) {
          r->state = imap_state::tilde;
          i++;
          break;
        }
        if (ch == '\r' || ch == '\n') {
          // A line may end between values when no list is open and the values are plain arguments
          // or capabilities. Inside a section, an item's value or modifiers the line end is an
          // error.
          const bool ends = r->depth == 0 && (r->ctx == imap_ctx::args || r->ctx == imap_ctx::caps);
          if (!ends) return fail(r, imap_error::syntax, i, used);
          imap_ev ev = line_ending(r, ch, i, used, &done);
          if (done) return ev;
          i++;
          break;
        }
        if (ch == ']' && r->in_code) {
          r->state = imap_state::code_after;
          i++;
          break;
        }
        if (!atom_char(r, ch)) return fail(r, imap_error::syntax, i, used);
        word_start(r, (char)ch);
        r->state = imap_state::atom;
        i++;
        break;
      case imap_state::atom:
        if (atom_char(r, ch)) {
          word_add(r, (char)ch);
          i++;
          break;
        }
        // An atom ends when the byte after it is seen, and that byte is not taken. For "7)" the
        // atom event comes first, then value_end on the next call, and after that the ")" is read
        // as the end of the items.
        if (value_complete(r)) r->pending = imap_ev::value_end;
        *used = i;
        return imap_ev::atom;
      case imap_state::tilde:
        if (ch == '{') {
          r->lit8 = true;
          r->lit_plus = false;
          r->state = imap_state::lit_open;
          i++;
          break;
        }
        // An item's value that begins with "~" is a literal8 or nothing.
        if (r->ctx == imap_ctx::value && r->depth == r->base) return fail(r, imap_error::syntax, i, used);
        // The tilde was an ordinary byte after all: the word starts with it and the current byte
        // is read again as the atom's next one, so "~home" arrives whole.
        r->word.assign(1, '~');
        r->word_long = false;
        r->state = imap_state::atom;
        break;
      case imap_state::quoted:
        if (ch == '"') {
          i++;
          // The closing quote is taken before the event. The string is reported once, in full,
          // from r->text, unlike a literal, whose content arrives in pieces.
          if (value_complete(r)) r->pending = imap_ev::value_end;
          *used = i;
          return imap_ev::string;
        }
        if (ch == '\r' || ch == '\n' || ch == 0) return fail(r, imap_error::syntax, i, used);
        // The backslash itself is not stored, so r->text holds the string as meant: "a\"b" gives
        // a, a quote and b. A caller that passes the string on in quotes has to escape it again.
        if (ch == '\\') {
          r->state = imap_state::quoted_escape;
          i++;
          break;
        }
        if (r->text.size() >= kStringMax) return fail(r, imap_error::too_long, i, used);
        r->text += (char)ch;
        i++;
        break;
      case imap_state::quoted_escape:
        if (ch == '\r' || ch == '\n' || ch == 0) return fail(r, imap_error::syntax, i, used);
        if (r->text.size() >= kStringMax) return fail(r, imap_error::too_long, i, used);
        r->text += (char)ch;
        r->state = imap_state::quoted;
        i++;
        break;
      case imap_state::lit_open:
        if (!digit(ch)) return fail(r, imap_error::syntax, i, used);
        r->lit_size = ch - '0';
        r->state = imap_state::lit_digits;
        i++;
        break;
      case imap_state::lit_digits:
        if (digit(ch)) {
          number_add(&r->lit_size, ch);
          // Checked after every digit, so the size is still at most 2147483647 before the next one
          // is added. number_add thus stays far below its own bound, and the size kept is exact.
          if (r->lit_size > kLiteralMax) return fail(r, imap_error::too_large, i, used);
        } else if (ch == '+' && !server) {
          r->lit_plus = true;
          r->state = imap_state::lit_plus;
        } else if (ch == '}') {
          r->state = imap_state::lit_close;
        } else {
          return fail(r, imap_error::syntax, i, used);
        }
        i++;
        break;
      case imap_state::lit_plus:
        if (ch != '}') return fail(r, imap_error::syntax, i, used);
        r->state = imap_state::lit_close;
        i++;
        break;
      case imap_state::lit_close:
        if (ch == '\r') {
          r->state = imap_state::lit_cr;
          i++;
          break;
        }
        // A bare LF may end the announcement too. The byte is checked at once by the lit_cr code,
        // which after a CR accepts nothing but LF.
        [[fallthrough]];
      case imap_state::lit_cr:
        if (ch != '\n') return fail(r, imap_error::syntax, i, used);
        r->lit_left = r->lit_size;
        r->state = imap_state::lit_data;
        // An empty literal gives no data event, so its value ends here. value_complete must run
        // for it in every context, because in lit_data with nothing left the reader would take no
        // more bytes.
        if (r->lit_size == 0 && value_complete(r)) r->pending = imap_ev::value_end;
        *used = i + 1;
        return imap_ev::literal;
      case imap_state::lit_data:
      case imap_state::error:
        // Taken before the loop.
        abort();
    }
  }
  *used = n;
  // The input has run out inside a line. All of it has been taken and the position lives in the
  // reader, so a line may be split between calls at any byte.
  return imap_ev::more;
}
