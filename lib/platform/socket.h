// The platform layer's sockets: creation from a small kind code, send and
// receive with SIGPIPE suppressed, descriptor passing over local stream
// sockets, time-out forms of connect/receive/send/accept, address chains,
// the lazy read/write/except descriptor-set triple with select, and the
// host's interface list. Every descriptor it creates is close-on-exec; every
// failure goes to the per-thread error state. It never writes outside a
// descriptor set's bitmaps and never keeps a passed descriptor it did not take.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Socket kind codes of qvn_socket_open: family in bits 0-1, type in bits 8-9.
enum : int {
  QVN_SOCK_INET = 1,
  QVN_SOCK_INET6 = 2,
  QVN_SOCK_UNIX = 3,
  QVN_SOCK_STREAM = 0x100,
  QVN_SOCK_DGRAM = 0x200,
};

// Flags of qvn_sockaddr_create_inet.
enum : unsigned {
  QVN_ADDR_INET4 = 1,
  QVN_ADDR_INET6 = 2,  // wins over QVN_ADDR_INET4
  QVN_ADDR_PASSIVE = 4,
  QVN_ADDR_NUMERIC = 8,
  QVN_ADDR_STREAM = 0x100,
  QVN_ADDR_DGRAM = 0x200,
};

// Layer family codes of qvn_sockaddr_get_family.
enum : int { QVN_FAMILY_INET = 1, QVN_FAMILY_INET6 = 2, QVN_FAMILY_UNIX = 3 };

// Options of qvn_socket_set_opt.
enum : int { QVN_SOCKOPT_NONBLOCK = 1, QVN_SOCKOPT_REUSEADDR = 2, QVN_SOCKOPT_V6ONLY = 3 };

enum qvn_shut_enum : int { QVN_SHUT_RD = 0, QVN_SHUT_WR = 1, QVN_SHUT_RDWR = 2 };

// One socket address, a node of a chain owned by whoever created it.
struct _qvn_sockaddr_t_ {
  struct sockaddr* address;  // owned copy
  uint32_t length;
  int family;    // AF_INET, AF_INET6, AF_UNIX, or 0 when not set
  int type;      // SOCK_STREAM, SOCK_DGRAM or 0
  int protocol;  // or 0
  _qvn_sockaddr_t_* next;
};

// Sockets. Descriptors are close-on-exec; flags bit 0 adds MSG_OOB, and for
// sends bit 1 MSG_DONTWAIT (QVN_SEND_NOWAIT) and bit 2 MSG_MORE
// (QVN_SEND_MORE: the bytes wait in the socket for what follows).
constexpr int QVN_SEND_NOWAIT = 2;
constexpr int QVN_SEND_MORE = 4;
int qvn_socket_open(int kind);
int qvn_socket_open(const _qvn_sockaddr_t_* addr);
int qvn_socket_close(int fd);
ssize_t qvn_socket_recv(int fd, void* buffer, size_t size, int flags);
ssize_t qvn_socket_send(int fd, const void* bytes, size_t n, int flags);
// Receives data and at most one descriptor (-1 in *received when none came).
ssize_t qvn_socket_recvfd(int fd, void* buffer, size_t size, int flags, int* received);
// Sends data with one descriptor attached; the caller keeps its own copy.
ssize_t qvn_socket_sendfd(int fd, const void* bytes, size_t n, int flags, int passed);
int qvn_socket_get_soerror(int fd);
int qvn_socket_set_opt(int fd, int code);
int qvn_socket_shutdown(int fd, qvn_shut_enum how);
int qvn_socket_connect(int fd, const _qvn_sockaddr_t_* addr);
int qvn_socket_bind(int fd, const _qvn_sockaddr_t_* addr);
int qvn_socket_listen(int fd, int backlog);
int qvn_socket_accept(int fd, _qvn_sockaddr_t_** peer);
int qvn_socket_connect_timeout(int fd, const _qvn_sockaddr_t_* addr, int ms);
ssize_t qvn_socket_recv_timeout(int fd, void* buffer, size_t size, int flags, int ms);
ssize_t qvn_socket_send_timeout(int fd, const void* bytes, size_t n, int flags, int ms);
int qvn_socket_accept_timeout(int fd, _qvn_sockaddr_t_** peer, int ms);
_qvn_sockaddr_t_* qvn_getsockname(int fd);

// Addresses.
_qvn_sockaddr_t_* qvn_sockaddr_create_inet(const char* host, unsigned port, unsigned flags);
_qvn_sockaddr_t_* qvn_sockaddr_create_inet4(const char* host, unsigned port);
_qvn_sockaddr_t_* qvn_sockaddr_create_inet6(const char* host, unsigned port);
// The first byte is copied as it is: 0 makes an abstract name whose text
// follows it (the argument is then a byte area of at least two bytes).
_qvn_sockaddr_t_* qvn_sockaddr_create_unix(const char* path);
_qvn_sockaddr_t_* qvn_sockaddr_set(const void* raw, unsigned port, int kind);
int qvn_sockaddr_get_family(const _qvn_sockaddr_t_* node);
const void* qvn_sockaddr_get_inet4_raw(const _qvn_sockaddr_t_* node, unsigned* port);
const void* qvn_sockaddr_get_inet6_raw(const _qvn_sockaddr_t_* node, unsigned* port);
const char* qvn_sockaddr_get_unix_raw(const _qvn_sockaddr_t_* node);
char* qvn_sockaddr_get_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size, unsigned* port);
char* qvn_sockaddr_get_inet4_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size, unsigned* port);
char* qvn_sockaddr_get_inet6_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size, unsigned* port);
char* qvn_sockaddr_get_unix_str(const _qvn_sockaddr_t_* node, char* buffer, size_t size);
uint32_t qvn_sockaddr_get_address_length(const _qvn_sockaddr_t_* node);
uint32_t qvn_sockaddr_get_safe_crc32(const _qvn_sockaddr_t_* node);
_qvn_sockaddr_t_* qvn_sockaddr_get_next(const _qvn_sockaddr_t_* node);
_qvn_sockaddr_t_* qvn_sockaddr_copy(const _qvn_sockaddr_t_* chain);
int qvn_sockaddr_cmp(const _qvn_sockaddr_t_* a, const _qvn_sockaddr_t_* b);
void qvn_sockaddr_destroy(_qvn_sockaddr_t_* chain);

// Descriptor sets of a select loop. A set not in use has undefined bits, is
// passed to select as null and is cleared when it first comes into use.
enum QVN_FDSET : int { QVN_FDSET_READ = 0, QVN_FDSET_WRITE = 1, QVN_FDSET_EXCEPT = 2 };

struct _qvn_fdsets_t_ {
  int highest;  // -1 when none
  unsigned char in_use[3];
  fd_set sets[3];  // read, write, except
};

_qvn_fdsets_t_* qvn_fdsets_create();
void qvn_fdsets_destroy(_qvn_fdsets_t_* sets);
// 0, or -1 with layer code 10 for a descriptor that a set cannot hold
// (FD_SETSIZE or above); a negative descriptor is a broken invariant.
// A loop asks qvn_fdsets_fits where it takes a descriptor in (accepts or
// connects it), so that one it could never watch fails there, at once.
int qvn_fdsets_fits(int fd);
int qvn_fdsets_set(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd);
int qvn_fdsets_isset(const _qvn_fdsets_t_* sets, QVN_FDSET which, int fd);
int qvn_fdsets_isset_clr(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd);
void qvn_fdsets_zero(_qvn_fdsets_t_* sets);
// Count of ready descriptors, 0 on time-out (layer code 15), -1 on failure;
// a negative ms waits without time-out.
int qvn_select(_qvn_fdsets_t_* sets, int ms);

// The host's interface addresses: one 64-byte entry per address, a chain.
enum : uint32_t { QVN_IFACE_LINK = 1, QVN_IFACE_INET = 2, QVN_IFACE_INET6 = 4 };

struct iface {
  char name[16];  // NUL-terminated, at most 15 characters
  uint32_t kind;  // QVN_IFACE_* (readers test the bit)
  union {
    struct {
      struct in_addr addr;
      struct in_addr netmask;
    } ipv4;
    struct {
      struct in6_addr addr;
      struct in6_addr netmask;
    } ipv6;
    unsigned char mac[6];
  };
  iface* next;
};
static_assert(offsetof(iface, kind) == 16);
static_assert(offsetof(iface, ipv4.addr) == 20 && offsetof(iface, ipv4.netmask) == 24);
static_assert(offsetof(iface, ipv6.netmask) == 36 && offsetof(iface, mac) == 20);
static_assert(offsetof(iface, next) == 56 && sizeof(iface) == 64);

struct _qvn_adapters_hw_address_list {
  unsigned char address[8];  // the first 6 bytes hold the MAC
  uint64_t length;           // 6
  uint32_t type;             // 1
};
static_assert(sizeof(_qvn_adapters_hw_address_list) == 24);

iface* qvn_getifaces();
void qvn_freeifaces(iface* chain);
int qvn_get_hw_addresses(_qvn_adapters_hw_address_list* list, size_t* length);
