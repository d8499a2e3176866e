// The read/write/except descriptor-set triple of every select loop, and
// select with a millisecond time-out. A set is cleared only when it comes
// into use, so a loop pass costs only the bits it sets. A descriptor that a
// set cannot hold (FD_SETSIZE or above) is refused with an error: the
// bitmaps are never written or read outside their bounds.
#include <sys/select.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error.h"
#include "platform/socket.h"

_qvn_fdsets_t_* qvn_fdsets_create() {
  auto* s = static_cast<_qvn_fdsets_t_*>(malloc(sizeof(_qvn_fdsets_t_)));
  if (!s) {
    qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
    return nullptr;
  }
  s->highest = -1;
  s->in_use[0] = s->in_use[1] = s->in_use[2] = 0;
  return s;
}

void qvn_fdsets_destroy(_qvn_fdsets_t_* sets) { free(sets); }

static int set_index(QVN_FDSET which) {
  if (which < QVN_FDSET_READ || which > QVN_FDSET_EXCEPT) abort();
  return which;
}

int qvn_fdsets_fits(int fd) {
  if (fd < 0) abort();
  if (fd >= FD_SETSIZE) {
    qvn_set_last_error(10);
    return -1;
  }
  return 0;
}

int qvn_fdsets_set(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd) {
  int i = set_index(which);
  if (qvn_fdsets_fits(fd) != 0) return -1;
  if (!sets->in_use[i]) {
    FD_ZERO(&sets->sets[i]);
    sets->in_use[i] = 1;
  }
  FD_SET(fd, &sets->sets[i]);
  if (fd > sets->highest) sets->highest = fd;
  return 0;
}

int qvn_fdsets_isset(const _qvn_fdsets_t_* sets, QVN_FDSET which, int fd) {
  int i = set_index(which);
  if (!sets->in_use[i] || fd < 0 || fd >= FD_SETSIZE) return 0;
  return FD_ISSET(fd, &sets->sets[i]) ? 1 : 0;
}

int qvn_fdsets_isset_clr(_qvn_fdsets_t_* sets, QVN_FDSET which, int fd) {
  if (!qvn_fdsets_isset(sets, which, fd)) return 0;
  FD_CLR(fd, &sets->sets[which]);
  return 1;
}

void qvn_fdsets_zero(_qvn_fdsets_t_* sets) {
  for (int i = 0; i < 3; ++i)
    if (sets->in_use[i]) FD_ZERO(&sets->sets[i]);
  sets->highest = -1;
}

int qvn_select(_qvn_fdsets_t_* sets, int ms) {
  for (;;) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    fd_set* s[3];
    for (int i = 0; i < 3; ++i) s[i] = sets->in_use[i] ? &sets->sets[i] : nullptr;
    int r = select(sets->highest + 1, s[0], s[1], s[2], ms >= 0 ? &tv : nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;  // the full time-out again
      qvn_set_errno(QVN_ETYPE_ERRNO, errno);
      return -1;
    }
    if (r == 0) qvn_set_last_error(15);
    return r;
  }
}
