// The shared start-up steps of the agents (see agentstart.h). Each step ends
// the program with the status that the agents' start-up prescribes for it;
// nothing here keeps state between calls.
#include "agent/agentstart.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/net.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"
#include "platform/socket.h"

namespace {
constexpr const char* kVersion = "4.5.11";
}  // namespace

void agent_section_load(const char* section, variable* table, uint32_t* word1) {
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  if (AgentGSET(section, gset_list, word1, nullptr, nullptr, nullptr, nullptr, 3) != 0) exit(69);
  VariableListLoad(gset_list, table);
  if (!agent_scan_timeout_load(gset_list)) agent_invalid_parameter("timeout_scan");
  ListFree(gset_list);
}

void agent_log_start(const char* program, const char* facility, const char* classes, const char* description) {
  log_init_syslog_log(program, facility ? facility : "", classes ? classes : "");
  do_log(0, LOG_CLASS_DEBUG, "debug", "%s, %s %s", description, getstring("IDBA_VERSION|Version"),
         kVersion);
}

void agent_invalid_parameter(const char* key, agent_exit how) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), key);
  if (how == agent_exit::normal) exit(64);
  _exit(64);
}

int agent_listen(const char* addr, int port) {
  int fd = create_inet_socket(addr, port);
  if (fd < 0) exit(1);
  drop_root();
  qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK);
  return fd;
}

void agent_resolve_script(char** path) {
  char* script = find_script_file(*path);
  free(*path);
  *path = script;
}
