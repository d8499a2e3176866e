// The IMAP line hooks on a slot without sockets: literal announcements,
// the kind of a server literal, FETCH rewriting and refusals, client bytes
// that wait for the server's word (literals, AUTHENTICATE), objects left out
// of their response, and overlong server lines.
#include <gtest/gtest.h>

#include <string>

#include "../proxy/proxy_slot_fixture.h"
#include "agent/proxy.h"
#include "platform/buffer.h"
#include "tolva_imap/imap.h"

namespace {

using ImapLines = ProxySlotTest<&imap_protocol>;

TEST_F(ImapLines, KindOfServerLiterals) {
  struct {
    const char* line;
    int phase;
    int64_t size;
  } cases[] = {
      {"* 1 FETCH (BODY[] {12}\r\n", 5, 12},
      {"* 1 FETCH (BODY.PEEK[] {3}\n", 5, 3},
      {"* 1 FETCH (RFC822 {7}\r\n", 5, 7},
      {"* 1 FETCH (RFC822.TEXT {7}\r\n", 4, 7},
      {"* 1 FETCH (RFC822.HEADER {7}\r\n", 4, 7},  // a header may be all of a message
      {"* 1 FETCH (BODY[HEADER.FIELDS (FROM)] {7}\r\n", 4, 7},
      {"* 1 FETCH (BODY[1.TEXT] {7}\r\n", 4, 7},
      {"* 1 FETCH (BODY[2.MIME] {7}\r\n", 4, 7},  // asked for by the client: scanned alone
      {"* 1 FETCH (BODY[HEADER] NIL BODY[] {9}\r\n", 5, 9},
      {"* 1 FETCH (BODY[HEADER] \"\" RFC822 {9}\r\n", 5, 9},
      {"* 1 FETCH (FLAGS (x))\r\n", 0, -1},
      {"* 1 FETCH (BODY[] {12x}\r\n", 0, -1},
      {"* 1 FETCH (BODY[] {99999999999}\r\n", -1, -1},  // read by the client as a literal
      {"* 1 FETCH (BODY[] {2147483648}\r\n", -1, -1},
      {"* 1 FETCH (BODY[] {2147483647}\r\n", 5, 2147483647},
      {"* 1 FETCH (BINARY[] ~{9}\r\n", 5, 9},
      {"* 1 FETCH (BINARY[2] ~{9}\r\n", 7, 9},  // decoded: scanned alone
      {"* 1 FETCH (BINARY[1.2] {9}\r\n", 7, 9},
      {"* 1 FETCH (BINARY.SIZE[2] 9 BODY[HEADER] {9}\r\n", 4, 9},
      // A section from an offset, whatever command asked for it.
      {"* 1 FETCH (BODY[]<0> {9}\r\n", 9, 9},
      {"* 1 FETCH (UID 4 BODY[TEXT]<80> {9}\r\n", 9, 9},
      {"* 1 FETCH (BINARY[1]<0> ~{9}\r\n", 9, 9},
  };
  for (const auto& k : cases) {
    int64_t size = -1;
    size_t off = 0;
    EXPECT_EQ(server_phase(&c, k.line, &size, &off), k.phase) << k.line;
    if (k.phase > 0) {
      EXPECT_EQ(size, k.size) << k.line;
    }
  }
  int64_t size;
  size_t off;
  EXPECT_EQ(server_phase(&c, "* 1 FETCH (BODY[2] {5}\r\n", &size, &off), 3);
  EXPECT_EQ(server_phase(&c, " BODY[2.MIME] {5}\r\n", &size, &off), 4);  // the pending part's header
}

TEST_F(ImapLines, ClientAnnouncements) {
  int64_t size = -1;
  EXPECT_EQ(client_phase("a APPEND x {10}\r\n", &size), 2);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(client_phase("a APPEND x {10+}\n", &size), 2);
  EXPECT_EQ(client_phase("a APPEND x {+}\r\n", &size), 0);
  EXPECT_EQ(client_phase("a NOOP\r\n", &size), 0);
  EXPECT_EQ(client_phase("a {x}\r\n", &size), 0);
}

TEST_F(ImapLines, FetchItemsAreRewrittenOrRefused) {
  struct {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {"a FETCH 1 (BODY[2] FLAGS)\r\n", 0, "a FETCH 1 (BODY[2] BODY.PEEK[2.MIME] FLAGS)\r\n"},
      {"a fetch 1 body.peek[1.2]\r\n", 0, "a fetch 1 (body.peek[1.2] BODY.PEEK[1.2.MIME])\r\n"},
      // A single item becomes a list, so the command stays valid.
      {"a FETCH 3 BODY[1]\r\n", 0, "a FETCH 3 (BODY[1] BODY.PEEK[1.MIME])\r\n"},
      {"a UID FETCH 3 BODY.PEEK[1] (CHANGEDSINCE 5)\r\n", 0,
       "a UID FETCH 3 (BODY.PEEK[1] BODY.PEEK[1.MIME]) (CHANGEDSINCE 5)\r\n"},
      // Every part of a list gets its MIME item, whichever keyword it uses.
      {"a FETCH 1 (BODY.PEEK[1] BODY[2])\r\n", 0, "a FETCH 1 (BODY.PEEK[1] BODY.PEEK[1.MIME] BODY[2] BODY.PEEK[2.MIME])\r\n"},
      {"a FETCH 1 (BINARY.PEEK[2] BINARY[] BINARY.SIZE[2])\r\n", 0, nullptr},
      {"a FETCH 1 BINARY[2]<0.5>\r\n", -2, nullptr},
      {"a SEARCH TEXT fetch BODY[1\r\n", 0, nullptr},
      {"a FETCH 1 (BODY[] BODY[HEADER] BODY[2.MIME] BODY[1.TEXT] RFC822)\r\n", 0, nullptr},
      {"a FETCH 1 BODY[]<0.100>\r\n", -2, nullptr},
      {"a FETCH 1 (BODY[1 FLAGS)\r\n", -1, nullptr},
      {"a SELECT BODY[1\r\n", 0, nullptr},
      // A message's text outside a literal.
      {"a FETCH 1 (FLAGS PREVIEW)\r\n", -3, nullptr},
      {"a UID FETCH 1:* (SNIPPET (FUZZY))\r\n", -3, nullptr},
      {"a FETCH 1 preview\r\n", -3, nullptr},
      {"a FETCH 1 (BODY.PEEK[HEADER.FIELDS (PREVIEW)])\r\n", 0, nullptr},
      // Items after a literal would pass unexamined.
      {"a FETCH 1 (BODY[HEADER.FIELDS {4}\r\n", -1, nullptr},
  };
  for (const auto& k : cases) {
    BufferClear(c.c_line);
    BufferCatS(c.c_line, k.in);
    EXPECT_EQ(parse_fetch_request(&c, BufferString(c.c_line)), k.result) << k.in;
    if (k.result == 0) {
      EXPECT_STREQ(BufferString(c.c_line), k.out ? k.out : k.in);
    }
  }
  BufferClear(c.c_line);
  // A refused command never reaches the server; the answer waits for phase 0.
  client("t1 FETCH 1 BODY[]<0.10>\r\n");
  EXPECT_EQ(take(c.s_out), "");
  imap_protocol.pre_step(&c);
  EXPECT_EQ(to_client(), "t1 BAD Partial transfer is not allowed\r\n");
}

TEST_F(ImapLines, ClientLiteralsPassAndTheCommandGoesOn) {
  server("* OK hi\r\n");
  client("a APPEND box {12}\r\n");
  client("x FETCH 1 BODY[1");  // the literal's 12 bytes and the command's next 4
  EXPECT_EQ(take(c.s_out), "a APPEND box {12}\r\n");
  server("+ go ahead\r\n");
  EXPECT_EQ(client(" b {3}\r\n"), 0);  // the same command announces another literal
  server("+ go ahead\r\n");
  client("abc");
  client(")\r\n");
  EXPECT_EQ(take(c.s_out), "x FETCH 1 BODY[1 b {3}\r\nabc)\r\n");
  EXPECT_EQ(to_client(), "* OK hi\r\n+ go ahead\r\n+ go ahead\r\n");
  EXPECT_EQ(static_cast<imap_ext*>(c.ext)->cphase, 0);
}

// Client bytes after a literal announcement or an AUTHENTICATE line wait
// for the server: its "+" makes them the literal or the one line it asked
// for, the tagged answer of that command makes them commands, examined.
TEST_F(ImapLines, ClientBytesWaitForTheServersWord) {
  struct {
    const char* sent;
    const char* before;  // reaches the server before the server's word
    const char* server;  // the server's word(s)
    const char* after;   // reaches the server after it
    const char* client;  // what the client gets (own answers after the pre-step)
  } cases[] = {
      {"a APPEND box {5}\r\nhello\r\n", "a APPEND box {5}\r\n", "+ ok\r\n", "hello\r\n", "+ ok\r\n"},
      // Non-synchronizing: the server still decides, its "+" is the agent's.
      {"a APPEND box {5+}\r\nhello\r\n", "a APPEND box {5}\r\n", "+ ok\r\n", "hello\r\n", ""},
      {"a APPEND box {0}\r\n\r\nb NOOP\r\n", "a APPEND box {0}\r\n", "+ ok\r\n", "\r\nb NOOP\r\n", "+ ok\r\n"},
      // A command that takes no literal: the bytes are commands.
      {"x NOOP {33}\r\ny FETCH 1 BODY[]<0.10>\r\nz NOOP\r\n", "x NOOP {33}\r\n", "x OK done\r\n", "z NOOP\r\n",
       "x OK done\r\ny BAD Partial transfer is not allowed\r\n"},
      {"x NOOP {33+}\r\ny FETCH 1 BODY[]<0.10>\r\n", "x NOOP {33}\r\n", "x OK done\r\n", "",
       "x OK done\r\ny BAD Partial transfer is not allowed\r\n"},
      // A command that a "+" can answer goes out once no other command is
      // open, so that another command's answer (or "+") is never taken for
      // its own: after a NOOP, after a NOOP of the same tag, after an IDLE.
      {"a NOOP\r\nb APPEND x {3}\r\nabc\r\n", "a NOOP\r\n", "a OK\r\n+ go\r\n", "b APPEND x {3}\r\nabc\r\n",
       "a OK\r\n+ go\r\n"},
      {"q NOOP\r\nq EXAMINE {6}\r\ny B {3}\r\nabc\r\n", "q NOOP\r\n", "q OK\r\n+ go\r\n",
       "q EXAMINE {6}\r\ny B {3}\r\nabc\r\n", "q OK\r\n+ go\r\n"},
      {"q NOOP\r\nq NOOP\r\nb APPEND x {3}\r\nabc\r\n", "q NOOP\r\nq NOOP\r\n", "q OK\r\n", "", "q OK\r\n"},
      // IDLE's "+" lets one line pass (its DONE), the rest are commands.
      {"m IDLE\r\nk APPEND x {29}\r\ny FETCH 1 BODY[]<0.10>\r\nz NOOP\r\n", "m IDLE\r\n", "+ idling\r\n",
       "k APPEND x {29}\r\nz NOOP\r\n", "+ idling\r\ny BAD Partial transfer is not allowed\r\n"},
      {"m IDLE\r\nDONE\r\nb APPEND x {3}\r\nabc\r\n", "m IDLE\r\n", "+ idling\r\nm OK done\r\n+ go\r\n",
       "DONE\r\nb APPEND x {3}\r\nabc\r\n", "+ idling\r\nm OK done\r\n+ go\r\n"},
      // A line the server answers untagged (no tag, a tab in it) stays open for nothing.
      {"\r\nw\tNOOP\r\nb APPEND x {3}\r\nabc\r\n", "\r\nw\tNOOP\r\nb APPEND x {3}\r\n", "+ go\r\n", "abc\r\n",
       "+ go\r\n"},
      // Only the lines the server asks for pass raw.
      {"c AUTHENTICATE PLAIN\r\nAGFiAGM=\r\nd FETCH 1 BODY[]<0.5>\r\ne STARTTLS\r\nf NOOP\r\n",
       "c AUTHENTICATE PLAIN\r\n", "+ \r\n", "AGFiAGM=\r\n", "+ \r\n"},
      {"c AUTHENTICATE PLAIN AGFiAGM=\r\nd FETCH 1 BODY[]<0.5>\r\ne STARTTLS\r\nf NOOP\r\n",
       "c AUTHENTICATE PLAIN AGFiAGM=\r\n", "c OK in\r\n", "f NOOP\r\n",
       "c OK in\r\nd BAD Partial transfer is not allowed\r\ne BAD Error: command not implemented by TOLVA_IMAP\r\n"},
  };
  for (const auto& k : cases) {
    TearDown();
    c = proxy_connection{};
    SetUp();
    client(k.sent);
    EXPECT_EQ(take(c.s_out), k.before) << k.sent;
    server(k.server);
    EXPECT_EQ(take(c.s_out), k.after) << k.sent;
    imap_protocol.pre_step(&c);
    EXPECT_EQ(to_client(), k.client) << k.sent;
  }
  TearDown();
  c = proxy_connection{};
  SetUp();
  // The exchange goes on over several steps and ends with its tagged answer.
  client("c AUTHENTICATE PLAIN\r\nAGFiAGM=\r\nd FETCH 1 BODY[]<0.5>\r\nf NOOP\r\n");
  server("+ \r\n");
  server("+ more\r\n");
  EXPECT_EQ(take(c.s_out), "c AUTHENTICATE PLAIN\r\nAGFiAGM=\r\nd FETCH 1 BODY[]<0.5>\r\n");
  server("c NO failed\r\n");
  EXPECT_EQ(take(c.s_out), "f NOOP\r\n");
}

TEST_F(ImapLines, ServerLiteralsAndTheRestOfTheirLine) {
  server("* OK hi\r\n");
  to_client();
  // An unscanned literal (a string of the envelope) whose piece also holds
  // the next one's announcement.
  EXPECT_EQ(server("* 1 FETCH (ENVELOPE (NIL {4}\r\n"), 0);
  EXPECT_EQ(server("ab\r\n {2}\r\n"), 0);
  EXPECT_EQ(server("xy NIL NIL NIL NIL NIL NIL NIL NIL))\r\n"), 0);
  EXPECT_EQ(to_client(), "* 1 FETCH (ENVELOPE (NIL {4}\r\nab\r\n {2}\r\nxy NIL NIL NIL NIL NIL NIL NIL NIL))\r\n");
  EXPECT_EQ(c.phase, 0);
  // An overlong response line is relayed in parts, its end still examined.
  std::string big(3 * PROXY_LINE_MAX, '1');
  server("* SEARCH ");
  for (size_t k = 0; k < big.size(); k += 4096) EXPECT_EQ(server(big.substr(k, 4096)), 0);
  EXPECT_EQ(server("\r\n"), 0);
  EXPECT_EQ(to_client(), "* SEARCH " + big + "\r\n");
  EXPECT_EQ(c.phase, 0);
}

TEST_F(ImapLines, APartWithoutItsMimeHeaderIsWithheld) {
  server("* OK hi\r\n");
  to_client();
  EXPECT_EQ(server("* 1 FETCH (UID 7 BODY[2] {5}\r\n"), 0);
  EXPECT_EQ(server("EVIL!)\r\n"), 0);  // a server that ignored the MIME item
  EXPECT_EQ(server("t OK done\r\n"), 0);
  // Left out, and the client told to fetch it again.
  EXPECT_EQ(to_client(),
            "* 1 FETCH (UID 7)\r\nt BAD [UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it again later\r\n");
  EXPECT_EQ(c.phase, 0);
  EXPECT_EQ(static_cast<imap_ext*>(c.ext)->part_pending, 0);
}

// The verdicts of a whole message whose literal has been spooled.
TEST_F(ImapLines, RefusedObjectsBecomeNoticesAndObjectsNotJudgedAreLeftOut) {
  server("* OK hi\r\n");
  to_client();
  auto spooled = [&](const char* line) {
    EXPECT_EQ(server(line), 0);
    EXPECT_EQ(c.phase, 5) << line;
    auto* e = static_cast<imap_ext*>(c.ext);
    e->s_size = e->s_count = -1;
  };
  // Left out of a valid list; only the next tagged answer says so.
  spooled("* 3 FETCH (UID 9 BODY[] {4}\r\n");
  imap_scan_done(&c, HOP_ACTION_DEFERRED, HOP_REASON_DAEMON_ERROR);
  EXPECT_EQ(server(" FLAGS (\\Seen))\r\n"), 0);
  spooled("* 4 FETCH (RFC822 {2}\r\n");
  imap_scan_done(&c, HOP_ACTION_DEFERRED, HOP_REASON_UNKNOWN);
  EXPECT_EQ(server(" UID 10)\r\nt BAD no\r\nu OK done\r\n"), 0);
  EXPECT_EQ(to_client(), "* 3 FETCH (UID 9 FLAGS (\\Seen))\r\n* 4 FETCH (UID 10)\r\nt BAD no\r\nu OK done\r\n");
  // Pieces of a body are dropped unscanned and left out, the command's answer as it came.
  EXPECT_EQ(server("* 6 FETCH (BODY[]<0> {4}\r\nX5O!"), 0);
  EXPECT_EQ(server(" UID 12 BODY[]<4> {3}\r\nP%@ FLAGS ())\r\nv OK done\r\n"), 0);
  EXPECT_EQ(to_client(), "* 6 FETCH (UID 12 FLAGS ())\r\nv OK done\r\n");
  // A refused message: a message of the agent's own in its place.
  spooled("* 5 FETCH (UID 11 BODY[] {4}\r\n");
  imap_scan_done(&c, HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  EXPECT_EQ(server(")\r\n"), 0);
  std::string notice = refusal_notice(1, HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  std::string got = to_client();
  std::string head = "* 5 FETCH (UID 11 BODY[] {" + std::to_string(notice.size()) + "}\r\n";
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.size(), head.size() + notice.size() + 3);
  EXPECT_NE(notice.find("\r\nSubject: A message was refused by TOLVA_IMAP\r\n"), std::string::npos);
  EXPECT_NE(notice.find("\r\n\r\nTOLVA_IMAP refused this message when it was fetched from the mail server "
                        "(rejected, infected)."),
            std::string::npos);
  EXPECT_EQ(refusal_notice(0, HOP_ACTION_DISCARDED, HOP_REASON_UNKNOWN).rfind("TOLVA_IMAP refused this part", 0), 0u);
  EXPECT_EQ(c.phase, 0);
}

TEST_F(ImapLines, PartsWithoutTheirMimeHeaderAreWithheldInPlace) {
  server("* OK hi\r\n");
  to_client();
  // Two parts, neither followed by its MIME header: both are left out.
  EXPECT_EQ(server("* 1 FETCH (BODY[1] {3}\r\nabc BODY[2] {3}\r\nxyz UID 4)\r\n"), 0);
  EXPECT_EQ(to_client(), "* 1 FETCH (UID 4)\r\n");
  // Another part's MIME header is no match for the pending one, which is
  // left out; the header is held to be scanned alone.
  EXPECT_EQ(server("* 2 FETCH (FLAGS () BODY[1] {3}\r\nabc BODY[2.MIME] {2}\r\n"), 0);
  EXPECT_EQ(to_client(), "* 2 FETCH (FLAGS ()");
  EXPECT_EQ(c.phase, 4);
  EXPECT_EQ(static_cast<imap_ext*>(c.ext)->part_pending, 0);
}

TEST_F(ImapLines, TlsCompressionAndPreviewsAreHiddenAndRefused) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN COMPRESS=DEFLATE BINARY\r\n",
       "* CAPABILITY IMAP4rev1 AUTH=PLAIN BINARY\r\n"},
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+ starttls] Dovecot ready.\r\n",
       "* OK [CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready.\r\n"},
      {"a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n", nullptr},
      {"* CAPABILITY IMAP4rev1 PREVIEW=FUZZY SNIPPET=FUZZY PREVIEW IDLE\r\n", "* CAPABILITY IMAP4rev1 IDLE\r\n"},
      {"* CAPABILITY IMAP4rev1 CATENATE URL-PARTIAL URLAUTH URLAUTH=BINARY\r\n", "* CAPABILITY IMAP4rev1 CATENATE\r\n"},
      {"* 1 FETCH (FLAGS (STARTTLS))\r\n", nullptr},
  };
  for (const auto& k : cases) {
    std::string line = k.in;
    EXPECT_EQ(hide_capabilities(&line), k.out ? 1 : 0) << k.in;
    EXPECT_EQ(line, k.out ? k.out : k.in);
  }
  server("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n");
  EXPECT_EQ(to_client(), "* OK [CAPABILITY IMAP4rev1] hi\r\n");
  client("s1 STARTTLS\r\ns2 COMPRESS DEFLATE\r\ns3 NOOP\r\ns4 urlfetch \"imap://a@h/INBOX/;UID=2;urlauth=x\"\r\n");
  EXPECT_EQ(take(c.s_out), "s3 NOOP\r\n");
  imap_protocol.pre_step(&c);
  EXPECT_EQ(to_client(),
            "s1 BAD Error: command not implemented by TOLVA_IMAP\r\ns2 BAD Error: command not implemented by TOLVA_IMAP\r\n"
            "s4 BAD Error: command not implemented by TOLVA_IMAP\r\n");
}

// A CATENATE URL of a piece of a message is refused on the APPEND's first
// line by the agent, on a later line by a bare line end that leaves the
// server an incomplete command; whole sections pass.
TEST_F(ImapLines, PiecesOfMessagesByUrlAreRefused) {
  server("* OK hi\r\n");
  to_client();
  client("k APPEND box CATENATE (URL \"/INBOX;UIDVALIDITY=9/;UID=2/;section=TEXT/;partial=0.40\")\r\n");
  EXPECT_EQ(take(c.s_out), "");
  imap_protocol.pre_step(&c);
  EXPECT_EQ(to_client(), "k BAD Partial transfer is not allowed\r\n");
  client("l APPEND box CATENATE (TEXT {2}\r\n");
  server("+ ok\r\n");
  client("ab URL \"/INBOX;UIDVALIDITY=9/;UID=2/;PARTIAL=0.40\")\r\nm NOOP\r\n");
  EXPECT_EQ(take(c.s_out), "l APPEND box CATENATE (TEXT {2}\r\nab\r\nm NOOP\r\n");
  client("n APPEND box CATENATE (URL \"/INBOX;UIDVALIDITY=9/;UID=2/;SECTION=1\")\r\n");
  EXPECT_EQ(take(c.s_out), "n APPEND box CATENATE (URL \"/INBOX;UIDVALIDITY=9/;UID=2/;SECTION=1\")\r\n");
}

}  // namespace
