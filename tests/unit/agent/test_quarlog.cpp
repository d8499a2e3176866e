// The quarantine listing's record reader against well-formed and broken
// listings: it must never read past the bytes it is given.
#include "agent/quarlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds the 32-byte fixed part in host byte order: id at 0, size at 8, date at 16, count at 24
// and four more bytes at 28. The strings follow directly, each expected to end in a NUL.
std::string record(uint64_t id, int64_t size, int64_t date, uint32_t count, const std::string& strings) {
  std::string r(32, '\0');
  memcpy(&r[0], &id, 8);
  memcpy(&r[8], &size, 8);
  memcpy(&r[16], &date, 8);
  memcpy(&r[24], &count, 4);
  // No check looks for this value; being nonzero, it would show up if the reader mixed it into a
  // neighbouring field.
  uint32_t unread = 0xdeadbeef;
  memcpy(&r[28], &unread, 4);
  return r + strings;
}

TEST(QuarLog, ReadsRecordsInOrderWith64BitFields) {
  // The id and size need more than 32 bits; 0x100000005 cut short would read as 5. The length 14
  // is given because the text contains NULs.
  const std::string data = record(0x100000005ull, 5ll << 30, -1, 0xfffffffe, std::string("/a\0root\0Eicar\0", 14)) +
                           record(7, 0, 1600000000, 1, std::string("\0\0\0", 3));
  const char* pos = data.data();
  size_t left = data.size();
  quar_record r;
  ASSERT_EQ(NextQuarLog(&pos, &left, &r), 1);
  EXPECT_EQ(r.id, 0x100000005ull);
  EXPECT_EQ(r.size, 5ll << 30);
  EXPECT_EQ(r.date, -1);
  EXPECT_EQ(r.count, 0xfffffffeu);
  EXPECT_STREQ(r.name, "/a");
  EXPECT_STREQ(r.user, "root");
  EXPECT_STREQ(r.reason, "Eicar");
  ASSERT_EQ(NextQuarLog(&pos, &left, &r), 1);
  EXPECT_EQ(r.id, 7u);
  EXPECT_STREQ(r.name, "");
  EXPECT_STREQ(r.reason, "");
  EXPECT_EQ(left, 0u);
  // The return value is 1 for a record, 0 at a clean end and -1 for a broken one.
  EXPECT_EQ(NextQuarLog(&pos, &left, &r), 0);
}

TEST(QuarLog, BrokenRecordsAreRefusedAndLeaveTheCursor) {
  const std::string good = record(1, 2, 3, 4, std::string("n\0u\0r\0", 6));
  const std::string cases[] = {
      good.substr(0, 31),                     // short of the fixed part
      good.substr(0, 32),                     // no strings at all
      good.substr(0, good.size() - 1),        // reason without its NUL
      record(1, 2, 3, 4, std::string("n\0u", 3)),  // two strings, one cut
  };
  for (const std::string& broken : cases) {
    // A good record comes first, so the cursor is already in mid-buffer when the broken one must
    // leave it unmoved.
    const std::string data = good + broken;
    const char* pos = data.data();
    size_t left = data.size();
    quar_record r;
    ASSERT_EQ(NextQuarLog(&pos, &left, &r), 1);
    const char* at = pos;
    EXPECT_EQ(NextQuarLog(&pos, &left, &r), -1) << broken.size();
    EXPECT_EQ(pos, at);
    EXPECT_EQ(left, broken.size());
  }
}

}  // namespace
