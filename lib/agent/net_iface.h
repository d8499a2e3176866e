// STAND-IN until the platform layer's interface list lands in
// platform/socket.h: the `iface` chain, 64 bytes an entry. To be removed.
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct iface {
  char name[16];
  uint32_t kind;  // 1 link layer, 2 IPv4, 4 IPv6
  union {
    struct { in_addr addr; in_addr netmask; } ipv4;
    struct { in6_addr addr; in6_addr netmask; } ipv6;
    unsigned char mac[6];
  };
  iface* next;
};
static_assert(sizeof(iface) == 64);

iface* netstandin_getifaces();
void netstandin_freeifaces(iface* list);
