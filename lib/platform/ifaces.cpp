// The host's interface list (IPv4 and IPv6 addresses and Ethernet hardware
// addresses, one entry each) and the hardware-address table built from it.
// The list belongs to the caller; running out of memory leaves nothing.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/error.h"
#include "platform/socket.h"

namespace {
// Tells whether the list already holds a hardware entry with both this name and these six bytes.
// The kind is tested first, so address entries with the same name never match. One address under
// two names, or two addresses under one name, count as different.
bool has_link_entry(const iface* head, const char* name, const unsigned char* mac) {
  for (; head; head = head->next)
    if ((head->kind & QVN_IFACE_LINK) && strcmp(head->name, name) == 0 && memcmp(head->mac, mac, 6) == 0) return true;
  return false;
}
}  // namespace

// Builds the list in the order the system reports, one node per accepted address. Null alone
// doesn't mean failure: the caller must look at the last error too. Release the result with
// qvn_freeifaces.
iface* qvn_getifaces() {
  struct ifaddrs* all;
  if (getifaddrs(&all) != 0) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return nullptr;
  }
  iface* head = nullptr;
  // Points at the link to fill next, first head itself and then the last node's next, so appending
  // needs no special case for an empty list.
  iface** tail = &head;
  for (struct ifaddrs* a = all; a; a = a->ifa_next) {
    // The system may report an interface with no address, and the switch below reads the family
    // through this pointer.
    if (!a->ifa_addr) continue;
    // Zeroing leaves next null, which ends the list, and the netmask zero when none is reported.
    iface e = {};
    snprintf(e.name, sizeof e.name, "%s", a->ifa_name);
    switch (a->ifa_addr->sa_family) {
      case AF_INET:
        e.kind = QVN_IFACE_INET;
        e.ipv4.addr = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr)->sin_addr;
        if (a->ifa_netmask) e.ipv4.netmask = reinterpret_cast<const struct sockaddr_in*>(a->ifa_netmask)->sin_addr;
        break;
      case AF_INET6:
        e.kind = QVN_IFACE_INET6;
        e.ipv6.addr = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (a->ifa_netmask) e.ipv6.netmask = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_netmask)->sin6_addr;
        break;
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        // Here continue moves on to the next address, not out of the switch. Loopback has another
        // hardware type and is dropped.
        if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
        if (has_link_entry(head, e.name, ll->sll_addr)) continue;
        e.kind = QVN_IFACE_LINK;
        memcpy(e.mac, ll->sll_addr, 6);
        break;
      }
      default: continue;
    }
    auto* n = static_cast<iface*>(malloc(sizeof(iface)));
    if (!n) {
      // The last node's next is still null, so the partial list can be freed as it stands.
      qvn_freeifaces(head);
      freeifaddrs(all);
      qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
      return nullptr;
    }
    *n = e;
    *tail = n;
    tail = &n->next;
  }
  freeifaddrs(all);
  if (!head) qvn_set_errno(QVN_ETYPE_ERRNO, 0);  // a host without addresses is no failure
  return head;
}

void qvn_freeifaces(iface* chain) {
  while (chain) {
    iface* next = chain->next;
    free(chain);
    chain = next;
  }
}

// Pass the size of list in bytes in length; it comes back as the bytes needed for all hardware
// entries. With room for two and three found, two slots are filled, length is set to three slots
// and the result is -1 with error 8. A null list asks for the size only.
int qvn_get_hw_addresses(_qvn_adapters_hw_address_list* list, size_t* length) {
  if (!length) {
    qvn_set_last_error(10);
    return -1;
  }
  iface* all = qvn_getifaces();
  // An empty host also gives null, but with the error cleared, and goes on to report a length of
  // 0.
  if (!all && qvn_get_last_error() != 0) return -1;
  size_t room = list ? *length / sizeof(_qvn_adapters_hw_address_list) : 0;
  size_t count = 0;
  bool short_of_room = false;
  for (iface* e = all; e; e = e->next) {
    if (!(e->kind & QVN_IFACE_LINK)) continue;
    if (count < room) {
      _qvn_adapters_hw_address_list& slot = list[count];
      memset(&slot, 0, sizeof slot);
      memcpy(slot.address, e->mac, 6);
      slot.length = 6;
      slot.type = 1;
    } else {
      short_of_room = true;
      qvn_set_last_error(8);
    }
    // Counts entries that did not fit as well, so that length tells the full need.
    ++count;
  }
  *length = count * sizeof(_qvn_adapters_hw_address_list);
  qvn_freeifaces(all);
  return short_of_room ? -1 : 0;
}
