// The IMAP line hooks on a slot without sockets: literal announcements,
// the kind of a server literal, FETCH rewriting and refusals, client
// literals with their continuation, and overlong server lines.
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
      {"* 1 FETCH (RFC822.HEADER {7}\r\n", 2, 7},
      {"* 1 FETCH (BODY[HEADER.FIELDS (FROM)] {7}\r\n", 2, 7},
      {"* 1 FETCH (BODY[1.TEXT] {7}\r\n", 4, 7},
      {"* 1 FETCH (BODY[2.MIME] {7}\r\n", 2, 7},  // asked for by the client
      {"* 1 FETCH (BODY[HEADER] NIL BODY[] {9}\r\n", 5, 9},
      {"* 1 FETCH (BODY[HEADER] \"\" RFC822 {9}\r\n", 5, 9},
      {"* 1 FETCH (FLAGS (x))\r\n", 0, -1},
      {"* 1 FETCH (BODY[] {12x}\r\n", 0, -1},
      {"* 1 FETCH (BODY[] {99999999999}\r\n", 0, -1},
      {"* 1 FETCH (BINARY[] ~{9}\r\n", 5, 9},
      {"* 1 FETCH (BINARY[2] ~{9}\r\n", 7, 9},  // decoded: scanned alone
      {"* 1 FETCH (BINARY[1.2] {9}\r\n", 7, 9},
      {"* 1 FETCH (BINARY.SIZE[2] 9 BODY[HEADER] {9}\r\n", 2, 9},
  };
  for (const auto& k : cases) {
    int64_t size = -1;
    size_t off = 0;
    EXPECT_EQ(server_phase(&c, k.line, &size, &off), k.phase) << k.line;
    if (k.phase) {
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
  client("a APPEND box {12}\r\n");
  client("x FETCH 1 BODY[1\r\n");  // the literal's first 12 bytes and 7 of the next line
  EXPECT_EQ(client(" b {3}\r\n"), 0);
  client("abc");
  client(")\r\n");
  EXPECT_EQ(take(c.s_out), "a APPEND box {12}\r\nx FETCH 1 BODY[1\r\n b {3}\r\nabc)\r\n");
  EXPECT_EQ(static_cast<imap_ext*>(c.ext)->cphase, 0);
}

TEST_F(ImapLines, ServerLiteralsAndTheRestOfTheirLine) {
  server("* OK hi\r\n");
  to_client();
  // An unscanned header literal whose piece also holds the next item's announcement.
  EXPECT_EQ(server("* 1 FETCH (BODY[HEADER] {4}\r\n"), 0);
  EXPECT_EQ(server("ab\r\n BODY[HEADER.FIELDS (X)] {2}\r\n"), 0);
  EXPECT_EQ(server("xy)\r\n"), 0);
  EXPECT_EQ(to_client(), "* 1 FETCH (BODY[HEADER] {4}\r\nab\r\n BODY[HEADER.FIELDS (X)] {2}\r\nxy)\r\n");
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
  EXPECT_EQ(server("* 1 FETCH (BODY[2] {5}\r\n"), 0);
  EXPECT_EQ(server("EVIL!)\r\n"), 0);  // a server that ignored the MIME item
  EXPECT_EQ(to_client(), "* 1 FETCH (BODY[2] NIL)\r\n");
  EXPECT_EQ(c.phase, 0);
  EXPECT_EQ(static_cast<imap_ext*>(c.ext)->part_pending, 0);
}

TEST_F(ImapLines, PartsWithoutTheirMimeHeaderAreWithheldInPlace) {
  server("* OK hi\r\n");
  to_client();
  // Two parts, neither followed by its MIME header: each gets NIL where it stood.
  EXPECT_EQ(server("* 1 FETCH (BODY[1] {3}\r\nabc BODY[2] {3}\r\nxyz)\r\n"), 0);
  EXPECT_EQ(to_client(), "* 1 FETCH (BODY[1] NIL BODY[2] NIL)\r\n");
  // Another part's MIME header is no match for the pending one.
  EXPECT_EQ(server("* 2 FETCH (BODY[1] {3}\r\nabc BODY[2.MIME] {2}\r\n\r\n)\r\n"), 0);
  EXPECT_EQ(to_client(), "* 2 FETCH (BODY[1] NIL BODY[2.MIME] {2}\r\n\r\n)\r\n");
  EXPECT_EQ(static_cast<imap_ext*>(c.ext)->part_pending, 0);
}

TEST_F(ImapLines, TlsAndCompressionAreHiddenAndRefused) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN COMPRESS=DEFLATE BINARY\r\n",
       "* CAPABILITY IMAP4rev1 AUTH=PLAIN BINARY\r\n"},
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+ starttls] Dovecot ready.\r\n",
       "* OK [CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready.\r\n"},
      {"a1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n", nullptr},
      {"* 1 FETCH (FLAGS (STARTTLS))\r\n", nullptr},
  };
  for (const auto& k : cases) {
    std::string line = k.in;
    EXPECT_EQ(hide_capabilities(&line), k.out ? 1 : 0) << k.in;
    EXPECT_EQ(line, k.out ? k.out : k.in);
  }
  server("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n");
  EXPECT_EQ(to_client(), "* OK [CAPABILITY IMAP4rev1] hi\r\n");
  client("s1 STARTTLS\r\ns2 COMPRESS DEFLATE\r\ns3 NOOP\r\n");
  EXPECT_EQ(take(c.s_out), "s3 NOOP\r\n");
  imap_protocol.pre_step(&c);
  EXPECT_EQ(to_client(),
            "s1 BAD Error: command not implemented by TOLVA_IMAP\r\ns2 BAD Error: command not implemented by TOLVA_IMAP\r\n");
}

}  // namespace
