// The GroupWise filter's spool files: the input (after its first byte) is a
// file put in one of the three source directories (outgoing SMTP
// transcripts, incoming messages, result files, by the first byte), which is
// processed as the filter processes a new entry: locked, its message data
// found and scanned (a scan that rewrites and decides by the first byte too),
// then moved, replaced or deleted.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/file.h"
#include "tolva_gwia/gwia.h"

namespace {

GwiaDirPair pairs[3];
std::string root;
unsigned mode;

hop_action scan(_qvn_file_t_* file, const char*, hop_reason* reason) {
  *reason = HOP_REASON_UNKNOWN;
  int fd = qvn_file_fileno(file);
  if (mode & 4) {  // rewritten through the descriptor, as the daemon cleans
    if (ftruncate(fd, 3) != 0) return HOP_ACTION_DEFERRED;
  }
  static const hop_action verdicts[] = {HOP_ACTION_ACCEPTED, HOP_ACTION_REJECTED, HOP_ACTION_DEFERRED,
                                        HOP_ACTION_DISCARDED};
  return verdicts[(mode >> 3) % 4];
}

int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
  return ftw->level > 0 ? remove(path) : 0;
}

// Everything below dir goes; dir stays.
void empty(const char* dir) { nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/gwia-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  root = tmpl;
  for (const char* home : {"/smtp", "/gw"}) {
    mkdir((root + home).c_str(), 0700);
    for (const char* leaf : {"/send", "/receive", "/result"}) mkdir((root + home + leaf).c_str(), 0700);
  }
  gwia_pairs_init(pairs, (root + "/smtp").c_str(), (root + "/gw").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  mode = data[0];
  const GwiaDirPair* pair = &pairs[mode % 3];
  std::string path = std::string(pair->src) + "/msg0001";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, data + 1, size - 1) != (ssize_t)(size - 1)) abort();
  close(fd);
  int dir = open(pair->src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  gwia_process_file(pair, dir, "msg0001", scan);
  close(dir);
  for (const GwiaDirPair& p : pairs) {
    empty(p.src);
    empty(p.dst);
  }
  return 0;
}
