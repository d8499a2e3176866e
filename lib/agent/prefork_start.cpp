// The start-up shared by the pre-forking network agents, in the one order
// they all keep: command line, settings, syslog, checks, dump, socket (made
// before root is dropped), counters, supervisor. The order is part of what
// an operator sees (which refusal comes first, what reaches syslog), so the
// agents' differences hook in between the steps and never reorder them.
#include "agent/prefork_start.h"

#include <cstdlib>

#include "agent/agentparse.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/settings_rows.h"
#include "agent/supervisor.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

int prefork_main(const prefork_agent& agent, int argc, char** argv) {
  const prefork_settings& settings = agent.settings;
  const prefork_slots& slots = agent.slots;
  log_set_source(agent.source);
  tolva_init(argv[0], 1, 1);
  AgentParseCommonArgv(argc, argv, getstring(agent.description), nullptr, nullptr);
  if (agent.after_cmdline) agent.after_cmdline();

  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
  agent.rows->row("syslog_facility", VAR_PSTR, &syslog_facility).row("syslog_class", VAR_PSTR, &syslog_class);
  if (agent.texts_empty) agent.rows->empty_texts();
  variable* table = agent.rows->table();
  agent_settings_table(agent.section, table);
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  uint32_t word1 = 0;
  if (AgentGSET(agent.section, gset_list, &word1, nullptr, nullptr, nullptr, nullptr, 3) != 0) exit(69);
  // Without exit handlers, as agent_refuse ends it.
  if (agent_settings_load(agent.section, gset_list, table)) _exit(64);
  const bool scan_bound_ok = agent_scan_timeout_load(gset_list);
  if (!scan_bound_ok && !agent.scan_bound_checked_late)
    agent_refuse(agent.section, "timeout_scan", AGENT_SCAN_TIMEOUT_TAKES);
  ListFree(gset_list);
  if (agent.after_load) agent.after_load(word1);

  // A section without the syslog settings (as the integrator writes it) must
  // not end the agent: they count as empty.
  const agent_exit how = agent.invalid_exit;
  agent_log_start(agent.section, agent.program, syslog_facility, syslog_class, getstring(agent.description), how);

  const char* section = agent.section;
  if (!scan_bound_ok) agent_refuse(section, "timeout_scan", AGENT_SCAN_TIMEOUT_TAKES, how);
  if (!*settings.listen_addr || !(*settings.listen_addr)[0])
    agent_refuse(section, "listen_addr", "an address or host name to listen on", how);
  if (*settings.listen_port < 1) agent_refuse(section, "listen_port", "a port number from 1 to 65535", how);
  if (*settings.num_proc < 1) agent_refuse(section, "num_proc", "a number of processes, 1 or more", how);
  // Each child's workers share its descriptor table: 20 per slot, at most 1024.
  constexpr const char* kThreads = "a number of threads from 1 to 51";
  static_assert(1024 / 20 == 51);
  if (*settings.num_thrd < 1) agent_refuse(section, "num_thrd", kThreads, how);
  if (agent.check) agent.check();
  if (*settings.num_thrd > 1024 / 20) agent_refuse(section, "num_thrd", kThreads, how);
  *slots.conns_max = 1024 / (*settings.num_thrd * 20);

  log_var(4, *settings.num_proc);
  log_var(5, *settings.num_thrd);
  log_var(53, *slots.conns_max);
  log_var(2, text_or_empty(syslog_facility));
  log_var(3, text_or_empty(syslog_class));
  log_var(25, *settings.listen_addr);
  log_var(26, *settings.listen_port);
  agent.log_settings();

  if (agent.before_listen) agent.before_listen();
  *settings.listen_fd = agent_listen(*settings.listen_addr, *settings.listen_port);
  *slots.conns_count = static_cast<int*>(xcalloc((size_t)*settings.num_thrd, sizeof(int)));
  *slots.conn_accept = static_cast<int*>(xcalloc((size_t)*settings.num_thrd, sizeof(int)));
  if (agent.after_listen) agent.after_listen();

  static supervisor_def def;
  def.program = agent.program;
  def.foreground_env = agent.foreground_env;
  def.num_proc = *settings.num_proc;
  def.num_thrd = settings.num_thrd;
  def.worker = agent.worker;
  def.periodic = agent.periodic;
  def.restart_handlers = 1;
  def.ignore_sigpipe = 1;
  def.child_release = agent.child_release;
  supervisor_run(&def);
  supervisor_wait_all();
  if (agent.at_end) agent.at_end();
  free(syslog_facility);
  free(syslog_class);
  return 0;
}
