// tolva_ftp: start-up of the transparent FTP proxy: the settings from the
// daemon's section "ftp", their checks and dump, the listening socket (made
// before root is dropped, non-blocking only after), and the supervisor whose
// children run the workers and the clock thread. The steps it shares with
// the other pre-forking agents run in prefork_main; this file holds the
// FTP agent's table and lines. Its workers are the proxy core's.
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
#include "agent/settings_rows.h"
#include "agent/proxy.h"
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

void* perform_periodic_tasks(void*);

int connection_worker_main(int i) {
  // The supervisor starts no periodic thread in the foreground mode; without
  // it the clock would stand still and no time-out or keep-alive would fire.
  if (getenv("TOLVA_FTP_RUN2")) {
    pthread_t clock_thread;
    if (pthread_create(&clock_thread, nullptr, perform_periodic_tasks, nullptr) == 0) pthread_detach(clock_thread);
  }
  return proxy_worker_main(i);
}

// The FTP agent's periodic work is its clock alone.
void* perform_periodic_tasks(void*) { return agent_periodic_run(&ug_ftp_current_time, nullptr); }

void after_cmdline() {
  ug_ftp_current_time.store((int64_t)time(nullptr));
  ug_proxy_ifaces = getifaces();
}

void log_settings() {
  log_var(27, setup.timeout_client);
  log_var(28, setup.timeout_server);
  log_scan_bound_settings(setup);
  log_var(31, setup.partial_transfer_enabled);
  do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = %s", "passive_transparent_enabled",
         setup.passive_transparent_enabled ? "yes" : "no");
  dumpifaces(ug_proxy_ifaces);
}

void at_end() {
  qvn_freeifaces(ug_proxy_ifaces);
  free(proxy_setup.listen_addr);
}

}  // namespace

int main(int argc, char** argv) {
  ug_proxy_protocol = &ftp_protocol;
  proxy_setup_t& core = proxy_setup;
  core.listen_addr = xstrdup("");
  settings_rows rows;
  rows.listen(core).processes(core);
  rows.row("timeout_client", VAR_INT, &setup.timeout_client).row("timeout_server", VAR_INT, &setup.timeout_server);
  rows.scan_bound(setup).row("partial_transfer_enabled", VAR_BOOL, &setup.partial_transfer_enabled);
  rows.row("passive_transparent_enabled", VAR_BOOL, &setup.passive_transparent_enabled);
  const prefork_agent agent{
      .program = "tolva_ftp", .section = "ftp", .description = "IDBA_FTP_DESC|TOLVA FTP filter",
      .foreground_env = "TOLVA_FTP_RUN2", .source = TOLVA_SOURCE_FTP, .rows = &rows,
      .settings = prefork_settings_of(core),
      .slots = {&ug_proxy_conns_max_count, &ug_proxy_conns_count, &ug_proxy_conn_accept},
      .invalid_exit = agent_exit::normal, .scan_bound_checked_late = true,
      .worker = connection_worker_main, .periodic = perform_periodic_tasks,
      .after_cmdline = after_cmdline, .log_settings = log_settings, .before_listen = get_original_dst_init,
      .at_end = at_end,
  };
  return prefork_main(agent, argc, argv);
}
