// The ICAP server's request parser on one connection slot: the client's byte
// stream (OPTIONS, REQMOD and RESPMOD with their encapsulated heads, chunked
// bodies with extensions and trailers, previews) handed over in the reads the
// input chooses, as the select loop hands them over. A body that is complete
// gets the verdict the first byte picks (clean, infected or not scanned), and
// the answer it frames is sent out, so the next pipelined request is parsed.
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "fuzz_input.h"
#include "icap.h"
#include "agent/urlcache.h"

namespace {

int counts[1], accepts[1];
char cache_dir[64] = "/tmp/icap_fuzz.XXXXXX";

DaemonRespRaw* hop_reply(int action, int av) {
  auto* r = static_cast<DaemonRespRaw*>(calloc(1, HOP_RESPONSE_MIN));
  agent_put32(r, 0, HOP_RESPONSE_MIN);
  agent_put32(r, 4, AGENT_CMD_HOP);
  agent_put32(r, 12, (uint32_t)action);
  agent_put32(r, 16, (uint32_t)av);
  agent_put32(r, 20, 100);
  return r;
}

// Reads and drops what reached the client, so that its socket never fills.
void drain(int peer) {
  static char data[65536];
  while (read(peer, data, sizeof data) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup.num_proc = 2;
  setup.num_thrd = 1;
  setup.listen_fd = -1;
  setup.ident_scanning_service = const_cast<char*>("/av_scan");
  setup.http_template_notscanned = const_cast<char*>("NS[%log%]");
  setup.http_template_infected = const_cast<char*>("IN[%log%]");
  setup.cache_url_blocked_size = 10;
  setup.cache_url_blocked_eltime = 5;
  ug_icap_conns_count = counts;
  ug_icap_conn_accept = accepts;
  ug_icap_conns_max_count = 1;
  ug_icap_current_time.store(1000000, std::memory_order_relaxed);
  icap_istag_create();
  icap_istag_set(7);
  if (!mkdtemp(cache_dir)) abort();
  icap_urlb_cache_setup(setup.cache_url_blocked_size, setup.cache_url_blocked_eltime, cache_dir);
  icap_urlb_cache_create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned mode = data[0];
  icap_connection c{};
  icap_connection_init(&c, 0);
  c.ctl->in_use = 1;
  icap_endpoint* ep = c.endpoint;
  // The client's socket, as an accept installs it: the body of an answer
  // goes there from the spool.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
  ep->ctl->sock = sv[0];
  fuzz::pieces(data + 1, size - 1, [&](const unsigned char* piece, size_t n) {
    icap_cat(ep->ctl->in_buf, piece, n);
    int r = icap_connection_handle_fd(c.ctl, ep);
    if (r == 0 && ep->tmpfile->state == TMPF_COMPLETE && !ep->tmpfile->daemon) {
      ep->tmpfile->state = TMPF_SCANNING;
      ep->tmpfile->sendable_end = icap_tmpfile_size(ep->tmpfile);
      static const int verdicts[3][2] = {{0, 100}, {3, 300}, {1, 500}};
      const int* v = verdicts[mode % 3];
      r = icap_tmpfile_scan_response(hop_reply(v[0], v[1]), c.ctl, ep);
      for (int guard = 0; r == 0 && ep->tmpfile->send_state == SEND_SENDING && guard < 64; guard++) {
        r = icap_tmpfile_send(ep);
        drain(sv[1]);
      }
      if (r == 0) r = icap_connection_handle_fd(c.ctl, ep);
    }
    BufferClear(ep->ctl->out_buf);
    return r == 0;
  });
  icap_connection_deinit(&c);
  close(sv[1]);
  return 0;
}
