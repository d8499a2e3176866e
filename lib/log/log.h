// The one logging entry of every program: standard error (route bit 0), the
// daemon's event log (route bit 1) and syslog (by class), each line carrying
// the thread's session id.
#pragma once

#include <cstdarg>

long do_log(int route, int cls, const char* prefix, const char* format, ...) __attribute__((format(printf, 4, 5)));
long vdo_log(int route, int cls, const char* prefix, const char* format, va_list ap);
