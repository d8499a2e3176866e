// Time of the platform layer: FILETIME (100 ns intervals since 1601-01-01
// UTC) and its conversion to and from Unix seconds, broken-down local and
// universal time, bounded strftime, a millisecond clock for intervals,
// absolute deadlines for timed waits and a millisecond sleep. Failures set
// the thread's error state; a failing clock is a broken invariant (abort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <sys/types.h>

typedef uint64_t FILETIME;

// The Unix epoch as a FILETIME, and in seconds.
constexpr FILETIME QVN_FILETIME_UNIX_EPOCH = 116444736000000000ULL;
constexpr int64_t QVN_FILETIME_EPOCH_SECONDS = 11644473600LL;

// Broken-down time: the fields of struct tm, in its order.
struct _qvn_tm_t_ {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;   // 0 to 11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
};
static_assert(sizeof(_qvn_tm_t_) == 36);

FILETIME qvn_time_to_filetime(time_t seconds);
time_t qvn_filetime_to_time(FILETIME ft);
FILETIME qvn_get_filetime();
time_t qvn_get_time();

int qvn_localtime(time_t t, _qvn_tm_t_* out);
int qvn_gmtime(time_t t, _qvn_tm_t_* out);
// mktime/timegm of a copy of the fields; -1 when not representable.
int qvn_timelocal(const _qvn_tm_t_* tm, time_t* out);
int qvn_timegm(const _qvn_tm_t_* tm, time_t* out);

// Formats local (utc 0) or universal time; -1 when the text does not fit or
// is empty.
int qvn_strftime(char* buf, size_t size, const char* format, time_t t, int utc);
int qvn_wcsftime(wchar_t* buf, size_t size, const wchar_t* format, time_t t, int utc);

// Milliseconds since the Unix epoch, for measuring intervals.
uint64_t qvn_clock_start();
// Milliseconds elapsed since start, modulo 2^32.
uint32_t qvn_clock_delta(uint64_t start);
// The same against a given clock value (for callers that already read it).
uint32_t qvn_clock_delta_at(uint64_t start, uint64_t now);

// The absolute time ms milliseconds from now, for timed waits.
void qvn_abstime(struct timespec* ts, unsigned long ms);
// The same from a given present moment.
void qvn_abstime_from(struct timespec* ts, unsigned long ms, const struct timeval* now);

// Sleeps ms milliseconds (a signal ends it early); returns 0.
int qvn_msleep(unsigned long ms);
pid_t qvn_getpid();
