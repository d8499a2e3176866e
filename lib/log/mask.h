// Named bit lists of settings ("error:warning" for syslog_class, the
// on-access event mask): the table type and its parser. It lives with the
// logging layer, whose own syslog_class setting needs it and which it logs
// to: an unknown name is a warning, never a failure.
#pragma once

#include <cstdint>

// One named bit value; a table ends with a row whose name is null.
struct mask_int_def {
  const char* name;
  uint32_t value;
};

// OR of the values of the names in text, split at any separator byte; an
// unknown name is warned about with the setting's name and skipped.
unsigned parse_mask_int(const char* name, const char* text, const mask_int_def* table, const char* separators);
