// Threads, library loading, page blocks, module memory and base64 of the HTTP
// server programs. Owns the start records of threads it starts (freed in the
// new thread), the shared detached-thread attributes and the chosen
// module-mapping directory. It never keeps a library handle it returned and
// never maps memory writable and executable at once except on request.
#include "os/qvn_os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/file.h"

namespace {

void set_errno_state(int e) { qvn_set_errno(QVN_ETYPE_ERRNO, e); }

// Heap record that carries the call from the creating thread to the new one. qvn_thread_wrapper
// frees it once the thread runs; if pthread_create fails, the creator still owns it and must free
// it.
struct start_record {
  qvn_thread_fn fn;
  void* arg;
  void* hook_value;
};

// The create hook runs in the creating thread, and its return value travels in the start record to
// the enter hook, which runs in the new thread before the thread function.
std::atomic<void* (*)()> g_create_hook{nullptr};
std::atomic<void (*)(void*)> g_enter_hook{nullptr};

pthread_attr_t g_detached_attr;
// Returns nonzero on failure, with the attribute object already destroyed, so a failed start
// leaves nothing for detached_fini to undo.
int detached_init() {
  if (pthread_attr_init(&g_detached_attr) != 0) return 1;
  if (pthread_attr_setdetachstate(&g_detached_attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&g_detached_attr);
    return 1;
  }
  return 0;
}
void detached_fini() { pthread_attr_destroy(&g_detached_attr); }
qvn_subsys_t g_detached_subsys{{0}, detached_init, detached_fini};

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Space in front of each page block for its mapping length. The length needs only 8 bytes; since
// mmap returns page-aligned addresses, the full 32 keep the caller's pointer 32-byte aligned.
constexpr size_t kBlockHeader = 32;

}  // namespace

// ------------------------------------------------------------------ threads

void* qvn_thread_wrapper_data_create(qvn_thread_fn fn, void* arg) {
  auto* rec = static_cast<start_record*>(malloc(sizeof(start_record)));
  if (!rec) {
    set_errno_state(ENOMEM);
    return nullptr;
  }
  rec->fn = fn;
  rec->arg = arg;
  // The hook is loaded once into a local so that the null test and the call use the same pointer.
  auto create = g_create_hook.load();
  rec->hook_value = create ? create() : nullptr;
  return rec;
}

void* qvn_thread_wrapper(void* start) {
  auto* rec = static_cast<start_record*>(start);
  if (auto enter = g_enter_hook.load()) enter(rec->hook_value);
  qvn_thread_fn fn = rec->fn;
  void* arg = rec->arg;
  // fn and arg are copied out first so the record can go before the call; a thread function that
  // ends through pthread_exit then leaves no record behind.
  free(rec);
  // The int result is widened through intptr_t to fit the void* of pthreads; qvn_thread_join
  // narrows it back the same way.
  return reinterpret_cast<void*>(static_cast<intptr_t>(fn(arg)));
}

_qvn_thread_t_* qvn_thread_create(qvn_thread_fn fn, void* arg) {
  auto* t = static_cast<_qvn_thread_t_*>(malloc(sizeof(_qvn_thread_t_)));
  if (!t) {
    set_errno_state(ENOMEM);
    return nullptr;
  }
  void* rec = qvn_thread_wrapper_data_create(fn, arg);
  if (!rec) {
    free(t);
    return nullptr;
  }
  int r = pthread_create(&t->id, nullptr, qvn_thread_wrapper, rec);
  if (r != 0) {
    // No thread started, so the wrapper will never free the record.
    free(rec);
    free(t);
    // pthread functions return their error code instead of setting errno, so r is what gets
    // recorded.
    set_errno_state(r);
    return nullptr;
  }
  return t;
}

// Waits for the thread, hands out its result if wanted and frees the handle, so a handle can be
// joined only once and must not be used afterwards. A null handle or a failed join aborts the
// process.
void qvn_thread_join(_qvn_thread_t_* thread, int* result) {
  void* value = nullptr;
  if (!thread || pthread_join(thread->id, &value) != 0) abort();
  if (result) *result = static_cast<int>(reinterpret_cast<intptr_t>(value));
  free(thread);
}

int qvn_thread_kill(_qvn_thread_t_* thread, int sig) {
  int r = pthread_kill(thread->id, sig);
  if (r != 0) {
    set_errno_state(r);
    return -1;
  }
  return 0;
}

int qvn_thread_create_detached(qvn_thread_fn fn, void* arg) {
  // The shared attributes must be initialised before pthread_create uses them. Any failure of that
  // step is reported as ENOMEM, whatever its cause.
  if (qvn_init_subsys(&g_detached_subsys) != 0) {
    set_errno_state(ENOMEM);
    return -1;
  }
  void* rec = qvn_thread_wrapper_data_create(fn, arg);
  if (!rec) return -1;
  pthread_t id;
  int r = pthread_create(&id, &g_detached_attr, qvn_thread_wrapper, rec);
  if (r != 0) {
    free(rec);
    set_errno_state(r);
    return -1;
  }
  return 0;
}

void qvn_thread_create_set_callbacks(void* (*create)(), void (*enter)(void*)) {
  // Hooks can't be replaced: once either one is set, another call aborts.
  if (g_create_hook.load() || g_enter_hook.load()) abort();
  g_create_hook.store(create);
  g_enter_hook.store(enter);
}

// ---------------------------------------------------------------- libraries

_qvn_dll_t_* qvn_dlopen(const char* name, int flags) {
  if (flags != 0) abort();
  if (!name) {
    qvn_set_last_error(QVN_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (void* h = dlopen(name, RTLD_LAZY)) return static_cast<_qvn_dll_t_*>(h);
  // A name that is not an absolute path gets a second chance as a prefix in the usual library
  // directories, so "libfoo.so" can find "/usr/lib/libfoo.so.1". Directories are tried in table
  // order and matches in glob's sorted order; the first one that loads wins. A pattern too long
  // for the buffer skips that directory.
  if (name[0] != '/') {
    static const char* const kDirs[] = {
        "/lib",       "/usr/lib",   "/usr/local/lib",        "/usr/lib32",
        "/lib64",     "/usr/lib64", "/lib/x86_64-linux-gnu", "/lib/i386-linux-gnu",
        "/usr/lib/x86_64-linux-gnu", "/usr/lib/i386-linux-gnu"};
    for (const char* dir : kDirs) {
      char pattern[128];
      int n = snprintf(pattern, sizeof pattern, "%s/%s*", dir, name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) continue;
      glob_t g{};
      if (glob(pattern, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
          if (void* h = dlopen(g.gl_pathv[i], RTLD_LAZY)) {
            globfree(&g);
            return static_cast<_qvn_dll_t_*>(h);
          }
        }
      }
      globfree(&g);
    }
  }
  qvn_set_last_error(QVN_ERROR_DLOPEN);
  return nullptr;
}

// Closing null succeeds without doing anything, while a failing dlclose prints the reason and
// aborts, so the only value returned is 0.
int qvn_dlclose(_qvn_dll_t_* dll) {
  if (!dll) return 0;
  if (dlclose(dll) != 0) {
    const char* why = dlerror();
    fprintf(stderr, "Problem %s: ", why ? why : "is not known");
    abort();
  }
  return 0;
}

void* qvn_dlsym(_qvn_dll_t_* dll, const char* name) {
  if (!dll || !name) {
    qvn_set_last_error(QVN_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return dlsym(dll, name);
}

// -------------------------------------------------------------- page blocks

void* qvn_alloc_memory(size_t size, unsigned long flags) {
  size_t page = page_size();
  // Keeps the rounding sum below from wrapping round to a small length.
  if (size > SIZE_MAX - kBlockHeader - page) {
    set_errno_state(ENOMEM);
    return nullptr;
  }
  // Rounds size plus header up to whole pages. With 4096-byte pages, 4064 bytes fit in one page
  // (4064 + 32 = 4096), while 4065 take two.
  size_t length = (size + kBlockHeader + page - 1) / page * page;
  int prot = PROT_READ | PROT_WRITE | ((flags & QVN_MEMORY_EXECUTABLE) ? PROT_EXEC : 0);
  void* p = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    set_errno_state(errno);
    return nullptr;
  }
  *static_cast<uint64_t*>(p) = length;
  return static_cast<char*>(p) + kBlockHeader;
}

int qvn_free_memory(void* block) {
  if (!block) return 0;
  // The block must come from qvn_alloc_memory: the length munmap needs is read from the header
  // just in front of it.
  char* base = static_cast<char*>(block) - kBlockHeader;
  size_t length = *reinterpret_cast<uint64_t*>(base);
  if (munmap(base, length) != 0) {
    set_errno_state(errno);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ module memory

bool check_modmapdir(const char* dir) {
  if (!dir || !*dir) return false;
  char path[1024];
  int n = snprintf(path, sizeof path, "%s/modmaptest.XXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return false;
  // The name is removed at once; the open descriptor keeps the file alive, so nothing stays in the
  // directory on any later path.
  unlink(path);
  bool ok = false;
  size_t page = page_size();
  if (ftruncate(fd, static_cast<off_t>(page)) == 0) {
    void* p = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      ok = true;
      munmap(p, page);
    }
  }
  close(fd);
  return ok;
}

namespace {
char g_modmapdir[1024];
bool g_modmapdir_found;
std::once_flag g_modmapdir_once;
}  // namespace

const char* qvn_find_modmapdir(const char* preferred) {
  // The search runs once per process and its outcome, failure included, is kept. Only the first
  // caller's preferred directory counts, and it ranks after the MODMAPDIR variable but before /tmp
  // and HOME.
  std::call_once(g_modmapdir_once, [preferred] {
    const char* candidates[] = {getenv("MODMAPDIR"), preferred, "/tmp", getenv("HOME")};
    for (const char* c : candidates) {
      if (c && strlen(c) < sizeof g_modmapdir && check_modmapdir(c)) {
        strcpy(g_modmapdir, c);
        g_modmapdir_found = true;
        return;
      }
    }
  });
  if (!g_modmapdir_found) {
    qvn_set_last_error(QVN_ERROR_NOMODMAPDIR);
    return nullptr;
  }
  return g_modmapdir;
}

_qvn_hmodmem_t_* qvn_modmem_alloc(size_t code, size_t data, size_t extra) {
  size_t page = page_size();
  // The sizes must be whole pages because qvn_modmem_prepare changes protection at the borders
  // between the parts, which lie in the order code, data, extra.
  if (code % page || data % page || extra % page) {
    set_errno_state(EINVAL);
    return nullptr;
  }
  auto* m = static_cast<_qvn_hmodmem_t_*>(calloc(1, sizeof(_qvn_hmodmem_t_)));
  if (!m) {
    set_errno_state(ENOMEM);
    return nullptr;
  }
  m->code_size = code;
  m->data_size = data;
  m->total_size = code + data + extra;
  // A total of zero skips mmap, which would reject it, and takes the failure path with EINVAL.
  void* p = m->total_size ? mmap(nullptr, m->total_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : MAP_FAILED;
  if (p == MAP_FAILED) {
    set_errno_state(m->total_size ? errno : EINVAL);
    free(m);
    return nullptr;
  }
  m->base = p;
  return m;
}

void* qvn_modmem_get(_qvn_hmodmem_t_* mem) { return mem->base; }

// Ends the writable phase: code becomes read and execute, data becomes read-only, and the extra
// part stays writable. The caller must have filled in code and data by then, since a later write
// to them faults.
int qvn_modmem_prepare(_qvn_hmodmem_t_* mem) {
  if (mem->code_size) {
    // If no earlier call has chosen a directory, this one settles the choice without a preferred
    // one.
    const char* dir = qvn_find_modmapdir(nullptr);
    if (!dir) return -1;
    char path[1100];
    snprintf(path, sizeof path, "%s/modmap.XXXXXX", dir);
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
      set_errno_state(errno);
      return -1;
    }
    unlink(path);
    const char* p = static_cast<const char*>(mem->base);
    size_t left = mem->code_size;
    while (left) {
      ssize_t w = write(fd, p, left);
      // A write may be interrupted or partial: EINTR repeats it, a short count moves p on, and a
      // count of zero is treated as EIO so the loop can't spin.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        set_errno_state(w < 0 ? errno : EIO);
        close(fd);
        return -1;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    // The file copy is mapped at the address the code already had, so pointers into it stay valid.
    // Going through a file means the code pages are never writable and executable together.
    if (munmap(mem->base, mem->code_size) != 0 ||
        mmap(mem->base, mem->code_size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
      set_errno_state(errno);
      close(fd);
      return -1;
    }
    // The mapping holds its own reference to the file, so the descriptor is no longer needed.
    close(fd);
  }
  if (mem->data_size &&
      mprotect(static_cast<char*>(mem->base) + mem->code_size, mem->data_size, PROT_READ) != 0) {
    set_errno_state(errno);
    return -1;
  }
  return 0;
}

void qvn_modmem_free(_qvn_hmodmem_t_* mem) {
  if (!mem) return;
  // One munmap covers the whole range, even after prepare has split it into separate mappings.
  if (munmap(mem->base, mem->total_size) != 0) abort();
  free(mem);
}

// ------------------------------------------------------------------ strings

char* qvn_strndup(const char* text, size_t n) {
  // Reads at most n bytes, so text needs no terminator within them; the copy always gets one.
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) {
    set_errno_state(ENOMEM);
    return nullptr;
  }
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// ------------------------------------------------------------------- base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Encodes 1 to 3 bytes as four characters, with '=' for the missing ones. The single byte "M"
// (0x4D) gives v = 0x4D0000, whose top two 6-bit values 19 and 16 make "TQ==".
size_t encode_group(const unsigned char* in, size_t n, char* out) {
  uint32_t v = static_cast<uint32_t>(in[0]) << 16;
  if (n > 1) v |= static_cast<uint32_t>(in[1]) << 8;
  if (n > 2) v |= in[2];
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = n > 2 ? kAlphabet[v & 63] : '=';
  return 4;
}
}  // namespace

bool isbase64(int c) { return b64_value(c) >= 0; }

size_t get_base64_size(size_t n, bool mime) {
  size_t size = (n + 2) / 3 * 4 + 1;
  // Adds a CR LF pair for each started line of 57 input bytes, plus two spare bytes. For n = 58
  // that is 81 + 2 * 2 + 2 = 87.
  if (mime) size += 2 * ((n + 56) / 57) + 2;
  return size;
}

bool encode_base64(const char* data, size_t n, char* out, size_t cap, size_t* out_len) {
  if (out_len) *out_len = 0;
  // A null out is accepted only with cap 0, which turns the call into a size query: it returns
  // false with the required capacity in out_len.
  if (!data || (!out && cap) || !out_len) return false;
  size_t needed = (n + 2) / 3 * 4 + 2;
  if (cap < needed) {
    *out_len = needed;
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) o += encode_group(in + i, n - i < 3 ? n - i : 3, out + o);
  out[o] = '\0';
  *out_len = o + 1;
  return true;
}

// Decodes text, skipping white space. A foreign character is skipped too, but makes the result
// false while the bytes decoded around it are still written and counted. The output gets no
// terminator.
bool decode_base64(const char* text, size_t n, char* out, size_t cap, size_t* out_len) {
  if (!text || (!out && cap) || !out_len) return false;
  *out_len = 0;
  // A length of -1 means that text is null-terminated.
  if (n == static_cast<size_t>(-1)) n = strlen(text);
  size_t needed = (n + 3) / 4 * 3;
  if (cap < needed) {
    // The quick bound counts padding as data, so a smaller buffer gets a closer look. For "TQ=="
    // the bound is 3, but without the two '=' m is 2 and exact is 1, so a one-byte buffer will do.
    size_t m = n;
    while (m && text[m - 1] == '=') --m;
    size_t exact = m / 4 * 3 + (m % 4 ? m % 4 - 1 : 0);
    if (cap < exact) {
      *out_len = exact;
      return false;
    }
  }
  bool valid = true;
  size_t produced = 0;
  int group[4];
  int count = 0, pads = 0;
  for (size_t i = 0; i < n; ++i) {
    int c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int v = b64_value(c);
    if (c == '=') {
      ++pads;
      // Padding fills its place with zero bits so that the group still reaches four entries; pads
      // later decides how many bytes are real.
      group[count++] = 0;
    } else if (v < 0) {
      valid = false;
      continue;
    } else {
      if (pads) break;  // data after padding: the padding ended it
      group[count++] = v;
    }
    // Bytes are produced only from full groups of four, padding included.
    if (count < 4) continue;
    uint32_t w = static_cast<uint32_t>(group[0]) << 18 | static_cast<uint32_t>(group[1]) << 12 |
                 static_cast<uint32_t>(group[2]) << 6 | static_cast<uint32_t>(group[3]);
    size_t bytes = pads == 0 ? 3 : pads == 1 ? 2 : pads == 2 ? 1 : 0;
    if (pads > 2 || (pads && (text[i] != '=')) || produced + bytes > cap) break;
    // Takes bytes from the top of the 24 bits. "TQ==" gives w = 0x4D0000 and one byte, 0x4D.
    for (size_t b = 0; b < bytes; ++b) out[produced++] = static_cast<char>((w >> (16 - 8 * b)) & 0xFF);
    count = 0;
    if (pads) break;
  }
  *out_len = produced;
  return valid;
}

bool encode_base64_mime_compliant(const char* data, size_t n, char* out, size_t cap) {
  if (!data || !out || cap < get_base64_size(n, true)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  // 57 bytes make exactly 76 characters, and as 57 is a multiple of 3, padding can occur only in
  // the last line. That line ends in CR LF too; empty input yields just the terminator.
  for (size_t line = 0; line < n; line += 57) {
    size_t end = line + 57 < n ? line + 57 : n;
    for (size_t i = line; i < end; i += 3) o += encode_group(in + i, end - i < 3 ? end - i : 3, out + o);
    out[o++] = '\r';
    out[o++] = '\n';
  }
  out[o] = '\0';
  return true;
}
