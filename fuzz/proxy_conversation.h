// A conversation through one slot of a protocol proxy (POP3, IMAP, SMTP),
// driven through the worker loop's own read steps over socket pairs: the
// input is cut at 0xff bytes into turns, the server's and the client's in
// alternation; each turn is written to that side's socket in the pieces the
// input chooses, and the slot reads and handles it exactly as the select
// loop does when that side is readable, but only while the protocol lets the
// loop read that side. What the slot queues for either side counts as sent
// at once. A scan goes to the stand-in daemon of the sandbox scripts/fuzz
// runs the targets in, and its answer is awaited before the next pass.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/proxy.h"
#include "fuzz_input.h"
#include "platform/buffer.h"

namespace fuzz {

inline void conversation(const proxy_protocol* p, const uint8_t* data, size_t size) {
  agent_tries = 1;
  ug_proxy_protocol = p;
  static int counts[1] = {1}, accepts[1];
  counts[0] = 1;
  ug_proxy_conns_count = counts;
  ug_proxy_conn_accept = accepts;
  ug_proxy_conns_max_count = 1;
  proxy_setup.num_thrd = 1;
  int cpair[2], spair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cpair) != 0) abort();
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spair) != 0) abort();
  proxy_connection c{};
  proxy_connection_init(&c, 0, 0);
  c.in_use = 1;
  c.c_fd = cpair[0];
  c.s_fd = spair[0];
  p->on_open(&c);
  // What the slot queues for either side counts as sent at once.
  auto sent = [&] {
    BufferClear(c.c_out);
    BufferClear(c.s_out);
    c.c_secret = c.s_secret = PROXY_NO_SECRET;
    if (p->after_server_send) p->after_server_send(&c);
  };
  bool from_client = false;  // the server speaks first
  size_t start = 0;
  for (size_t i = 0; i <= size && !c.closing; i++) {
    if (i < size && data[i] != 0xff) continue;
    pieces(data + start, i - start, [&](const unsigned char* piece, size_t n) {
      int peer = from_client ? cpair[1] : spair[1];
      int mine = from_client ? c.c_fd : c.s_fd;
      if (write(peer, piece, n) != (ssize_t)n) abort();
      // As many passes as the loop makes while that side stays readable.
      while (!c.closing) {
        if (p->pre_step) p->pre_step(&c);
        if (c.daemon) {
          // A pending scan: the loop would wait for the daemon's answer
          // beside the sockets; here the answer is simply awaited.
          DaemonRespRaw* answer = agent_wait_response(c.daemon);
          proxy_scan_drop(&c);
          hop_reason reason = HOP_REASON_UNKNOWN;
          hop_action action = AgentCommandHOP_response(answer, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       &reason, nullptr, nullptr, nullptr);
          p->scan_done(&c, action, reason);
          sent();
        }
        if (!IsBufferEmpty(c.in) && (p->object_side_server || !c.closing) && proxy_connection_handle_object(&c) == 1)
          c.closing = 1;
        sent();
        bool may = from_client
                       ? (!p->may_read_client || p->may_read_client(&c)) && BufferLen(c.s_out) < PROXY_OUT_MAX
                       : (!p->may_read_server || p->may_read_server(&c)) && BufferLen(c.c_out) < PROXY_OUT_MAX;
        struct pollfd pfd = {mine, POLLIN, 0};
        if (c.closing || !may || poll(&pfd, 1, 0) != 1) break;  // the loop would not read this side now
        bool object_side = from_client != (p->object_side_server != 0);
        int r = object_side ? proxy_connection_read_object(&c) : proxy_connection_handle_direct(&c);
        if (r == 1) c.closing = 1;
        sent();
      }
      // What the slot would not read is dropped, so that the socket never fills.
      char sink[65536];
      struct pollfd pfd = {mine, POLLIN, 0};
      while (!c.closing && poll(&pfd, 1, 0) == 1 && read(mine, sink, sizeof sink) > 0) {
      }
      return !c.closing;
    });
    from_client = !from_client;
    start = i + 1;
  }
  if (c.daemon) proxy_scan_drop(&c);
  // The slot owns its sockets: closing it closes them.
  proxy_connection_close(&c);
  proxy_connection_deinit(&c);
  close(cpair[1]);
  close(spair[1]);
}

}  // namespace fuzz
