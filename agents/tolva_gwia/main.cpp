// tolva_gwia: the filter between a GroupWise Internet Agent and its SMTP
// side. The two meet only in the spool trees under gwia_dhome and
// gwia_smtphome: what one side writes for the other is scanned here and
// moved on. One thread: the run loop waits on one inotify watch and one
// half-second timer per source directory, and every event rescans that
// directory. It runs until SIGTERM and then exits with status 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/runloop.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"
#include "tolva_gwia/gwia.h"

namespace {

struct gwia_setup {
  char* gwia_smtphome = nullptr;
  char* gwia_dhome = nullptr;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};
gwia_setup setup;

ERunLoop* g_loop;
// Also the daemon client's stop flag: a scan the daemon does not answer
// gives up within a fraction of a second of SIGTERM, so a silent daemon
// never holds the stop (and never longer than timeout_scan otherwise).
volatile sig_atomic_t g_stop = 0;

void on_sigterm(int) {
  g_stop = 1;
  g_loop->Stop();
}

bool empty(const char* s) { return !s || !*s; }

void require_dir(const char* path) {
  _qvn_dir_t_* dir = qvn_dir_open(path, nullptr);
  if (!dir) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_DIR_OPEN|Cannot open directory %s: %s"), path,
           qvn_get_last_strerror());
    exit(64);
  }
  qvn_dir_close(dir);
}

}  // namespace

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_GWIA);
  const char* description = getstring("IDBA_GWIA_DESC|TOLVA GroupWise filter");
  if (!(argc == 3 && strcmp(argv[1], "-Z") == 0)) AgentParseCommonArgv(argc, argv, description, nullptr, nullptr);

  variable table[] = {
      {"gwia_smtphome", nullptr, VAR_PSTR, &setup.gwia_smtphome, 0},
      {"gwia_dhome", nullptr, VAR_PSTR, &setup.gwia_dhome, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("gwia", table);
  agent_log_start("gwia", "tolva_gwia", setup.syslog_facility, setup.syslog_class, description, agent_exit::normal);
  // Dumped before they are checked, so a bad value shows in the dump.
  log_var(55, setup.gwia_smtphome);
  log_var(56, setup.gwia_dhome);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);

  constexpr const char* kHome = "the path of a directory of the gateway";
  if (empty(setup.gwia_smtphome)) agent_refuse("gwia", "gwia_smtphome", kHome, agent_exit::normal);
  if (empty(setup.gwia_dhome)) agent_refuse("gwia", "gwia_dhome", kHome, agent_exit::normal);
  GwiaDirPair pairs[3];
  gwia_pairs_init(pairs, setup.gwia_smtphome, setup.gwia_dhome);
  require_dir(setup.gwia_smtphome);
  require_dir(setup.gwia_dhome);
  for (const GwiaDirPair& p : pairs) {
    require_dir(p.src);
    require_dir(p.dst);
  }

  g_loop = ERunLoopGet();
  gwia_set_loop(g_loop);
  agent_stop_flag = &g_stop;
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);

  if (gwia_start(pairs, 0, 500000000) != 0) exit(64);
  g_loop->Run();
  gwia_stop(pairs);
  gwia_set_loop(nullptr);
  g_loop->Unref();
  gwia_pairs_free(pairs);
  return 0;
}
