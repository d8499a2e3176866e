// tolva_smtp: the transparent SMTP proxy. Everything but the protocol is the
// proxy core's: start-up, settings, supervisor, slots and select loop.
#include "agent/proxy.h"
#include "log/log.h"
#include "tolva_smtp/smtp.h"

int main(int argc, char** argv) {
  static const proxy_program prog = {&smtp_protocol, "tolva_smtp", "IDBA_SMTP_DESC|TOLVA SMTP filter",
                                     "TOLVA_SMTP_RUN2", TOLVA_SOURCE_SMTP, 1, smtp_startup};
  return proxy_main(&prog, argc, argv);
}
