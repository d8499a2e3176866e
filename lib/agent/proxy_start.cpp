// Start-up and process skeleton of the protocol proxies: the settings record
// from the daemon's section, its checks and dump, the listening socket (made
// before root is dropped, non-blocking only after), and the supervisor whose
// children run the workers of the proxy core. The steps shared with the
// other pre-forking agents run in prefork_main; here are the proxies' table,
// lines and workers. The settings and the interface
// list are written here before the first fork and only read afterwards.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/net.h"
#include "agent/prefork_start.h"
#include "agent/settings_rows.h"
#include "agent/proxy.h"
#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"
#include "platform/socket.h"

int proxy_worker_main(int i) {
  log_set_sid(get_tolva_sid((unsigned long)getpid(), (unsigned long)i + 1, 0));
  auto* slots = static_cast<proxy_connection*>(xcalloc((size_t)ug_proxy_conns_max_count, sizeof(proxy_connection)));
  for (int k = 0; k < ug_proxy_conns_max_count; k++) proxy_connection_init(&slots[k], i, k);
  ug_proxy_conns_count[i] = 0;
  ug_proxy_conn_accept[i] = 1;
  while (!signal_invoked) proxy_connection_session(i, slots);
  if (ug_proxy_protocol->stop_closes) proxy_connection_drain(i, slots, 5);
  else if (ug_proxy_protocol->stop_seconds > 0) proxy_connection_drain(i, slots, ug_proxy_protocol->stop_seconds);
  for (int k = 0; k < ug_proxy_conns_max_count; k++) proxy_connection_deinit(&slots[k]);
  agent_daemon_pool_clear();
  free(slots);
  return 0;
}

namespace {

const proxy_program* g_prog = nullptr;

void after_cmdline() {
  if (g_prog->after_cmdline) g_prog->after_cmdline();
  ug_proxy_ifaces = getifaces();
}

void log_settings() {
  const proxy_setup_t& s = proxy_setup;
  if (s.server_addr && s.server_addr[0]) log_var(40, s.server_addr);
  if (s.server_port > 0) log_var(41, s.server_port);
  if (g_prog->mail_headers) {
    log_var(47, s.add_header_xvirus);
    log_var(46, s.add_header_received);
  }
  dumpifaces(ug_proxy_ifaces);
}

void at_end() {
  proxy_setup_t& s = proxy_setup;
  qvn_freeifaces(ug_proxy_ifaces);
  free(s.listen_addr);
  free(s.server_addr);
  s.listen_addr = s.server_addr = nullptr;
}

}  // namespace

// Microseconds a worker that has just asked for a verdict looks for the
// answer before it sleeps: the daemon answers a small message from its
// cache within tens of them, sooner than a sleeping worker is woken on a
// virtual machine (see wait_for_io in proxy.cpp).
constexpr int kAnswerSpinUs = 50;

int proxy_main(const proxy_program* prog, int argc, char** argv) {
  g_prog = prog;
  ug_proxy_protocol = prog->protocol;
  agent_answer_spin_us = kAnswerSpinUs;
  // A stop that finishes what its connections owe is not cut short.
  const int drain_ms = (prog->protocol->stop_seconds + 2) * 1000;
  if (prog->protocol->stop_seconds > 0 && drain_ms > supervisor_stop_grace_ms) supervisor_stop_grace_ms = drain_ms;

  proxy_setup_t& s = proxy_setup;
  memset(&s, 0, sizeof s);
  s.listen_fd = -1;
  s.listen_addr = xstrdup("");
  s.server_addr = xstrdup("");
  s.timeout_client = 30;
  settings_rows rows;
  rows.processes(s).listen(s);
  rows.row("server_addr", VAR_PSTR, &s.server_addr).row("server_port", VAR_INT, &s.server_port);
  rows.row("timeout_client", VAR_INT, &s.timeout_client);
  if (prog->mail_headers) {
    rows.row("add_header_xvirus", VAR_BOOL, &s.add_header_xvirus);
    rows.row("add_header_received", VAR_BOOL, &s.add_header_received);
  }

  const prefork_agent agent{
      .program = prog->program, .section = prog->protocol->section, .description = prog->description,
      .foreground_env = prog->foreground_env, .source = prog->source, .rows = &rows,
      .settings = prefork_settings_of(s),
      .slots = {&ug_proxy_conns_max_count, &ug_proxy_conns_count, &ug_proxy_conn_accept},
      .invalid_exit = agent_exit::normal, .scan_bound_checked_late = true,
      .worker = proxy_worker_main,
      .after_cmdline = after_cmdline, .log_settings = log_settings, .before_listen = get_original_dst_init,
      .at_end = at_end,
  };
  return prefork_main(agent, argc, argv);
}
