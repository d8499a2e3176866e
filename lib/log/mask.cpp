// The parser of named bit lists (see mask.h). It reads setting values, so
// it never reads past the text and compares whole names only.
#include "log/mask.h"

#include <cstring>

#include "log/log.h"
#include "platform/catalogue.h"

unsigned parse_mask_int(const char* name, const char* text, const mask_int_def* table, const char* separators) {
  if (!text) return 0;
  if (!separators) separators = "";
  unsigned mask = 0;
  const char* p = text;
  for (;;) {
    size_t n = strcspn(p, separators);
    if (n) {
      const mask_int_def* row = table;
      while (row && row->name && !(strlen(row->name) == n && memcmp(row->name, p, n) == 0)) row++;
      if (row && row->name)
        mask |= row->value;
      else
        do_log(2, 2, "warning", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"),
               name ? name : "");
    }
    if (!p[n]) break;
    p += n + 1;
  }
  return mask;
}
