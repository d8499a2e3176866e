// The SMTP proxy's line handling on whole conversations (see
// proxy_conversation.h): commands, replies (multi-line too), the DATA
// text that is spooled for the scan, the EHLO keywords it hides.
#include "proxy_conversation.h"
#include "tolva_smtp/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::conversation(&smtp_protocol, data, size);
  return 0;
}
