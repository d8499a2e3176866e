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
  EXPECT_EQ(c.phase, 0);
  // An answer nobody asked for and a line that is no status are dropped.
  EXPECT_EQ(server("+OK extra\r\nhello\r\n"), 0);
  EXPECT_EQ(to_client(), "");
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
  EXPECT_EQ(client(big), 1);
}

}  // namespace
