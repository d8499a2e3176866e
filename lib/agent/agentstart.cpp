// The shared start-up steps of the agents (see agentstart.h). Each step ends
// the program with the status that the agents' start-up prescribes for it;
// nothing here keeps state between calls.
#include "agent/agentstart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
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

namespace {

void report_setting(void* ctx, const variable* v, const variable* row) {
  const char* section = static_cast<const char*>(ctx);
  if (!row) {
    if (strcmp(v->name, "timeout_scan") == 0 || strcmp(v->name, "agent_enabled") == 0) return;
    do_log(3, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_SETTING_UNKNOWN|Unknown parameter %s in section %s (misspelt?): ignored"), v->name,
           section);
    return;
  }
  char* line = VariableStr(v);
  if (!line) xalloc_die();
  do_log(3, LOG_CLASS_ERROR, "error",
         getstring("IDBA_SETTING_REFUSED|Invalid value of parameter %s in section %s: %s (the setting takes %s)"),
         row->name, section, line, VariableKindExpected(row->type));
  free(line);
}

}  // namespace

const variable* agent_settings_load(const char* section, const struct_list* vars, variable* table) {
  return VariableListLoad(vars, table, report_setting, const_cast<char*>(section));
}

void agent_settings_table(const char* section, const variable* table) {
  if (!agent_settings_table_only) return;
  for (const variable* row = table; row->name; ++row) {
    const char* kind = row->type == VAR_BOOL ? "yes/no" : VariableKindExpected(row->type) + 2;  // "number", "text"
    printf("%s\t%s\t%s\t", section, row->name, kind);
    switch (row->type) {
      case VAR_INT:
      case VAR_BOOL: {
        const int n = *static_cast<const int*>(row->value);
        if (row->type == VAR_BOOL)
          fputs(YesNo(n), stdout);
        else
          printf("%d", n);
        break;
      }
      case VAR_INT64: printf("%lld", (long long)*static_cast<const int64_t*>(row->value)); break;
      case VAR_STRBUF: printf("\"%.*s\"", (int)strnlen(static_cast<const char*>(row->value), row->size),
                              static_cast<const char*>(row->value)); break;
      case VAR_PSTR: {
        const char* s = *static_cast<char* const*>(row->value);
        if (s)
          printf("\"%s\"", s);
        else
          fputs("-", stdout);
        break;
      }
      default: fputs("-", stdout); break;
    }
    fputc('\n', stdout);
  }
  fflush(stdout);
  _exit(0);
}

void agent_section_load(const char* section, variable* table, uint32_t* word1) {
  agent_settings_table(section, table);
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  if (AgentGSET(section, gset_list, word1, nullptr, nullptr, nullptr, nullptr, 3) != 0) exit(69);
  // Without exit handlers, as agent_invalid_parameter ends it.
  if (agent_settings_load(section, gset_list, table)) _exit(64);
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
  int fd = create_listen_socket(addr, port);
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
