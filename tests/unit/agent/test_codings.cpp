// The content codings of HTTP bodies: which coding a body's Content-Encoding
// values name (one the daemon reads, or none it can), the codings a client
// may offer an origin, and the gzip prefix fitted to a deflate body of
// either form.
#include "agent/codings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/spool.h"
#include "platform/file.h"

namespace {

TEST(BodyCoding, OnlyOneCodingTheDaemonReadsIsReadable) {
  const struct {
    const char* value;
    body_coding want;
  } cases[] = {
      {"", body_coding::identity},
      {"identity", body_coding::identity},
      {" , identity ,", body_coding::identity},
      {"gzip", body_coding::gzip},
      {"X-GZIP", body_coding::gzip},
      {"identity, gzip", body_coding::gzip},
      {"deflate", body_coding::deflate},
      {" Deflate\t", body_coding::deflate},
      {"br", body_coding::unreadable},
      {"zstd", body_coding::unreadable},
      {"compress", body_coding::unreadable},
      {"gzipped", body_coding::unreadable},
      {"deflate, gzip", body_coding::unreadable},
      {"gzip, br", body_coding::unreadable},
      {"gzip, gzip", body_coding::unreadable},
      {"gzip;q=1", body_coding::unreadable},  // no parameters in a body's coding
  };
  for (const auto& c : cases) EXPECT_EQ(agent_body_coding(c.value), c.want) << c.value;
}

TEST(BodyCoding, SeveralHeaderLinesAreOneList) {
  std::string joined;
  agent_codings_join(&joined, " gzip ");
  EXPECT_EQ(agent_body_coding(joined), body_coding::gzip);
  agent_codings_join(&joined, "");
  EXPECT_EQ(joined, "gzip");
  agent_codings_join(&joined, "br");
  EXPECT_EQ(joined, "gzip, br");
  EXPECT_EQ(agent_body_coding(joined), body_coding::unreadable);
}

TEST(OfferedCodings, OnlyWhatTheDaemonReadsWithParametersKept) {
  const struct {
    const char* client;
    const char* offered;
  } cases[] = {
      {"gzip, deflate, br, zstd", "gzip, deflate"},
      {"br", "identity"},
      {"*", "identity"},
      {"", "identity"},
      {"gzip;q=1.0, br;q=0.9, *;q=0.1", "gzip;q=1.0"},
      {" x-gzip ;q=0.5,identity", "x-gzip ;q=0.5, identity"},
      {"DEFLATE,Br", "DEFLATE"},
      {"gzipx, zstd;q=1", "identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_offered_codings(c.client), c.offered) << c.client;
}

TEST(DeflateForm, ZlibHeaderTellsTheTwoFormsApart) {
  EXPECT_TRUE(agent_deflate_is_zlib(0x78, 0x9c));  // default level
  EXPECT_TRUE(agent_deflate_is_zlib(0x78, 0x01));
  EXPECT_TRUE(agent_deflate_is_zlib(0x78, 0xda));
  EXPECT_TRUE(agent_deflate_is_zlib(0x08, 0x1d));  // 256-byte window
  EXPECT_FALSE(agent_deflate_is_zlib(0x78, 0x9d));  // check bits wrong
  EXPECT_FALSE(agent_deflate_is_zlib(0x88, 0x98));  // window beyond 32 KiB
  EXPECT_FALSE(agent_deflate_is_zlib(0xed, 0xc1));  // raw deflate, dynamic block
  EXPECT_FALSE(agent_deflate_is_zlib(0x4b, 0x4c));  // raw deflate, fixed block
}

struct Prefix : testing::Test {
  agent_tmpfile t{};
  void SetUp() override { agent_spool_open(&t, "codingtest"); }
  void TearDown() override { qvn_file_close(t.file); }
  std::string contents() {
    std::string s(64, '\0');
    ssize_t n = pread(t.fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? (size_t)n : 0);
    return s;
  }
};

const std::string kRawPrefix("\x1f\x8b\x08\x04\0\0\0\0\0\xfe\x04\0TK\0\0", 16);
const std::string kZlibPrefix("\x1f\x8b\x08\x04\0\0\0\0\0\xfe\x06\0TK\x02\0", 16);

TEST_F(Prefix, ZlibBodyHasItsHeaderTakenIntoTheExtraField) {
  const struct {
    std::string body;
    const std::string& prefix;
  } cases[] = {
      {std::string("\x78\x9c\xcb\x48", 4), kZlibPrefix},
      {std::string("\xed\xc1\x01\x01", 4), kRawPrefix},
      {std::string("\x78", 1), kRawPrefix},  // too short to tell: left as it is
  };
  for (const auto& c : cases) {
    agent_spool_truncate(&t);
    ASSERT_TRUE(agent_spool_zip_prefix(&t));
    ASSERT_TRUE(agent_spool_append(&t, c.body.data(), c.body.size()));
    ASSERT_TRUE(agent_spool_zip_prefix_fit(&t));
    // The body's bytes stay as they came, after a prefix of the same length.
    EXPECT_EQ(contents(), c.prefix + c.body);
    EXPECT_EQ(t.prefix_length, 16);
  }
}

}  // namespace
