// The ZMailer filter's input: the request lines the mail server writes on
// standard input (read from a stream over an exact-size copy of the input),
// and a spool file's envelope (the input written to a file and opened the
// way the filter opens a spool the server names).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/file.h"
#include "tolva_zmfi/zmfi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Exact in(data, size);
  if (FILE* f = fmemopen(in.data, size ? size : 1, "r")) {
    if (size == 0) fgetc(f);
    std::string path;
    for (int i = 0; i < 1000 && zmfi_read_request(f, &path) != ZMFI_END; i++) {
    }
    fclose(f);
  }
  char name[] = "/tmp/zmfi-fuzz-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  if (write(fd, data, size) != (ssize_t)size) abort();
  close(fd);
  if (_qvn_file_t_* spool = zmfi_open_spool(name)) {
    char* recipient = nullptr;
    char* sender = nullptr;
    zmfi_read_envelope(spool, &recipient, &sender);
    free(recipient);
    free(sender);
    qvn_file_close(spool);
  }
  unlink(name);
  return 0;
}
