// tolva_http: the HTTP proxy agent. Start-up turns the daemon's section
// "http" into the settings record, checks it, opens the one listening
// socket, drops root and hands over to the pre-fork supervisor; each child
// runs the worker threads (each with its own connection slots and select
// loop) and a periodic thread that keeps the agent clock and syncs the
// blocked-URL cache. Settings are read-only once the supervisor starts.
#include <fcntl.h>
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
#include "agent/supervisor.h"
#include "agent/worker.h"
#include "endpoint.h"
#include "http.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"
#include "platform/socket.h"
#include "agent/urlcache.h"

namespace {

int connection_worker_main(int i) {
  // After the stop signal the drain finishes the answers under way.
  return agent_worker_run<http_connection>(i, ug_http_conns_max_count, &ug_mutex_http_conns_count,
                                           ug_http_conns_count, ug_http_conn_accept, http_connection_init,
                                           http_connection_session, http_connection_deinit,
                                           http_connection_drain);
}

void sync_blocked_urls() { http_urlb_cache_sync(); }

void* perform_periodic_tasks(void*) { return agent_periodic_run(&ug_http_current_time, sync_blocked_urls); }

// Before the settings are asked for. Printing the settings table (--keys)
// needs no installation.
void after_cmdline() {
  ug_install_dirs = find_install_dirs(agent_settings_table_only);
  ug_http_ifaces = getifaces();
}

void after_load(uint32_t) {
  // One daemon connection per object: the discovery record is read at most
  // once a second per process, and again whenever a connection fails.
  agent_discovery_reuse_ms = 1000;
  agent_resolve_script(&setup.lt_infected_alert_script_file);
}

void check() { check_templates(setup, "http"); }

void log_settings() {
  log_var(27, setup.timeout_client);
  log_var(28, setup.timeout_server);
  if (setup.parent_addr[0] && setup.parent_port > 0) {
    log_var(32, setup.parent_addr);
    log_var(33, setup.parent_port);
  }
  log_transfer_settings(setup);
  log_scan_bound_settings(setup);
  log_var(31, setup.partial_transfer_enabled);
  dumpifaces(ug_http_ifaces);
}

void after_listen() {
  http_urlb_cache_setup(setup.cache_url_blocked_size, setup.cache_url_blocked_eltime, nullptr);
  http_urlb_cache_create();
  http_urlb_cache_sync();
  http_whitelist_url_load();
}

void at_end() { qvn_freeifaces(ug_http_ifaces); }

}  // namespace

int main(int argc, char** argv) {
  memset(&setup, 0, sizeof setup);
  setup.listen_fd = -1;
  settings_rows rows;
  rows.processes(setup).listen(setup);
  rows.row("parent_addr", VAR_PSTR, &setup.parent_addr).row("parent_port", VAR_INT, &setup.parent_port);
  rows.transfer(setup);
  rows.row("timeout_client", VAR_INT, &setup.timeout_client).row("timeout_server", VAR_INT, &setup.timeout_server);
  rows.scan_bound(setup).row("partial_transfer_enabled", VAR_BOOL, &setup.partial_transfer_enabled);
  rows.templates(setup).row("tunnel_ports", VAR_PSTR, &setup.tunnel_ports);

  const prefork_agent agent{
      .program = "tolva_http", .section = "http", .description = "IDBA_HTTP_DESC|TOLVA HTTP filter",
      .foreground_env = "TOLVA_HTTP_RUN2", .source = TOLVA_SOURCE_HTTP, .rows = &rows, .texts_empty = true,
      .settings = prefork_settings_of(setup),
      .slots = {&ug_http_conns_max_count, &ug_http_conns_count, &ug_http_conn_accept},
      .worker = connection_worker_main, .periodic = perform_periodic_tasks,
      .after_cmdline = after_cmdline, .after_load = after_load, .check = check, .log_settings = log_settings,
      .before_listen = get_original_dst_init, .after_listen = after_listen, .at_end = at_end,
  };
  return prefork_main(agent, argc, argv);
}
