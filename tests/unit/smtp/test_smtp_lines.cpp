// The SMTP line hooks on a slot without sockets: HELO names, reply counting
// with pipelined commands, the agent's own answers, capability hiding, line
// end repair of spooled lines, verdict answers and the AUTH exchange.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../proxy/proxy_slot_fixture.h"
#include "agent/proxy.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "agent/supervisor.h"
#include "tolva_smtp/smtp.h"

namespace {

// Client lines wait while the protocol holds them, as in the core.
class SmtpLines : public ProxySlotTest<&smtp_protocol> {
 protected:
  void SetUp() override {
    ProxySlotTest::SetUp();
    holds = true;
  }
};

TEST(SmtpHelo, Names) {
  struct {
    const char* text;
    const char* name;
  } cases[] = {{" mail.example.org\r\n", "mail.example.org"}, {"\tab-c.d e", "ab-c.d"},
               {"mail.example", nullptr},                    {" \r\n", nullptr},
               {" [10.0.0.1]", nullptr},                     {"", nullptr}};
  for (const auto& k : cases) {
    char* got = cs_parse_heloname(k.text);
    if (k.name) EXPECT_STREQ(got, k.name) << k.text;
    else EXPECT_EQ(got, nullptr) << k.text;
    free(got);
  }
}

TEST_F(SmtpLines, DataWaitsForEarlierRepliesAndCapabilitiesAreHidden) {
  server("220 hi\r\n");
  EXPECT_EQ(take(c.c_out), "220 hi\r\n");
  client("EHLO me\r\n");
  server("250-hi\r\n250-STARTTLS\r\n250-chunking\r\n250 SIZE\r\n");
  EXPECT_EQ(take(c.c_out), "250-hi\r\n250-OK\r\n250-OK\r\n250 SIZE\r\n");
  client("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");
  EXPECT_EQ(c.phase, 0);
  client("DATA\r\n");
  EXPECT_EQ(c.phase, 2);
  EXPECT_EQ(take(c.s_out), "EHLO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");  // DATA stays here
  server("250 ok\r\n");
  EXPECT_EQ(c.phase, 2);
  server("250 ok\r\n");
  EXPECT_EQ(c.phase, 3);
  EXPECT_EQ(take(c.c_out), "250 ok\r\n250 ok\r\n354 Enter mail to TOLVA_SMTP\r\n");
  // Message lines: bare LF made CR LF, also after a line longer than the bound;
  // the stuffed dot of a line start is not part of the message.
  std::string longer(2 * PROXY_LINE_MAX + 5, 'y');
  client("a\nb\r\n\n..c\r\n");
  for (size_t k = 0; k < longer.size(); k += 4096) client(longer.substr(k, 4096));
  client("\n");
  std::string with_cr(PROXY_LINE_MAX + 1, 'z');
  with_cr += "\r";
  client(with_cr);
  client("\n");
  // CRs before a line's LF stay: the server keeps or drops them as it would
  // from the client.
  client("x\r\r\n\r\r\r\n\ry\r\n");
  const std::string spooled = spool();
  EXPECT_TRUE(spooled == "a\r\nb\r\n\r\n.c\r\n" + longer + "\r\n" + with_cr + "\n" + "x\r\r\n\r\r\r\n\ry\r\n")
      << spooled.substr(0, 40) << " ... " << spooled.substr(spooled.size() > 40 ? spooled.size() - 40 : 0);
  EXPECT_EQ(c.phase, 3);
}

// A message ends where the server ends it: a dot alone on its line, with any
// CRs before the LF; nothing else does.
TEST(SmtpData, AMessageEndsWhereTheServerEndsIt) {
  const struct {
    const char* line;
    bool ends;
  } cases[] = {{".\r\n", true},   {".\n", true},   {".\r\r\n", true}, {".\r\r\r\n", true},
               {". \r\n", false}, {".x\r\n", false}, {"\r.\r\n", false}, {".\r.\r\n", false}};
  for (const auto& k : cases) EXPECT_EQ(smtp_data_end(k.line, strlen(k.line)), k.ends) << k.line;
}

TEST_F(SmtpLines, StartTlsAndBdatAreAnsweredByTheAgent) {
  server("220 hi\r\n");
  take(c.c_out);
  client("NOOP\r\nSTARTTLS\r\nRSET\r\n");
  EXPECT_EQ(c.phase, 1);
  EXPECT_EQ(take(c.s_out), "NOOP\r\n");  // the line behind the STARTTLS waits for the NOOP's reply
  server("250 ok\r\n");
  EXPECT_EQ(take(c.c_out), "250 ok\r\n502 5.5.1 Error: command not implemented by TOLVA_SMTP\r\n");
  EXPECT_EQ(c.phase, 0);
  EXPECT_EQ(take(c.s_out), "RSET\r\n");  // and is then a command, as the server reads it
  server("250 ok\r\n");
  take(c.c_out);
  client("BDAT 5 LAST\r\n");
  EXPECT_EQ(take(c.c_out), "502 5.5.1 Error: command BDAT not implemented by TOLVA_SMTP\r\n");
  EXPECT_EQ(take(c.s_out), "");
}

TEST_F(SmtpLines, RefusalResetsTheServerTransaction) {
  server("220 hi\r\n");
  take(c.c_out);
  client("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");
  server("250 ok\r\n250 ok\r\n");
  take(c.c_out);
  take(c.s_out);
  c.phase = 4;
  EXPECT_EQ(smtp_apply_verdict(&c, HOP_ACTION_REJECTED, HOP_REASON_INFECTED), 1);
  EXPECT_EQ(take(c.s_out), "RSET\r\n");
  EXPECT_EQ(take(c.c_out), "550 Rejected by TOLVA_SMTP (infected)\r\n");
  server("250 reset\r\n");  // the answer to the agent's own RSET is not relayed
  EXPECT_EQ(take(c.c_out), "");
  EXPECT_EQ(c.phase, 0);
  EXPECT_EQ(smtp_apply_verdict(&c, HOP_ACTION_DEFERRED, HOP_REASON_DAEMON_ERROR), 1);
  EXPECT_EQ(take(c.c_out), "450 Deferred by TOLVA_SMTP (daemon error)\r\n");
  EXPECT_EQ(smtp_apply_verdict(&c, HOP_ACTION_DISCARDED, HOP_REASON_SPAM), 1);
  EXPECT_EQ(take(c.c_out), "250 Discarded by TOLVA_SMTP (spam)\r\n");
  EXPECT_EQ(smtp_apply_verdict(&c, HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN), 0);
}

TEST_F(SmtpLines, AuthResponsesAreNeverCommands) {
  server("220 hi\r\n");
  client("AUTH LOGIN\r\n");
  server("334 VXNlcm5hbWU6\r\n");
  client("DATAxyz=\r\n");  // a response that looks like DATA
  EXPECT_EQ(c.phase, 0);
  server("334 UGFzc3dvcmQ6\r\n");
  client("STARTTLS\r\n");
  EXPECT_EQ(c.phase, 0);
  server("235 ok\r\n");
  EXPECT_EQ(take(c.s_out), "AUTH LOGIN\r\nDATAxyz=\r\nSTARTTLS\r\n");
  client("STARTTLS\r\n");  // after the exchange it is a command again
  EXPECT_EQ(take(c.c_out).find("502 5.5.1"), std::string("220 hi\r\n334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n").size());
}

// Postfix takes a command word after any white space, up to any white
// space, in any case: so does the agent, and a BDAT or DATA never reaches
// the server past it.
TEST_F(SmtpLines, CommandWordsAsTheServerReadsThem) {
  const std::string bdat = "502 5.5.1 Error: command BDAT not implemented by TOLVA_SMTP\r\n";
  struct {
    const char* line;
    int phase;             // after the line
    const char* to_client; // the agent's own answer
  } cases[] = {
      {"BDAT\t124 LAST\r\n", 0, bdat.c_str()}, {"bdat 5\r\n", 0, bdat.c_str()},
      {" \tBdAt\t\t5 LAST\n", 0, bdat.c_str()}, {"BDAT\r\n", 0, bdat.c_str()},
      {"DATA\t\r\n", 3, "354 Enter mail to TOLVA_SMTP\r\n"}, {"\tdata\r\n", 3, "354 Enter mail to TOLVA_SMTP\r\n"},
      {"STARTTLS\t\r\n", 0, "502 5.5.1 Error: command not implemented by TOLVA_SMTP\r\n"},
      {"BDATX 5\r\n", 0, ""}, {"DATAX\r\n", 0, ""},  // other words: the server's to answer
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    reopen();
    server("220 hi\r\n");
    take(c.c_out);
    client(k.line);
    EXPECT_EQ(c.phase, k.phase);
    EXPECT_EQ(take(c.c_out), k.to_client);
    EXPECT_EQ(take(c.s_out), *k.to_client ? "" : k.line);
  }
  reopen();
  client("MAIL\tFROM: <a@x>\r\nRCPT  to:<b@y>\r\n");
  EXPECT_EQ(BufferString(static_cast<smtp_ext*>(c.ext)->sender), std::string("a@x"));
}

// Only the lines the server asks for with 334 pass as the AUTH exchange;
// what a client pipelines after its AUTH waits for the server's reply and is
// then read as commands, as the server reads it.
TEST_F(SmtpLines, PipelinedLinesAfterAuthWaitForTheServer) {
  server("220 hi\r\n");
  take(c.c_out);
  client("EHLO me\r\nAUTH PLAIN AGJvYgBzM2NyZXQ=\r\n");
  EXPECT_TRUE(smtp_protocol.object_waiting(&c));  // the core reads nothing more for now
  EXPECT_FALSE(smtp_protocol.may_read_client(&c));
  server("250 hi\r\n");  // the EHLO's reply does not end the exchange
  EXPECT_TRUE(smtp_protocol.object_waiting(&c));
  server("503 5.5.1 Error: authentication not enabled\r\n");
  EXPECT_FALSE(smtp_protocol.object_waiting(&c));
  client("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n");
  EXPECT_EQ(c.phase, 2);  // the message goes to the spool, not raw to the server
  EXPECT_EQ(take(c.s_out), "EHLO me\r\nAUTH PLAIN AGJvYgBzM2NyZXQ=\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n");

  reopen();
  server("220 hi\r\n");
  client("AUTH LOGIN\r\n");
  server("334 VXNlcm5hbWU6\r\n");
  EXPECT_FALSE(smtp_protocol.object_waiting(&c));
  client("DATA\r\n");  // the response it asked for, however it looks
  EXPECT_EQ(c.phase, 0);
  EXPECT_TRUE(smtp_protocol.object_waiting(&c));  // and the next line waits again
  server("535 no\r\n");
  client("DATA\r\n");
  EXPECT_EQ(c.phase, 3);
}

// While the client sends its message the server gets a byte of a NOOP line
// of the agent's own now and then; the line ends at the verdict (or at its
// bound), one junk command however long the upload, and its reply never
// reaches the client.
TEST_F(SmtpLines, ServerKeptAliveDuringALongUpload) {
  server("220 hi\r\n");
  client("DATA\r\n");
  ASSERT_EQ(c.phase, 3);
  take(c.c_out);
  auto* e = static_cast<smtp_ext*>(c.ext);
  smtp_protocol.pre_step(&c);
  EXPECT_EQ(take(c.s_out), "");
  e->quiet_since = proxy_now() - 5;
  client("line\r\n");
  smtp_protocol.pre_step(&c);
  EXPECT_EQ(take(c.s_out), "NOOP");
  smtp_protocol.pre_step(&c);
  EXPECT_EQ(take(c.s_out), "");  // not before the next pause
  e->quiet_since = proxy_now() - 5;
  smtp_protocol.pre_step(&c);
  EXPECT_EQ(take(c.s_out), " ");
  EXPECT_EQ(spool(), "line\r\n");
  smtp_scan_done(&c, HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN);  // the verdict of the message
  EXPECT_EQ(take(c.s_out), "\r\nDATA\r\n");
  server("250 2.0.0 Ok\r\n");
  EXPECT_EQ(take(c.c_out), "");
  ASSERT_NE(proxy_cmd_server_next(&c), nullptr);
  EXPECT_EQ(proxy_cmd_server_next(&c)->kind, SMTP_CMD_OWN_DATA);  // the NOOP had its reply
  EXPECT_EQ(c.phase, SMTP_PHASE_ACCEPTED);
  // A line at its bound (a minute of blanks) ends there; the next pause
  // begins another.
  smtp_connection_reset(&c);
  c.phase = 3;
  e->keepalive_open = 18;  // "NOOP" and 14 blanks
  e->quiet_since = proxy_now() - 5;
  smtp_protocol.pre_step(&c);
  EXPECT_EQ(take(c.s_out), " \r\n");
  ASSERT_NE(proxy_cmd_at(&c, proxy_cmd_due(&c) - 1), nullptr);
  EXPECT_EQ(proxy_cmd_at(&c, proxy_cmd_due(&c) - 1)->kind, SMTP_CMD_OWN_NOOP);
  e->quiet_since = proxy_now() - 5;
  smtp_protocol.pre_step(&c);
  EXPECT_EQ(take(c.s_out), "NOOP");
}

// A client that half-closes is answered in full: its slot may close only once
// every command it sent has its reply.
TEST_F(SmtpLines, HalfClosedClientGetsEveryReplyDue) {
  server("220 hi\r\n");
  client("NOOP\r\nQUIT\r\n");
  EXPECT_FALSE(smtp_protocol.closing_rule(&c));
  server("250 ok\r\n");
  EXPECT_FALSE(smtp_protocol.closing_rule(&c));
  server("221 bye\r\n");
  EXPECT_TRUE(smtp_protocol.closing_rule(&c));
}

// A stopping agent lets the replies due come, but opens no message it would
// not finish: a DATA whose turn comes then gets no 354, and nothing more is
// owed by the server, so the stop's 421 follows.
TEST_F(SmtpLines, AStopAnswersNoDataItWouldNotFinish) {
  server("220 hi\r\n");
  client("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n");
  take(c.c_out);
  EXPECT_TRUE(proxy_cmd_owed(&c));
  signal_invoked = SIGTERM;
  server("250 ok\r\n250 ok\r\n");
  const std::string sent = take(c.c_out);
  signal_invoked = 0;
  EXPECT_EQ(sent, "250 ok\r\n250 ok\r\n");
  EXPECT_EQ(c.phase, SMTP_PHASE_DATA);
  EXPECT_FALSE(proxy_cmd_owed(&c));
}

TEST_F(SmtpLines, LinesOutsideMessagesAreBounded) {
  std::string big(PROXY_LINE_MAX + 1, 'a');
  EXPECT_EQ(client(big), 1);
  EXPECT_EQ(server(big), 1);
}

}  // namespace
