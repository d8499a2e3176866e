// Socket address chains: resolved inet addresses, Unix addresses (with
// abstract names), raw forms, text forms, comparison, copies and the CRC of
// an address. A chain belongs to whoever created it; a failed copy leaves
// nothing allocated. Text forms never write past the caller's buffer.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/buffer.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace {

void set_errno_state(int e) { qvn_set_errno(QVN_ETYPE_ERRNO, e); }

// A null node and a node without an address both count as AF_UNSPEC, so callers can compare or
// switch on the family without checking first.
int address_family(const _qvn_sockaddr_t_* node) {
  return node && node->address ? node->address->sa_family : AF_UNSPEC;
}

void empty(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
}

}  // namespace

// A new node over a copy of the system address; null with ENOMEM.
_qvn_sockaddr_t_* qvn_sockaddr_from_system(const struct sockaddr* sa, socklen_t len, int type, int protocol) {
  auto* node = static_cast<_qvn_sockaddr_t_*>(calloc(1, sizeof(_qvn_sockaddr_t_)));
  // malloc may return null for a size of 0, which would look like running out of memory, so at
  // least one byte is requested.
  void* copy = malloc(len ? len : 1);
  if (!node || !copy) {
    // Either allocation may be the one that failed; free ignores the null one.
    free(node);
    free(copy);
    set_errno_state(ENOMEM);
    return nullptr;
  }
  memcpy(copy, sa, len);
  node->address = static_cast<struct sockaddr*>(copy);
  node->length = len;
  // The family is read only if the length covers it. calloc left next null, so the new node is
  // already a complete chain of one.
  node->family = len >= sizeof(sa_family_t) ? sa->sa_family : 0;
  node->type = type;
  node->protocol = protocol;
  return node;
}

// When both are set, INET6 wins over INET4 and STREAM over DGRAM. The chain keeps the resolver's
// order, and one host may yield several nodes.
_qvn_sockaddr_t_* qvn_sockaddr_create_inet(const char* host, unsigned port, unsigned flags) {
  struct addrinfo hints = {};
  if (flags & QVN_ADDR_INET6) hints.ai_family = AF_INET6;
  else if (flags & QVN_ADDR_INET4) hints.ai_family = AF_INET;
  if (flags & QVN_ADDR_PASSIVE) hints.ai_flags |= AI_PASSIVE;
  if (flags & QVN_ADDR_NUMERIC) hints.ai_flags |= AI_NUMERICHOST;
  if (flags & QVN_ADDR_STREAM) hints.ai_socktype = SOCK_STREAM;
  else if (flags & QVN_ADDR_DGRAM) hints.ai_socktype = SOCK_DGRAM;
  std::string service = std::to_string(port);
  struct addrinfo* res = nullptr;
  // Without flags the resolver gets no hints at all and uses its own defaults, which need not be
  // the same as those of a zeroed structure.
  int rc = getaddrinfo(host, service.c_str(), flags ? &hints : nullptr, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that the real cause is in errno; other codes are the resolver's own and
    // are stored under their own error type.
    if (rc == EAI_SYSTEM) set_errno_state(errno);
    else qvn_set_errno(QVN_ETYPE_RESOLVER, rc);
    return nullptr;
  }
  if (!res) abort();
  _qvn_sockaddr_t_* head = nullptr;
  // tail is the address of the pointer to fill next, first head and then the last node's next, so
  // the first node needs no special case.
  _qvn_sockaddr_t_** tail = &head;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    _qvn_sockaddr_t_* node = qvn_sockaddr_from_system(ai->ai_addr, ai->ai_addrlen, ai->ai_socktype, ai->ai_protocol);
    if (!node) {
      // The partial chain ends in null after each step, so it can be destroyed as it stands.
      qvn_sockaddr_destroy(head);
      freeaddrinfo(res);
      return nullptr;
    }
    // The node holds its own copy of the address, so the resolver's list can be freed once the
    // loop is done.
    node->family = ai->ai_family;
    *tail = node;
    tail = &node->next;
  }
  freeaddrinfo(res);
  return head;
}

_qvn_sockaddr_t_* qvn_sockaddr_create_inet4(const char* host, unsigned port) {
  return qvn_sockaddr_create_inet(host, port, QVN_ADDR_INET4);
}

_qvn_sockaddr_t_* qvn_sockaddr_create_inet6(const char* host, unsigned port) {
  return qvn_sockaddr_create_inet(host, port, QVN_ADDR_INET6);
}

_qvn_sockaddr_t_* qvn_sockaddr_create_unix(const char* path) {
  struct sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  un.sun_path[0] = path[0];
  // The first byte was copied separately because an abstract name starts with a zero byte, at
  // which strncpy would stop. On Linux sun_path has 108 bytes, so 1 + 106 leaves the last one
  // zero. The node spans the whole structure, as qvn_sockaddr_get_unix_str requires.
  strncpy(un.sun_path + 1, path + 1, 106);
  _qvn_sockaddr_t_* node = qvn_sockaddr_from_system(reinterpret_cast<struct sockaddr*>(&un), sizeof un, 0, 0);
  if (node) node->family = 0;  // a Unix node carries no socket kind of its own
  return node;
}

// The two lowest bits of kind choose the family and bits 8 and 9 the socket type: 0x100 added to
// the family gives SOCK_STREAM, 0x200 SOCK_DGRAM. The port is in host order, while raw inet
// addresses must already be in network order. A Unix path has no use for the port.
_qvn_sockaddr_t_* qvn_sockaddr_set(const void* raw, unsigned port, int kind) {
  if (!raw) {
    qvn_set_last_error(10);
    return nullptr;
  }
  int type = 0;
  switch ((kind >> 8) & 3) {
    case 1: type = SOCK_STREAM; break;
    case 2: type = SOCK_DGRAM; break;
    default: break;
  }
  switch (kind & 3) {
    case QVN_FAMILY_INET: {
      struct sockaddr_in in = {};
      in.sin_family = AF_INET;
      in.sin_port = htons((uint16_t)port);
      memcpy(&in.sin_addr, raw, 4);
      return qvn_sockaddr_from_system(reinterpret_cast<struct sockaddr*>(&in), sizeof in, type, 0);
    }
    case QVN_FAMILY_INET6: {
      struct sockaddr_in6 in6 = {};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons((uint16_t)port);
      memcpy(&in6.sin6_addr, raw, 16);
      return qvn_sockaddr_from_system(reinterpret_cast<struct sockaddr*>(&in6), sizeof in6, type, 0);
    }
    case QVN_FAMILY_UNIX: {
      struct sockaddr_un un = {};
      un.sun_family = AF_UNIX;
      // raw is a zero-terminated path here. Copying at most 107 bytes keeps a terminator in
      // Linux's 108-byte field.
      strncpy(un.sun_path, static_cast<const char*>(raw), 107);
      return qvn_sockaddr_from_system(reinterpret_cast<struct sockaddr*>(&un), sizeof un, type, 0);
    }
    default:
      set_errno_state(EAFNOSUPPORT);
      return nullptr;
  }
}

int qvn_sockaddr_get_family(const _qvn_sockaddr_t_* node) {
  switch (address_family(node)) {
    case AF_INET: return QVN_FAMILY_INET;
    case AF_INET6: return QVN_FAMILY_INET6;
    case AF_UNIX: return QVN_FAMILY_UNIX;
    default: return -1;
  }
}

// The result points into the node and lives only as long as it does. The address bytes stay in
// network order, while the port is converted to host order and written only on success.
const void* qvn_sockaddr_get_inet4_raw(const _qvn_sockaddr_t_* node, unsigned* port) {
  if (address_family(node) != AF_INET) {
    qvn_set_last_error(10);
    return nullptr;
  }
  auto* in = reinterpret_cast<const struct sockaddr_in*>(node->address);
  if (port) *port = ntohs(in->sin_port);
  return &in->sin_addr;
}

const void* qvn_sockaddr_get_inet6_raw(const _qvn_sockaddr_t_* node, unsigned* port) {
  if (address_family(node) != AF_INET6) {
    qvn_set_last_error(10);
    return nullptr;
  }
  auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(node->address);
  if (port) *port = ntohs(in6->sin6_port);
  return &in6->sin6_addr;
}

// Points into the node as well. An abstract name begins with a zero byte, so it reads as an empty
// string unless the caller looks past that byte.
const char* qvn_sockaddr_get_unix_raw(const _qvn_sockaddr_t_* node) {
  if (address_family(node) != AF_UNIX) {
    set_errno_state(EAFNOSUPPORT);
    return nullptr;
  }
  return reinterpret_cast<const struct sockaddr_un*>(node->address)->sun_path;
}

// The raw getter checks the family and delivers the port. A buffer too small for the text makes
// inet_ntop fail, and the port may already have been written by then.
static char* inet_str(const _qvn_sockaddr_t_* node, int family, char* buffer, size_t size, unsigned* port) {
  const void* raw = family == AF_INET ? qvn_sockaddr_get_inet4_raw(node, port) : qvn_sockaddr_get_inet6_raw(node, port);
  if (!raw) {
    empty(buffer, size);
    return nullptr;
  }
  if (!inet_ntop(family, raw, buffer, (socklen_t)size)) {
    set_errno_state(errno);
    empty(buffer, size);
    return nullptr;
  }
  return buffer;
}

char* qvn_sockaddr_get_inet4_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size, unsigned* port) {
  return inet_str(node, AF_INET, buffer, size, port);
}

char* qvn_sockaddr_get_inet6_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size, unsigned* port) {
  return inet_str(node, AF_INET6, buffer, size, port);
}

char* qvn_sockaddr_get_unix_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size) {
  // The whole structure must be there, since the scan of sun_path below may run to its end.
  if (address_family(node) != AF_UNIX || node->length != sizeof(struct sockaddr_un)) {
    set_errno_state(EAFNOSUPPORT);
    empty(buffer, size);
    return nullptr;
  }
  const char* path = reinterpret_cast<const struct sockaddr_un*>(node->address)->sun_path;
  // A path may fill sun_path without a terminator, so its length is bounded by strnlen. A text
  // longer than the buffer is cut and still counts as success.
  if (size) snprintf(buffer, size, "%.*s", (int)strnlen(path, sizeof(sockaddr_un::sun_path)), path);
  return buffer;
}

// port is left untouched for a Unix address, so callers should set it beforehand if they read it
// regardless.
char* qvn_sockaddr_get_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size, unsigned* port) {
  switch (address_family(node)) {
    case AF_INET: return qvn_sockaddr_get_inet4_str(node, buffer, size, port);
    case AF_INET6: return qvn_sockaddr_get_inet6_str(node, buffer, size, port);
    case AF_UNIX: return qvn_sockaddr_get_unix_str(node, buffer, size);
    default:
      set_errno_state(EAFNOSUPPORT);
      empty(buffer, size);
      return nullptr;
  }
}

uint32_t qvn_sockaddr_get_address_length(const _qvn_sockaddr_t_* node) { return node->length; }

// Covers the address bytes alone, so the same host with ports 80 and 443 gives one value. Any
// other family, or a null node, gives 0.
uint32_t qvn_sockaddr_get_safe_crc32(const _qvn_sockaddr_t_* node) {
  switch (address_family(node)) {
    case AF_INET: return c_crc32(qvn_sockaddr_get_inet4_raw(node, nullptr), 4, 0);
    case AF_INET6: return c_crc32(qvn_sockaddr_get_inet6_raw(node, nullptr), 16, 0);
    default: return 0;
  }
}

_qvn_sockaddr_t_* qvn_sockaddr_get_next(const _qvn_sockaddr_t_* node) { return node ? node->next : nullptr; }

// Copies each node with its own address, in order. Null is the result for an empty chain as well
// as for a failure, and only the failure sets the error state.
_qvn_sockaddr_t_* qvn_sockaddr_copy(const _qvn_sockaddr_t_* chain) {
  _qvn_sockaddr_t_* head = nullptr;
  _qvn_sockaddr_t_** tail = &head;
  for (const _qvn_sockaddr_t_* n = chain; n; n = n->next) {
    _qvn_sockaddr_t_* c = qvn_sockaddr_from_system(n->address, n->length, n->type, n->protocol);
    if (!c) {
      qvn_sockaddr_destroy(head);
      return nullptr;
    }
    // The new node took its family from the address; a node from qvn_sockaddr_create_unix has 0
    // there, which this line carries over.
    c->family = n->family;
    *tail = c;
    tail = &c->next;
  }
  return head;
}

int qvn_sockaddr_cmp(const _qvn_sockaddr_t_* a, const _qvn_sockaddr_t_* b) {
  int fa = address_family(a), fb = address_family(b);
  if (fa != fb) return fa - fb;
  unsigned pa = 0, pb = 0;
  int r;
  switch (fa) {
    case AF_INET:
      r = memcmp(qvn_sockaddr_get_inet4_raw(a, &pa), qvn_sockaddr_get_inet4_raw(b, &pb), 4);
      break;
    case AF_INET6:
      r = memcmp(qvn_sockaddr_get_inet6_raw(a, &pa), qvn_sockaddr_get_inet6_raw(b, &pb), 16);
      break;
    case AF_UNIX: {
      // A node shorter than the whole structure compares as if zero-padded.
      struct sockaddr_un ua = {}, ub = {};
      memcpy(&ua, a->address, std::min<size_t>(a->length, sizeof ua));
      memcpy(&ub, b->address, std::min<size_t>(b->length, sizeof ub));
      // The full field is compared rather than a string, so abstract names that differ after their
      // leading zero byte stay distinct.
      return memcmp(ua.sun_path, ub.sun_path, sizeof ua.sun_path);
    }
    // Reached when both sides share a family that is not handled above, including two null nodes.
    default: abort();
  }
  return r != 0 ? r : (int)pa - (int)pb;
}

// Frees everything from the given node onwards, so it should be given the head of a chain. next is
// read before the node that holds it is freed.
void qvn_sockaddr_destroy(_qvn_sockaddr_t_* chain) {
  while (chain) {
    _qvn_sockaddr_t_* next = chain->next;
    free(chain->address);
    free(chain);
    chain = next;
  }
}
