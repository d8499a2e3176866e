// The POP3 line hooks on a slot without sockets: request types, pairing of
// status lines with requests, capability hiding, streaming of long lines and
// the bound on status lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxy/proxy_slot_fixture.h"
#include "agent/proxy.h"
#include "platform/buffer.h"
#include "tolva_pop3/pop3.h"

namespace {

using Pop3Lines = ProxySlotTest<&pop3_protocol>;

TEST(Pop3Types, RequestTypes) {
  struct {
    const char* line;
    int type;
  } cases[] = {
      {"CAPA\r\n", 2}, {"capability\r\n", 2}, {"RETR 1\r\n", 3}, {" retr 1\r\n", 3}, {"LIST\r\n", 1},
      {"LIST 3\r\n", 0}, {"LISTX\r\n", 1},    {"UIDL\r\n", 1},   {"UIDL 2\r\n", 0}, {"AUTH\r\n", 1},
      {"AUTH PLAIN\r\n", 0}, {"TOP 1 10\r\n", 3}, {"STAT\r\n", 0}, {"QUIT\r\n", 0},
  };
  for (const auto& k : cases) EXPECT_EQ(pop3_request_type(k.line), k.type) << k.line;
  EXPECT_EQ(cs_is_argument(" 1"), 1);
  EXPECT_EQ(cs_is_argument(" \r\n"), 0);
  EXPECT_EQ(cs_is_argument("1"), 0);
  EXPECT_EQ(cs_is_argument(""), 0);
}

TEST_F(Pop3Lines, PipelinedAnswersFollowTheirRequests) {
  EXPECT_EQ(server("+OK hi\r\n"), 0);
  EXPECT_EQ(to_client(), "+OK hi\r\n");
  EXPECT_EQ(client("CAPA\r\nLIST\r\nNOOP\r\n"), 0);
  EXPECT_EQ(std::string(BufferString(c.s_out)), "CAPA\r\nLIST\r\nNOOP\r\n");
  EXPECT_EQ(cs_evaluate_pending_responses(&c), 3);
  // Pieces split anywhere, an LF-only line end included.
  EXPECT_EQ(server("+OK caps\r\nUSER\r\nst"), 0);
  EXPECT_EQ(server("ls\r\n.\r\n+OK\r\n1 5\n.\n+O"), 0);
  EXPECT_EQ(server("K noop\r\n"), 0);
  EXPECT_EQ(to_client(), "+OK caps\r\nUSER\r\n.\r\n+OK\r\n1 5\n.\n+OK noop\r\n");
  EXPECT_EQ(cs_evaluate_pending_responses(&c), 0);
  EXPECT_EQ(c.phase, POP3_PHASE_STATUS);
}

// Once the server's lines no longer pair with the requests, nothing it
// sends later can be told apart from an answer: the connection ends.
TEST_F(Pop3Lines, ALineThatAnswersNoRequestEndsTheConnection) {
  const struct {
    const char* requests;
    const char* answers;
  } cases[] = {
      {"", "+OK extra\r\n"},                      // nobody asked
      {"NOOP\r\n", "+OK\r\n-ERR extra\r\n"},      // one answer too many
      {"NOOP\r\n", "hello\r\n"},                 // no status line where one is due
      {"RETR 1\r\n", " RETR 1 +OK\r\n"},          // a server's echo of a piece of a line
  };
  for (const auto& k : cases) {
    reopen();
    EXPECT_EQ(server("+OK hi\r\n"), 0);
    client(k.requests);
    EXPECT_EQ(server(k.answers), 1) << k.answers;
  }
}

// A command line longer than a server must take (255 bytes with its CR LF)
// never reaches the server: a server that reads it in pieces answers each
// piece. The agent refuses it in its turn, after the answers due before it.
TEST_F(Pop3Lines, OverlongCommandLinesAreRefusedInTheirTurn) {
  const std::string longest = "NOOP " + std::string(POP3_COMMAND_MAX - 7, 'x') + "\r\n";
  const std::string longer = "NOOP " + std::string(POP3_COMMAND_MAX - 6, 'x') + "\r\n";
  const std::string split = "RETR 2" + std::string(605, ' ') + "-ERR\r\n";
  const std::string refused = "-ERR TOLVA_POP3 command line too long\r\n";
  struct {
    std::string line;
    bool passes;
  } cases[] = {{longest, true}, {longer, false}, {split, false}};
  for (const auto& k : cases) {
    reopen();
    server("+OK hi\r\n");
    to_client();
    // In one piece, and in pieces of 100 bytes.
    for (size_t piece : {k.line.size(), (size_t)100}) {
      client("STAT\r\n");
      for (size_t at = 0; at < k.line.size(); at += piece) client(k.line.substr(at, piece));
      client("LIST\r\n");
      EXPECT_LE(BufferLen(c.c_line), POP3_COMMAND_MAX);
      EXPECT_EQ(take(c.s_out), "STAT\r\n" + (k.passes ? k.line : "") + "LIST\r\n") << k.line.size();
      EXPECT_EQ(to_client(), "");  // the refusal waits for the STAT's answer
      server("+OK 2 300\r\n");
      if (k.passes) server("+OK\r\n");
      server("+OK\r\n1 100\r\n.\r\n");
      EXPECT_EQ(to_client(), "+OK 2 300\r\n" + (k.passes ? std::string("+OK\r\n") : refused) + "+OK\r\n1 100\r\n.\r\n")
          << k.line.size();
      EXPECT_EQ(cs_evaluate_pending_responses(&c), 0);
    }
  }
}

// A message line longer than the line bound is spooled in parts: every part
// after the first is the middle of that line, so neither a dot at its start
// is a stuffed one nor a part ".\r\n" the end of the message.
TEST_F(Pop3Lines, MessageLinesLongerThanTheBoundKeepEveryDot) {
  const std::string dots(2 * PROXY_LINE_MAX + 7, '.');
  const std::string tail = std::string(PROXY_LINE_MAX + 1, 'y') + ".\r\n";
  server("+OK hi\r\n");
  client("RETR 1\r\n");
  server("+OK follows\r\n");
  EXPECT_EQ(c.phase, POP3_PHASE_SPOOL);
  for (size_t k = 0; k < dots.size(); k += 4096) EXPECT_EQ(server(dots.substr(k, 4096)), 0);
  server("\r\n");
  server(tail.substr(0, PROXY_LINE_MAX + 1));
  server(tail.substr(PROXY_LINE_MAX + 1));  // ".\r\n", the end of that line
  EXPECT_EQ(c.phase, POP3_PHASE_SPOOL);
  server("..last\r\n");
  // The first dot of each message line was the stuffed one.
  EXPECT_EQ(spool(), dots.substr(1) + "\r\n" + tail + ".last\r\n");
  EXPECT_EQ(c.phase, POP3_PHASE_SPOOL);
}

TEST_F(Pop3Lines, StlsNeverReachesTheServer) {
  server("+OK hi\r\n");
  to_client();
  // Asked for unannounced, and pipelined behind another request: the server
  // gets a command it refuses, in STLS's place, and its answers keep order.
  EXPECT_EQ(client("NOOP\r\nstls\r\nSTAT\r\n"), 0);
  EXPECT_EQ(std::string(BufferString(c.s_out)), "NOOP\r\nXTOLVA-STLS\r\nSTAT\r\n");
  EXPECT_EQ(server("+OK\r\n-ERR Unknown command\r\n+OK 0 0\r\n"), 0);
  EXPECT_EQ(to_client(), "+OK\r\n-ERR Unknown command\r\n+OK 0 0\r\n");
  EXPECT_EQ(cs_evaluate_pending_responses(&c), 0);
}

// The lines of an AUTH exchange are credentials: whatever they begin with
// ("TOP", "CAPA", "STLS" are base64 too), the server answers each with one
// status line, which reaches the client.
TEST_F(Pop3Lines, AuthenticationLinesAreNoRequests) {
  server("+OK hi\r\n");
  to_client();
  for (const char* line : {"TOPSZWNyZXQ=\r\n", "CAPAc2VjcmV0\r\n", "LISTc2VjcmV0\r\n", "STLSc2VjcmV0\r\n"}) {
    EXPECT_EQ(client("AUTH X\r\n"), 0);
    EXPECT_EQ(server("+ \r\n"), 0);
    EXPECT_EQ(client(line), 0);
    EXPECT_EQ(server("+OK logged in\r\n"), 0);
    EXPECT_EQ(take(c.s_out), std::string("AUTH X\r\n") + line) << line;
    EXPECT_EQ(to_client(), "+ \r\n+OK logged in\r\n") << line;
    EXPECT_EQ(c.phase, 0) << line;
  }
  // The exchange over, a request is one again.
  EXPECT_EQ(client("LIST\r\n"), 0);
  EXPECT_EQ(server("+OK\r\n1 5\r\n.\r\n"), 0);
  EXPECT_EQ(to_client(), "+OK\r\n1 5\r\n.\r\n");
}

// What a client sends while an exchange waits for the server is read once
// the server has answered, as the server reads it: credentials after a
// "+ ", commands after the final status line, and the reply to a command
// before the AUTH ends nothing.
TEST_F(Pop3Lines, WhatAClientSendsDuringAnExchangeWaitsForTheServersWord) {
  struct Step {
    const char* from_client;
    const char* from_server;
    const char* to_server;  // what the server has been sent by then
  };
  const char* listing = "+OK\r\n1 5\r\n.\r\n";
  const std::vector<std::vector<Step>> cases = {
      // An initial response with commands pipelined behind it.
      {{"AUTH PLAIN AGEAcHc=\r\nLIST\r\nNOOP\r\n", nullptr, "AUTH PLAIN AGEAcHc=\r\n"},
       {nullptr, "+OK Logged in.\r\n", "LIST\r\nNOOP\r\n"}},
      // Credentials with commands behind them.
      {{"AUTH PLAIN\r\n", "+ \r\n", "AUTH PLAIN\r\n"},
       {"AGEAcHc=\r\nLIST\r\nNOOP\r\n", nullptr, "AGEAcHc=\r\n"},
       {nullptr, "+OK Logged in.\r\n", "LIST\r\nNOOP\r\n"}},
      // A command before the AUTH; the password's base64 begins with "aUth".
      {{"NOOP\r\nAUTH LOGIN\r\n", "-ERR Unknown command.\r\n+ VXNlcm5hbWU6\r\n", "NOOP\r\nAUTH LOGIN\r\n"},
       {"bWFsbG9yeQ==\r\n", "+ UGFzc3dvcmQ6\r\n", "bWFsbG9yeQ==\r\n"},
       {"aUthcHc=\r\nLIST\r\nNO", nullptr, "aUthcHc=\r\n"},
       {"OP\r\n", "+OK Logged in.\r\n", "LIST\r\nNOOP\r\n"}},
  };
  for (size_t k = 0; k < cases.size(); k++) {
    reopen();
    server("+OK hi\r\n");
    to_client();
    std::string replies;
    for (const Step& step : cases[k]) {
      if (step.from_client) {
        EXPECT_EQ(client(step.from_client), 0) << k;
      }
      if (step.from_server) {
        EXPECT_EQ(server(step.from_server), 0) << k;
        replies += step.from_server;
      }
      EXPECT_EQ(take(c.s_out), step.to_server) << k;
    }
    // The listing and the NOOP's reply pair with LIST and NOOP.
    EXPECT_EQ(server(std::string(listing) + "+OK\r\n"), 0) << k;
    EXPECT_EQ(to_client(), replies + listing + "+OK\r\n") << k;
    EXPECT_EQ(cs_evaluate_pending_responses(&c), 0) << k;
    EXPECT_EQ(c.phase, 0) << k;
  }
}

TEST_F(Pop3Lines, FailedRetrIsRelayedAndNothingSpooled) {
  server("+OK hi\r\n");
  to_client();
  client("RETR 9\r\n");
  EXPECT_EQ(server("-ERR no such message\r\n"), 0);
  EXPECT_EQ(to_client(), "-ERR no such message\r\n");
  EXPECT_EQ(c.phase, 0);
  client("RETR 1\r\n");
  EXPECT_EQ(server("+OK follows\r\nline\r\n"), 0);
  EXPECT_EQ(c.phase, 3);
  EXPECT_EQ(to_client(), "");  // the server's own status line is never relayed
}

TEST_F(Pop3Lines, LongLinesAreStreamedWholeButStatusLinesAreBounded) {
  server("+OK hi\r\n");
  to_client();
  client("LIST\r\n");  // a multi-line answer that is relayed, not spooled
  std::string big(3 * PROXY_LINE_MAX, 'x');
  EXPECT_EQ(server("+OK\r\n"), 0);
  for (size_t k = 0; k < big.size(); k += 4096) EXPECT_EQ(server(big.substr(k, 4096)), 0);
  EXPECT_EQ(server("\r\n.\r\n"), 0);
  EXPECT_EQ(to_client(), "+OK\r\n" + big + "\r\n.\r\n");
  EXPECT_LE(BufferLen(c.s_line), 0u);
  EXPECT_EQ(c.phase, 0);
  // A status line without end is not buffered without bound.
  int r = 0;
  for (size_t k = 0; k < big.size() && r == 0; k += 4096) r = server(big.substr(k, 4096));
  EXPECT_EQ(r, 1);
}

TEST_F(Pop3Lines, AClientLineWithoutEndIsBounded) {
  std::string big(PROXY_LINE_MAX + 10, 'a');
  // A command is dropped as it comes, never held whole.
  EXPECT_EQ(client(big), 0);
  EXPECT_LE(BufferLen(c.c_line), POP3_COMMAND_MAX);
  // A response of an exchange is held up to the line bound.
  server("+OK hi\r\n");
  client("\r\nAUTH PLAIN\r\n");
  EXPECT_EQ(to_client(), "+OK hi\r\n-ERR TOLVA_POP3 command line too long\r\n");
  server("+ \r\n");
  EXPECT_EQ(client(big), 1);
}

}  // namespace
