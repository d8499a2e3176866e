// The worker threads of the on-access agent and their Dazuko loop: register
// with the Dazuko library, wait for each access, decide it by the daemon's
// verdict on the file and return it. Each worker owns its registration; the
// settings are only read. Every failure inside one decision denies that
// access; only a file that vanished before it could be examined is allowed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/supervisor.h"
#include "agent/verdict.h"
#include "dac.h"
#include "dazuko.h"
#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"

namespace {

// A process waits in its open on the scan of an open or an exec: a worker
// looks for the daemon's answer a moment before it sleeps, which spares it
// being woken on another processor when the daemon answers at once. Nobody
// waits on the scan of a close: its worker sleeps at once and leaves the
// processor to the others.
constexpr int kAnswerSpinUs = 50;

}  // namespace

int dac_scan_kind(int event, int flags) {
  // Only the access mode decides: the kernel adds flags such as O_LARGEFILE
  // to every open, and a caller's O_CLOEXEC or O_NONBLOCK must not let a
  // file pass unscanned.
  const int mode = flags & O_ACCMODE;
  switch (event) {
    case DAZUKO_ON_OPEN:
      return mode == O_RDONLY || mode == O_RDWR ? HOP_EVENT_OPEN : 0;
    case DAZUKO_ON_CLOSE:
    case DAZUKO_ON_CLOSE_MODIFIED:
      return mode == O_WRONLY || mode == O_RDWR ? HOP_EVENT_CREATE : 0;
    case DAZUKO_ON_EXEC:
      return HOP_EVENT_EXEC;
    default:
      abort();  // the access mask asks for no other event
  }
}

void scan(dazuko_access* acc) {
  const int kind = dac_scan_kind(acc->event, acc->flags);
  if (!kind) return;
  const char* name = acc->filename;
  // The library's descriptor is the file being accessed, a regular file it
  // examined; a name opened again may lead to another file by now. Only
  // without one is the name opened (and examined again): non-blocking and
  // without a controlling terminal, so that a file replaced by a FIFO or a
  // device neither hangs the worker nor takes a terminal.
  int fd = acc->fd;
  int e = 0;
  if (fd < 0) {
    do fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
      e = errno;
    else if (!S_ISREG(st.st_mode))
      e = ESTALE;  // no longer the regular file that was examined
  }
  if (e) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), name,
           tolva_strerror(e));
    if (fd >= 0 && fd != acc->fd) close(fd);
    acc->deny = 1;
    return;
  }
  char user[32];
  snprintf(user, sizeof user, "%u", acc->uid);
  agent_answer_spin_us = kind == HOP_EVENT_CREATE ? 0 : kAnswerSpinUs;
  uint32_t number = 0;
  hop_reason reason = HOP_REASON_UNKNOWN;
  const hop_action action =
      AgentHOPF(kind, "dac", user, fd, name, name, nullptr, nullptr, 0, (uint32_t)acc->pid, &reason, &number);
  if (fd != acc->fd) close(fd);
  if (action != HOP_ACTION_ACCEPTED) acc->deny = 1;
  // The daemon's number of an answer (an answer carries a reason other than
  // an I/O or daemon error); a clean verdict may be remembered under it.
  if (reason != HOP_REASON_IO_ERROR && reason != HOP_REASON_DAEMON_ERROR) {
    acc->scanned = 1;
    acc->generation = number;
    acc->remember = action == HOP_ACTION_ACCEPTED && reason == HOP_REASON_UNKNOWN;
  }
  log_file_access_scan_action(action, name, kind, user);
}

namespace {

// The stat step of one access: allow what is not a non-empty regular file
// and what vanished; deny what cannot be examined; scan the rest. The
// library's descriptor is of a file it examined already; without one the
// name is examined.
void decide(dazuko_access* acc) {
  const char* name = acc->filename;
  struct stat st;
  if (!name || name[0] != '/') {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_FILE_STAT|Cannot get information about file %s: %s"),
           name ? name : "?", tolva_strerror(EINVAL));
    acc->deny = 1;
    return;
  }
  if (acc->fd >= 0) {
    scan(acc);
    return;
  }
  if (stat(name, &st) != 0) {
    int e = errno;
    if (e == ENOENT) return;
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_FILE_STAT|Cannot get information about file %s: %s"),
           name, tolva_strerror(e));
    acc->deny = 1;
    return;
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) scan(acc);
}

bool set_paths(dazuko_id_t* id, struct_list* list, bool include) {
  for (list_item* it = list ? ListFirst(list) : nullptr; it; it = ListIteratorNext(it)) {
    const char* dir = (const char*)ListIteratorValue(it);
    int rc = include ? dazukoAddIncludePath_TS(id, dir) : dazukoAddExcludePath_TS(id, dir);
    if (rc != 0) {
      do_log(3, LOG_CLASS_ERROR, "error",
             include ? getstring("IDBA_ERROR_AC_INCLUDE_PATH|Cannot include path %s to access control")
                     : getstring("IDBA_ERROR_AC_EXCLUDE_PATH|Cannot exclude path %s from access control"),
             dir);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" void dazuko_unwatched(const char* dir, int err, int mount_marked) {
  if (mount_marked)
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_DAC_DIR_MOUNT_WATCHED|Cannot watch directory %s: %s; every open through its mount is "
                     "judged instead"),
           dir, tolva_strerror(err));
  else
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_DAC_DIR_UNWATCHED|Cannot watch directory %s: %s; its files are opened unjudged"), dir,
           tolva_strerror(err));
}

namespace {

unsigned long access_mask(unsigned events) {
  unsigned long mask = 0;
  if (events & DAC_EVENT_OPEN) mask |= DAZUKO_ON_OPEN;
  if (events & DAC_EVENT_CLOSE) mask |= DAZUKO_ON_CLOSE | DAZUKO_ON_CLOSE_MODIFIED;
  if (events & DAC_EVENT_EXEC) mask |= DAZUKO_ON_EXEC;
  return mask;
}

}  // namespace

bool dac_serve_dazuko(int worker) {
  dazuko_id_t* id = nullptr;
  if (dazukoRegister_TS(&id, "TOLVA_DAC", "r+") != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s", getstring("IDBA_ERROR_DAZUKO_REGISTER|Failed to register with Dazuko"));
    return false;
  }
  bool served = false;
  const unsigned long pid = (unsigned long)getpid();
  if (dazukoSetAccessMask_TS(id, access_mask(setup.event_mask)) != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s", getstring("IDBA_ERROR_AC_SET_MASK|Cannot set access control mask"));
  } else if (set_paths(id, setup.ctl_incl, true) && set_paths(id, setup.ctl_excl, false)) {
    unsigned counter = 0;
    while (!signal_invoked) {
      counter = counter % 255 + 1;
      log_set_sid(get_tolva_sid(pid, (unsigned long)worker, counter));
      dazuko_access* acc = nullptr;
      if (dazukoGetAccess_TS(id, &acc) != 0) {
        int e = errno;
        if (signal_invoked) break;
        if (e == EINTR) continue;  // a stray wake-up: wait again
        do_log(3, LOG_CLASS_ERROR, "error",
               getstring("IDBA_ERROR_DAZUKO_AC_LOST|Dazuko access control lost: %s"), tolva_strerror(e));
        break;
      }
      decide(acc);
      served = true;
      if (dazukoReturnAccess_TS(id, &acc) != 0) {
        do_log(3, LOG_CLASS_ERROR, "error", "%s",
               getstring("IDBA_ERROR_DAZUKO_RETURN_AC|Failed to return access control to Dazuko"));
        break;
      }
    }
  }
  if (dazukoUnregister_TS(&id) != 0)
    do_log(2, LOG_CLASS_WARNING, "warning", "%s",
           getstring("IDBA_ERROR_DAZUKO_UNREGISTER|Failed to unregister with Dazuko"));
  return served;
}

unsigned dac_next_backoff(unsigned previous, bool served) {
  if (served || previous == 0) return 1;
  return previous >= 30 ? 60 : previous * 2;
}

int dac_thread(int index) {
  const int worker = index + 1;
  const unsigned long pid = (unsigned long)getpid();
  unsigned delay = 0;
  agent_answer_spin_us = kAnswerSpinUs;  // DazukoFS asks of opens only
  // A worker without a registration leaves the files unwatched while the
  // process looks healthy: it registers again until the stop, waiting
  // longer each time it fails at once so that a broken interface is not
  // hammered. The wait ends early on the stop's wake signal.
  for (;;) {
    log_set_sid(get_tolva_sid(pid, (unsigned long)worker, 0));
    const bool served = setup.dazukofs ? dac_serve_dazukofs(worker) : dac_serve_dazuko(worker);
    if (signal_invoked) break;
    delay = dac_next_backoff(delay, served);
    log_set_sid(get_tolva_sid(pid, (unsigned long)worker, 0));
    do_log(3, LOG_CLASS_ERROR, "error",
           getstring("IDBA_DAC_REGISTER_AGAIN|On-access scanning of this worker is off; registering again in %u "
                     "seconds"),
           delay);
    timespec left = {(time_t)delay, 0};
    while (!signal_invoked && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (signal_invoked) break;
  }
  return 0;
}
