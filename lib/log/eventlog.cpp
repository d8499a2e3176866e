// The event-log sender: one record per message on the daemon's SysV queue,
// never blocking and never retried. The queue key comes from a public path,
// so anyone could create a queue under it while the daemon is down; records
// (the programs' error texts) go only to a queue that root created.
#include "log/eventlog.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/ipckey.h"
#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"

namespace {

std::once_flag g_key_once;
key_t g_el_key = -1;

// The creator of a queue that we may write to but not read: the kernel's
// table lists every queue with its creator whatever its permissions.
bool creator_from_proc(int msqid, uid_t* cuid) {
  FILE* f = fopen("/proc/sysvipc/msg", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  if (fgets(line, sizeof line, f)) {  // the column titles
    while (!found && fgets(line, sizeof line, f)) {
      long key, id, uid, gid, cu;
      unsigned perms;
      unsigned long cbytes, qnum;
      long lspid, lrpid;
      if (sscanf(line, "%ld %ld %o %lu %lu %ld %ld %ld %ld %ld", &key, &id, &perms, &cbytes, &qnum, &lspid,
                 &lrpid, &uid, &gid, &cu) == 10 &&
          id == msqid) {
        *cuid = (uid_t)cu;
        found = true;
      }
    }
  }
  fclose(f);
  return found;
}

bool queue_made_by_root(int msqid) {
  msqid_ds ds;
  uid_t cuid;
  if (msgctl(msqid, IPC_STAT, &ds) == 0)
    cuid = ds.msg_perm.cuid;
  else if (errno != EACCES || !creator_from_proc(msqid, &cuid))
    return false;
  return cuid == 0;
}

// The event-log flag stays clear while a record is sent, so that what the
// sender logs itself never comes back here.
struct eventlog_off {
  int was = log_get_eventlog();
  eventlog_off() { if (was > 0) log_set_eventlog(0); }
  ~eventlog_off() { if (was > 0) log_set_eventlog(1); }
};

}  // namespace

bool el_build_record(CParamStructHelper<_DISKLOG_WARNING_RECORD>& rec, int source, unsigned level,
                     const char* text) {
  if (!rec.GetStruct()) return false;
  rec->header_size = sizeof(_DISKLOG_WARNING_RECORD);
  rec->source = (uint32_t)source;
  rec->level = level;
  uint32_t t1 = rec.SetStringA(text ? text : "");
  uint32_t t2 = rec.SetStringA("");
  uint32_t t3 = rec.SetStringA("");
  // The header may have moved when the storage grew.
  rec->text1 = t1;
  rec->text2 = t2;
  rec->text3 = t3;
  return true;
}

void send_el(int source, unsigned level, const char* text) {
  if (level <= 0x0FFFFFFFu) return;
  std::call_once(g_key_once, [] { g_el_key = ipc_get_key(PROJ_ID_EVENTLOG, 1); });
  if (g_el_key == (key_t)-1) return;

  const int msqid = msgget(g_el_key, 0);
  if (msqid < 0) {
    if (errno == ENOENT) return;
    int e = errno;
    eventlog_off guard;
    do_log(3, 1, "error", getstring("IDBA_ERROR_MSGQUEUE_GET|Cannot get message queue id: %s"), tolva_strerror(e));
    return;
  }
  if (!queue_made_by_root(msqid)) return;

  CParamStructHelper<_DISKLOG_WARNING_RECORD> rec;
  if (!el_build_record(rec, source, level, text)) return;
  const size_t size = rec.GetSize();
  eventlog_off guard;
  if (size > EL_RECORD_MAX) {
    do_log(3, 1, "error", "%s", getstring("IDBA_DISCARDING_BIG_MESSAGE|Discarding too large message"));
    return;
  }
  struct {
    long mtype;
    char body[EL_RECORD_MAX];
  } msg;
  msg.mtype = EL_MSG_TYPE;
  memcpy(msg.body, rec.GetData(), size);
  if (msgsnd(msqid, &msg, size, IPC_NOWAIT) == 0) return;
  const int e = errno;
  if (e == EIDRM) return;
  const char* fmt = getstring("IDBA_ERROR_MSGSEND|Cannot send message \"%s\": %s");
  if (e == EAGAIN)
    do_log(2, 2, "warning", fmt, text ? text : "", tolva_strerror(e));
  else
    do_log(3, 1, "error", fmt, text ? text : "", tolva_strerror(e));
}
