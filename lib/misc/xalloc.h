// Allocation wrappers: on exhausted memory they log
// "IDBA_ERROR_MALLOC|Cannot allocate memory: %s" and end the process at once
// with status 71. None returns null; results belong to the caller (free()).
// The same exit is installed as the C++ new-handler, so standard containers
// obey the same rule.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

void* xmalloc(size_t size);
void* xcalloc(size_t count, size_t size);
void* xrealloc(void* mem, size_t size);
char* xstrdup(const char* s);
// At most n bytes of s, stopping at its first NUL, NUL-terminated.
char* xstrndup(const char* s, size_t n);
char* xstrjoin(const char* a, const char* b);
int* xnewint(int value);
int64_t* xnewlonglong(int64_t value);
int xasprintf(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int xvasprintf(char** out, const char* format, va_list ap);
// Logs the allocation message with the text of errno and calls _exit(71).
[[noreturn]] void xalloc_die();
// Installs the new-handler (also done by a static initialiser of this
// module; start-up calls it so that the handler is in place even in a
// program that links no wrapper). Idempotent.
void xalloc_init();
