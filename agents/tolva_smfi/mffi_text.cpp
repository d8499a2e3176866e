// Text pieces of the milter agent: envelope addresses, host descriptions,
// the Received value and the header values pushed back to the mail server.
// Pure functions over their arguments; they never log and never touch the
// connection's files.
#include "tolva_smfi/mffi_text.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "misc/xalloc.h"

char* getmail(const char* text) {
  const char* open = strchr(text, '<');
  const char* close = open ? strchr(open + 1, '>') : nullptr;
  if (!close) return xstrdup(text);
  return xstrndup(open + 1, (size_t)(close - open - 1));
}

char* mffi_host_description(const char* host, const sockaddr* addr) {
  if (!host) host = "";
  socklen_t len = 0;
  if (addr && addr->sa_family == AF_INET) len = sizeof(sockaddr_in);
  if (addr && addr->sa_family == AF_INET6) len = sizeof(sockaddr_in6);
  char numeric[128];
  if (len == 0 || getnameinfo(addr, len, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0)
    return xstrdup(host);
  char* out = nullptr;
  xasprintf(&out, "%s [%s]", host, numeric);
  return out;
}

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string printable(const char* text) {
  std::string s(text);
  for (char& c : s)
    if (is_control((unsigned char)c)) c = '?';
  return s;
}

}  // namespace

void mffi_received_value(char* out, size_t size, const char* helo, const char* host, const char* local_host,
                         const char* date) {
  if (size == 0) return;
  const std::string h = printable(helo ? helo : "unknown");
  const std::string d = printable(host ? host : "");
  snprintf(out, size, "from %s (%s)\r\n\tby %s (tolva_smfi); %s", h.c_str(), d.c_str(), local_host, date);
}

char* mffi_header_value(const char* value) {
  std::string s;
  for (const char* p = value; *p; ++p) {
    const unsigned char c = (unsigned char)*p;
    if (c == '\r') continue;
    if (c == '\n') {
      // Drop line breaks that end the value or stand before another break:
      // they would end the header block or leave an empty fold.
      const char* q = p + 1;
      while (*q == '\r') ++q;
      if (*q == '\0' || *q == '\n') continue;
      s.push_back('\n');
      if (*q != ' ' && *q != '\t') s.push_back('\t');
      continue;
    }
    s.push_back(c != '\t' && is_control(c) ? ' ' : (char)c);
  }
  return xstrdup(s.c_str());
}

const char* mffi_socket_file(const char* spec) {
  const char* path = spec;
  if (const char* colon = strchr(spec, ':')) {
    const size_t n = (size_t)(colon - spec);
    if (!((n == 4 && strncmp(spec, "unix", 4) == 0) || (n == 5 && strncmp(spec, "local", 5) == 0)))
      return nullptr;
    path = colon + 1;
  }
  return *path ? path : nullptr;
}

int mffi_socket_mode(const char* text) {
  if (!text || !*text || strlen(text) > 4) return -1;
  int mode = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '7') return -1;
    mode = mode * 8 + (*p - '0');
  }
  if ((mode & 0600) != 0600 || (mode & ~0770) != 0) return -1;
  return mode;
}
