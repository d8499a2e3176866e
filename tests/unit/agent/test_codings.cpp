// The content codings of HTTP bodies: which coding a body's Content-Encoding
// values name (one the daemon reads, or none it can) and the codings a
// client may offer an origin.
#include "agent/codings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Empty elements and "identity" count for nothing, and what is left must be a single known coding:
// "identity, gzip" leaves gzip, while "gzip, gzip" leaves two and is unreadable. Names match as
// whole words in either case, so "X-GZIP" passes and "gzipped" does not.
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
  // An empty value adds neither text nor a separator, so the list does not end in a stray comma.
  agent_codings_join(&joined, "");
  EXPECT_EQ(joined, "gzip");
  agent_codings_join(&joined, "br");
  EXPECT_EQ(joined, "gzip, br");
  EXPECT_EQ(agent_body_coding(joined), body_coding::unreadable);
}

// Elements are judged by the name before ";" but copied as the client wrote them, inner blanks and
// case included, then joined with ", ". The "*" is dropped because it would let the origin choose
// a coding the daemon cannot read. When nothing survives, the offer is "identity" and not an empty
// value.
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

}  // namespace
