// The IMAP line hooks on a slot without sockets: what a server item is to
// the agent, FETCH rewriting and refusals, client bytes that wait for the
// server's word (literals, AUTHENTICATE), objects left out of their
// response, refused ones in their notices (messages, parts, envelopes and
// body structures), the strings of items and responses the agent does not
// know, overlong server lines, and responses read the same wherever the
// reads cut them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "../proxy/proxy_slot_fixture.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/proxy.h"
#include "platform/buffer.h"
#include "tolva_imap/imap.h"
#include "tolva_imap/imapread.h"

namespace {

class ImapLines : public ProxySlotTest<&imap_protocol> {
 protected:
  imap_ext* e() { return static_cast<imap_ext*>(c.ext); }
  int far = -1;
  // A daemon connection that the next scan takes, whose far end is the
  // test's: the scan stays pending until the test gives its verdict.
  void daemon_waits() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    far = sv[1];
    uint32_t answer[HOP_RESPONSE_MIN / 4] = {HOP_RESPONSE_MIN, AGENT_CMD_HOP};
    agent_daemon_keep(new SLoopSocket((unsigned long)sv[0], LOOPSOCKET_STREAM),
                      reinterpret_cast<DaemonRespRaw*>(answer));
  }
  void verdict(hop_action action, hop_reason reason) {
    ASSERT_NE(c.daemon, nullptr);
    proxy_scan_drop(&c);
    close(far);
    far = -1;
    imap_scan_done(&c, action, reason);
    // The loop's next pass reads on (or delivers).
    imap_protocol.pre_step(&c);
  }
  // The client's bytes once a delivery the verdict began has run.
  std::string delivered() {
    while (c.phase == static_cast<int>(imap_sphase::delivering)) imap_protocol.pre_step(&c);
    return to_client();
  }
  void TearDown() override {
    if (c.daemon) proxy_scan_drop(&c);
    if (far >= 0) close(far);
    ProxySlotTest::TearDown();
  }
};

// A notice's date and message id, which differ from one notice to the next.
std::string stamped(const std::string& s) {
  static const std::regex id("\"<[0-9.]+\\.tolva-imap@localhost>\""), date("\"[A-Z][a-z][a-z], [^\"]*\"");
  return std::regex_replace(std::regex_replace(s, id, "<ID>"), date, "<DATE>");
}

// What the agent makes of a response's item: the object of the last item
// read before its value, with the literal's size; "-" for none.
std::string kind_of(const char* line) {
  imap_reader r;
  imap_reader_init(&r, imap_side::server);
  std::string kind = "-";
  size_t k = 0, n = strlen(line);
  for (;;) {
    size_t used;
    imap_ev ev = imap_read(&r, line + k, n - k, &used);
    k += used;
    if (ev == imap_ev::more) return kind;
    if (ev == imap_ev::error) return r.error == imap_error::too_large ? "too_large" : "syntax";
    if (ev == imap_ev::literal) kind += " " + std::to_string(r.lit_size);
    if (ev != imap_ev::item) continue;
    switch (imap_item_object(r.item)) {
      case imap_object::none: kind = "none"; break;
      case imap_object::unknown: kind = "unknown"; break;
      case imap_object::whole: kind = "whole"; break;
      case imap_object::text: kind = "text"; break;
      case imap_object::part: kind = "part"; break;
      case imap_object::decoded: kind = "decoded"; break;
      case imap_object::piece: kind = "piece"; break;
      case imap_object::envelope: kind = "envelope"; break;
      case imap_object::structure: kind = "structure"; break;
      default: kind = "?"; break;
    }
  }
}

TEST(ImapItems, KindOfServerLiterals) {
  struct {
    const char* line;
    const char* kind;
  } cases[] = {
      {"* 1 FETCH (BODY[] {12}\r\n", "whole 12"},
      {"* 1 FETCH (BODY.PEEK[] {3}\n", "whole 3"},
      {"* 1 FETCH (RFC822 {7}\r\n", "whole 7"},
      {"* 1 FETCH (RFC822.TEXT {7}\r\n", "text 7"},
      {"* 1 FETCH (RFC822.HEADER {7}\r\n", "text 7"},  // a header may be all of a message
      {"* 1 FETCH (BODY[HEADER.FIELDS (FROM)] {7}\r\n", "text 7"},
      // The letters of an item name in a header field's name are no item.
      {"* 1 FETCH (BODY[HEADER.FIELDS (X-RFC822)] {82}\r\n", "text 82"},
      {"* 1 FETCH (BODY[HEADER.FIELDS (RFC822 BODY[])] {82}\r\n", "text 82"},
      {"* 1 FETCH (BODY[1.TEXT] {7}\r\n", "text 7"},
      {"* 1 FETCH (BODY[2.MIME] {7}\r\n", "text 7"},  // asked for by the client: scanned alone
      {"* 1 FETCH (BODY[HEADER] NIL BODY[] {9}\r\n", "whole 9"},
      {"* 1 FETCH (BODY[HEADER] \"\" RFC822 {9}\r\n", "whole 9"},
      {"* 1 FETCH (FLAGS (x))\r\n", "none"},
      {"* 1 FETCH (BODY[] {12x}\r\n", "syntax"},          // the connection ends
      {"* 1 FETCH (BODY[] {99999999999}\r\n", "too_large"},  // read by the client as a literal
      {"* 1 FETCH (BODY[] {2147483648}\r\n", "too_large"},
      {"* 1 FETCH (BODY[] {2147483647}\r\n", "whole 2147483647"},
      {"* 1 FETCH (BINARY[] ~{9}\r\n", "whole 9"},
      {"* 1 FETCH (BINARY[2] ~{9}\r\n", "decoded 9"},  // decoded: scanned alone
      {"* 1 FETCH (BINARY[1.2] {9}\r\n", "decoded 9"},
      {"* 1 FETCH (BINARY.SIZE[2] 9 BODY[HEADER] {9}\r\n", "text 9"},
      {"* 1 FETCH (BODY[2] {5}\r\n", "part 5"},
      // A section from an offset, whatever command asked for it.
      {"* 1 FETCH (BODY[]<0> {9}\r\n", "piece 9"},
      {"* 1 FETCH (UID 4 BODY[TEXT]<80> {9}\r\n", "piece 9"},
      {"* 1 FETCH (BINARY[1]<0> ~{9}\r\n", "piece 9"},
      {"* 1 FETCH (BODY[HEADER.FIELDS (X-PAYLOAD \"]\")]<0> {60}\r\n", "piece 60"},
      // Header text in structures, a message's text outside a literal.
      {"* 1 FETCH (FLAGS () ENVELOPE (NIL {68}\r\n", "envelope 68"},
      {"* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"name\" {5}\r\n", "structure 5"},
      {"* 1 FETCH (BODY (\"text\" {5}\r\n", "structure 5"},
      {"* 1 FETCH (PREVIEW \"body text\" BODY[HEADER.FIELDS (\"X]\")] {2}\r\n", "text 2"},
      {"* 1 FETCH (X-UNKNOWN {3}\r\n", "unknown 3"},
  };
  for (const auto& k : cases) EXPECT_EQ(kind_of(k.line), k.kind) << k.line;
}

TEST(ImapItems, ClientAnnouncements) {
  struct {
    const char* line;
    const char* events;
  } cases[] = {
      {"a APPEND x {10}\r\n", "L10"},
      {"a APPEND x {10+}\n", "L10+"},
      {"a APPEND x {+}\r\n", "syntax"},
      {"a NOOP\r\n", "$"},
      {"a {x}\r\n", "syntax"},
  };
  for (const auto& k : cases) {
    imap_reader r;
    imap_reader_init(&r, imap_side::client);
    std::string got;
    size_t at = 0, n = strlen(k.line);
    for (;;) {
      size_t used;
      imap_ev ev = imap_read(&r, k.line + at, n - at, &used);
      at += used;
      if (ev == imap_ev::more) break;
      if (ev == imap_ev::error) got = "syntax";
      if (ev == imap_ev::literal) got = "L" + std::to_string(r.lit_size) + (r.lit_plus ? "+" : "");
      if (ev == imap_ev::line_end) got = "$";
      if (ev == imap_ev::error || ev == imap_ev::literal || ev == imap_ev::line_end) break;
    }
    EXPECT_EQ(got, k.events) << k.line;
  }
}

TEST_F(ImapLines, FetchItemsAreRewrittenOrRefused) {
  const imap_refusal ok = imap_refusal::none, syntax = imap_refusal::syntax, partial = imap_refusal::partial,
                     text = imap_refusal::text_item;
  struct {
    const char* in;
    imap_refusal result;
    const char* out;
  } cases[] = {
      {"a FETCH 1 (BODY[2] FLAGS)\r\n", ok, "a FETCH 1 (BODY[2] BODY.PEEK[2.MIME] FLAGS)\r\n"},
      {"a fetch 1 body.peek[1.2]\r\n", ok, "a fetch 1 (body.peek[1.2] BODY.PEEK[1.2.MIME])\r\n"},
      // A single item becomes a list, so the command stays valid.
      {"a FETCH 3 BODY[1]\r\n", ok, "a FETCH 3 (BODY[1] BODY.PEEK[1.MIME])\r\n"},
      {"a UID FETCH 3 BODY.PEEK[1] (CHANGEDSINCE 5)\r\n", ok,
       "a UID FETCH 3 (BODY.PEEK[1] BODY.PEEK[1.MIME]) (CHANGEDSINCE 5)\r\n"},
      // Every part of a list gets its MIME item, whichever keyword it uses.
      {"a FETCH 1 (BODY.PEEK[1] BODY[2])\r\n", ok,
       "a FETCH 1 (BODY.PEEK[1] BODY.PEEK[1.MIME] BODY[2] BODY.PEEK[2.MIME])\r\n"},
      {"a FETCH 1 (BINARY.PEEK[2] BINARY[] BINARY.SIZE[2])\r\n", ok, nullptr},
      {"a FETCH 1 BINARY[2]<0.5>\r\n", partial, nullptr},
      {"a SEARCH TEXT fetch BODY[1\r\n", ok, nullptr},
      {"a FETCH 1 (BODY[] BODY[HEADER] BODY[2.MIME] BODY[1.TEXT] RFC822)\r\n", ok, nullptr},
      {"a FETCH 1 BODY[]<0.100>\r\n", partial, nullptr},
      {"a FETCH 1 (BODY[1 FLAGS)\r\n", syntax, nullptr},
      {"a SELECT BODY[1\r\n", ok, nullptr},
      // A message's text outside a literal.
      {"a FETCH 1 (FLAGS PREVIEW)\r\n", text, nullptr},
      {"a UID FETCH 1:* (SNIPPET (FUZZY))\r\n", text, nullptr},
      {"a FETCH 1 preview\r\n", text, nullptr},
      {"a FETCH 1 (BODY.PEEK[HEADER.FIELDS (PREVIEW)])\r\n", ok, nullptr},
      // Items after a literal would pass unexamined.
      {"a FETCH 1 (BODY[HEADER.FIELDS {4}\r\n", syntax, nullptr},
      {"a FETCH 1 BODY.PEEK[HEADER.FIELDS ({5}\r\n", syntax, nullptr},
      // Whatever a header field's name holds, it stays inside its section.
      {"a FETCH 1 BODY.PEEK[HEADER.FIELDS (X-RFC822)]\r\n", ok, nullptr},
      {"e FETCH 1 (BODY.PEEK[HEADER.FIELDS (\"X]\")] PREVIEW)\r\n", text, nullptr},
      {"e FETCH 1 BODY.PEEK[HEADER.FIELDS (X-PAYLOAD \"]\")]<0.60>\r\n", partial, nullptr},
      {"e FETCH 1 BODY.PEEK[HEADER.FIELDS (\"]<0.60> BODY[1\")]\r\n", ok, nullptr},
      {"e FETCH 1 (BODY[HEADER.FIELDS (\"]\")] BODY[2])\r\n", ok,
       "e FETCH 1 (BODY[HEADER.FIELDS (\"]\")] BODY[2] BODY.PEEK[2.MIME])\r\n"},
  };
  for (const auto& k : cases) {
    BufferClear(c.c_line);
    BufferCatS(c.c_line, k.in);
    EXPECT_EQ(parse_fetch_request(&c, BufferString(c.c_line)), k.result) << k.in;
    if (k.result == ok) {
      EXPECT_STREQ(BufferString(c.c_line), k.out ? k.out : k.in);
    }
  }
  BufferClear(c.c_line);
  // A refused command never reaches the server; the answer waits for a
  // pause between responses.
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
  // What goes on after it cannot be read (a list never opened): a bare line
  // end leaves the server an incomplete command, which it refuses.
  client(")\r\n");
  EXPECT_EQ(take(c.s_out), "x FETCH 1 BODY[1 b {3}\r\nabc\r\n");
  EXPECT_EQ(to_client(), "* OK hi\r\n+ go ahead\r\n+ go ahead\r\n");
  EXPECT_EQ(e()->cphase, imap_cphase::command);
  client("c NOOP\r\n");
  EXPECT_EQ(take(c.s_out), "c NOOP\r\n");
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
      // (The literal ends inside the announcement it holds; what follows is
      // a line no reader takes for a command, which the agent refuses.)
      {"q NOOP\r\nq EXAMINE {6}\r\ny B {3}\r\nabc\r\n", "q NOOP\r\n", "q OK\r\n+ go\r\n",
       "q EXAMINE {6}\r\ny B {3}\r\n", "q OK\r\n+ go\r\nabc BAD Error in request syntax\r\n"},
      {"q NOOP\r\nq NOOP\r\nb APPEND x {3}\r\nabc\r\n", "q NOOP\r\nq NOOP\r\n", "q OK\r\n", "", "q OK\r\n"},
      // IDLE's "+" lets one line pass (its DONE), the rest are commands.
      {"m IDLE\r\nk APPEND x {29}\r\ny FETCH 1 BODY[]<0.10>\r\nz NOOP\r\n", "m IDLE\r\n", "+ idling\r\n",
       "k APPEND x {29}\r\nz NOOP\r\n", "+ idling\r\ny BAD Partial transfer is not allowed\r\n"},
      {"m IDLE\r\nDONE\r\nb APPEND x {3}\r\nabc\r\n", "m IDLE\r\n", "+ idling\r\nm OK done\r\n+ go\r\n",
       "DONE\r\nb APPEND x {3}\r\nabc\r\n", "+ idling\r\nm OK done\r\n+ go\r\n"},
      // A line the server answers untagged stays open for nothing: an empty
      // one passes, one whose tag the server cannot take (a tab in it) the
      // agent answers itself.
      {"\r\nw\tNOOP\r\nb APPEND x {3}\r\nabc\r\n", "\r\nb APPEND x {3}\r\n", "+ go\r\n", "abc\r\n",
       "+ go\r\nw\tNOOP BAD Error in request syntax\r\n"},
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
  // A string of a structure as a literal, its piece also holding the next
  // one's announcement: the structure is judged whole and, accepted, goes
  // on as the server sent it.
  daemon_waits();
  EXPECT_EQ(server("* 1 FETCH (ENVELOPE (NIL {4}\r\n"), 0);
  EXPECT_EQ(server("ab\r\n {2}\r\n"), 0);
  EXPECT_EQ(server("xy NIL NIL NIL NIL NIL NIL NIL NIL))\r\n"), 0);
  EXPECT_EQ(to_client(), "* 1 FETCH (");
  verdict(HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN);
  EXPECT_EQ(delivered(), "ENVELOPE (NIL {4}\r\nab\r\n {2}\r\nxy NIL NIL NIL NIL NIL NIL NIL NIL))\r\n");
  EXPECT_EQ(c.phase, static_cast<int>(imap_sphase::between));
  // A long response line goes on as it is read, none of it lost.
  std::string big(3 * PROXY_LINE_MAX, '1');
  server("* SEARCH ");
  for (size_t k = 0; k < big.size(); k += 4096) EXPECT_EQ(server(big.substr(k, 4096)), 0);
  EXPECT_EQ(server("\r\n"), 0);
  EXPECT_EQ(to_client(), "* SEARCH " + big + "\r\n");
  EXPECT_EQ(c.phase, static_cast<int>(imap_sphase::between));
  // A line the agent must hold whole to rewrite, longer than it takes:
  // the connection ends.
  server("* OK ");
  int r = 0;
  for (size_t k = 0; k < big.size() && r == 0; k += 4096) r = server(big.substr(k, 4096));
  EXPECT_EQ(r, 1);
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
  EXPECT_EQ(c.phase, static_cast<int>(imap_sphase::between));
  EXPECT_EQ(e()->part_pending, 0);
}

// The verdicts of a whole message whose literal has been spooled.
TEST_F(ImapLines, RefusedObjectsBecomeNoticesAndObjectsNotJudgedAreLeftOut) {
  server("* OK hi\r\n");
  to_client();
  auto spooled = [&](const char* line) {
    daemon_waits();
    EXPECT_EQ(server(line), 0);
    EXPECT_NE(c.daemon, nullptr) << line;
  };
  // Left out of a valid list; only the next tagged answer says so.
  spooled("* 3 FETCH (UID 9 BODY[] {4}\r\nabcd");
  verdict(HOP_ACTION_DEFERRED, HOP_REASON_DAEMON_ERROR);
  EXPECT_EQ(server(" FLAGS (\\Seen))\r\n"), 0);
  spooled("* 4 FETCH (RFC822 {2}\r\nab");
  verdict(HOP_ACTION_DEFERRED, HOP_REASON_UNKNOWN);
  EXPECT_EQ(server(" UID 10)\r\nt BAD no\r\nu OK done\r\n"), 0);
  EXPECT_EQ(to_client(), "* 3 FETCH (UID 9 FLAGS (\\Seen))\r\n* 4 FETCH (UID 10)\r\nt BAD no\r\nu OK done\r\n");
  // Pieces of a body are dropped unscanned and left out, the command's answer as it came.
  EXPECT_EQ(server("* 6 FETCH (BODY[]<0> {4}\r\nX5O!"), 0);
  EXPECT_EQ(server(" UID 12 BODY[]<4> {3}\r\nP%@ FLAGS ())\r\nv OK done\r\n"), 0);
  EXPECT_EQ(to_client(), "* 6 FETCH (UID 12 FLAGS ())\r\nv OK done\r\n");
  // A refused message: a message of the agent's own in its place.
  spooled("* 5 FETCH (UID 11 BODY[] {4}\r\nabcd");
  verdict(HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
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
  EXPECT_EQ(c.phase, static_cast<int>(imap_sphase::between));
  // A clean one, given as a quoted string, reaches the client as a literal
  // of what was scanned.
  spooled("* 7 FETCH (BODY[TEXT] \"a\\\\b\")\r\n");
  EXPECT_EQ(spool(), "a\\b");
  verdict(HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN);
  EXPECT_EQ(delivered(), "* 7 FETCH (BODY[TEXT] {3}\r\na\\b)\r\n");
}

TEST_F(ImapLines, PartsWithoutTheirMimeHeaderAreWithheldInPlace) {
  server("* OK hi\r\n");
  to_client();
  // Two parts, neither followed by its MIME header: both are left out.
  EXPECT_EQ(server("* 1 FETCH (BODY[1] {3}\r\nabc BODY[2] {3}\r\nxyz UID 4)\r\n"), 0);
  EXPECT_EQ(to_client(), "* 1 FETCH (UID 4)\r\n");
  // Another part's MIME header is no match for the pending one, which is
  // left out; the header is held to be scanned alone.
  daemon_waits();
  EXPECT_EQ(server("* 2 FETCH (FLAGS () BODY[1] {3}\r\nabc BODY[2.MIME] {2}\r\nhd"), 0);
  EXPECT_EQ(to_client(), "* 2 FETCH (FLAGS ()");
  EXPECT_EQ(e()->object, imap_object::text);
  EXPECT_EQ(e()->part_pending, 0);
  EXPECT_EQ(spool(), "hd");
}

// Header text that ENVELOPE and BODYSTRUCTURE carry is judged as a header
// is: the strings of the structure, scanned once; a refused one gets the
// notice's envelope or structure, one not judged is left out.
TEST_F(ImapLines, StructuresAreJudgedByTheirStrings) {
  server("* OK hi\r\n");
  to_client();
  daemon_waits();
  EXPECT_EQ(server("* 1 FETCH (FLAGS (\\Recent) ENVELOPE (NIL {5}\r\nS\"ubj ((NIL NIL \"a\" \"ex\")) NIL) UID 3)\r\n"),
            0);
  EXPECT_EQ(to_client(), "* 1 FETCH (FLAGS (\\Recent)");
  // What the daemon sees: every string of the structure, one a line.
  qvn_file_seek(e()->part, 0, SEEK_SET);
  char text[64] = {};
  EXPECT_EQ(qvn_file_read(e()->part, text, sizeof text - 1), 14);
  EXPECT_STREQ(text, "S\"ubj\r\na\r\nex\r\n");
  verdict(HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  EXPECT_EQ(stamped(to_client()),
            stamped(" ENVELOPE " + refusal_structure(imap_object::envelope, 0, HOP_ACTION_REJECTED,
                                                     HOP_REASON_INFECTED) + " UID 3)\r\n"));
  EXPECT_NE(refusal_structure(imap_object::envelope, 0, HOP_ACTION_REJECTED, HOP_REASON_INFECTED)
                .find(" \"A message was refused by TOLVA_IMAP\" ((\"TOLVA_IMAP\" NIL \"postmaster\" \"localhost\"))"),
            std::string::npos);
  // A body structure whose parameter holds the payload as a quoted string.
  daemon_waits();
  EXPECT_EQ(server("* 2 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"X5O\\\\P\") NIL NIL \"7bit\" 3 1 NIL "
                   "NIL NIL NIL))\r\n"),
            0);
  verdict(HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  const std::string refused = refusal_structure(imap_object::structure, 1, HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  EXPECT_EQ(to_client(), "* 2 FETCH (BODYSTRUCTURE " + refused + ")\r\n");
  EXPECT_EQ(refused.rfind("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" ", 0), 0u);
  EXPECT_EQ(refused.substr(refused.size() - 17), " NIL NIL NIL NIL)");
  // Not judged: left out, and the command fails.
  daemon_waits();
  EXPECT_EQ(server("* 3 FETCH (BODY (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) UID 5)\r\n"), 0);
  verdict(HOP_ACTION_DEFERRED, HOP_REASON_DAEMON_ERROR);
  EXPECT_EQ(server("t OK done\r\n"), 0);
  EXPECT_EQ(to_client(), "* 3 FETCH (UID 5)\r\nt BAD [UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it "
                         "again later\r\n");
  // A structure without strings has nothing to judge.
  EXPECT_EQ(server("* 4 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n"), 0);
  EXPECT_EQ(c.daemon, nullptr);
  EXPECT_EQ(delivered(), "* 4 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n");
}

// A string or literal of an item or response the agent does not know is
// judged, never relayed unread; the server's own data passes as read.
TEST_F(ImapLines, StringsOfWhatTheAgentDoesNotKnowAreJudged) {
  server("* OK hi\r\n");
  to_client();
  daemon_waits();
  EXPECT_EQ(server("* 1 FETCH (X-NEW \"X5O!P\" UID 1)\r\n"), 0);
  EXPECT_EQ(spool(), "X5O!P");
  verdict(HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  std::string notice = refusal_notice(0, HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  EXPECT_EQ(to_client(), "* 1 FETCH (X-NEW {" + std::to_string(notice.size()) + "}\r\n" + notice + " UID 1)\r\n");
  // PREVIEW the server sends all the same: a message's text, scanned.
  daemon_waits();
  EXPECT_EQ(server("* 2 FETCH (PREVIEW \"body ]text\" UID 2)\r\n"), 0);
  EXPECT_EQ(spool(), "body ]text");
  verdict(HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN);
  EXPECT_EQ(delivered(), "* 2 FETCH (PREVIEW {10}\r\nbody ]text UID 2)\r\n");
  // A response the agent does not know, judged whole.
  daemon_waits();
  EXPECT_EQ(server("* METADATA \"INBOX\" (/private/comment {4}\r\nX5O!)\r\n"), 0);
  EXPECT_EQ(to_client(), "");
  verdict(HOP_ACTION_REJECTED, HOP_REASON_INFECTED);
  EXPECT_EQ(server("t OK done\r\n"), 0);
  EXPECT_EQ(to_client(), "t OK done\r\n");
  daemon_waits();
  EXPECT_EQ(server("* METADATA \"INBOX\" (/private/comment \"hello\")\r\n"), 0);
  verdict(HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN);
  EXPECT_EQ(delivered(), "* METADATA \"INBOX\" (/private/comment \"hello\")\r\n");
  // The server's own strings: mailbox names, dates, its identity.
  EXPECT_EQ(server("* LIST (\\HasNoChildren) \"/\" {5}\r\nIN}OX\r\n* ID (\"name\" \"x\")\r\n"
                   "* 3 FETCH (INTERNALDATE \"17-Dec-2026 19:46:40 +0000\" FLAGS (\\Seen))\r\n"),
            0);
  EXPECT_EQ(c.daemon, nullptr);
  EXPECT_EQ(to_client(), "* LIST (\\HasNoChildren) \"/\" {5}\r\nIN}OX\r\n* ID (\"name\" \"x\")\r\n"
                         "* 3 FETCH (INTERNALDATE \"17-Dec-2026 19:46:40 +0000\" FLAGS (\\Seen))\r\n");
}

// What the agent cannot read from the server ends the connection: a
// client would frame the bytes some way the agent cannot know.
TEST_F(ImapLines, UnreadableResponsesEndTheConnection) {
  const char* cases[] = {
      "* 1 FETCH (BODY[] {12x}\r\n",
      "* OK see {68}\r\n",
      "* 1 FETCH (FLAGS ({3}\r\n",
      "* 1 FETCH (UID {1}\r\n",
      "* 1 FETCH (RFC822.SIZE \"4\")\r\n",
      "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n",
      "* 1 FETCH (BODY[] {2147483648}\r\n",
  };
  for (const char* k : cases) {
    reopen();
    EXPECT_EQ(server(k), 1) << k;
  }
}

// The same responses, read in one piece or a byte at a time, reach the
// client the same (every verdict: not to be had, the objects left out).
TEST_F(ImapLines, ResponsesReadTheSameWhereverTheReadsCut) {
  const std::string stream =
      "* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"
      "* 1 FETCH (UID 1 BODY[2] {3}\r\nabc BODY[2.MIME] {4}\r\nhd\r\n FLAGS (\\Seen))\r\n"
      "* 2 FETCH (BODY[HEADER.FIELDS (\"X]\")]<0> {2}\r\nab UID 2 BODY[] NIL)\r\n"
      "* 3 FETCH (ENVELOPE (NIL {2}\r\nxy NIL) RFC822.SIZE 9)\r\n"
      "* SEARCH 1 2 3\r\n"
      "a OK done\r\n";
  auto feed = [&](const std::string& piece) {
    if (far < 0) daemon_waits();
    EXPECT_EQ(server(piece), 0);
    while (c.daemon) {
      proxy_scan_drop(&c);
      close(far);
      far = -1;
      daemon_waits();  // for a scan that what follows begins
      imap_scan_done(&c, HOP_ACTION_DEFERRED, HOP_REASON_DAEMON_ERROR);
      imap_protocol.pre_step(&c);
    }
  };
  reopen();
  feed(stream);
  const std::string whole = to_client();
  EXPECT_EQ(whole,
            "* OK [CAPABILITY IMAP4rev1] hi\r\n* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 BODY[] NIL)\r\n"
            "* 3 FETCH (RFC822.SIZE 9)\r\n* SEARCH 1 2 3\r\n"
            "a BAD [UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it again later\r\n");
  reopen();
  for (char ch : stream) feed(std::string(1, ch));
  EXPECT_EQ(to_client(), whole);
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
      {"* OK STARTTLS [CAPABILITY STARTTLS]\r\n", nullptr},  // text, not a code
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
  // A URL given as a literal is judged once it is whole.
  server("l BAD incomplete\r\nm OK\r\nn OK\r\n");
  to_client();
  client("o APPEND box CATENATE (URL {16}\r\n");
  server("+ ok\r\n");
  client("/INBOX;PARTIAL=1)\r\np NOOP\r\n");
  EXPECT_EQ(take(c.s_out), "o APPEND box CATENATE (URL {16}\r\n/INBOX;PARTIAL=1\r\np NOOP\r\n");
}

}  // namespace
