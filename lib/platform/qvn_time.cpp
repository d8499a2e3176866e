// Time of the platform layer: FILETIME conversions, broken-down time,
// bounded formatting, the millisecond clock, deadlines and sleeping. Owns
// no state. A failing gettimeofday or select (other than by a signal) is a
// broken invariant and aborts: callers measuring time cannot go on without.
#include "platform/qvn_time.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <sys/select.h>
#include <unistd.h>

#include "platform/error.h"

namespace {

void to_qvn(const struct tm& in, _qvn_tm_t_* out) {
  out->tm_sec = in.tm_sec;
  out->tm_min = in.tm_min;
  out->tm_hour = in.tm_hour;
  out->tm_mday = in.tm_mday;
  out->tm_mon = in.tm_mon;
  out->tm_year = in.tm_year;
  out->tm_wday = in.tm_wday;
  out->tm_yday = in.tm_yday;
  out->tm_isdst = in.tm_isdst;
}

struct tm from_qvn(const _qvn_tm_t_* in) {
  struct tm t = {};
  t.tm_sec = in->tm_sec;
  t.tm_min = in->tm_min;
  t.tm_hour = in->tm_hour;
  t.tm_mday = in->tm_mday;
  t.tm_mon = in->tm_mon;
  t.tm_year = in->tm_year;
  t.tm_wday = in->tm_wday;
  t.tm_yday = in->tm_yday;
  t.tm_isdst = in->tm_isdst;
  return t;
}

struct timeval now_tv() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) abort();
  return tv;
}

// The reentrant variants write into the caller's structure, so threads share no static buffer.
// False means the time cannot be broken down, with the reason in errno.
bool broken_down(time_t t, struct tm* out, int utc) {
  return (utc ? gmtime_r(&t, out) : localtime_r(&t, out)) != nullptr;
}

}  // namespace

FILETIME qvn_time_to_filetime(time_t seconds) {
  // Signed arithmetic first, so that times before 1970 still come out right.
  return (FILETIME)((int64_t)seconds * 10000000LL + (int64_t)QVN_FILETIME_UNIX_EPOCH);
}

// The unsigned division rounds down before the epoch is subtracted, so half a second after 1970
// began gives 0 and half a second before it gives -1.
time_t qvn_filetime_to_time(FILETIME ft) { return (time_t)(int64_t)(ft / 10000000ULL) - QVN_FILETIME_EPOCH_SECONDS; }

FILETIME qvn_get_filetime() {
  struct timeval tv = now_tv();
  // One microsecond is ten units of 100 ns, so 250000 microseconds add 2500000.
  return qvn_time_to_filetime(tv.tv_sec) + (FILETIME)tv.tv_usec * 10;
}

time_t qvn_get_time() { return time(nullptr); }

int qvn_localtime(time_t t, _qvn_tm_t_* out) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  to_qvn(tm, out);
  return 0;
}

int qvn_gmtime(time_t t, _qvn_tm_t_* out) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  to_qvn(tm, out);
  return 0;
}

// mktime normalises the structure it is given, which is why it works on a copy. tm_isdst is passed
// on as it stands; a negative value leaves mktime to decide whether daylight saving applies.
int qvn_timelocal(const _qvn_tm_t_* in, time_t* out) {
  struct tm tm = from_qvn(in);
  time_t t = mktime(&tm);
  if (t == (time_t)-1) return -1;
  if (out) *out = t;
  return 0;
}

// Reads the fields as universal time, whatever the local zone. out may be null when only the check
// matters, and it is written only on success.
int qvn_timegm(const _qvn_tm_t_* in, time_t* out) {
  struct tm tm = from_qvn(in);
  time_t t = timegm(&tm);
  if (t == (time_t)-1) return -1;
  if (out) *out = t;
  return 0;
}

int qvn_strftime(char* buf, size_t size, const char* format, time_t t, int utc) {
  struct tm tm;
  if (!broken_down(t, &tm, utc)) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  // strftime returns 0 both for a text that does not fit with its terminator and for an empty one,
  // and may leave the buffer undefined. It is therefore cut to an empty string, unless there is no
  // room even for that.
  if (size == 0 || strftime(buf, size, format, &tm) == 0) {
    if (size) buf[0] = 0;
    qvn_set_last_error(QVN_ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  return 0;
}

// size counts wide characters, not bytes.
int qvn_wcsftime(wchar_t* buf, size_t size, const wchar_t* format, time_t t, int utc) {
  struct tm tm;
  if (!broken_down(t, &tm, utc)) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return -1;
  }
  if (size == 0 || wcsftime(buf, size, format, &tm) == 0) {
    if (size) buf[0] = 0;
    qvn_set_last_error(QVN_ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  return 0;
}

uint64_t qvn_clock_start() {
  struct timeval tv = now_tv();
  return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

// The difference is cut to 32 bits, so an interval wraps to 0 after about 49.7 days.
uint32_t qvn_clock_delta_at(uint64_t start, uint64_t now) { return (uint32_t)(now - start); }

uint32_t qvn_clock_delta(uint64_t start) { return qvn_clock_delta_at(start, qvn_clock_start()); }

// With ms 1500 and a present moment of 10 s and 700000 us, the seconds become 11 and the
// nanoseconds 500000000 + 700000000 = 1200000000. The carry then gives 12 s and 200000000 ns.
// Timed waits require tv_nsec to lie below one second.
void qvn_abstime_from(struct timespec* ts, unsigned long ms, const struct timeval* now) {
  ts->tv_sec = now->tv_sec + (time_t)(ms / 1000);
  long ns = (long)(ms % 1000) * 1000000L + (long)now->tv_usec * 1000L;
  // Both parts are below a second, so one carry (or borrow, for an odd
  // negative tv_usec) brings the value into range.
  if (ns >= 1000000000L) {
    ns -= 1000000000L;
    ts->tv_sec += 1;
  } else if (ns < 0) {
    ns += 1000000000L;
    ts->tv_sec -= 1;
  }
  ts->tv_nsec = ns;
}

void qvn_abstime(struct timespec* ts, unsigned long ms) {
  struct timeval tv = now_tv();
  qvn_abstime_from(ts, ms, &tv);
}

int qvn_msleep(unsigned long ms) {
  struct timeval tv;
  tv.tv_sec = (time_t)(ms / 1000);
  tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
  // With no descriptors to watch, select serves purely as a timer. An interrupted sleep is not
  // resumed for the remaining time.
  if (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) abort();
  return 0;
}

pid_t qvn_getpid() { return getpid(); }
