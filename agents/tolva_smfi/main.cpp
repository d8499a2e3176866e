// tolva_smfi: the mail filter for milter-speaking mail servers. Start-up
// only: settings from the daemon, syslog, the libmilter registration and
// its listening socket, the privilege drop, then libmilter's main loop,
// which runs the connections and handles the termination signals. The
// socket is never left connectable by every local user.
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "tolva_smfi/mffi.h"

namespace {

constexpr const char* kVersion = "4.5.11";

struct smfi_setup {
  char* smfi_sock_path = nullptr;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};
smfi_setup setup;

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
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("smfi", table);

  // Syslog set-up needs texts; a section without them gets the empty text.
  agent_log_start("tolva_smfi", setup.syslog_facility, setup.syslog_class, description);
  if (!setup.smfi_sock_path || !*setup.smfi_sock_path) {
    agent_invalid_parameter("smfi_sock_path", agent_exit::normal);
  }
  log_var(48, setup.smfi_sock_path);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);

  if (smfi_register(mffi_desc) == MI_FAILURE) milter_failed();
  if (smfi_setconn(setup.smfi_sock_path) == MI_FAILURE) milter_failed();
  // A Unix socket file takes its mode from the umask: whatever the umask we
  // were started with, other users may not connect (owner and group may).
  const mode_t old_mask = umask(0);
  umask(old_mask | S_IRWXO);
  const int opened = smfi_opensocket(true);
  umask(old_mask);
  if (opened == MI_FAILURE) milter_failed();

  drop_root();
  smfi_sessions_count = 0;
  if (pthread_mutex_init(&ug_mutex_smfi_sessions_count, nullptr) != 0) abort();
  if (smfi_main() != MI_SUCCESS) milter_failed();
  return 0;
}
