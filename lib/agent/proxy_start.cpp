// Start-up and process skeleton of the protocol proxies: the settings record
// from the daemon's section, its checks and dump, the listening socket (made
// before root is dropped, non-blocking only after), and the supervisor whose
// children run the workers of the proxy core. The settings and the interface
// list are written here before the first fork and only read afterwards.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/net.h"
#include "agent/proxy.h"
#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"
#include "platform/socket.h"

namespace {

[[noreturn]] void invalid(const char* key) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), key);
  exit(64);
}

}  // namespace

int proxy_worker_main(int i) {
  log_set_sid(get_tolva_sid((unsigned long)getpid(), (unsigned long)i + 1, 0));
  auto* slots = static_cast<proxy_connection*>(xcalloc((size_t)ug_proxy_conns_max_count, sizeof(proxy_connection)));
  for (int k = 0; k < ug_proxy_conns_max_count; k++) proxy_connection_init(&slots[k], i, k);
  ug_proxy_conns_count[i] = 0;
  ug_proxy_conn_accept[i] = 1;
  while (!signal_invoked) proxy_connection_session(i, slots);
  if (ug_proxy_protocol->stop_closes) proxy_connection_drain(i, slots, 5);
  for (int k = 0; k < ug_proxy_conns_max_count; k++) proxy_connection_deinit(&slots[k]);
  agent_daemon_pool_clear();
  free(slots);
  return 0;
}

int proxy_main(const proxy_program* prog, int argc, char** argv) {
  log_set_source(prog->source);
  ug_proxy_protocol = prog->protocol;
  tolva_init(argv[0], 1, 1);
  AgentParseCommonArgv(argc, argv, getstring(prog->description), nullptr, nullptr);
  if (prog->after_cmdline) prog->after_cmdline();
  ug_proxy_ifaces = getifaces();

  proxy_setup_t& s = proxy_setup;
  memset(&s, 0, sizeof s);
  s.listen_fd = -1;
  s.listen_addr = xstrdup("");
  s.server_addr = xstrdup("");
  s.timeout_client = 30;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
  variable table[13];
  memset(table, 0, sizeof table);
  int n = 0;
  auto row = [&](const char* name, variable_type kind, void* field) {
    table[n].name = name;
    table[n].type = kind;
    table[n].value = field;
    n++;
  };
  row("num_proc", VAR_INT, &s.num_proc);
  row("num_thrd", VAR_INT, &s.num_thrd);
  row("listen_addr", VAR_PSTR, &s.listen_addr);
  row("listen_port", VAR_INT, &s.listen_port);
  row("server_addr", VAR_PSTR, &s.server_addr);
  row("server_port", VAR_INT, &s.server_port);
  row("timeout_client", VAR_INT, &s.timeout_client);
  if (prog->mail_headers) {
    row("add_header_xvirus", VAR_BOOL, &s.add_header_xvirus);
    row("add_header_received", VAR_BOOL, &s.add_header_received);
  }
  row("syslog_facility", VAR_PSTR, &syslog_facility);
  row("syslog_class", VAR_PSTR, &syslog_class);

  agent_settings_table(prog->protocol->section, table);
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  if (AgentGSET(prog->protocol->section, gset_list, nullptr, nullptr, nullptr, nullptr, nullptr, 3) != 0) exit(69);
  if (agent_settings_load(prog->protocol->section, gset_list, table)) _exit(64);
  const bool scan_bound_ok = agent_scan_timeout_load(gset_list);
  ListFree(gset_list);

  // A section without the syslog settings (as the integrator writes it) must
  // not end the agent: the shared start-up step takes them as empty.
  agent_log_start(prog->program, syslog_facility, syslog_class, getstring(prog->description));

  if (!scan_bound_ok) invalid("timeout_scan");
  if (!s.listen_addr || !s.listen_addr[0]) invalid("listen_addr");
  if (s.listen_port < 1) invalid("listen_port");
  if (s.num_proc < 1) invalid("num_proc");
  if (s.num_thrd < 1) invalid("num_thrd");
  if (s.num_thrd > 1024 / 20) invalid("num_thrd");
  ug_proxy_conns_max_count = 1024 / (s.num_thrd * 20);

  log_var(4, s.num_proc);
  log_var(5, s.num_thrd);
  log_var(53, ug_proxy_conns_max_count);
  log_var(2, syslog_facility ? syslog_facility : "");
  log_var(3, syslog_class ? syslog_class : "");
  log_var(25, s.listen_addr);
  log_var(26, s.listen_port);
  if (s.server_addr && s.server_addr[0]) log_var(40, s.server_addr);
  if (s.server_port > 0) log_var(41, s.server_port);
  if (prog->mail_headers) {
    log_var(47, s.add_header_xvirus);
    log_var(46, s.add_header_received);
  }
  dumpifaces(ug_proxy_ifaces);

  get_original_dst_init();
  s.listen_fd = create_listen_socket(s.listen_addr, s.listen_port);
  if (s.listen_fd < 0) exit(1);
  drop_root();
  qvn_socket_set_opt(s.listen_fd, QVN_SOCKOPT_NONBLOCK);

  ug_proxy_conns_count = static_cast<int*>(xcalloc((size_t)s.num_thrd, sizeof(int)));
  ug_proxy_conn_accept = static_cast<int*>(xcalloc((size_t)s.num_thrd, sizeof(int)));

  static supervisor_def def;
  def.program = prog->program;
  def.foreground_env = prog->foreground_env;
  def.num_proc = s.num_proc;
  def.num_thrd = &s.num_thrd;
  def.worker = proxy_worker_main;
  def.periodic = nullptr;
  def.restart_handlers = 1;
  def.ignore_sigpipe = 1;
  def.child_release = nullptr;
  supervisor_run(&def);
  supervisor_wait_all();
  qvn_freeifaces(ug_proxy_ifaces);
  free(syslog_facility);
  free(syslog_class);
  free(s.listen_addr);
  free(s.server_addr);
  s.listen_addr = s.server_addr = nullptr;
  return 0;
}
