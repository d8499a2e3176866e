// Text pieces of the milter agent: envelope addresses, host descriptions,
// the Received value and the header values pushed back to the mail server.
// Pure functions over their arguments; they never log and never touch the
// connection's files.
#include "tolva_smfi/mffi_text.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/xalloc.h"

// The search for '>' starts after the '<', so a stray '>' in front does no harm: "a>b <c@d>
// SIZE=9" gives "c@d". text must not be null.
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
  // NI_NUMERICHOST formats the address without a name server query, so this step does not wait on
  // the network.
  if (len == 0 || getnameinfo(addr, len, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0)
    return xstrdup(host);
  char* out = nullptr;
  xasprintf(&out, "%s [%s]", host, numeric);
  return out;
}

namespace {

// Taking an unsigned char matters: bytes from 0x80 up, as in UTF-8 text, would be negative as
// plain signed char and count as control characters.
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
  // Only helo and host pass through printable; local_host and date are inserted as given.
  const std::string h = printable(helo ? helo : "unknown");
  const std::string d = printable(host ? host : "");
  snprintf(out, size, "from %s (%s)\r\n\tby %s (tolva_smfi); %s", h.c_str(), d.c_str(), local_host, date);
}

// Traced: "a\r\n\r\nb\n" drops every CR, skips the first LF because another follows, turns the
// second into LF plus TAB and skips the last, giving "a\n\tb".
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
      // A fold that already has its blank or tab keeps it; a second one would change the value.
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
    // The length test comes first so that a mere prefix such as "uni:" does not match. A bare path
    // containing a colon also ends here, as the text before the colon is taken for a type.
    if (!((n == 4 && strncmp(spec, "unix", 4) == 0) || (n == 5 && strncmp(spec, "local", 5) == 0)))
      return nullptr;
    path = colon + 1;
  }
  return *path ? path : nullptr;
}

int mffi_socket_mode(const char* text) {
  // Four digits at most also keep the sum below far from overflowing.
  if (!text || !*text || strlen(text) > 4) return -1;
  int mode = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '7') return -1;
    mode = mode * 8 + (*p - '0');
  }
  // "0660" passes; "0440" lacks owner write, and "0664" and "1660" have bits outside 0770.
  if ((mode & 0600) != 0600 || (mode & ~0770) != 0) return -1;
  return mode;
}

// These tests must accept exactly what mffi_socket_mode accepts. The first failing one names the
// reason, so "1777" reports the special bit, not the rights of every user.
const char* mffi_socket_mode_problem(const char* text) {
  if (!text || !*text) return "is empty";
  if (strlen(text) > 4 || strspn(text, "01234567") != strlen(text)) return "is no octal mode";
  const int mode = (int)strtol(text, nullptr, 8);
  if (mode & 07000) return "sets a special bit (set-user-id, set-group-id or sticky)";
  if (mode & 0007) return "gives every user rights";
  if ((mode & 0600) != 0600) return "does not let the owner read and write";
  return nullptr;
}

const char* mffi_socket_problem(const char* spec) {
  // One buffer per thread; the precisions in the formats keep each message within it.
  static thread_local char text[320];
  const char* colon = strchr(spec, ':');
  const size_t n = colon ? (size_t)(colon - spec) : 0;
  if (!colon || (n == 4 && strncmp(spec, "unix", 4) == 0) || (n == 5 && strncmp(spec, "local", 5) == 0)) {
    const char* path = colon ? colon + 1 : spec;
    if (!*path) return "empty socket path";
    // A path of exactly the array's size is refused too, since the terminating zero needs a byte.
    if (strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
      snprintf(text, sizeof text, "socket path too long: %.200s", path);
      return text;
    }
    return nullptr;
  }
  const std::string type(spec, (size_t)(colon - spec));
  if (type != "inet" && type != "inet6") {
    snprintf(text, sizeof text, "unknown socket type %.100s", type.c_str());
    return text;
  }
  const char* at = strchr(colon + 1, '@');
  // "inet:8891@localhost" splits into port "8891" and host "localhost"; without '@' the rest is
  // all port.
  const std::string port(colon + 1, at ? (size_t)(at - colon - 1) : strlen(colon + 1));
  char* end = nullptr;
  const long number = strtol(port.c_str(), &end, 10);
  const bool numeric = !port.empty() && *end == '\0';
  // Text that is not wholly a number is looked up as a TCP service name.
  if (port.empty() || (numeric && (number < 1 || number > 65535)) ||
      (!numeric && !getservbyname(port.c_str(), "tcp"))) {
    snprintf(text, sizeof text, "unknown port %.100s", port.c_str());
    return text;
  }
  if (!at || !at[1]) return nullptr;
  unsigned char addr[sizeof(in6_addr)];
  const int family = type == "inet" ? AF_INET : AF_INET6;
  // A literal address is settled here; only a name goes on to the resolver, which may block. The
  // family hint refuses a name with no address of the requested type.
  if (inet_pton(family, at + 1, addr) == 1) return nullptr;
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(at + 1, nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return nullptr;
  }
  snprintf(text, sizeof text, "unknown host %.200s", at + 1);
  return text;
}

const char* mffi_socket_dir_problem(uid_t owner, gid_t group, mode_t mode, uid_t mta_uid, gid_t gid) {
  if (!S_ISDIR(mode)) return "not a directory";
  // The owner counts even without the write bit, because an owner can change the mode. Comparing
  // mta_uid with -1 first keeps "none" from matching an owner with that same value.
  if (owner != 0 && (mta_uid == (uid_t)-1 || owner != mta_uid)) return "owned by another user";
  if (mode & S_IWOTH) return "writable by every user";
  if ((mode & S_IWGRP) && group != 0 && (gid == (gid_t)-1 || group != gid)) return "writable by another group";
  return nullptr;
}
