// Pieces of the FTP proxy that need no sockets: the PORT and 227 numbers, the
// port search of the server-side data socket, and the choice of the final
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
  EXPECT_EQ(ftp_parse_port("10, 0, 0, 1, 4, 1)", n, 0), 0);
  EXPECT_EQ(ftp_parse_port("010,0x10,0,1,4,1", n, 1), 0);  // a 227 reply in C notation
  EXPECT_EQ(n[0], 8);
  EXPECT_EQ(n[1], 16);
  EXPECT_EQ(ftp_parse_port("10,0,0,1,4", n, 0), 1);
  EXPECT_EQ(ftp_parse_port("300,0,0,1,4,1", n, 0), 1);
  EXPECT_EQ(ftp_parse_port("a,b", n, 0), 1);
}

TEST(FtpParts, PortSearchStaysInRange) {
  std::vector<int> out(2 * 65536 + 2);
  size_t n = ftp_port_candidates(5000, out.data(), out.size());
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 5), (std::vector<int>{5000, 5000, 5001, 4999, 5002}));
  n = ftp_port_candidates(21, out.data(), out.size());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[0], 1025);  // 21 and everything up to 1024 passed over
  n = ftp_port_candidates(70000, out.data(), out.size());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[0], 65535);
  for (size_t k = 0; k < n; k++) {
    EXPECT_GE(out[k], 1025);
    EXPECT_LE(out[k], 65535);
  }
}

TEST(FtpParts, FinalReplyPrefersErrorThenOwnThenServer) {
  ug_ftp_current_time = 1;
  ftp_connection c;
  ftp_connection_init(&c, 0);
  BufferCatS(c.s_final, "226 server\r\n");
  BufferCatS(c.own_reply, "226 own\r\n");
  BufferCatS(c.error_reply, "550 error\r\n");
  EXPECT_EQ(cs_fill_response_buffer(&c), 1);
  EXPECT_STREQ(BufferString(c.c_out), "550 error\r\n");
  EXPECT_EQ(cs_fill_response_buffer(&c), 0);  // all three were emptied
  BufferClear(c.c_out);
  BufferCatS(c.s_final, "226 server\r\n");
  BufferCatS(c.own_reply, "226 own\r\n");
  cs_fill_response_buffer(&c);
  EXPECT_STREQ(BufferString(c.c_out), "226 own\r\n");
  ftp_connection_deinit(&c);
}

}  // namespace
