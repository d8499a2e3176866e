// tolva_ftp: start-up of the transparent FTP proxy: the settings from the
// daemon's section "ftp", their checks and dump, the listening socket (made
// before root is dropped, non-blocking only after), and the supervisor whose
// children run the workers and the clock thread. The steps it shares with
// the other pre-forking agents run in prefork_main; this file holds the
// FTP agent's table, lines and workers.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/net.h"
#include "agent/prefork_start.h"
#include "agent/supervisor.h"
#include "agent/worker.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"
#include "platform/socket.h"
#include "tolva_ftp/ftp.h"

namespace {

const char kDescription[] = "IDBA_FTP_DESC|TOLVA FTP filter";

void* perform_periodic_tasks(void*);

int connection_worker_main(int i) {
  // The supervisor starts no periodic thread in the foreground mode; without
  // it the clock would stand still and no time-out or keep-alive would fire.
  if (getenv("TOLVA_FTP_RUN2")) {
    pthread_t clock_thread;
    if (pthread_create(&clock_thread, nullptr, perform_periodic_tasks, nullptr) == 0) pthread_detach(clock_thread);
  }
  log_set_sid(get_tolva_sid((unsigned long)getpid(), (unsigned long)i + 1, 0));
  auto* slots = static_cast<ftp_connection*>(xcalloc((size_t)ug_ftp_conns_max_count, sizeof(ftp_connection)));
  for (int k = 0; k < ug_ftp_conns_max_count; k++) ftp_connection_init(&slots[k], i);
  ug_ftp_conns_count[i] = 0;
  ug_ftp_conn_accept[i] = 1;
  while (!signal_invoked) ftp_connection_session(i, slots);
  for (int k = 0; k < ug_ftp_conns_max_count; k++) ftp_connection_deinit(&slots[k]);
  free(slots);
  return 0;
}

// The FTP agent's periodic work is its clock alone.
void* perform_periodic_tasks(void*) { return agent_periodic_run(&ug_ftp_current_time, nullptr); }

char* syslog_facility = nullptr;
char* syslog_class = nullptr;

void after_cmdline() {
  ug_ftp_current_time.store((int64_t)time(nullptr));
  ug_ftp_ifaces = getifaces();
}

void log_settings() {
  log_var(27, setup.timeout_client);
  log_var(28, setup.timeout_server);
  log_var(30, setup.scan_obj_max_size);
  log_var(29, setup.scan_obj_max_size_accepted);
  log_var(31, setup.partial_transfer_enabled);
  do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = %s", "passive_transparent_enabled",
         setup.passive_transparent_enabled ? "yes" : "no");
  dumpifaces(ug_ftp_ifaces);
}

void at_end() {
  qvn_freeifaces(ug_ftp_ifaces);
  free(syslog_facility);
  free(syslog_class);
  free(setup.listen_addr);
}

}  // namespace

int main(int argc, char** argv) {
  setup.listen_addr = xstrdup("");
  variable table[] = {
      {"listen_addr", nullptr, VAR_PSTR, &setup.listen_addr, 0},
      {"listen_port", nullptr, VAR_INT, &setup.listen_port, 0},
      {"num_proc", nullptr, VAR_INT, &setup.num_proc, 0},
      {"num_thrd", nullptr, VAR_INT, &setup.num_thrd, 0},
      {"timeout_client", nullptr, VAR_INT, &setup.timeout_client, 0},
      {"timeout_server", nullptr, VAR_INT, &setup.timeout_server, 0},
      {"scan_obj_max_size", nullptr, VAR_INT64, &setup.scan_obj_max_size, 0},
      {"scan_obj_max_size_accepted", nullptr, VAR_BOOL, &setup.scan_obj_max_size_accepted, 0},
      {"partial_transfer_enabled", nullptr, VAR_BOOL, &setup.partial_transfer_enabled, 0},
      {"passive_transparent_enabled", nullptr, VAR_BOOL, &setup.passive_transparent_enabled, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &syslog_class, 0},
      {nullptr, nullptr, VAR_INT, nullptr, 0},
  };
  const prefork_agent agent{
      "tolva_ftp", "ftp", kDescription, "TOLVA_FTP_RUN2", TOLVA_SOURCE_FTP, table,
      &setup.num_proc, &setup.num_thrd, &setup.listen_addr, &setup.listen_port, &setup.listen_fd,
      &syslog_facility, &syslog_class,
      &ug_ftp_conns_max_count, &ug_ftp_conns_count, &ug_ftp_conn_accept,
      agent_exit::normal, true,
      connection_worker_main, perform_periodic_tasks, nullptr,
      after_cmdline, nullptr, nullptr, log_settings, get_original_dst_init, nullptr, at_end,
  };
  return prefork_main(agent, argc, argv);
}
