// tolva_quar's daemon connection.
//
// PRIVATE STAND-IN until the library's daemon client (AgentCONNECT,
// AgentCommandQUAR) is in place: discovery, connect and one QUAR exchange
// written plainly over a blocking socket. It is replaced by the library's
// calls, keeping this file's interface.
#include "quar_link.h"

#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/ipc.h"
#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"

// Finds the daemon through a shared memory record, connects to the Unix socket named there and
// exchanges one quarantine request and its reply at a time. The link holds just the connected
// descriptor: opening allocates it, requests borrow it and closing frees it. A request is a
// length-prefixed block of host-order integers followed by its strings, and the call blocks until
// a whole reply or the end of the connection.
struct quar_link {
  int fd;
};

namespace {

// The segment must be exactly 512 bytes and created by root before it is attached. The checks then
// work on a private copy, so later changes in the segment cannot affect them.
bool read_record(char name[256]) {
  key_t key = ipc_get_key(PROJ_ID_PATHS, 0);
  if (key == -1) return false;
  int id = shmget(key, 0, 0);
  if (id < 0) return false;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != 512 || ds.shm_perm.cuid != 0) return false;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return false;
  unsigned char rec[512];
  memcpy(rec, p, sizeof rec);
  shmdt(p);
  uint32_t version;
  memcpy(&version, rec + 256, 4);
  if (rec[1] == 0 || version != 0x0004050B) return false;
  memcpy(name, rec, 256);
  // Ends the text form; a name that starts with a zero byte is an abstract socket name, its text
  // beginning at name[1].
  name[255] = 0;
  rec[511] = 0;
  set_language(reinterpret_cast<const char*>(rec + 264), 1);
  return true;
}

// memcpy keeps the access valid at any alignment.
void put32(char* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

quar_link* quar_link_open() {
  char name[256];
  bool found = false;
  int fd = -1, err = 0;
  // Up to three tries, one second apart. A record once found is not read again, and the socket is
  // reused after a failed connect.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) sleep(1);
    if (!found) found = read_record(name);
    if (!found) continue;
    if (fd < 0) fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // A path is copied with its terminator, an abstract name with its leading zero but no
    // terminator: "\0abc" gives 1 + 3 = 4 bytes. As connect gets the full structure size, the
    // zeroed rest counts as part of an abstract name.
    memcpy(sa.sun_path, name, name[0] ? strlen(name) + 1 : 1 + strlen(name + 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      quar_link* l = static_cast<quar_link*>(xmalloc(sizeof(quar_link)));
      l->fd = fd;
      return l;
    }
    err = errno;
  }
  if (fd >= 0) close(fd);
  if (!found)
    do_log(3, 1, "error", "%s", getstring("IDBA_DAEMON_NOT_RUN|Daemon is not running"));
  else
    do_log(3, 1, "error", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), name[0] ? name : name + 1,
           tolva_strerror(err));
  return nullptr;
}

void quar_link_close(quar_link* link) {
  if (!link) return;
  close(link->fd);
  free(link);
}

// Returns 0 on success, else 1 after logging. The caller keeps fd and must free *data, which stays
// null on failure or an empty payload.
int quar_link_request(quar_link* link, uint32_t flags, int64_t id, const char* object_name, const char* reason,
                      int fd, buffer** data) {
  *data = nullptr;
  // 40-byte header, then name, reason, client name.
  size_t nl = object_name ? strlen(object_name) + 1 : 0, rl = reason ? strlen(reason) + 1 : 0;
  // The 5 is "quar" with its terminator. Object name "a" without a reason gives 40 + 2 + 5 = 47,
  // the client name starting at 42; the absent reason's offset stays zero.
  size_t total = 40 + nl + rl + 5;
  char* msg = static_cast<char*>(xcalloc(1, total));
  put32(msg, static_cast<uint32_t>(total));
  put32(msg + 4, 3 | (fd >= 0 ? 0x100000 : 0));
  put32(msg + 16, flags);
  memcpy(msg + 20, &id, 8);
  size_t off = 40;
  if (nl) put32(msg + 28, static_cast<uint32_t>(off)), memcpy(msg + off, object_name, nl), off += nl;
  if (rl) put32(msg + 32, static_cast<uint32_t>(off)), memcpy(msg + off, reason, rl), off += rl;
  put32(msg + 12, static_cast<uint32_t>(off));
  memcpy(msg + off, "quar", 5);

  struct iovec iov = {msg, total};
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  const char* text = nullptr;
  ssize_t sent = sendmsg(link->fd, &mh, MSG_NOSIGNAL);
  // The descriptor went with the first bytes, so the remainder goes by plain send and does not
  // pass it twice.
  if (sent > 0 && static_cast<size_t>(sent) < total) {
    size_t done = static_cast<size_t>(sent);
    while (done < total) {
      ssize_t k = send(link->fd, msg + done, total - done, MSG_NOSIGNAL);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
  }
  free(msg);
  buffer* in = BufferInit(4096);
  char chunk[4096];
  for (;;) {
    size_t have = BufferLen(in);
    // The first word counts the whole reply, header included; eight bytes also cover the code read
    // below.
    if (have >= 8 && have >= get32(in->data + in->offset)) break;
    ssize_t k = read(link->fd, chunk, sizeof chunk);
    if (k <= 0) {
      text = getstring("IDBA_DAEMON_CLOSED_CONN|Daemon closed connection");
      break;
    }
    BufferCat(in, chunk, static_cast<size_t>(k));
  }
  const char* r = in->data + in->offset;
  size_t len = BufferLen(in);
  int result = 1;
  if (!text) {
    len = get32(r);
    uint32_t code = get32(r + 4);
    if (code == 3 && len >= 16 && !(get32(r + 12) & 0x1000)) {
      if (len > 16) *data = BufferCat(BufferInit(len - 16), r + 16, len - 16);
      result = 0;
    } else if (code == 3 && len >= 16) {
      // The text is used only if a terminator lies within the reply.
      text = len > 16 && memchr(r + 16, 0, len - 16) ? r + 16 : getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
    } else if (code == 0 && len > 12 && memchr(r + 12, 0, len - 12)) {
      text = r + 12;
    } else {
      text = getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
    }
  }
  // Must precede BufferFree, since text may point into the reply.
  if (result) do_log(3, 1, "error", getstring("IDBA_ERROR_QUARANTINE|Cannot quarantine: %s"), text);
  BufferFree(in);
  return result;
}
