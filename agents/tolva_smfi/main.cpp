// tolva_smfi: the mail filter for milter-speaking mail servers. Start-up
// only: settings from the daemon, syslog, the libmilter registration and
// its listening socket, the privilege drop, then libmilter's main loop,
// which runs the connections and handles the termination signals. A Unix
// socket is made usable by the mail server's group and never by every
// local user; a TCP socket answers without Nagle's delay.
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "tolva_smfi/mffi.h"
#include "tolva_smfi/mffi_text.h"
#include "tolva_smfi/milter_io.h"

namespace {

constexpr const char* kVersion = "4.5.11";

struct smfi_setup {
  char* smfi_sock_path = nullptr;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
  char* smfi_sock_user = nullptr;
  char* smfi_sock_group = nullptr;
  char* smfi_sock_mode = nullptr;
};
smfi_setup setup;

constexpr const char* kDefaultMtaUser = "postfix";
constexpr int kDefaultSocketMode = 0660;

bool is_empty(const char* s) { return !s || !*s; }

// The group that may connect to a Unix milter socket: the one named by
// smfi_sock_group, else the primary group of the mail server's user
// (smfi_sock_user, by default Postfix's). A name that was set but does not
// exist is a settings error; when the default user does not exist the
// socket keeps the agent's group. -1 for "keep".
gid_t socket_group() {
  if (!is_empty(setup.smfi_sock_group)) {
    struct group* g = getgrnam(setup.smfi_sock_group);
    if (!g) agent_invalid_parameter("smfi_sock_group", agent_exit::normal);
    return g->gr_gid;
  }
  const bool named = !is_empty(setup.smfi_sock_user);
  struct passwd* pw = getpwnam(named ? setup.smfi_sock_user : kDefaultMtaUser);
  if (pw) return pw->pw_gid;
  if (named) agent_invalid_parameter("smfi_sock_user", agent_exit::normal);
  return (gid_t)-1;
}

// libmilter creates the socket file with the agent's owner and group; the
// mail server connects as its own user, so the file gets the mail server's
// group and the configured mode (never any right for other users).
void share_socket_file(const char* path, gid_t gid, int mode) {
  if ((gid != (gid_t)-1 && chown(path, (uid_t)-1, gid) != 0) || chmod(path, (mode_t)mode) != 0) {
    const int e = errno;
    do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_CHMOD|Cannot change permissions of %s: %s"), path,
           tolva_strerror(e));
    exit(69);
  }
}

// Small replies that libmilter writes one after the other at the end of a
// message (header changes, body, verdict) would otherwise each wait for the
// mail server's delayed acknowledgement of the one before (Nagle): about
// 40 ms per reply. Accepted connections inherit the options of the listening
// socket, which libmilter opened as the only listening TCP socket here.
//
// The segment size the socket offers is capped as well. Postfix sizes the
// buffers of a TCP milter stream at four times the segment size and fills
// them when it allocates them: over loopback (64 KiB segments) that is a
// quarter of a megabyte written per message in smtpd and in cleanup, which
// cost Postfix more than the milter itself. On an Ethernet path the segment
// is smaller than the cap anyway, and milter commands are small.
constexpr int kMilterSegment = 4096;

void listening_sockets_nodelay() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd < 0 || fd == dirfd(d)) continue;
    int listening = 0, domain = 0;
    socklen_t len = sizeof listening;
    if (getsockopt((int)fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    len = sizeof domain;
    if (getsockopt((int)fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
    if (domain != AF_INET && domain != AF_INET6) continue;
    const int on = 1;
    if (setsockopt((int)fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      do_log(2, 2, "warning", "Cannot set TCP_NODELAY on the milter socket: %s", tolva_strerror(errno));
    if (setsockopt((int)fd, IPPROTO_TCP, TCP_MAXSEG, &kMilterSegment, sizeof kMilterSegment) != 0)
      do_log(2, 2, "warning", "Cannot set TCP_MAXSEG on the milter socket: %s", tolva_strerror(errno));
  }
  closedir(d);
}

[[noreturn]] void milter_failed() {
  const int e = errno;
  do_log(3, 1, "error", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), "milter", tolva_strerror(e));
  exit(69);
}

}  // namespace

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_SMFI);
  const char* description = getstring("IDBA_SMFI_DESC|TOLVA Sendmail filter");
  AgentParseCommonArgv(argc, argv, description, nullptr, nullptr);

  // Dates in the Received line are in English whatever the locale.
  setlocale(LC_TIME, "C");
  if (gethostname(ug_hostname, sizeof ug_hostname) != 0) strcpy(ug_hostname, "localhost");
  ug_hostname[sizeof ug_hostname - 1] = '\0';

  variable table[] = {
      {"smfi_sock_path", nullptr, VAR_PSTR, &setup.smfi_sock_path, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {"smfi_sock_user", nullptr, VAR_PSTR, &setup.smfi_sock_user, 0},
      {"smfi_sock_group", nullptr, VAR_PSTR, &setup.smfi_sock_group, 0},
      {"smfi_sock_mode", nullptr, VAR_PSTR, &setup.smfi_sock_mode, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("smfi", table);
  // One daemon connection per message: the discovery record is read at most
  // once a second, and again whenever a connection fails.
  agent_discovery_reuse_ms = 1000;

  // Syslog set-up needs texts; a section without them gets the empty text.
  agent_log_start("tolva_smfi", setup.syslog_facility, setup.syslog_class, description);
  if (!setup.smfi_sock_path || !*setup.smfi_sock_path) {
    agent_invalid_parameter("smfi_sock_path", agent_exit::normal);
  }
  log_var(48, setup.smfi_sock_path);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);
  const char* socket_file = mffi_socket_file(setup.smfi_sock_path);
  const int socket_mode = is_empty(setup.smfi_sock_mode) ? kDefaultSocketMode : mffi_socket_mode(setup.smfi_sock_mode);
  if (socket_mode < 0) agent_invalid_parameter("smfi_sock_mode", agent_exit::normal);
  const gid_t socket_gid = socket_file ? socket_group() : (gid_t)-1;

  if (smfi_register(mffi_desc) == MI_FAILURE) milter_failed();
  if (smfi_setconn(setup.smfi_sock_path) == MI_FAILURE) milter_failed();
  // A Unix socket file takes its mode from the umask: whatever the umask we
  // were started with, other users may not connect (owner and group may).
  const mode_t old_mask = umask(0);
  umask(old_mask | S_IRWXO);
  const int opened = smfi_opensocket(true);
  umask(old_mask);
  if (opened == MI_FAILURE) milter_failed();
  if (socket_file)
    share_socket_file(socket_file, socket_gid, socket_mode);
  else
    listening_sockets_nodelay();
  if (!milter_io_init(socket_file == nullptr))
    do_log(2, 2, "warning", "%s", "libmilter's code was not found: its sessions run untuned");

  drop_root();
  smfi_sessions_count = 0;
  if (pthread_mutex_init(&ug_mutex_smfi_sessions_count, nullptr) != 0) abort();
  if (smfi_main() != MI_SUCCESS) milter_failed();
  return 0;
}
