// The ZMailer filter's request lines, spool opening, envelope reading and
// answer lines. Nothing here decides a verdict; a path from the mail server
// is only ever opened as a regular file in place.
#include "tolva_zmfi/zmfi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/mailtext.h"
#include "platform/error.h"
#include "platform/file.h"

zmfi_request zmfi_read_request(FILE* in, std::string* path) {
  path->clear();
  bool any = false, too_long = false, bad = false;
  for (;;) {
    const int c = getc(in);
    if (c == EOF) {
      if (!any) return ZMFI_END;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (bad || too_long) continue;
    if (c == '\0') {
      bad = true;
    } else if (path->size() == ZMFI_PATH_MAX) {
      too_long = true;
    } else {
      path->push_back((char)c);
    }
  }
  if (bad) return ZMFI_BAD_BYTE;
  return too_long ? ZMFI_TOO_LONG : ZMFI_PATH;
}

_qvn_file_t_* zmfi_open_spool(const char* path) {
  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return nullptr;
  }
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0) e = errno;
  else if (S_ISDIR(st.st_mode)) e = EISDIR;
  else if (!S_ISREG(st.st_mode)) e = EINVAL;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
  if (e) {
    close(fd);
    qvn_set_errno(QVN_ETYPE_ERRNO, e);
    return nullptr;
  }
  // The platform file takes its own duplicate of the checked descriptor.
  char own[32];
  snprintf(own, sizeof own, "/dev/fd/%d", fd);
  _qvn_file_t_* file = qvn_file_open(own, nullptr, QVN_FILE_RDWR, QVN_OPEN_EXISTING);
  close(fd);
  return file;
}

namespace {
// Only this much of an envelope line is kept; the rest is read past.
constexpr size_t kEnvelopeLineMax = 4096;

void take_address(const std::string& line, size_t skip, char** slot) {
  if (*slot) return;
  *slot = parse_mailaddr(line.c_str() + skip);
}
}  // namespace

void zmfi_read_envelope(_qvn_file_t_* file, char** recipient, char** sender) {
  *recipient = nullptr;
  *sender = nullptr;
  if (qvn_file_seek(file, 0, 0) < 0) return;
  char block[4096];
  std::string line;
  int64_t pos = 0;  // bytes of the file consumed so far
  bool ended = false;
  for (;;) {
    const ssize_t got = qvn_file_read(file, block, sizeof block);
    if (got <= 0) break;
    ssize_t i = 0;
    for (; i < got; ++i) {
      const char c = block[i];
      if (line.size() < kEnvelopeLineMax) line.push_back(c);
      if (c != '\n') continue;
      if (line == "env-end\n") {
        ended = true;
        ++i;
        break;
      }
      if (line.compare(0, 3, "to ") == 0) take_address(line, 3, recipient);
      else if (line.compare(0, 5, "from ") == 0) take_address(line, 5, sender);
      line.clear();
    }
    pos += i;
    if (ended) break;
  }
  if (!ended && !line.empty()) {
    if (line.compare(0, 3, "to ") == 0) take_address(line, 3, recipient);
    else if (line.compare(0, 5, "from ") == 0) take_address(line, 5, sender);
  }
  // Blocks are read ahead: stand right after what the envelope took.
  qvn_file_seek(file, pos, 0);
}

std::string zmfi_answer(hop_action action, const char* reason) {
  char line[256];
  switch (action) {
    case HOP_ACTION_ACCEPTED:
      return "0 250 2.0.0 Accepted by TOLVA_ZMFI\n";
    case HOP_ACTION_DEFERRED:
      snprintf(line, sizeof line, "-1 450 4.7.0 Deferred by TOLVA_ZMFI (%s)\n", reason);
      return line;
    case HOP_ACTION_DISCARDED:
      snprintf(line, sizeof line, "3537 250 2.7.0 Discarded by TOLVA_ZMFI (%s)\n", reason);
      return line;
    case HOP_ACTION_REJECTED:
      snprintf(line, sizeof line, "-1 550 5.7.0 Rejected by TOLVA_ZMFI (%s)\n", reason);
      return line;
  }
  abort();
}
