// Pieces of the FTP proxy that need no sockets: the PORT and 227 numbers, the
// EPRT argument and the EPSV reply, the port search of the server-side data socket, and the choice of the final
// reply of a transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/buffer.h"
#include "tolva_ftp/ftp.h"

namespace {

TEST(FtpParts, PortNumbers) {
  int n[6];
  EXPECT_EQ(ftp_parse_port("10,0,0,1,4,1", n, 0), 0);
  EXPECT_EQ(std::vector<int>(n, n + 6), (std::vector<int>{10, 0, 0, 1, 4, 1}));
  // Blanks after the commas and a closing parenthesis behind the last number are tolerated.
  EXPECT_EQ(ftp_parse_port("10, 0, 0, 1, 4, 1)", n, 0), 0);
  // The last argument switches on C notation, so 010 is read as octal 8 and 0x10 as 16.
  EXPECT_EQ(ftp_parse_port("010,0x10,0,1,4,1", n, 1), 0);  // a 227 reply in C notation
  EXPECT_EQ(n[0], 8);
  EXPECT_EQ(n[1], 16);
  EXPECT_EQ(ftp_parse_port("10,0,0,1,4", n, 0), 1);
  EXPECT_EQ(ftp_parse_port("300,0,0,1,4,1", n, 0), 1);
  EXPECT_EQ(ftp_parse_port("a,b", n, 0), 1);
}

TEST(FtpParts, ExtendedAddresses) {
  struct {
    const char* text;
    // 0 is success, 1 a malformed argument and 2 a well-formed one of an address family that is
    // not served.
    int result;
    const char* addr;
    int port;
  } eprt[] = {
      {"|1|10.200.1.2|6275|", 0, "10.200.1.2", 6275},
      {"!1!10.0.0.1!21!", 0, "10.0.0.1", 21},  // any delimiter
      {"|2|::1|6275|", 2, "", 0},              // IPv6: the proxy answers 522
      {"|1|10.0.0.1|70000|", 1, "", 0},
      {"|1|10.0.0.1|0|", 1, "", 0},
      {"|1|10.0.0.256|21|", 1, "", 0},
      {"|1|10.0.0.1|21", 1, "", 0},
      {"|1|10.0.0.1|2x1|", 1, "", 0},
      {"|11|10.0.0.1|21|", 1, "", 0},
      {" 1 10.0.0.1 21 ", 1, "", 0},
      {"", 1, "", 0},
  };
  for (const auto& t : eprt) {
    // 16 bytes hold the longest dotted address, 15 characters, and its terminator.
    char addr[16] = "";
    int port = 0;
    EXPECT_EQ(ftp_parse_eprt(t.text, addr, &port), t.result) << t.text;
    if (t.result == 0) {
      EXPECT_STREQ(addr, t.addr) << t.text;
      EXPECT_EQ(port, t.port) << t.text;
    }
  }
  struct {
    const char* text;
    int port;
  } epsv[] = {
      {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
      {"229 Entering extended passive mode (!!!65535!)\r\n", 65535},
      {"229 ok (|||0|)\r\n", -1},
      {"229 ok (|||65536|)\r\n", -1},
      {"229 ok (|||6446)\r\n", -1},
      {"229 ok (||6446|)\r\n", -1},
      {"229 ok\r\n", -1},
  };
  // -1 covers both a missing or misshapen group and a port outside 1 to 65535.
  for (const auto& t : epsv) EXPECT_EQ(ftp_parse_epsv_reply(t.text), t.port) << t.text;
}

TEST(FtpParts, PortSearchStaysInRange) {
  std::vector<int> out(2 * 65536 + 2);
  size_t n = ftp_port_candidates(5000, out.data(), out.size());
  // The search widens around the wanted port, one above and then one below at each distance. The
  // wanted port comes twice, as distance 0 counts for both sides.
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 5), (std::vector<int>{5000, 5000, 5001, 4999, 5002}));
  n = ftp_port_candidates(21, out.data(), out.size());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[0], 1025);  // 21 and everything up to 1024 passed over
  n = ftp_port_candidates(70000, out.data(), out.size());
  ASSERT_GT(n, 0u);
  // Everything above 70000 is out of range, so the first usable candidate is reached on the way
  // down.
  EXPECT_EQ(out[0], 65535);
  for (size_t k = 0; k < n; k++) {
    EXPECT_GE(out[k], 1025);
    EXPECT_LE(out[k], 65535);
  }
}

// Three sources compete for one reply: the transfer's error, its own result and the text the
// server sent. The first one present in that order is written to c_out.
TEST(FtpParts, FinalReplyPrefersErrorThenOwnThenServer) {
  ug_ftp_current_time = 1;
  ug_proxy_protocol = &ftp_protocol;
  proxy_connection slot;
  proxy_connection_init(&slot, 0, 0);
  ftp_connection& c = *ftp_of(&slot);
  BufferCatS(c.final_reply, "226 server\r\n");
  c.transfer.result = FTP_OUTCOME_ACCEPTED;
  c.transfer.error = FTP_OUTCOME_DENIED;
  // Returns 1 when a reply was written. Choosing one also clears the others, so a second call
  // returns 0 and no transfer is answered twice.
  EXPECT_EQ(cs_fill_response_buffer(&c), 1);
  EXPECT_STREQ(BufferString(slot.c_out), "550 Requested action not taken - TOLVA_FTP action 'deny'\r\n");
  EXPECT_EQ(cs_fill_response_buffer(&c), 0);  // all three were emptied
  // Emptied so that the next comparison sees only the next reply.
  BufferClear(slot.c_out);
  BufferCatS(c.final_reply, "226 server\r\n");
  c.transfer.result = FTP_OUTCOME_ACCEPTED;
  cs_fill_response_buffer(&c);
  EXPECT_STREQ(BufferString(slot.c_out), "226 Data sent OK - TOLVA_FTP action 'accept'\r\n");
  // The server's own error is its reply's text.
  BufferClear(slot.c_out);
  BufferCatS(c.final_reply, "451 disk full\r\n");
  c.transfer.result = FTP_OUTCOME_ACCEPTED;
  // A server error outranks the accepted result like any other error, but it has no text of its
  // own here: the stored 451 line is passed on unchanged.
  c.transfer.error = FTP_OUTCOME_SERVER_ERROR;
  cs_fill_response_buffer(&c);
  EXPECT_STREQ(BufferString(slot.c_out), "451 disk full\r\n");
  proxy_connection_deinit(&slot);
}

}  // namespace
