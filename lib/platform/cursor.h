// Cursor printers: each writes at *pos, advances it and reduces *left by what
// it wrote, always leaving room for the NUL, and returns the count written.
// Plain string code with no state, kept below the logging layer so that the
// log line composer and everything above share one set. Output that does not
// fit is cut silently; nothing here allocates.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

int my_vsnprintf(char** pos, size_t* left, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));
int vemora_snprintf(char** pos, size_t* left, const char* format, ...) __attribute__((format(printf, 3, 4)));
// strftime of the local time t into the cursor.
int my_strftime(char** pos, size_t* left, const char* format, time_t t);
