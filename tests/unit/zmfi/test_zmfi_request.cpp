// The ZMailer filter's request lines: one line is one request, whatever its
// length or content, and a path is never cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tolva_zmfi/zmfi.h"

namespace {

// Reads requests until ZMFI_END, copying the reused path string beside each result, so refused
// lines show what they left in it.
std::vector<std::pair<zmfi_request, std::string>> requests(const std::string& input) {
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  EXPECT_NE(in, nullptr);
  std::vector<std::pair<zmfi_request, std::string>> out;
  std::string path;
  for (zmfi_request r; (r = zmfi_read_request(in, &path)) != ZMFI_END;) out.emplace_back(r, path);
  fclose(in);
  return out;
}

using R = std::vector<std::pair<zmfi_request, std::string>>;

TEST(ZmfiRequest, LinesBecomeRequests) {
  EXPECT_EQ(requests(""), R{});
  EXPECT_EQ(requests("/a\n/b"), (R{{ZMFI_PATH, "/a"}, {ZMFI_PATH, "/b"}}));
  // An empty line is a request with an empty path, distinct from the end of input.
  EXPECT_EQ(requests("\n"), (R{{ZMFI_PATH, ""}}));
  // Only the newline is stripped; a carriage return stays part of the path.
  EXPECT_EQ(requests("/a\r\n"), (R{{ZMFI_PATH, "/a\r"}}));
}

TEST(ZmfiRequest, LongestPathIsTakenLongerLineIsOneRefusedRequest) {
  const std::string longest(ZMFI_PATH_MAX, 'p');
  EXPECT_EQ(requests(longest + "\n/next\n"), (R{{ZMFI_PATH, longest}, {ZMFI_PATH, "/next"}}));
  // The excess "q/x" is consumed with its line, so it never surfaces as a request of its own.
  EXPECT_EQ(requests(longest + "q/x\n/next\n"), (R{{ZMFI_TOO_LONG, longest}, {ZMFI_PATH, "/next"}}));
  EXPECT_EQ(requests(std::string(5000, 'p')), (R{{ZMFI_TOO_LONG, longest}}));
}

TEST(ZmfiRequest, NulByteRefusesTheLine) {
  // The explicit length 9 carries the text past the NUL, where a plain C string would stop after
  // "/a".
  EXPECT_EQ(requests(std::string("/a\0/b\n/c\n", 9)), (R{{ZMFI_BAD_BYTE, "/a"}, {ZMFI_PATH, "/c"}}));
}

}  // namespace
