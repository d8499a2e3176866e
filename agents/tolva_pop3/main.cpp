// tolva_pop3: the transparent POP3 proxy. Everything but the protocol is the
// proxy core's: start-up, settings, supervisor, slots and select loop.
#include "agent/proxy.h"
#include "log/log.h"
#include "tolva_pop3/pop3.h"

int main(int argc, char** argv) {
  static const proxy_program prog = {&pop3_protocol, "tolva_pop3", "IDBA_POP3_DESC|TOLVA POP3 filter",
                                     "TOLVA_POP3_RUN2", TOLVA_SOURCE_POP3, 0, nullptr};
  return proxy_main(&prog, argc, argv);
}
