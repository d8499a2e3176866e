// The crash back-trace handler. Everything that may allocate or take a lock
// (loading the unwinder on the first backtrace, building the file name) is
// done at install time; inside the handler only async-signal-safe calls run,
// so that a crashed child dumps and dies instead of hanging in malloc.
#include "misc/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "UnixUtils/writefull.h"
#include "misc/startup.h"
#include "platform/str.h"

namespace {

constexpr int kFrames = 32;
constexpr char kSuffix[] = "XXXXXX";
char g_template[256];

// Decimal and hexadecimal printing without stdio (not async-signal-safe).
char* put_str(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}
char* put_dec(char* p, long v) {
  char tmp[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  do tmp[n++] = (char)('0' + u % 10); while (u /= 10);
  if (v < 0) *p++ = '-';
  while (n) *p++ = tmp[--n];
  return p;
}
char* put_ptr(char* p, const void* ptr) {
  // The form of printf's %p: 0x and lower-case hex, "(nil)" for null.
  uintptr_t u = (uintptr_t)ptr;
  if (!u) return put_str(p, "(nil)");
  char tmp[2 * sizeof u];
  int n = 0;
  while (u) {
    tmp[n++] = "0123456789abcdef"[u & 15];
    u >>= 4;
  }
  p = put_str(p, "0x");
  while (n) *p++ = tmp[--n];
  return p;
}

// mkstemp's job with async-signal-safe calls: fills the six X in place and
// creates the file exclusively with mode 0600. A template whose X are gone
// was consumed by an earlier crash: no second file.
int create_crash_file() {
  const size_t len = strlen(g_template);
  if (len < 6 || memcmp(g_template + len - 6, kSuffix, 6) != 0) return -1;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = ((uint64_t)ts.tv_nsec << 16) ^ (uint64_t)ts.tv_sec ^ ((uint64_t)getpid() << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t x = v + (uint64_t)attempt * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 6; ++i) {
      g_template[len - 6 + i] = kChars[x % 62];
      x /= 62;
    }
    int fd = open(g_template, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void crash_signal_handler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  void* frames[kFrames];
  int n = backtrace(frames, kFrames);
  void* bad_addr = nullptr;
#if defined(__linux__)
  // get_osid() was cached at install time, so this reads a plain global.
  bad_addr = info ? info->si_addr : nullptr;
  // The interrupted instruction takes the place of the signal frame.
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  if (uc && n > 1) {
#if defined(__x86_64__)
    frames[1] = (void*)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    frames[1] = (void*)uc->uc_mcontext.pc;
#endif
  }
#else
  (void)info;
  (void)context;
#endif
  int fd = create_crash_file();
  if (fd >= 0) {
    if (n > 1) backtrace_symbols_fd(frames + 1, n - 1, fd);
    char line[50];
    char* p = put_str(line, "signal = ");
    p = put_dec(p, sig);
    *p++ = '\n';
    writefull(fd, line, (size_t)(p - line));
    p = put_str(line, "bad addr = ");
    p = put_ptr(p, bad_addr);
    *p++ = '\n';
    writefull(fd, line, (size_t)(p - line));
    close(fd);
  }
  errno = saved_errno;
  // The handler went back to the default on entry: the signal now ends the
  // process as it would have without us.
  raise(sig);
}

}  // namespace

const char* crash_file_template() { return g_template; }

int install_sigsegv_handler(const char* argv0) {
  const char* base = strrchr(argv0, '/');
  base = base ? base + 1 : argv0;
  sprintf_m(g_template, sizeof g_template, "%s%.*s%s", "/tmp/bt.", 240, base, ".XXXXXX");
  // The first backtrace loads the unwinder, which allocates: do it here.
  void* warm[2];
  backtrace(warm, 2);
  get_osid();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = crash_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_SIGINFO;
  sigaction(SIGSEGV, &sa, nullptr);
  return sigaction(SIGABRT, &sa, nullptr);
}
