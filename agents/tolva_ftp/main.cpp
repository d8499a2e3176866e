// tolva_ftp: start-up of the transparent FTP proxy: the settings from the
// daemon's section "ftp", their checks and dump, the listening socket (made
// before root is dropped, non-blocking only after), and the supervisor whose
// children run the workers and the clock thread.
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

[[noreturn]] void invalid(const char* key) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), key);
  exit(64);
}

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

}  // namespace

int FTPDaemonSTART() {
  static supervisor_def def;
  def.program = "tolva_ftp";
  def.foreground_env = "TOLVA_FTP_RUN2";
  def.num_proc = setup.num_proc;
  def.num_thrd = &setup.num_thrd;
  def.worker = connection_worker_main;
  def.periodic = perform_periodic_tasks;
  def.restart_handlers = 1;
  def.ignore_sigpipe = 1;
  def.child_release = nullptr;
  return supervisor_run(&def);
}

int main(int argc, char** argv) {
  log_set_source(TOLVA_SOURCE_FTP);
  tolva_init(argv[0], 1, 1);
  AgentParseCommonArgv(argc, argv, getstring(kDescription), nullptr, nullptr);
  ug_ftp_current_time.store((int64_t)time(nullptr));
  ug_ftp_ifaces = getifaces();
  setup.listen_addr = xstrdup("");
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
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
  agent_settings_table("ftp", table);
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  if (AgentGSET("ftp", gset_list, nullptr, nullptr, nullptr, nullptr, nullptr, 3) != 0) exit(69);
  if (agent_settings_load("ftp", gset_list, table)) _exit(64);
  const bool scan_bound_ok = agent_scan_timeout_load(gset_list);
  ListFree(gset_list);

  agent_log_start("tolva_ftp", syslog_facility, syslog_class, getstring(kDescription));   // absent settings: empty
  if (!scan_bound_ok) invalid("timeout_scan");
  if (!setup.listen_addr || !setup.listen_addr[0]) invalid("listen_addr");
  if (setup.listen_port < 1) invalid("listen_port");
  if (setup.num_proc < 1) invalid("num_proc");
  if (setup.num_thrd < 1 || setup.num_thrd > 1024 / 20) invalid("num_thrd");
  ug_ftp_conns_max_count = 1024 / (setup.num_thrd * 20);

  log_var(4, setup.num_proc);
  log_var(5, setup.num_thrd);
  log_var(53, ug_ftp_conns_max_count);
  log_var(2, syslog_facility ? syslog_facility : "");
  log_var(3, syslog_class ? syslog_class : "");
  log_var(25, setup.listen_addr);
  log_var(26, setup.listen_port);
  log_var(27, setup.timeout_client);
  log_var(28, setup.timeout_server);
  log_var(30, setup.scan_obj_max_size);
  log_var(29, setup.scan_obj_max_size_accepted);
  log_var(31, setup.partial_transfer_enabled);
  do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = %s", "passive_transparent_enabled",
         setup.passive_transparent_enabled ? "yes" : "no");
  dumpifaces(ug_ftp_ifaces);

  get_original_dst_init();
  setup.listen_fd = create_listen_socket(setup.listen_addr, setup.listen_port);
  if (setup.listen_fd < 0) exit(1);
  drop_root();
  qvn_socket_set_opt(setup.listen_fd, QVN_SOCKOPT_NONBLOCK);
  ug_ftp_conns_count = static_cast<int*>(xcalloc((size_t)setup.num_thrd, sizeof(int)));
  ug_ftp_conn_accept = static_cast<int*>(xcalloc((size_t)setup.num_thrd, sizeof(int)));

  FTPDaemonSTART();
  supervisor_wait_all();
  qvn_freeifaces(ug_ftp_ifaces);
  free(syslog_facility);
  free(syslog_class);
  free(setup.listen_addr);
  return 0;
}
