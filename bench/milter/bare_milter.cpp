// The floor of the milter bench: a filter on Debian's libmilter that does
// nothing, with the callbacks, actions and negotiated steps of tolva_smfi
// (every step but the end of the message unanswered, the end of the headers,
// DATA and unknown commands not sent), that accepts every message as
// tolva_smfi does a clean one (continue at the end of the message). No
// spool, no scan.
//
// Usage: bare_milter SOCKET [tuned]
//   SOCKET: libmilter's form, unix:/path or inet:PORT@127.0.0.1
//   tuned:  with tolva_smfi's tuning of libmilter's I/O (milter_io.cpp,
//           linked in; without this word it stays idle) and, on TCP, the
//           listening socket's options of tolva_smfi.
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tolva_smfi/milter_io.h"

namespace {

constexpr unsigned long kNoReplySteps = SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT |
                                        SMFIP_NR_DATA | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;
constexpr unsigned long kActions = SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_CHGHDRS;
constexpr unsigned long kSkippedSteps = SMFIP_NOEOH | SMFIP_NODATA | SMFIP_NOUNKNOWN;

// The steps the mail server waits for no answer to, per connection (the
// private pointer holds the bits, no allocation).
sfsistat answer(SMFICTX* ctx, unsigned long step) {
  return (reinterpret_cast<unsigned long>(smfi_getpriv(ctx)) & step) ? SMFIS_NOREPLY : SMFIS_CONTINUE;
}

sfsistat on_connect(SMFICTX* ctx, char*, _SOCK_ADDR*) { return answer(ctx, SMFIP_NR_CONN); }
sfsistat on_helo(SMFICTX* ctx, char*) { return answer(ctx, SMFIP_NR_HELO); }
sfsistat on_envfrom(SMFICTX* ctx, char**) { return answer(ctx, SMFIP_NR_MAIL); }
sfsistat on_envrcpt(SMFICTX* ctx, char**) { return answer(ctx, SMFIP_NR_RCPT); }
sfsistat on_header(SMFICTX* ctx, char*, char*) { return answer(ctx, SMFIP_NR_HDR); }
sfsistat on_eoh(SMFICTX* ctx) { return answer(ctx, SMFIP_NR_EOH); }
sfsistat on_body(SMFICTX* ctx, unsigned char*, size_t) { return answer(ctx, SMFIP_NR_BODY); }
sfsistat on_eom(SMFICTX*) { return SMFIS_CONTINUE; }
sfsistat on_close(SMFICTX* ctx) {
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}
sfsistat on_data(SMFICTX* ctx) { return answer(ctx, SMFIP_NR_DATA); }

sfsistat on_negotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                      unsigned long* our_actions, unsigned long* our_steps, unsigned long* our_f2,
                      unsigned long* our_f3) {
  if ((actions & kActions) != kActions) return SMFIS_REJECT;
  *our_actions = kActions;
  *our_steps = steps & (kNoReplySteps | kSkippedSteps);
  *our_f2 = *our_f3 = 0;
  smfi_setpriv(ctx, reinterpret_cast<void*>(*our_steps & kNoReplySteps));
  return SMFIS_CONTINUE;
}

struct smfiDesc desc = {
    .xxfi_name = const_cast<char*>("bare_milter"),
    .xxfi_version = SMFI_VERSION,
    .xxfi_flags = kActions,
    .xxfi_connect = on_connect,
    .xxfi_helo = on_helo,
    .xxfi_envfrom = on_envfrom,
    .xxfi_envrcpt = on_envrcpt,
    .xxfi_header = on_header,
    .xxfi_eoh = on_eoh,
    .xxfi_body = on_body,
    .xxfi_eom = on_eom,
    .xxfi_abort = nullptr,
    .xxfi_close = on_close,
    .xxfi_unknown = nullptr,
    .xxfi_data = on_data,
    .xxfi_negotiate = on_negotiate,
};

// tolva_smfi's options on a listening TCP socket (its sessions inherit them).
void listening_tcp_options() {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0, domain = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) continue;
    const int on = 1, segment = 4096;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SOCKET [tuned]\n", argv[0]);
    return 2;
  }
  const bool tuned = argc > 2 && strcmp(argv[2], "tuned") == 0;
  const bool tcp = strncmp(argv[1], "inet:", 5) == 0;
  // A Unix socket that the mail server's own user may use.
  if (strncmp(argv[1], "unix:", 5) == 0) unlink(argv[1] + 5);
  umask(0111);
  if (smfi_register(desc) == MI_FAILURE || smfi_setconn(argv[1]) == MI_FAILURE || smfi_opensocket(true) == MI_FAILURE) {
    fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 1;
  }
  if (tuned) {
    if (tcp) listening_tcp_options();
    if (!milter_io_init(tcp)) fprintf(stderr, "%s: libmilter's code was not found\n", argv[0]);
  }
  return smfi_main() == MI_SUCCESS ? 0 : 1;
}
