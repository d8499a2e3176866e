// Placeholder of the catalogue until the full module lands: returns the
// default text of a literal.
#include "platform/catalogue.h"

#include <cstdlib>
#include <cstring>

const char* getstring(const char* literal) {
  const char* bar = strchr(literal, '|');
  if (!bar) abort();
  return bar + 1;
}
