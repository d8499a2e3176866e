// The IMAP reader on both directions: every item form of a FETCH (the
// client's fetch-att and the server's msg-att: sections with part numbers,
// HEADER.FIELDS lists of atom, quoted and literal names, TEXT, MIME, partial
// ranges, BINARY and BINARY.SIZE, literal8, nested lists), the other
// commands and responses, and the bytes it refuses. Each row is read whole,
// cut in two at every byte and fed one byte at a time: the events must be
// the same every time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolva_imap/imapread.h"

namespace {

// Gives the section texts the spelling used in the expected strings. HEADER.FIELDS is shortened to
// FIELDS, so BODY.PEEK[HEADER.FIELDS (X-RFC822)] prints as BODY.PEEK[FIELDS]; the header names
// themselves come out as separate events ahead of the item.
const char* text_name(imap_text t) {
  switch (t) {
    case imap_text::header: return "HEADER";
    case imap_text::header_fields: return "FIELDS";
    case imap_text::header_fields_not: return "FIELDS.NOT";
    case imap_text::text: return "TEXT";
    case imap_text::mime: return "MIME";
    // Leaves the switch for the empty string below, which makes BODY[] and BODY[1.2] print without
    // a text. With no default label, a compiler that warns about unhandled enumerators can point
    // at a value added later.
    case imap_text::none: break;
  }
  return "";
}

// Printed behind "v:" when a value begins, before its contents are known to be good: BODY[] {12x}
// gives v:literal first and !syntax after it. No row expects the "?" returned at the end, so a
// value event without a kind fails its comparison.
const char* value_name(imap_value v) {
  switch (v) {
    case imap_value::atom: return "atom";
    case imap_value::string: return "string";
    case imap_value::literal: return "literal";
    case imap_value::list: return "list";
    case imap_value::none: break;
  }
  return "?";
}

// The reason printed behind "!". An error event that left the reason at none would print !none,
// which no row accepts.
const char* error_name(imap_error e) {
  switch (e) {
    case imap_error::syntax: return "syntax";
    case imap_error::too_large: return "too_large";
    case imap_error::too_long: return "too_long";
    case imap_error::none: break;
  }
  return "none";
}

// One event as text; literal contents are joined into one d(...).
std::string event_text(const imap_reader& r, imap_ev ev) {
  // The reader's fields describe the event just returned, and word serves tags, names, codes and
  // atoms alike, so the text must be built before the next imap_read call.
  switch (ev) {
    case imap_ev::tag: return "tag(" + r.word + ")";
    // UID in front of a command is a flag on the name, not an event of its own: "t7 UID FETCH"
    // gives tag(t7) and then name(UID FETCH).
    case imap_ev::name: return std::string("name(") + (r.uid ? "UID " : "") + r.word + ")";
    case imap_ev::code: return "code(" + r.word + ")";
    // The item is opened before its name is reported, because header names inside its section come
    // first: BODY.PEEK[HEADER.FIELDS (X])] reads as "< a(X]) item(BODY.PEEK[FIELDS])".
    case imap_ev::item_begin: return "<";
    case imap_ev::item: {
      std::string s = "item(" + r.item.name;
      // The section flag tells BODY from BODY[]. Both have an empty part and no text, yet they are
      // different requests and must not print the same.
      if (r.item.section) {
        s += "[" + r.item.part;
        // The dot joins a part number to a text and appears only when both are there: part 2 with
        // header gives [2.HEADER], part 1.2 alone gives [1.2], and a text alone gives [TEXT].
        if (!r.item.part.empty() && r.item.text != imap_text::none) s += ".";
        s += text_name(r.item.text) + std::string("]");
      }
      // A client asks for an origin and a length, as in <0.60>, while a server answers with the
      // origin alone, as in <0>. has_length keeps the two apart, so a missing length is not
      // printed as a zero.
      if (r.item.partial) {
        s += "<" + std::to_string(r.item.origin);
        if (r.item.has_length) s += "." + std::to_string(r.item.length);
        s += ">";
      }
      return s + ")";
    }
    case imap_ev::value_begin: return std::string("v:") + value_name(r.value);
    case imap_ev::atom: return "a(" + r.word + ")";
    case imap_ev::string: return "s(" + r.text + ")";
    // This is the announcement alone; the contents follow as data events. "~{2}" prints L~2,
    // "{3+}" prints L3+ and "{0}" prints L0 with no d(...) behind it. The largest size a row
    // accepts is 2147483647; one more gives too_large.
    case imap_ev::literal:
      return std::string("L") + (r.lit8 ? "~" : "") + std::to_string(r.lit_size) + (r.lit_plus ? "+" : "");
    case imap_ev::value_end: return ">";
    case imap_ev::items_end: return "ie";
    case imap_ev::line_end: return "$";
    case imap_ev::error: return std::string("!") + error_name(r.error);
    // Neither reaches this function from events(): data is collected there and more ends its inner
    // loop.
    case imap_ev::data:
    case imap_ev::more: break;
  }
  return "?";
}

// The events of the input fed in the given pieces.
std::string events(imap_side side, const std::vector<std::string>& pieces) {
  // One reader lives through all the pieces, so a token cut between two of them has to be carried
  // in its state. Each call of events() starts with a fresh one, which keeps rows and cuts
  // independent.
  imap_reader r;
  imap_reader_init(&r, side);
  std::vector<std::string> out;
  std::string data;
  // Joins what a cut splits. "alice" arriving as "al" and "ice" is two data events but prints as
  // one d(alice), so the result doesn't depend on the pieces. An empty literal adds nothing.
  auto flush = [&] {
    if (!data.empty()) out.push_back("d(" + data + ")");
    data.clear();
  };
  int still = 0;  // events in a row that took no byte
  for (const std::string& piece : pieces) {
    const char* p = piece.data();
    size_t n = piece.size();
    // Asks for events until the reader wants more input. The loop also runs for an empty piece, so
    // the reader must answer a call with zero bytes.
    for (;;) {
      size_t used = 0;
      imap_ev ev = imap_read(&r, p, n, &used);
      // The bytes taken must lie within the piece: the append and the two steps forward below rely
      // on it.
      EXPECT_LE(used, n);
      // Literal bytes are not stored in the reader; they are the used bytes at p, and must be
      // copied before p moves on.
      if (ev == imap_ev::data) data.append(p, used);
      p += used;
      n -= used;
      // An event may take no byte, for instance when one byte gives rise to several events, so a
      // single zero is fine. Any byte taken starts the count again.
      still = used ? 0 : still + 1;
      // What is left of a piece at this point is not carried into the next one. The reader must
      // therefore have taken every byte before it asks for more, or events go missing and the
      // comparison fails.
      if (ev == imap_ev::more) break;
      // Stops a reader that stands still, at the ninth event in a row without a byte, instead of
      // hanging the test. ADD_FAILURE is used because gtest's FAIL returns without a value and
      // can't stand in a function that returns a string.
      if (still > 8) {
        ADD_FAILURE() << "events without progress";
        return "";
      }
      // Goes on without flushing, so that neighbouring data events stay one text.
      if (ev == imap_ev::data) continue;
      // Pending contents go out ahead of the event that ended them, which keeps the order of the
      // input: L5 d(alice) s(p"w).
      flush();
      out.push_back(event_text(r, ev));
      // An error is final: the remaining bytes and pieces are not fed, and the events before it
      // stay in the result. That is why the refused rows also list what was read up to the bad
      // byte.
      if (ev == imap_ev::error) {
        std::string s;
        for (const auto& e : out) s += (s.empty() ? "" : " ") + e;
        return s;
      }
    }
  }
  // Contents may still be pending when the input ends inside a literal, with no later event to
  // flush them.
  flush();
  std::string s;
  for (const auto& e : out) s += (s.empty() ? "" : " ") + e;
  return s;
}

// One input with the events it must give on that side. The input becomes a std::string from a C
// string, so a row can't hold a NUL byte.
struct Row {
  imap_side side;
  const char* in;
  const char* want;
};

// The side decides the grammar: a client line is a command, a server line a response. "* NOOP" is
// refused from a client, while "* 3 EXISTS" is read from a server.
constexpr imap_side C = imap_side::client;
constexpr imap_side S = imap_side::server;

// Some input leaves no event: message numbers, the human text of a status line, and parentheses in
// arguments or nested inside a value, so THREAD (1)(2 3) is a(1) a(2) a(3). The "ie" appears when
// a parenthesised FETCH list ends, and is absent for a single bare item. In the first server row
// {4} covers "ab" with its CR LF, so the ")" after it closes the list.
const Row kRows[] = {
    // ---- the client's FETCH items -------------------------------------
    {C, "a FETCH 1 ENVELOPE\r\n", "tag(a) name(FETCH) < item(ENVELOPE) $"},
    {C, "a FETCH 1:* (FLAGS INTERNALDATE RFC822.SIZE UID MODSEQ SAVEDATE EMAILID THREADID)\r\n",
     "tag(a) name(FETCH) < item(FLAGS) < item(INTERNALDATE) < item(RFC822.SIZE) < item(UID) < item(MODSEQ) "
     "< item(SAVEDATE) < item(EMAILID) < item(THREADID) ie $"},
    {C, "a FETCH 2 (BODY BODYSTRUCTURE RFC822 RFC822.HEADER RFC822.TEXT)\n",
     "tag(a) name(FETCH) < item(BODY) < item(BODYSTRUCTURE) < item(RFC822) < item(RFC822.HEADER) "
     "< item(RFC822.TEXT) ie $"},
    {C, "a FETCH 1 ALL\r\n", "tag(a) name(FETCH) < item(ALL) $"},
    {C, "a FETCH 1 (FAST)\r\n", "tag(a) name(FETCH) < item(FAST) ie $"},
    {C, "t7 UID FETCH 1,3:5 FULL\r\n", "tag(t7) name(UID FETCH) < item(FULL) $"},
    {C, "a FETCH 1 BODY[]\r\n", "tag(a) name(FETCH) < item(BODY[]) $"},
    {C, "a FETCH 1 body.peek[1.2.30]\r\n", "tag(a) name(FETCH) < item(body.peek[1.2.30]) $"},
    {C, "a FETCH 1 (BODY[HEADER] BODY.PEEK[TEXT] BODY[3.MIME] BODY[2.HEADER] BODY[2.TEXT])\r\n",
     "tag(a) name(FETCH) < item(BODY[HEADER]) < item(BODY.PEEK[TEXT]) < item(BODY[3.MIME]) "
     "< item(BODY[2.HEADER]) < item(BODY[2.TEXT]) ie $"},
    {C, "a FETCH 1 BODY.PEEK[HEADER.FIELDS (X-RFC822)]\r\n",
     "tag(a) name(FETCH) < a(X-RFC822) item(BODY.PEEK[FIELDS]) $"},
    // Header names as atoms, quoted strings (a "]" in one) and literals.
    {C, "a FETCH 1 (BODY.PEEK[HEADER.FIELDS (\"X]\")] PREVIEW)\r\n",
     "tag(a) name(FETCH) < s(X]) item(BODY.PEEK[FIELDS]) < item(PREVIEW) ie $"},
    {C, "a FETCH 1 BODY.PEEK[HEADER.FIELDS (X])]\r\n", "tag(a) name(FETCH) < a(X]) item(BODY.PEEK[FIELDS]) $"},
    {C, "a FETCH 1 BODY[1.HEADER.FIELDS.NOT (From \"To\" {4}\r\nDate)]\r\n",
     "tag(a) name(FETCH) < a(From) s(To) L4 d(Date) item(BODY[1.FIELDS.NOT]) $"},
    {C, "a FETCH 1 BODY.PEEK[HEADER.FIELDS (X-PAYLOAD \"]\")]<0.60>\r\n",
     "tag(a) name(FETCH) < a(X-PAYLOAD) s(]) item(BODY.PEEK[FIELDS]<0.60>) $"},
    {C, "a FETCH 1 (BODY[]<0.100> BINARY[1]<5.6> BINARY.PEEK[] BINARY.SIZE[2] BINARY[1.2])\r\n",
     "tag(a) name(FETCH) < item(BODY[]<0.100>) < item(BINARY[1]<5.6>) < item(BINARY.PEEK[]) "
     "< item(BINARY.SIZE[2]) < item(BINARY[1.2]) ie $"},
    // A list behind an item is its own; modifiers follow the items.
    {C, "a FETCH 1 (PREVIEW (LAZY) FLAGS) (CHANGEDSINCE 5 VANISHED)\r\n",
     "tag(a) name(FETCH) < item(PREVIEW) a(LAZY) < item(FLAGS) ie a(CHANGEDSINCE) a(5) a(VANISHED) $"},
    {C, "a FETCH 1 SNIPPET (FUZZY)\r\n", "tag(a) name(FETCH) < item(SNIPPET) a(FUZZY) $"},
    {C, "a UID FETCH 1:* (UID BODY.PEEK[1]) (CHANGEDSINCE {1}\r\n5)\r\n",
     "tag(a) name(UID FETCH) < item(UID) < item(BODY.PEEK[1]) ie a(CHANGEDSINCE) L1 d(5) $"},
    // Fetch items the grammar has no room for.
    {C, "a FETCH 1 (BODY[1 FLAGS)\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 BODY[0]\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 BODY[1.0]\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 BODY[MIME]\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 BINARY[HEADER]\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 BODY[]<0.0>\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 BODY[HEADER.FIELDS X]\r\n", "tag(a) name(FETCH) < !syntax"},
    {C, "a FETCH 1 (FLAGS\r\n", "tag(a) name(FETCH) < item(FLAGS) !syntax"},
    {C, "a FETCH 1 FLAGS UID\r\n", "tag(a) name(FETCH) < item(FLAGS) !syntax"},

    // ---- other commands -----------------------------------------------
    {C, "a1 LOGIN {5}\r\nalice \"p\\\"w\"\r\n", "tag(a1) name(LOGIN) L5 d(alice) s(p\"w) $"},
    {C, "b APPEND INBOX (\\Seen) {3+}\r\nabc\r\n", "tag(b) name(APPEND) a(INBOX) a(\\Seen) L3+ d(abc) $"},
    {C, "b APPEND INBOX ~{2}\r\nab CATENATE (URL \"/x;PARTIAL=0.4\" TEXT {0}\r\n)\r\n",
     "tag(b) name(APPEND) a(INBOX) L~2 d(ab) a(CATENATE) a(URL) s(/x;PARTIAL=0.4) a(TEXT) L0 $"},
    {C, "c SEARCH TEXT fetch BODY[1\r\n", "tag(c) name(SEARCH) a(TEXT) a(fetch) a(BODY[1) $"},
    {C, "d LIST \"\" *\r\n", "tag(d) name(LIST) s() a(*) $"},
    {C, "e NOOP\r\n", "tag(e) name(NOOP) $"},
    {C, "\r\n", "$"},
    {C, "x NOOP ~a\r\n", "tag(x) name(NOOP) a(~a) $"},
    // A literal's brace begins it wherever a value may stand.
    {C, "x NOOP a{3}\r\nabc\r\n", "tag(x) name(NOOP) a(a) L3 d(abc) $"},
    {C, "* NOOP\r\n", "!syntax"},
    {C, "a{ NOOP\r\n", "!syntax"},
    {C, "w\tNOOP\r\n", "!syntax"},
    {C, "q\r\n", "!syntax"},
    {C, "a NOOP (x\r\n", "tag(a) name(NOOP) a(x) !syntax"},
    {C, "a NOOP x)\r\n", "tag(a) name(NOOP) a(x) !syntax"},
    {C, "a NOOP \"x\r\n", "tag(a) name(NOOP) !syntax"},
    {C, "a NOOP {x}\r\n", "tag(a) name(NOOP) !syntax"},
    {C, "a NOOP {5}x\r\n", "tag(a) name(NOOP) !syntax"},
    {C, "a APPEND x {2147483648}\r\n", "tag(a) name(APPEND) a(x) !too_large"},
    {C, "a APPEND x {2147483647}\r\n", "tag(a) name(APPEND) a(x) L2147483647"},
    {C, "a NOOP \r\r\n", "tag(a) name(NOOP) !syntax"},

    // ---- the server's FETCH items --------------------------------------
    {S, "* 1 FETCH (BODY[HEADER.FIELDS (X-RFC822)] {4}\r\nab\r\n)\r\n",
     "name(FETCH) < a(X-RFC822) item(BODY[FIELDS]) v:literal L4 d(ab\r\n) > ie $"},
    {S, "* 12 FETCH (UID 7 FLAGS (\\Seen \\*) INTERNALDATE \"17-Dec-2026 19:46:40 +0000\" RFC822.SIZE 489 "
        "MODSEQ (2) BINARY.SIZE[1] 5 X-GUID 1000001.M1P1)\r\n",
     "name(FETCH) < item(UID) v:atom a(7) > < item(FLAGS) v:list a(\\Seen) a(\\*) > < item(INTERNALDATE) v:string "
     "s(17-Dec-2026 19:46:40 +0000) > < item(RFC822.SIZE) v:atom a(489) > < item(MODSEQ) v:list a(2) > "
     "< item(BINARY.SIZE[1]) v:atom a(5) > < item(X-GUID) v:atom a(1000001.M1P1) > ie $"},
    {S, "* 1 FETCH (PREVIEW \"body ]text\" BODY[HEADER.FIELDS (\"X]\")] {2}\r\n\r\n)\r\n",
     "name(FETCH) < item(PREVIEW) v:string s(body ]text) > < s(X]) item(BODY[FIELDS]) v:literal L2 d(\r\n) > ie $"},
    {S, "* 1 FETCH (BODY[HEADER.FIELDS (X-PAYLOAD \"]\")]<0> {3}\r\nX-P)\r\n",
     "name(FETCH) < a(X-PAYLOAD) s(]) item(BODY[FIELDS]<0>) v:literal L3 d(X-P) > ie $"},
    {S, "* 1 FETCH (BODY[] NIL BODY[1.MIME] \"\" RFC822 {0}\r\n)\r\n",
     "name(FETCH) < item(BODY[]) v:atom a(NIL) > < item(BODY[1.MIME]) v:string s() > "
     "< item(RFC822) v:literal L0 > ie $"},
    {S, "* 1 FETCH (BINARY[2] ~{3}\r\nxyz BINARY[] {1}\r\nq)\r\n",
     "name(FETCH) < item(BINARY[2]) v:literal L~3 d(xyz) > < item(BINARY[]) v:literal L1 d(q) > ie $"},
    {S, "* 1 FETCH (BODY[HEADER.FIELDS ({8}\r\nX-RFC822)] {1}\r\nx)\r\n",
     "name(FETCH) < L8 d(X-RFC822) item(BODY[FIELDS]) v:literal L1 d(x) > ie $"},
    {S, "* 1 FETCH (ENVELOPE (NIL {5}\r\nS\"ub) ((NIL NIL \"a\" \"example.org\")) NIL))\r\n",
     "name(FETCH) < item(ENVELOPE) v:list a(NIL) L5 d(S\"ub)) a(NIL) a(NIL) s(a) s(example.org) a(NIL) > ie $"},
    {S, "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 5 0)"
        "(\"application\" \"octet-stream\" (\"name\" \"a\\\\b\") NIL NIL \"7bit\" 3) \"mixed\"))\r\n",
     "name(FETCH) < item(BODYSTRUCTURE) v:list s(text) s(plain) s(charset) s(us-ascii) a(NIL) a(NIL) s(7bit) a(5) "
     "a(0) s(application) s(octet-stream) s(name) s(a\\b) a(NIL) a(NIL) s(7bit) a(3) s(mixed) > ie $"},
    {S, "* 2 FETCH ()\r\n", "name(FETCH) ie $"},
    {S, "* 2 FETCH (UID  4)\r\n", "name(FETCH) < item(UID) v:atom a(4) > ie $"},
    {S, "* 1 FETCH (BODY[] {12x}\r\n", "name(FETCH) < item(BODY[]) v:literal !syntax"},
    {S, "* 1 FETCH (BODY[] {99999999999}\r\n", "name(FETCH) < item(BODY[]) v:literal !too_large"},
    {S, "* 1 FETCH (BODY[] {5+}\r\n", "name(FETCH) < item(BODY[]) v:literal !syntax"},
    {S, "* 1 FETCH (BODY[] ~x)\r\n", "name(FETCH) < item(BODY[]) v:literal !syntax"},
    {S, "* 1 FETCH (BODY[]<0.5> {1}\r\n", "name(FETCH) < !syntax"},
    {S, "* 1 FETCH (UID 4\r\n", "name(FETCH) < item(UID) v:atom a(4) > !syntax"},
    {S, "* 1 FETCH UID 4\r\n", "name(FETCH) !syntax"},
    {S, "* 1 FETCH (UID)\r\n", "name(FETCH) < item(UID) !syntax"},
    {S, "* 1 FETCH (\"UID\" 4)\r\n", "name(FETCH) !syntax"},

    // ---- other responses --------------------------------------------------
    {S, "* OK [CAPABILITY IMAP4rev1 STARTTLS] Dovecot ready.\r\n",
     "name(OK) code(CAPABILITY) a(IMAP4rev1) a(STARTTLS) $"},
    {S, "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN\r\n", "name(CAPABILITY) a(IMAP4rev1) a(LITERAL+) a(AUTH=PLAIN) $"},
    {S, "a1 OK [READ-WRITE] Select completed (0.010 + 0.000 secs).\r\n", "tag(a1) name(OK) code(READ-WRITE) $"},
    {S, "* OK [PERMANENTFLAGS (\\Answered \\*)] Flags permitted.\r\n", "name(OK) code(PERMANENTFLAGS) $"},
    {S, "b NO\r\n", "tag(b) name(NO) $"},
    {S, "* BYE Logging out\r\n", "name(BYE) $"},
    {S, "+ idling\r\n", "$"},
    {S, "+\r\n", "$"},
    {S, "+ AGFiAGM=\n", "$"},
    {S, "* 3 EXISTS\r\n", "name(EXISTS) $"},
    {S, "* LIST (\\HasNoChildren) \"/\" {5}\r\nIN}OX\r\n",
     "name(LIST) a(\\HasNoChildren) s(/) L5 d(IN}OX) $"},
    {S, "* THREAD (1)(2 3)\r\n", "name(THREAD) a(1) a(2) a(3) $"},
    {S, "* ESEARCH (TAG \"a\") UID ALL 1:3,5\r\n", "name(ESEARCH) a(TAG) s(a) a(UID) a(ALL) a(1:3,5) $"},
    {S, "* METADATA \"INBOX\" (/private/comment ~{3}\r\nabc)\r\n",
     "name(METADATA) s(INBOX) a(/private/comment) L~3 d(abc) $"},
    // A text that ends as a literal announcement: clients would read one.
    {S, "* OK hello {5}\r\n", "name(OK) !syntax"},
    {S, "a OK done {12+}\r\n", "tag(a) name(OK) !syntax"},
    {S, "* OK {5} and more\r\n", "name(OK) $"},
    {S, "* OK [ALERT {5}\r\n", "name(OK) code(ALERT) !syntax"},
    {S, "* OK [CAPABILITY {5}]\r\n", "name(OK) code(CAPABILITY) !syntax"},
    {S, "a FOO bar\r\n", "tag(a) name(FOO) !syntax"},
    {S, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n", "!syntax"},
    {S, "\r\n", "!syntax"},
    {S, "*OK\r\n", "!syntax"},
    {S, "* LIST (\\x\r\n", "name(LIST) a(\\x) !syntax"},
};

// The uncut reading is checked against the row, and the cut readings against the uncut one. A
// wrong expectation thus shows as one failure, and further ones point at a place where cutting
// changes the result.
TEST(ImapReader, EveryFormReadsTheSameWhereverItIsCut) {
  for (const Row& row : kRows) {
    const std::string in = row.in;
    const std::string whole = events(row.side, {in});
    EXPECT_EQ(whole, row.want) << in;
    // Both ends are included, which puts an empty piece before or after the whole input. For
    // "\r\n" the cuts are at 0, 1 and 2, the middle one parting CR from LF.
    for (size_t k = 0; k <= in.size(); k++) {
      EXPECT_EQ(events(row.side, {in.substr(0, k), in.substr(k)}), whole) << in << " cut at " << k;
    }
    // Two pieces part a token at one place at most; single bytes spread FETCH over five calls and
    // part every token of the row at once.
    std::vector<std::string> bytes;
    for (char ch : in) bytes.emplace_back(1, ch);
    EXPECT_EQ(events(row.side, bytes), whole) << in << " byte by byte";
  }
}

// Lines follow each other in one stream; a reset forgets a line begun.
TEST(ImapReader, LinesFollowEachOtherAndResetForgetsOne) {
  // All four lines go through one reader in one piece, so nothing of a line may leak into the
  // next: the tag a is reported for its own line alone, and "+ go" gives just the second of two
  // "$" in a row.
  EXPECT_EQ(events(S, {"* 1 EXISTS\r\na OK done\r\n+ go\r\n* 2 FETCH (UID 3)\r\n"}),
            "name(EXISTS) $ tag(a) name(OK) $ $ name(FETCH) < item(UID) v:atom a(3) > ie $");
  // Works on a reader directly, since events() keeps its own out of reach and has no place for a
  // reset between inputs.
  imap_reader r;
  imap_reader_init(&r, C);
  // Feeds the bytes and drops the events, leaving the reader in the state they lead to. k moves by
  // what each event took, and the call that returns more ends the loop.
  auto drain = [&](const std::string& bytes) {
    size_t k = 0, used;
    imap_ev ev;
    while ((ev = imap_read(&r, bytes.data() + k, bytes.size() - k, &used)) != imap_ev::more) k += used;
  };
  // Stops right after the announcement, with five bytes of contents still owed. Without the reset,
  // "b NOO" from the next command would be taken as those contents.
  drain("a APPEND box {5}\r\n");
  // The last bytes fed were CR LF, yet they end the literal's announcement and not the command, so
  // this is not the start of a line.
  EXPECT_FALSE(imap_reader_at_line_start(&r));
  imap_reader_reset(&r);
  EXPECT_TRUE(imap_reader_at_line_start(&r));
  const std::string next = "b NOOP\r\n";
  size_t used;
  // A single call is enough: the first event must be the new line's tag, and its word must be
  // looked at before another read.
  EXPECT_EQ(imap_read(&r, next.data(), next.size(), &used), imap_ev::tag);
  EXPECT_EQ(r.word, "b");
}

}  // namespace
