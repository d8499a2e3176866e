// Stand-in page library of the web interface, for tests only: the three
// calls of the real library with a trivial page rule (see README.md). It
// keeps no state beyond the initialisation and reads nothing but the page
// file and the ini file it is given.
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" void log_tolvaapi(const char* text);  // exported by the program

namespace {

typedef ssize_t (*read_fn)(void*, void*, size_t);
typedef ssize_t (*write_fn)(void*, const void*, size_t);
typedef void (*header_fn)(void*, const char*, size_t);

// Set by init and cleared by fini, and atomic because pages may run on other threads. g_ini has no
// such protection, so init must not run while a page does.
std::atomic<bool> g_ready{false};
std::string g_ini;

// The request's environment wins over STANDIN_INI, which wins over the process environment. The
// '=' test keeps PATH from matching PATH_INFO. The pointer is borrowed from whichever source had
// the name.
const char* env_value(char** envp, const std::string& name) {
  for (char** e = envp; e && *e; ++e)
    if (strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') return *e + name.size() + 1;
  if (name == "STANDIN_INI") return g_ini.c_str();
  return getenv(name.c_str());
}

// Replaces ${NAME} by its value, or by nothing when it is unset; "a ${X} b" with X=1 becomes "a 1
// b". Inserted text is not expanded again, and an unclosed "${" is copied as it stands.
std::string expand(const std::string& line, char** envp) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = line.find("${", i);
    size_t end = start == std::string::npos ? std::string::npos : line.find('}', start);
    if (end == std::string::npos) {
      out += line.substr(i);
      break;
    }
    out += line.substr(i, start - i);
    const char* v = env_value(envp, line.substr(start + 2, end - start - 2));
    if (v) out += v;
    i = end + 1;
  }
  return out;
}

// One space after the word is dropped: "#!status 404" leaves "404" in rest.
bool starts(const std::string& line, const char* word, std::string* rest) {
  size_t n = strlen(word);
  if (line.compare(0, n, word) != 0) return false;
  *rest = line.size() > n && line[n] == ' ' ? line.substr(n + 1) : line.substr(n);
  return true;
}

// The length must lie between 1 byte and 16 MiB, and a single read has to deliver it in full;
// otherwise the body counts as empty.
std::string page_body(read_fn read, void* ctx, char** envp) {
  const char* cl = env_value(envp, "CONTENT_LENGTH");
  long n = cl ? strtol(cl, nullptr, 10) : 0;
  if (n <= 0 || n > 16 * 1024 * 1024) return "";
  std::string body(static_cast<size_t>(n), '\0');
  if (read(ctx, body.data(), body.size()) != n) return "";
  return body;
}

}  // namespace

// A null or unreadable ini file still counts as success; a line beginning with standin_init=fail
// makes the call return 1 and leaves the library not ready.
extern "C" int tolvaapi_init(int, const char* ini) {
  g_ini = ini ? ini : "";
  FILE* f = ini ? fopen(ini, "r") : nullptr;
  bool fail = false;
  if (f) {
    char line[512];
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "standin_init=fail", 17) == 0) fail = true;
    fclose(f);
  }
  g_ready = !fail;
  return fail ? 1 : 0;
}

extern "C" void tolvaapi_fini() { g_ready = false; }

extern "C" const char* tolvaapi_exec2(const char* path, read_fn read, void* read_ctx, write_fn write, void* write_ctx,
                                      header_fn header, void* header_ctx, char** envp, int* status, int) {
  // The returned text points into this string, so it stays valid until the next call on the same
  // thread.
  static thread_local std::string error;
  if (!g_ready) {
    *status = 500;
    return "libvemoraphp stand-in: not initialised";
  }
  FILE* f = fopen(path, "r");
  if (!f) {
    *status = 404;
    error = std::string("libvemoraphp stand-in: cannot open page ") + path;
    return error.c_str();
  }
  const char* type = "Content-Type: text/html";
  header(header_ctx, type, strlen(type));
  const char* mark = "X-Page-Library: stand-in";
  header(header_ctx, mark, strlen(mark));
  // Drops the message an earlier page may have left on this thread; an empty string becomes the
  // null result at the end.
  error.clear();
  // Output is gathered here and written once after the last line, while headers go to the callback
  // as they are met. A #!header line anywhere in the page therefore still precedes the body.
  std::string out, rest;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (starts(line, "#!status", &rest)) {
      *status = atoi(rest.c_str());
    } else if (starts(line, "#!header", &rest)) {
      header(header_ctx, rest.data(), rest.size());
    } else if (starts(line, "#!log", &rest)) {
      log_tolvaapi(rest.c_str());
    } else if (starts(line, "#!error", &rest)) {
      error = rest;
    } else if (line == "#!env") {
      for (char** e = envp; e && *e; ++e) out += std::string(*e) + "\n";
    } else if (line == "#!body") {
      out += page_body(read, read_ctx, envp);
    } else {
      out += expand(line, envp) + "\n";
    }
  }
  fclose(f);
  write(write_ctx, out.data(), out.size());
  return error.empty() ? nullptr : error.c_str();
}
