// A connection slot of a protocol without sockets, for the tests of the line
// hooks: feeds bytes to a hook the way the select loop cuts them and takes
// what was queued for either side.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/proxy.h"
#include "platform/buffer.h"
#include "platform/file.h"

template <const proxy_protocol* P>
class ProxySlotTest : public ::testing::Test {
 protected:
  proxy_connection c{};
  void SetUp() override {
    ug_proxy_protocol = P;
    proxy_connection_init(&c, 0, 0);
    P->on_open(&c);
  }
  void TearDown() override { proxy_connection_deinit(&c); }
  // A fresh connection on the slot, as after a close and the next accept.
  void reopen() {
    P->on_close(&c);
    BufferClear(c.c_out);
    BufferClear(c.s_out);
    BufferClear(c.c_line);
    BufferClear(c.s_line);
    BufferClear(c.in);
    held.clear();
    P->on_open(&c);
  }
  // With holds set, bytes of the object side wait, as in the core, while the
  // protocol says its object side waits, and are fed on after each piece of
  // the other side.
  bool holds = false;
  std::string held;
  int feed(int (*hook)(proxy_connection*, const char*, size_t), const std::string& bytes) {
    int result = 0;
    int object = hook == (P->object_side_server ? P->server_line : P->client_line);
    if (!holds || !object) {
      proxy_cut_pieces(&c, bytes.data(), bytes.size(), hook, nullptr, &result);
      if (result == 0 && !held.empty()) {
        std::string rest;
        rest.swap(held);
        return feed(P->object_side_server ? P->server_line : P->client_line, rest);
      }
      return result;
    }
    held += bytes;
    size_t done = proxy_cut_pieces(&c, held.data(), held.size(), hook, P->object_waiting, &result);
    held.erase(0, done);
    return result;
  }
  int client(const std::string& b) { return feed(P->client_line, b); }
  int server(const std::string& b) { return feed(P->server_line, b); }
  static std::string take(buffer* b) {
    std::string s(BufferString(b), BufferLen(b));
    BufferClear(b);
    return s;
  }
  std::string to_client() { return take(c.c_out); }
  std::string spool() {
    std::string s;
    qvn_file_seek(c.spool, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = qvn_file_read(c.spool, chunk, sizeof chunk)) > 0) s.append(chunk, (size_t)n);
    return s;
  }
};
