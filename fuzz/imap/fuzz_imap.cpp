// The IMAP proxy's line handling on whole conversations (see
// proxy_conversation.h): tagged commands, literals, untagged answers, FETCH
// bodies that are spooled for the scan, the capabilities it hides.
#include "proxy_conversation.h"
#include "tolva_imap/imap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::conversation(&imap_protocol, data, size);
  return 0;
}
