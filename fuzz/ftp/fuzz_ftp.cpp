// The FTP proxy's control connection: the input is cut at 0xff bytes into
// turns, the server's and the client's in alternation; each turn comes in the
// reads the input chooses, each read cut after every line feed and handed to
// that side's line handling as the slot's read step does: USER/PASS, PORT
// and PASV with their numbers, transfers and their final replies. The slot's
// control sockets are socket pairs. The rest of the input after the first
// byte also goes to the PORT/227 number parser.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_input.h"
#include "agent/proxy.h"
#include "platform/buffer.h"
#include "tolva_ftp/ftp.h"

namespace {
int counts[1], accepts[1];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  {
    fuzz::CString text(data + 1, size - 1);
    int n[6];
    ftp_parse_port(text.s, n, data[0] & 1);
  }
  ug_proxy_protocol = &ftp_protocol;
  ug_proxy_conns_count = counts;
  ug_proxy_conn_accept = accepts;
  ug_proxy_conns_max_count = 1;
  proxy_setup.num_thrd = 1;
  counts[0] = 1;
  int cpair[2], spair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cpair) != 0) abort();
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spair) != 0) abort();
  proxy_connection slot{};
  proxy_connection_init(&slot, 0, 0);
  ftp_connection& c = *ftp_of(&slot);
  slot.in_use = 1;
  slot.c_fd = cpair[0];
  slot.s_fd = spair[0];
  ftp_protocol.on_open(&slot);
  c.control = FTP_SOCK_CONNECTED;
  strcpy(c.side[FTP_CLIENT].addr.addr, "127.0.0.1");
  strcpy(c.side[FTP_CLIENT].addr.port, "40000");
  strcpy(c.side[FTP_SERVER].addr.addr, "127.0.0.1");
  strcpy(c.side[FTP_SERVER].addr.port, "21");
  bool from_server = true;  // the server greets first
  bool open = true;
  size_t start = 1;
  for (size_t i = 1; i <= size && open; i++) {
    if (i < size && data[i] != 0xff) continue;
    fuzz::pieces(data + start, i - start, [&](const unsigned char* piece, size_t n) {
      // What one read of the socket brings, cut after each line feed and
      // handed to the line handling of its side, as the read step does.
      const char* bytes = reinterpret_cast<const char*>(piece);
      size_t done = 0;
      while (done < n && open) {
        const char* lf = static_cast<const char*>(memchr(bytes + done, '\n', n - done));
        size_t len = lf ? (size_t)(lf - (bytes + done)) + 1 : n - done;
        int r = from_server ? cs_server_process_line(&c, bytes + done, len)
                            : cs_client_process_line(&c, bytes + done, len);
        done += len;
        if (r || slot.closing) open = false;
      }
      BufferClear(slot.c_out);
      BufferClear(slot.s_out);
      slot.c_secret = slot.s_secret = PROXY_NO_SECRET;
      return open;
    });
    from_server = !from_server;
    start = i + 1;
  }
  proxy_connection_close(&slot);  // closes the slot's two sockets
  proxy_connection_deinit(&slot);
  close(cpair[1]);
  close(spair[1]);
  return 0;
}
