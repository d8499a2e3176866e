// Placeholder of the logging module until the full module lands: standard
// error only.
#include "log/log.h"

#include <cstdio>
#include <unistd.h>

long vdo_log(int route, int, const char* prefix, const char* format, va_list ap) {
  if (!(route & 1)) return 0;
  char line[2048];
  int n = snprintf(line, sizeof line, "%s[%.8lx]%s", prefix ? prefix : "", (unsigned long)getpid() << 16, prefix ? ": " : "");
  if (n < 0) n = 0;
  if ((size_t)n < sizeof line) vsnprintf(line + n, sizeof line - n, format, ap);
  fputs(line, stderr);
  fputc('\n', stderr);
  return 0;
}
long do_log(int route, int cls, const char* prefix, const char* format, ...) {
  va_list ap; va_start(ap, format); long r = vdo_log(route, cls, prefix, format, ap); va_end(ap); return r;
}
