// What the benches' floor programs share (bench/proxies/relay.cpp,
// bench/cli/floor.cpp, bench/http/floor.cpp): a loopback address, Nagle off
// as in the agents, and the least HOP request a client can send the daemon
// (the object's descriptor, a display name and the client's name). Header
// only, so that each floor stays one source file built by its bench with
// g++ alone; it links nothing of the library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline sockaddr_in floor_loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  return a;
}

inline void floor_nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sends the HOP request for the object at fd on the daemon connection sock
// (the strings cut to 4 KiB and 16 bytes); a failed send ends the program.
inline void floor_send_hop(int sock, int fd, const char* display, const char* client, uint32_t flags) {
  unsigned char msg[52 + 4096 + 16] = {};
  auto put32 = [&msg](size_t at, uint32_t v) { memcpy(msg + at, &v, 4); };
  const size_t dlen = strnlen(display, 4095) + 1, clen = strnlen(client, 15) + 1;
  const uint32_t total = (uint32_t)(52 + dlen + clen);
  put32(0, total);
  put32(4, 5 | 0x100000);  // HOP, with a descriptor
  put32(12, (uint32_t)(52 + dlen));
  put32(16, flags);
  put32(24, 52);
  memcpy(msg + 52, display, dlen - 1);
  memcpy(msg + 52 + dlen, client, clen - 1);
  iovec iov{msg, total};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(sock, &m, MSG_NOSIGNAL) != (ssize_t)total) {
    perror("sendmsg");
    exit(1);
  }
}
