// Network helpers of the agents: the listening socket, blocking and
// non-blocking outgoing connections, the original destination of a connection
// that the packet filter redirected to a transparent proxy, the host's
// interface list, the guard that keeps a transparent proxy from connecting to
// itself, and address/text conversions. Keeps no state but the once-set
// original-destination lookup; never blocks except in the blocking connects.
// Ports are in host byte order everywhere in this interface.
#pragma once

#include <cstddef>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket.h"

// Resolving (IPv4 or the given family, stream sockets, passive: a null host
// means every local address). The caller frees the result with freeaddrinfo.
addrinfo* my_getaddrinfo(const char* host, int port, int family, int log);
sockaddr_in* get_sockaddr_in(const char* host, int port, int log, sockaddr_in* out);

// Listening sockets: non-blocking, close-on-exec, SO_REUSEADDR, backlog 128.
// -1 on failure, with a warning that names the cause.
int create_inet_socket(const char* host, int port);
int create_inet_socket(const sockaddr* addr, unsigned len);
// The listening socket of an agent's start-up: create_inet_socket(host,
// port), with the warning also on standard error, where the admin who
// starts the agent sees the address and the cause.
int create_listen_socket(const char* host, int port);
// name: a first byte 0 means an abstract name in the following bytes, else a
// path. A path gets `mode` before the socket listens.
int create_unix_socket(const char* name, unsigned mode);

// Outgoing connections.
int connect_inet_socket(const char* host, int port);
int connect_unix_socket(const char* name);
// -2 when the target is this host on `listen_port` (the proxy would connect to
// itself); else a non-blocking socket whose connect is done or in progress.
int connect_nonblock_inet_socket_exclude(const char* host, int port, iface* ifaces, int listen_port);
int connect_nonblock_inet_socket_exclude(const sockaddr_in6* addr, iface* ifaces, int port);

// Self-connection check of the transparent mode: -2 when host:port is this
// host on `listen_port`, 0 otherwise, -1 when the host does not resolve.
int check_exclude_inet_socket(const char* host, int port, iface* ifaces, int listen_port);
int check_exclude_inet_socket(const sockaddr_in6* addr, iface* ifaces, int port);

// Original destination of a redirected connection. get_original_dst_init must
// run exactly once before the first lookup. `out` gets the local address when
// the connection was not redirected.
void get_original_dst_init();
int get_original_dst(int fd, const sockaddr_in* local, const sockaddr_in* peer, sockaddr_in* out);

// The host's interface list; ends the program with status 71 when it cannot be
// read. Freed with qvn_freeifaces.
iface* getifaces();
void dumpifaces(iface* ifaces);

// Address helpers.
const in_addr* get_sockaddr_inaddr(const sockaddr* sa);
in_addr* get_sockaddr_inaddr(sockaddr* sa);
const in6_addr* get_sockaddr_in6addr(const sockaddr* sa);
in6_addr* get_sockaddr_in6addr(sockaddr* sa);
// Text of an address into buf (at least 16 / 46 bytes), or into a new buffer
// that the caller frees when buf is null; null when size is too small.
char* get_inaddr(const in_addr* addr, char* buf, size_t size);
char* get_in6addr(const in6_addr* addr, char* buf, size_t size);
// 0 on success, 1 on bad text.
int set_inaddr(const char* text, in_addr* out);
int set_in6addr(const char* text, in6_addr* out);
// Leading one bits of a netmask; counting stops at the first zero bit.
int get_inaddr_netmask(const in_addr* mask);
// The netmask of a prefix length 0 (empty mask) to 32: 0, or 1 for a prefix
// outside that range (out left alone).
int set_inaddr_netmask(int prefix, in_addr* out);
