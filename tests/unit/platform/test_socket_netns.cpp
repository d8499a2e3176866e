// Connect time-outs and the interface list in a private network namespace
// with a veth pair of known hardware addresses. Each case runs in a forked
// child that enters its own namespace, so the host's network is untouched;
// it needs root (CI runs as root).
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/socket.h"

namespace {

int g_failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what.c_str());
    ++g_failures;
  }
}

void run(const std::string& cmd) {
  std::string quiet = cmd + " 2>&1";
  if (system(quiet.c_str()) != 0) {
    fprintf(stderr, "set-up command failed: %s\n", cmd.c_str());
    _exit(2);
  }
}

// Enters a new network namespace with lo up and the pair veth0/veth1:
// veth0 02:00:00:00:00:01 with 10.9.0.1/24 and fd00:9::1/64, veth1
// 02:00:00:00:00:02 up without addresses (so nothing there answers).
void enter_namespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unshare");
    _exit(2);
  }
  run("ip link set lo up");
  run("ip link add veth0 address 02:00:00:00:00:01 type veth peer name veth1 address 02:00:00:00:00:02");
  run("ip addr add 10.9.0.1/24 dev veth0");
  run("ip -6 addr add fd00:9::1/64 dev veth0 nodad");
  run("ip link set veth0 up");
  run("ip link set veth1 up");
}

void black_holed_connect() {
  enter_namespace();
  // A fixed neighbour entry: the SYNs leave through veth0 and are dropped on
  // veth1, and no address resolution ever fails back to the sender.
  run("ip neigh replace 10.9.0.2 lladdr 02:00:00:00:00:02 dev veth0 nud permanent");
  _qvn_sockaddr_t_* hole = qvn_sockaddr_create_inet4("10.9.0.2", 80);
  check(hole != nullptr, "address");
  int fd = qvn_socket_open(QVN_SOCK_INET | QVN_SOCK_STREAM);
  auto start = std::chrono::steady_clock::now();
  int r = qvn_socket_connect_timeout(fd, hole, 400);
  auto waited = std::chrono::steady_clock::now() - start;
  check(r == -1, "connect fails");
  check(qvn_get_last_error() == 15, "timed out, got layer code " + std::to_string(qvn_get_last_error()) + " " +
                                        qvn_get_last_strerror());
  check(waited >= std::chrono::milliseconds(350), "waited for the time-out");
  close(fd);

  // In the same namespace a local port without listener refuses at once.
  _qvn_sockaddr_t_* closed = qvn_sockaddr_create_inet4("10.9.0.1", 9);
  fd = qvn_socket_open(QVN_SOCK_INET | QVN_SOCK_STREAM);
  check(qvn_socket_connect_timeout(fd, closed, 5000) == -1, "refused connect fails");
  check(qvn_get_last_error() == 23, "refused, got " + std::string(qvn_get_last_strerror()));
  close(fd);
  qvn_sockaddr_destroy(hole);
  qvn_sockaddr_destroy(closed);
  _exit(g_failures ? 1 : 0);
}

std::string mac_text(const unsigned char* m) {
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

void interface_list() {
  enter_namespace();
  iface* list = qvn_getifaces();
  check(list != nullptr, "a list");
  std::multiset<std::string> entries;
  for (iface* e = list; e; e = e->next) {
    char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
    std::string name = e->name;
    if (e->kind == QVN_IFACE_LINK) {
      entries.insert(name + " link " + mac_text(e->mac));
    } else if (e->kind == QVN_IFACE_INET) {
      inet_ntop(AF_INET, &e->ipv4.addr, a, sizeof a);
      inet_ntop(AF_INET, &e->ipv4.netmask, m, sizeof m);
      entries.insert(name + " inet " + a + "/" + m);
    } else if (e->kind == QVN_IFACE_INET6) {
      inet_ntop(AF_INET6, &e->ipv6.addr, a, sizeof a);
      inet_ntop(AF_INET6, &e->ipv6.netmask, m, sizeof m);
      if (strncmp(a, "fe80:", 5) != 0) entries.insert(name + " inet6 " + a + "/" + m);
    } else {
      check(false, "unknown kind " + std::to_string(e->kind));
    }
  }
  qvn_freeifaces(list);
  const std::multiset<std::string> expected = {
      "lo inet 127.0.0.1/255.0.0.0",
      "lo inet6 ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "veth0 inet 10.9.0.1/255.255.255.0",
      "veth0 inet6 fd00:9::1/ffff:ffff:ffff:ffff::",
      "veth0 link 02:00:00:00:00:01",
      "veth1 link 02:00:00:00:00:02",
  };
  std::string got;
  for (const auto& s : entries) got += "  " + s + "\n";
  check(entries == expected, "interface entries:\n" + got);

  // Hardware addresses: the size needed first, then the table.
  size_t length = 0;
  check(qvn_get_hw_addresses(nullptr, &length) == -1, "no room fails");
  check(qvn_get_last_error() == 8, "insufficient buffer");
  check(length == 48, "length needed " + std::to_string(length));
  _qvn_adapters_hw_address_list one[1];
  length = sizeof one;
  check(qvn_get_hw_addresses(one, &length) == -1 && length == 48, "one slot is too few");
  _qvn_adapters_hw_address_list table[4];
  length = sizeof table;
  check(qvn_get_hw_addresses(table, &length) == 0, "enough room");
  check(length == 48, "two entries");
  std::set<std::string> macs;
  for (int i = 0; i < 2; ++i) {
    macs.insert(mac_text(table[i].address));
    check(table[i].length == 6 && table[i].type == 1, "length and type");
  }
  check(macs == std::set<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02"}, "MAC addresses");
  check(qvn_get_hw_addresses(table, nullptr) == -1 && qvn_get_last_error() == 10, "null length");
  _exit(g_failures ? 1 : 0);
}

class NetNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    GTEST_FLAG_SET(death_test_style, "fast");
  }
};

TEST_F(NetNamespace, ConnectToABlackHoledAddressTimesOut) {
  EXPECT_EXIT(black_holed_connect(), testing::ExitedWithCode(0), "");
}

TEST_F(NetNamespace, InterfaceListAndHardwareAddressesOverVeth) {
  EXPECT_EXIT(interface_list(), testing::ExitedWithCode(0), "");
}

}  // namespace
