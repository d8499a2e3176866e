// Small text utilities used everywhere: printing into a moving cursor that
// never overruns its area, path splitting, walking strings packed in a
// memory block, the %name% template formatter of block pages and listings,
// the protocol line matcher parse_line with its '#' directives, and
// parse_mask_int for name lists in settings. None of them fails visibly:
// printers cut silently, exhausted memory ends the process (status 71).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "log/mask.h"
#include "platform/cursor.h"

struct buffer;

// Value kinds of a template variable; a table ends with a row of kind 0.
enum formatter_kind : int32_t {
  FORMATTER_END = 0,
  FORMATTER_INT = 1,      // "%i"
  FORMATTER_UINT = 2,     // "%u"
  FORMATTER_LONG = 3,     // "%li"
  FORMATTER_ULONG = 4,    // "%lu"
  FORMATTER_STRING = 5,   // null prints "<none>"
};

// One variable of a %name% template.
struct formatter_def_t {
  const char* name;
  int32_t kind;
  union {
    int32_t i;
    uint32_t u;
    int64_t l;
    uint64_t ul;
    const char* s;
  } value;
};
static_assert(sizeof(((formatter_def_t*)nullptr)->value) == 8);


// Length of the directory part of path (up to and including the last '/');
// *base (when given) points at the base name.
size_t dir_base_split(const char* path, const char** base);
// Next NUL-terminated string of the memory block at *pos with *left bytes;
// null (cursor unchanged) when no NUL lies within them.
const char* get_mem_str(const char** pos, size_t* left);
// Cuts s at its first CR or LF; returns s.
char* killnl(char* s);
// "file: %s function: %s line: %d message: " and the message, to stdout.
int debug_print(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Expands the template into buf (made when null) with the table's values.
buffer* formatter(buffer* buf, const char* tmpl, const formatter_def_t* table);

// Matches one protocol line (ending at CR LF, LF or NUL) against a pattern;
// 0 matched, -1 not. Directives: "# " blanks, "#d" int*, "#l" and "#x"
// long long*, "#s"c buffer* up to the stop byte c, "#[..#]" optional and
// "#{..#}" required case-insensitive literals.
int parse_line(const char* line, const char* pattern, ...);

