// The POP3 proxy's line handling on whole conversations (see
// proxy_conversation.h): requests, status lines, multi-line answers, the
// message text that is spooled for the scan, the capability lines it hides.
#include "proxy_conversation.h"
#include "tolva_pop3/pop3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::conversation(&pop3_protocol, data, size);
  return 0;
}
