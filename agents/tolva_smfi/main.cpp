// tolva_smfi: the mail filter for milter-speaking mail servers. Start-up
// only: settings from the daemon, syslog, the libmilter registration and
// its listening socket, the privilege drop, then libmilter's main loop,
// which runs the connections and handles the termination signals; after
// it, the stop that ends the process only once no callback runs (mffi.h). A Unix
// socket is made usable by the mail server's group and never by every
// local user, from its creation on: no right is ever changed by name, and a
// socket directory that other users can write is refused. The socket goes
// at the end, only while its name still leads to it. A TCP socket answers
// without Nagle's delay.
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
#include <string>
#include <unistd.h>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/supervisor.h"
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
constexpr int kAnswerSpinUs = 50;
constexpr int kDefaultSocketMode = 0660;
// What a stop leaves the scans it gives up on to end.
constexpr int kGiveUpMs = 1000;

bool is_empty(const char* s) { return !s || !*s; }

// libmilter names the cause of a failure only in its own log, and its
// errno is often that of no failure or of a look-up on the way: a fault of
// the socket setting itself is named first. `making`: the Unix socket file
// being made when it failed, named in the cause with what was being done.
[[noreturn]] void milter_failed(const char* making = nullptr) {
  const int e = errno;
  const char* cause = mffi_socket_problem(setup.smfi_sock_path);
  if (!cause) cause = e ? tolva_strerror(e) : "libmilter gave no cause";
  std::string text = cause;
  if (making) text = std::string("cannot make the socket ") + making + ": " + text;
  do_log(3, 1, "error", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), "milter", text.c_str());
  exit(69);
}

constexpr const char* kNoSuchUser = "the name of a user of this system (the mail server's); there is none of that name";
constexpr const char* kNoSuchGroup = "the name of a group of this system; there is none of that name";

// The mail server's user (smfi_sock_user, by default Postfix's), or null
// when that user does not exist; a user that was set but does not exist is
// a settings error.
struct passwd* mta_user() {
  const bool named = !is_empty(setup.smfi_sock_user);
  struct passwd* pw = getpwnam(named ? setup.smfi_sock_user : kDefaultMtaUser);
  if (!pw && named) agent_refuse("smfi", "smfi_sock_user", kNoSuchUser, agent_exit::normal);
  return pw;
}

// The group that may connect to a Unix milter socket: the one named by
// smfi_sock_group, else the primary group of the mail server's user. A
// group name that does not exist is a settings error; when the default user
// does not exist the socket keeps the agent's group. -1 for "keep".
gid_t socket_group(const struct passwd* mta) {
  if (!is_empty(setup.smfi_sock_group)) {
    struct group* g = getgrnam(setup.smfi_sock_group);
    if (!g) agent_refuse("smfi", "smfi_sock_group", kNoSuchGroup, agent_exit::normal);
    return g->gr_gid;
  }
  return mta ? mta->pw_gid : (gid_t)-1;
}

[[noreturn]] void socket_file_failed(const char* path, const char* cause) {
  do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_CHMOD|Cannot change permissions of %s: %s"), path, cause);
  exit(69);
}

// The socket's directory may be written only by root, the mail server's user
// and the socket's group: anyone else could put a name of their own where
// the mail server connects.
void check_socket_dir(const char* path, uid_t mta_uid, gid_t gid) {
  const char* slash = strrchr(path, '/');
  const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT) return;  // libmilter's bind names the cause
    const std::string cause = std::string("cannot make the socket ") + path + ": there is no directory " + dir;
    do_log(3, 1, "error", getstring("IDBA_ERROR_CONNECT|Cannot connect to %s: %s"), "milter", cause.c_str());
    exit(69);
  }
  if (const char* problem = mffi_socket_dir_problem(st.st_uid, st.st_gid, st.st_mode, mta_uid, gid))
    socket_file_failed(dir.c_str(), problem);
}

// The socket file gets the mail server's group and the configured mode from
// its creation (the bind runs under that group and a umask of the mode's
// complement): nothing changes rights by name afterwards, where the name
// could by then lead to another file. The file the bind made is then
// checked: a socket of ours with that group and mode, else the agent stops.
struct socket_file_id {
  dev_t dev = 0;
  ino_t ino = 0;
};

socket_file_id open_socket_shared(const char* path, gid_t gid, int mode) {
  const gid_t old_gid = getegid();
  const mode_t old_mask = umask((mode_t)(0777 & ~mode));
  if (gid != (gid_t)-1 && setegid(gid) != 0) {
    const int e = errno;
    umask(old_mask);
    socket_file_failed(path, tolva_strerror(e));
  }
  errno = 0;
  const int opened = smfi_opensocket(true);
  const int e = errno;
  if (gid != (gid_t)-1 && setegid(old_gid) != 0) abort();
  umask(old_mask);
  errno = e;
  if (opened == MI_FAILURE) milter_failed(path);
  struct stat st;
  if (lstat(path, &st) != 0) socket_file_failed(path, tolva_strerror(errno));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) socket_file_failed(path, "replaced after it was made");
  if ((gid != (gid_t)-1 && st.st_gid != gid) || (int)(st.st_mode & 07777) != mode)
    socket_file_failed(path, "the directory gives its files another group or mode");
  return {st.st_dev, st.st_ino};
}

// The socket file goes when the agent ends, only when the name still leads
// to the socket the agent made.
void remove_socket_file(const char* path, socket_file_id id) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino) unlink(path);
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
  // The mail server waits on every end of a message: the session's thread
  // looks for the daemon's answer a moment before it sleeps, which spares
  // it being woken on another processor when the daemon answers at once.
  agent_answer_spin_us = kAnswerSpinUs;

  // Syslog set-up needs texts; a section without them gets the empty text.
  agent_log_start("smfi", "tolva_smfi", setup.syslog_facility, setup.syslog_class, description, agent_exit::normal);
  if (!setup.smfi_sock_path || !*setup.smfi_sock_path)
    agent_refuse("smfi", "smfi_sock_path", "a socket in libmilter's form: unix:/path or inet:port@host",
                 agent_exit::normal);
  log_var(48, setup.smfi_sock_path);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);
  const char* socket_file = mffi_socket_file(setup.smfi_sock_path);
  const int socket_mode = is_empty(setup.smfi_sock_mode) ? kDefaultSocketMode : mffi_socket_mode(setup.smfi_sock_mode);
  if (socket_mode < 0) {
    const char* problem = mffi_socket_mode_problem(setup.smfi_sock_mode);
    const std::string takes = std::string("an octal mode that lets the owner read and write and gives other users no "
                                          "right, such as 0660; this one ") + problem;
    agent_refuse("smfi", "smfi_sock_mode", takes.c_str(), agent_exit::normal);
  }
  const struct passwd* mta = socket_file ? mta_user() : nullptr;
  const uid_t mta_uid = mta ? mta->pw_uid : (uid_t)-1;
  const gid_t socket_gid = socket_file ? socket_group(mta) : (gid_t)-1;

  errno = 0;
  if (smfi_register(mffi_desc) == MI_FAILURE) milter_failed();
  errno = 0;
  if (smfi_setconn(setup.smfi_sock_path) == MI_FAILURE) milter_failed();
  socket_file_id made;
  if (socket_file) {
    check_socket_dir(socket_file, mta_uid, socket_gid);
    made = open_socket_shared(socket_file, socket_gid, socket_mode);
  } else {
    errno = 0;
    if (smfi_opensocket(true) == MI_FAILURE) milter_failed();
    listening_sockets_nodelay();
  }
  const bool followed = milter_io_init(socket_file == nullptr, mffi_back_in_libmilter);
  if (!followed) do_log(2, 2, "warning", "%s", "libmilter's code was not found: its sessions run untuned");
  mffi_follow_libmilter(followed);
  agent_stop_flag = &mffi_scans_given_up;

  drop_root();
  smfi_sessions_count = 0;
  if (pthread_mutex_init(&ug_mutex_smfi_sessions_count, nullptr) != 0) abort();
  errno = 0;
  const int ran = smfi_main();
  const int e = errno;
  // libmilter's loop returns with its threads still in our callbacks or
  // about to enter them: the messages under way end (or are deferred)
  // within the time the supervisor gives its workers, and nothing that
  // the callbacks use is destroyed before none runs nor can start.
  const bool ended = mffi_stop(supervisor_stop_grace_ms - kGiveUpMs, kGiveUpMs);
  if (socket_file) remove_socket_file(socket_file, made);
  if (!ended) {
    // A callback still runs: the process ends without its destructors,
    // and the mail server keeps what that session had under way.
    do_log(2, 2, "warning", "%s", "A session did not end at the stop: the agent ends without it");
    _exit(ran == MI_SUCCESS ? 0 : 69);
  }
  errno = e;
  if (ran != MI_SUCCESS) milter_failed();
  return 0;
}
