// Allocation wrappers that never return null, and the new-handler that
// gives operator new the same exit. Exhausted memory is not recoverable in
// these programs: log once (standard error and event log) and _exit(71)
// without running destructors or atexit handlers, which could allocate.
#include "misc/xalloc.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"

namespace {

[[noreturn]] void new_handler() {
  errno = ENOMEM;
  xalloc_die();
}

// Installed before main, for every program that links this module.
const bool g_handler_installed = (std::set_new_handler(new_handler), true);

}  // namespace

void xalloc_init() {
  (void)g_handler_installed;
  std::set_new_handler(new_handler);
}

void xalloc_die() {
  int e = errno;
  // Logging may itself allocate; a second exhaustion on the way out must not
  // recurse, it only ends the process.
  static std::atomic<bool> dying{false};
  if (dying.exchange(true)) _exit(71);
  do_log(3, 1, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), tolva_strerror(e));
  _exit(71);
}

// Zero sizes ask for one byte: malloc(0) and realloc(p, 0) may return null
// (realloc then frees), which must not read as exhaustion.
void* xmalloc(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) xalloc_die();
  return p;
}

void* xcalloc(size_t count, size_t n) {
  void* p = calloc(count ? count : 1, n ? n : 1);
  if (!p) xalloc_die();
  return p;
}

void* xrealloc(void* m, size_t n) {
  void* p = realloc(m, n ? n : 1);
  if (!p) xalloc_die();
  return p;
}

char* xstrdup(const char* s) {
  char* p = strdup(s);
  if (!p) xalloc_die();
  return p;
}

char* xstrndup(const char* s, size_t n) {
  char* p = strndup(s, n);
  if (!p) xalloc_die();
  return p;
}

char* xstrjoin(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  char* p = static_cast<char*>(xmalloc(la + lb + 1));
  memcpy(p, a, la);
  memcpy(p + la, b, lb + 1);
  return p;
}

int* xnewint(int v) {
  int* p = static_cast<int*>(xmalloc(sizeof *p));
  *p = v;
  return p;
}

int64_t* xnewlonglong(int64_t v) {
  int64_t* p = static_cast<int64_t*>(xmalloc(sizeof *p));
  *p = v;
  return p;
}

int xvasprintf(char** out, const char* f, va_list ap) {
  int n = vasprintf(out, f, ap);
  if (n < 0) xalloc_die();
  return n;
}

int xasprintf(char** out, const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  int n = xvasprintf(out, f, ap);
  va_end(ap);
  return n;
}
