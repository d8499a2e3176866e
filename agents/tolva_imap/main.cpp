// tolva_imap: the transparent IMAP proxy. Everything but the protocol is the
// proxy core's: start-up, settings, supervisor, slots and select loop.
#include "agent/proxy.h"
#include "log/log.h"
#include "tolva_imap/imap.h"

int main(int argc, char** argv) {
  static const proxy_program prog = {&imap_protocol, "tolva_imap", "IDBA_IMAP_DESC|TOLVA IMAP filter",
                                     "TOLVA_IMAP_RUN2", TOLVA_SOURCE_IMAP, 0, nullptr};
  return proxy_main(&prog, argc, argv);
}
