// The cursor printers (see cursor.h): vsnprintf and strftime clamped to the
// room left, the cursor moved past what was written.
#include "platform/cursor.h"

#include <cstdio>

int my_vsnprintf(char** pos, size_t* left, const char* format, va_list ap) {
  if (*left == 0) return 0;
  if (*left == 1) {
    **pos = 0;
    return 0;
  }
  int n = vsnprintf(*pos, *left, format, ap);
  if (n < 0) {
    **pos = 0;
    return 0;
  }
  if ((size_t)n < *left) {
    *pos += n;
    *left -= (size_t)n;
    return n;
  }
  size_t written = *left - 1;
  *pos += written;
  *left = 1;
  return (int)written;
}

int vemora_snprintf(char** pos, size_t* left, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = my_vsnprintf(pos, left, format, ap);
  va_end(ap);
  return n;
}

int my_strftime(char** pos, size_t* left, const char* format, time_t t) {
  if (*left < 2) {
    if (*left == 1) **pos = 0;
    return 0;
  }
  struct tm tm;
  size_t n = localtime_r(&t, &tm) ? strftime(*pos, *left, format, &tm) : 0;
  if (n == 0) {
    **pos = 0;
    return 0;
  }
  *pos += n;
  *left -= n;
  return (int)n;
}
