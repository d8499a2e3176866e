// tolva_icap: the ICAP/1.0 server agent for a caching proxy. Start-up turns
// the daemon's section "icap" into the settings record, takes the first ISTag
// from the section's reply, checks the settings, opens the one listening
// socket, drops root and hands over to the pre-fork supervisor; each child
// runs the worker threads (each with its own connection slots and select
// loop) and a periodic thread that keeps the agent clock and syncs the
// blocked-URL cache. Settings are read-only once the supervisor starts.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/net.h"
#include "agent/prefork_start.h"
#include "agent/settings_rows.h"
#include "agent/supervisor.h"
#include "agent/worker.h"
#include "icap.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/socket.h"

namespace {

int connection_worker_main(int i) {
  // The session after the stop signal finishes what its connections are
  // owed (however the signal fell between its rounds), then ends.
  return agent_worker_run<icap_connection>(i, ug_icap_conns_max_count, &ug_mutex_icap_conns_count,
                                           ug_icap_conns_count, ug_icap_conn_accept, icap_connection_init,
                                           icap_connection_session, icap_connection_deinit,
                                           icap_connection_session);
}

// No sync while the cache reports a sync error.
void sync_blocked_urls() {
  if (icap_urlb_cache_syncerr == 0) icap_urlb_cache_sync();
}

void* perform_periodic_tasks(void*) { return agent_periodic_run(&ug_icap_current_time, sync_blocked_urls); }

// Printing the settings table (--keys) needs no installation.
void after_cmdline() { find_install_dirs(agent_settings_table_only); }

void after_load(uint32_t word1) {
  agent_resolve_script(&setup.lt_infected_alert_script_file);
  // Without its lock no answer could carry the ISTag safely.
  if (icap_istag_create() != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"),
           qvn_get_last_strerror());
    _exit(71);
  }
  if (word1 == 0) exit(69);
  icap_istag_set(word1);
}

void check() { check_templates(setup, "icap"); }

void log_settings() {
  log_var(58, setup.ident_scanning_service);
  log_var(27, setup.timeout_client);
  log_transfer_settings(setup);
  log_scan_bound_settings(setup);
}

// The settings word names the daemon's number only as it was at its
// start: one service has one ISTag, the daemon's current one, across the
// agent's processes and restarts.
void before_listen() {
  if (uint32_t current = icap_istag_probe()) icap_istag_set(current);
}

void after_listen() {
  icap_urlb_cache_setup(setup.cache_url_blocked_size, setup.cache_url_blocked_eltime, nullptr);
  icap_urlb_cache_create();
  icap_urlb_cache_sync();
}

}  // namespace

int main(int argc, char** argv) {
  memset(&setup, 0, sizeof setup);
  setup.listen_fd = -1;
  setup.ident_scanning_service = xstrdup("/av_scan");
  settings_rows rows;
  rows.processes(setup).listen(setup).row("ident_scanning_service", VAR_PSTR, &setup.ident_scanning_service);
  rows.transfer(setup).row("timeout_client", VAR_INT, &setup.timeout_client);
  rows.scan_bound(setup).templates(setup);

  const prefork_agent agent{
      .program = "tolva_icap", .section = "icap", .description = "IDBA_ICAP_DESC|TOLVA ICAP server",
      .foreground_env = "TOLVA_ICAP_RUN2", .source = TOLVA_SOURCE_ICAP, .rows = &rows, .texts_empty = true,
      .settings = prefork_settings_of(setup),
      .slots = {&ug_icap_conns_max_count, &ug_icap_conns_count, &ug_icap_conn_accept},
      .worker = connection_worker_main, .periodic = perform_periodic_tasks, .child_release = icap_istag_destroy,
      .after_cmdline = after_cmdline, .after_load = after_load, .check = check, .log_settings = log_settings,
      .before_listen = before_listen, .after_listen = after_listen, .at_end = icap_istag_destroy,
  };
  return prefork_main(agent, argc, argv);
}
