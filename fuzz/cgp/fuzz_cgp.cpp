// The CommuniGate Pro filter's input: the request lines the server writes
// (each line classified and answered as the filter does), and a queue file
// named by a FILE request (the input after its first line written to a file,
// its envelope skipped and the message handed to a scan that accepts or
// rejects by the first byte).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/file.h"
#include "tolva_cgp/cgp.h"

namespace {

hop_action verdict = HOP_ACTION_ACCEPTED;

hop_action scan(_qvn_file_t_* copy, const char*, hop_reason* reason) {
  *reason = HOP_REASON_UNKNOWN;
  char buf[512];
  while (qvn_file_read(copy, buf, sizeof buf) > 0) {
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const hop_action verdicts[] = {HOP_ACTION_ACCEPTED, HOP_ACTION_REJECTED, HOP_ACTION_DEFERRED,
                                        HOP_ACTION_DISCARDED};
  verdict = verdicts[data[0] % 4];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.size() > CGP_LINE_MAX) line.resize(CGP_LINE_MAX);
    cgp_line parsed;
    std::string answer;
    cgp_classify(line, &parsed, &answer);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  char name[] = "/tmp/cgp-fuzz-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  if (write(fd, data + 1, size - 1) != (ssize_t)(size - 1)) abort();
  close(fd);
  std::string answer_text;
  cgp_file(name, &answer_text, scan);
  unlink(name);
  return 0;
}
