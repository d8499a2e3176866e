// FILETIME conversions, broken-down time, bounded formatting, the
// millisecond clock, deadlines and the sleep.
#include "platform/qvn_time.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/error.h"

TEST(QvnTime, FiletimeConversions) {
  // A FILETIME counts 100 ns steps from 1601, a time_t seconds from 1970. The constant is the
  // distance between the two, 11644473600 seconds times 10^7.
  EXPECT_EQ(qvn_time_to_filetime(0), 116444736000000000ULL);
  EXPECT_EQ(qvn_filetime_to_time(116444736000000000ULL), 0);
  EXPECT_EQ(qvn_filetime_to_time(0), -11644473600LL);
  EXPECT_EQ(qvn_filetime_to_time(116444736009999999ULL), 0);  // sub-second part dropped
  EXPECT_EQ(qvn_filetime_to_time(qvn_time_to_filetime(1700000000)), 1700000000);
  // One second before 1970 is 10,000,000 steps less, so times before the epoch must not be treated
  // as errors or wrap.
  EXPECT_EQ(qvn_time_to_filetime(-1), 116444735990000000ULL);
  EXPECT_EQ(qvn_filetime_to_time(qvn_time_to_filetime(-11644473600LL)), -11644473600LL);
}

// time() reads the coarse clock, which may trail the precise one by a tick
// across a second boundary: allow one second on the upper side.
TEST(QvnTime, NowAgreesWithTheClocks) {
  time_t before = qvn_get_time();
  FILETIME ft = qvn_get_filetime();
  time_t after = qvn_get_time();
  EXPECT_GE(qvn_filetime_to_time(ft), before);
  EXPECT_LE(qvn_filetime_to_time(ft), after + 1);
  uint64_t ms = qvn_clock_start();
  // The clock's start value is in milliseconds since 1970, so dividing by 1000 makes it comparable
  // with time().
  EXPECT_GE(ms / 1000, (uint64_t)before);
  EXPECT_LE(ms / 1000, (uint64_t)qvn_get_time() + 1);
}

TEST(QvnTime, ClockDeltaIsModulo32Bits) {
  EXPECT_EQ(qvn_clock_delta_at(1000, 1250), 250u);
  // The difference survives a carry out of the low 32 bits: 0x10 steps up to the boundary and 0x10
  // beyond it. Whole turns of 2^32 ms are lost, so the next line yields 7 and spans of about 49.7
  // days or more cannot be measured.
  EXPECT_EQ(qvn_clock_delta_at(0xFFFFFFF0ULL, 0x100000010ULL), 0x20u);
  EXPECT_EQ(qvn_clock_delta_at(5, 5 + (1ULL << 32) + 7), 7u);
  EXPECT_LT(qvn_clock_delta(qvn_clock_start()), 60000u);
}

TEST(QvnTime, AbsoluteDeadlines) {
  struct {
    unsigned long ms;
    long sec, usec;
    long want_sec, want_nsec;
  } cases[] = {
      {1500, 100, 600000, 102, 100000000},
      {500, 100, 500000, 101, 0},  // exactly a second of nanoseconds carries
      {0, 100, 999999, 100, 999999000},
      {999, 7, 0, 7, 999000000},
      {3000, 7, 1, 10, 1000},
  };
  for (const auto& c : cases) {
    struct timeval now = {c.sec, c.usec};
    struct timespec ts;
    qvn_abstime_from(&ts, c.ms, &now);
    EXPECT_EQ(ts.tv_sec, c.want_sec) << c.ms << "@" << c.usec;
    EXPECT_EQ(ts.tv_nsec, c.want_nsec) << c.ms << "@" << c.usec;
  }
  struct timespec ts;
  time_t before = time(nullptr);
  qvn_abstime(&ts, 2000);
  // The bound is a second lower than the deadline asked for, which leaves slack between the
  // clocks.
  EXPECT_GE(ts.tv_sec, before + 1);
  EXPECT_LT(ts.tv_nsec, 1000000000L);
}

TEST(QvnTime, BrokenDownTimeRoundTrips) {
  _qvn_tm_t_ tm;
  // 365 days and 3661 s after the epoch is 1971-01-01 01:01:01. tm_year counts from 1900 and
  // tm_mon from 0.
  ASSERT_EQ(qvn_gmtime(86400 * 365 + 3661, &tm), 0);
  EXPECT_EQ(tm.tm_year, 71);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 1);
  EXPECT_EQ(tm.tm_min, 1);
  EXPECT_EQ(tm.tm_sec, 1);
  time_t back = 0;
  ASSERT_EQ(qvn_timegm(&tm, &back), 0);
  EXPECT_EQ(back, 86400 * 365 + 3661);
  EXPECT_EQ(qvn_timegm(&tm, nullptr), 0);

  // The local fields depend on the machine's zone, so only the way there and back is checked.
  ASSERT_EQ(qvn_localtime(1700000000, &tm), 0);
  ASSERT_EQ(qvn_timelocal(&tm, &back), 0);
  EXPECT_EQ(back, 1700000000);

  // A year that struct tm cannot hold.
  EXPECT_EQ(qvn_gmtime(INT64_MAX, &tm), -1);
}

TEST(QvnTime, Strftime) {
  char buf[64];
  ASSERT_EQ(qvn_strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", 0, 1), 0);
  EXPECT_STREQ(buf, "1970-01-01 00:00:00");
  char small[8];
  // The date needs ten characters and a terminator, more than the eight available.
  EXPECT_EQ(qvn_strftime(small, sizeof small, "%Y-%m-%d", 0, 1), -1);
  EXPECT_EQ(qvn_get_last_error(), QVN_ERROR_INSUFFICIENT_BUFFER);
  // strftime itself returns 0 both for an empty result and for a lack of room, and an empty format
  // ends as a failure here too.
  EXPECT_EQ(qvn_strftime(buf, sizeof buf, "", 0, 1), -1);
  EXPECT_EQ(qvn_strftime(buf, 0, "%Y", 0, 1), -1);

  wchar_t wbuf[32];
  ASSERT_EQ(qvn_wcsftime(wbuf, 32, L"%Y/%m", 0, 1), 0);
  EXPECT_EQ(wcscmp(wbuf, L"1970/01"), 0);
  EXPECT_EQ(qvn_wcsftime(wbuf, 3, L"%Y", 0, 1), -1);
}

TEST(QvnTime, SleepZeroReturnsAtOnce) {
  EXPECT_EQ(qvn_msleep(0), 0);
  uint64_t start = qvn_clock_start();
  EXPECT_EQ(qvn_msleep(5), 0);
  // One millisecond less than the sleep, because both readings are cut to whole milliseconds.
  EXPECT_GE(qvn_clock_delta(start), 4u);
  EXPECT_EQ(qvn_getpid(), getpid());
}
