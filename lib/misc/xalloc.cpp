// Placeholder of the allocation wrappers until the full module lands.
#include "misc/xalloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"

void xalloc_die() {
  do_log(3, 1, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), tolva_strerror(errno));
  _exit(71);
}
void* xmalloc(size_t n) { void* p = malloc(n ? n : 1); if (!p) xalloc_die(); return p; }
void* xcalloc(size_t c, size_t n) { void* p = calloc(c ? c : 1, n ? n : 1); if (!p) xalloc_die(); return p; }
void* xrealloc(void* m, size_t n) { void* p = realloc(m, n ? n : 1); if (!p) xalloc_die(); return p; }
char* xstrdup(const char* s) { char* p = strdup(s); if (!p) xalloc_die(); return p; }
char* xstrndup(const char* s, size_t n) { char* p = strndup(s, n); if (!p) xalloc_die(); return p; }
char* xstrjoin(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  char* p = (char*)xmalloc(la + lb + 1);
  memcpy(p, a, la); memcpy(p + la, b, lb + 1);
  return p;
}
int* xnewint(int v) { int* p = (int*)xmalloc(sizeof *p); *p = v; return p; }
int64_t* xnewlonglong(int64_t v) { int64_t* p = (int64_t*)xmalloc(sizeof *p); *p = v; return p; }
int xvasprintf(char** out, const char* f, va_list ap) { int n = vasprintf(out, f, ap); if (n < 0) xalloc_die(); return n; }
int xasprintf(char** out, const char* f, ...) { va_list ap; va_start(ap, f); int n = xvasprintf(out, f, ap); va_end(ap); return n; }
