// The HTTP agent's phase machine on one connection slot: the input is either
// the client's byte stream (requests: heads, bodies by length, chunked or
// until close, CONNECT, the locally answered ones) or the server's (answers
// paired with the requests the first byte queues), handed over in the reads
// the input chooses, exactly as the select loop hands over what it read.
// What the machine queues for the other side counts as sent at once.
#include <cstring>

#include "endpoint.h"
#include "fuzz_input.h"
#include "httpaux.h"
#include "platform/list.h"
#include "agent/urlcache.h"

namespace {

int counts[1], accepts[1];

void push_request(http_connection* c, const char* url, const char* method) {
  ListAppend(c->ctl->source_uri, strdup(url));
  ListAppend(c->ctl->method, strdup(method));
  ListAppend(c->ctl->xff, strdup(""));
  c->client->ctl->message_count++;
}

void drain(http_endpoint* ep) {
  BufferClear(ep->ctl->forward_queue);
  BufferClear(ep->ctl->local_queue);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup.parent_addr = const_cast<char*>("");
  setup.tunnel_ports = const_cast<char*>("443:563");
  setup.http_template_notscanned = const_cast<char*>("NS[%log%]");
  setup.http_template_infected = const_cast<char*>("IN[%log%]");
  setup.num_thrd = 1;
  ug_http_conns_count = counts;
  ug_http_conn_accept = accepts;
  ug_http_conns_max_count = 1;
  http_urlb_cache_setup(0, 0, "/tmp");
  http_urlb_cache_create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned mode = data[0];
  http_connection c{};
  http_connection_init(&c, 0);
  c.ctl->in_use = 1;
  c.ctl->client_version = (mode >> 1) & 1;
  if (mode & 4) {
    http_cats(c.ctl->connected_host, "127.0.0.1");
    c.ctl->connected_port = 8080;
  }
  http_endpoint* ep = (mode & 1) ? c.server : c.client;
  if (mode & 1) {
    push_request(&c, "h:80/a", (mode & 8) ? "HEAD" : "GET");
    push_request(&c, "h:80/b", (mode & 16) ? "CONNECT" : "GET");
  }
  fuzz::pieces(data + 1, size - 1, [&](const unsigned char* piece, size_t n) {
    http_cat(ep->ctl->input, piece, n);
    int r = http_connection_handle_fd(c.ctl, ep, c.ftp);
    drain(c.client);
    drain(c.server);
    return r == 0;
  });
  http_connection_deinit(&c);
  return 0;
}
