// Stand-in Dazuko device library for the tests: each registration is a
// connection to the Unix stream socket /dev/dazuko, spoken to in text lines
// (README.md); the delivered agent runs on fanotify instead. Owns the
// registration's socket and receive buffer and every access it hands out
// until it is returned. It never decides an access itself and never blocks
// a signal: a signal during a wait ends the call with EINTR, and the
// outstanding request is remembered so that the next call goes on waiting.
#include "dazuko.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kDevice = "/dev/dazuko";
constexpr size_t kMaxLine = 16384;

}  // namespace

struct dazuko_id {
  int fd = -1;
  std::string in;            // bytes received after the last whole line
  bool get_pending = false;  // a GET was sent and its ACCESS has not come
};

namespace {

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// The next whole line without its newline; false with errno on failure
// (EINTR when a signal came, EPIPE when the device closed).
bool read_line(dazuko_id* id, std::string* line) {
  for (;;) {
    size_t nl = id->in.find('\n');
    if (nl != std::string::npos) {
      line->assign(id->in, 0, nl);
      id->in.erase(0, nl + 1);
      return true;
    }
    if (id->in.size() > kMaxLine) {
      errno = EPROTO;
      return false;
    }
    char chunk[4096];
    ssize_t n = recv(id->fd, chunk, sizeof chunk, 0);
    if (n < 0) return false;  // EINTR included: the caller sees it
    if (n == 0) {
      errno = EPIPE;
      return false;
    }
    id->in.append(chunk, (size_t)n);
  }
}

// Sends one request line and reads "OK" or "ERR <errno>".
int transact(dazuko_id* id, const std::string& request) {
  if (!id || id->fd < 0) {
    errno = EINVAL;
    return -1;
  }
  if (!send_all(id->fd, request)) return -1;
  std::string line;
  for (;;) {
    if (read_line(id, &line)) break;
    if (errno != EINTR) return -1;
  }
  if (line == "OK") return 0;
  if (line.compare(0, 4, "ERR ") == 0) {
    int e = atoi(line.c_str() + 4);
    errno = e > 0 ? e : EIO;
  } else {
    errno = EPROTO;
  }
  return -1;
}

// Bytes that would break a line or a field travel as %XX.
std::string escape(const char* text) {
  std::string out;
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (*p <= 0x20 || *p == '%' || *p >= 0x7f) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", *p);
      out += hex;
    } else {
      out += (char)*p;
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(const char* text, std::string* out) {
  out->clear();
  for (const char* p = text; *p; p++) {
    if (*p != '%') {
      *out += *p;
      continue;
    }
    int hi = hexval(p[1]), lo = hi < 0 ? -1 : hexval(p[2]);
    if (lo < 0) return false;
    char c = (char)(hi * 16 + lo);
    if (c == 0) return false;
    *out += c;
    p += 2;
  }
  return true;
}

// "ACCESS <id> <event> <flags> <uid> <pid> <path>"
dazuko_access* parse_access(const std::string& line) {
  unsigned long number;
  int event, flags, pid, used = 0;
  unsigned uid;
  if (sscanf(line.c_str(), "ACCESS %lu %d %d %u %d %n", &number, &event, &flags, &uid, &pid, &used) != 5 ||
      used <= 0)
    return nullptr;
  std::string path;
  if (!unescape(line.c_str() + used, &path) || path.empty()) return nullptr;
  auto* acc = static_cast<dazuko_access*>(calloc(1, sizeof(dazuko_access)));
  if (!acc) return nullptr;
  acc->filename = strdup(path.c_str());
  if (!acc->filename) {
    free(acc);
    return nullptr;
  }
  acc->id = number;
  acc->fd = -1;  // the accesses are made up: only a name to open
  acc->event = event;
  acc->flags = flags;
  acc->uid = uid;
  acc->pid = pid;
  return acc;
}

void free_access(dazuko_access* acc) {
  if (!acc) return;
  free(acc->filename);
  free(acc);
}

}  // namespace

extern "C" int dazukoRegister_TS(dazuko_id_t** out, const char* group_name, const char* mode) {
  if (!out || !group_name || !*group_name || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "r+") != 0)) {
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, kDevice);
  int rc;
  do rc = connect(fd, (sockaddr*)&addr, sizeof addr);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  auto* id = new dazuko_id;
  id->fd = fd;
  if (transact(id, "REGISTER " + escape(group_name) + " " + mode + "\n") != 0) {
    int e = errno;
    close(fd);
    delete id;
    errno = e;
    return -1;
  }
  *out = id;
  return 0;
}

extern "C" int dazukoSetAccessMask_TS(dazuko_id_t* id, unsigned long mask) {
  return transact(id, "MASK " + std::to_string(mask) + "\n");
}

extern "C" int dazukoAddIncludePath_TS(dazuko_id_t* id, const char* path) {
  if (!path || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  return transact(id, "INCLUDE " + escape(path) + "\n");
}

extern "C" int dazukoAddExcludePath_TS(dazuko_id_t* id, const char* path) {
  if (!path || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  return transact(id, "EXCLUDE " + escape(path) + "\n");
}

extern "C" int dazukoGetAccess_TS(dazuko_id_t* id, dazuko_access** acc) {
  if (!id || id->fd < 0 || !acc) {
    errno = EINVAL;
    return -1;
  }
  *acc = nullptr;
  if (!id->get_pending) {
    if (!send_all(id->fd, "GET\n")) return -1;
    id->get_pending = true;
  }
  std::string line;
  if (!read_line(id, &line)) return -1;
  id->get_pending = false;
  if (line.compare(0, 4, "ERR ") == 0) {
    int e = atoi(line.c_str() + 4);
    errno = e > 0 ? e : EIO;
    return -1;
  }
  *acc = parse_access(line);
  if (!*acc) {
    errno = EPROTO;
    return -1;
  }
  return 0;
}

extern "C" int dazukoReturnAccess_TS(dazuko_id_t* id, dazuko_access** acc) {
  if (!acc || !*acc) {
    errno = EINVAL;
    return -1;
  }
  std::string request = "RETURN " + std::to_string((*acc)->id) + " " + ((*acc)->deny ? "1" : "0") + "\n";
  free_access(*acc);
  *acc = nullptr;
  return transact(id, request);
}

extern "C" int dazukoUnregister_TS(dazuko_id_t** id) {
  if (!id || !*id) {
    errno = EINVAL;
    return -1;
  }
  dazuko_id* reg = *id;
  *id = nullptr;
  int rc = send_all(reg->fd, "UNREGISTER\n") ? 0 : -1;
  std::string line;
  while (rc == 0) {
    if (!read_line(reg, &line)) {
      if (errno == EINTR) continue;
      rc = -1;
    } else if (line.compare(0, 7, "ACCESS ") == 0) {
      continue;  // handed out before the device saw us go; the device settles it
    } else if (line != "OK") {
      errno = EPROTO;
      rc = -1;
    } else {
      break;
    }
  }
  int e = errno;
  close(reg->fd);
  delete reg;
  errno = e;
  return rc;
}
