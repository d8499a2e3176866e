// The shared start-up steps of the agents (see agentstart.h). Each step ends
// the program with the status that the agents' start-up prescribes for it;
// nothing here keeps state between calls.
#include "agent/agentstart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The lines of the section loaded last: key and text as read.
struct given_line {
  // Both members are copies, so a record stays valid after the list it was read from is freed.
  std::string key;
  std::string text;
};
// Refilled by agent_settings_load and read through given(); a pointer from given() holds only
// until the next load.
std::vector<given_line> g_given;

// Linear search with an exact, case-sensitive match; the first line with the key wins, and null
// means the section did not give it.
const given_line* given(const char* key) {
  for (const given_line& l : g_given)
    if (l.key == key) return &l;
  return nullptr;
}

// "Invalid value of parameter %s" whose parameter names the key, the
// section, what was given and what the key takes: the words of the
// message stay those every admin's log filter knows.
void log_invalid(const char* section, const char* key, const char* shown, const char* takes) {
  // The known message has a single %s, so the four facts are first joined into one string, which
  // is then logged as its parameter.
  char* detail = nullptr;
  xasprintf(&detail, getstring("IDBA_SETTING_DETAIL|%s in section %s: %s (the setting takes %s)"), key, section,
            shown, takes);
  do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"),
         detail);
  free(detail);
}

[[noreturn]] void end_start(agent_exit how) {
  if (how == agent_exit::normal) exit(64);
  _exit(64);
}

// Callback of VariableListLoad: a null row means that no row has this key, otherwise the row
// refused the value. ctx is the section name handed over by agent_settings_load.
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
  log_invalid(section, row->name, line, VariableKindExpected(row->type));
  free(line);
}

}  // namespace

const char* const agent_facility_takes =
    "a syslog facility (kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, local0 to local7) or none";

const variable* agent_settings_load(const char* section, const struct_list* vars, variable* table) {
  // Emptied first, so that a refusal cannot show a line of a section loaded earlier.
  g_given.clear();
  struct_list* list = const_cast<struct_list*>(vars);
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    const variable* v = static_cast<const variable*>(ListIteratorValue(it));
    char* text = VariableStr(v);
    if (!text) xalloc_die();
    // The list is freed at the end of agent_section_load, while later checks may still refuse a
    // key and need its text, hence the copy.
    g_given.push_back({v->name, text});
    free(text);
  }
  return VariableListLoad(vars, table, report_setting, const_cast<char*>(section));
}

void agent_settings_table(const char* section, const variable* table) {
  if (!agent_settings_table_only) return;
  // The table ends at the row whose name is null; without that row the loop would run past the
  // array.
  for (const variable* row = table; row->name; ++row) {
    // Adding 2 skips the first two characters of the phrase, the article in "a number"; a type
    // whose phrase starts otherwise would print cut off.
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
      // Here the row's value is the character array itself, and strnlen stops at its size should
      // the terminator be lacking; for VAR_PSTR it is the address of a pointer.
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
  // _exit does not flush stdio, so without this the rows would be lost when the output is a pipe
  // or a file.
  fflush(stdout);
  _exit(0);
}

void agent_section_load(const char* section, variable* table, uint32_t* word1) {
  // Comes before the connection, so the table prints without a daemon and still shows the
  // defaults.
  agent_settings_table(section, table);
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  if (AgentGSET(section, gset_list, word1, nullptr, nullptr, nullptr, nullptr, 3) != 0) exit(69);
  // Without exit handlers, as agent_refuse ends it.
  if (agent_settings_load(section, gset_list, table)) _exit(64);
  // Must follow agent_settings_load, because agent_refuse takes the refused line from what that
  // call kept.
  if (!agent_scan_timeout_load(gset_list)) agent_refuse(section, "timeout_scan", AGENT_SCAN_TIMEOUT_TAKES);
  ListFree(gset_list);
}

bool agent_facility_usable(const char* facility) {
  // Null, empty and "none" are settled before the name lookup, whose negative result means an
  // unknown facility.
  return !facility || !*facility || strcmp(facility, "none") == 0 || log_facility_code(facility) >= 0;
}

void agent_log_start(const char* section, const char* program, const char* facility, const char* classes,
                     const char* description, agent_exit how) {
  if (!agent_facility_usable(facility)) agent_refuse(section, "syslog_facility", agent_facility_takes, how);
  log_init_syslog_log(program, facility ? facility : "", classes ? classes : "");
  do_log(0, LOG_CLASS_DEBUG, "debug", "%s, %s %s", description, getstring("IDBA_VERSION|Version"),
         kVersion);
}

void agent_refusal_log(const char* section, const char* key, const char* takes) {
  // Only the section loaded last is searched: after a second load, a key of the first section
  // would be reported as missing.
  if (const given_line* line = given(key)) {
    log_invalid(section, key, line->text.c_str(), takes);
    return;
  }
  do_log(3, LOG_CLASS_ERROR, "error",
         getstring("IDBA_SETTING_MISSING|Missing parameter %s in section %s (the setting takes %s)"), key, section,
         takes);
}

void agent_refuse(const char* section, const char* key, const char* takes, agent_exit how) {
  agent_refusal_log(section, key, takes);
  end_start(how);
}

void agent_refuse_shown(const char* section, const char* key, const char* shown, const char* takes,
                        agent_exit how) {
  log_invalid(section, key, shown, takes);
  end_start(how);
}

int agent_listen(const char* addr, int port) {
  int fd = create_listen_socket(addr, port);
  if (fd < 0) exit(1);
  drop_root();
  qvn_socket_set_opt(fd, QVN_SOCKOPT_NONBLOCK);
  return fd;
}

void agent_resolve_script(char** path) {
  // The lookup reads the old string, so it is freed only afterwards; *path must therefore be heap
  // memory that the caller owns.
  char* script = find_script_file(*path);
  free(*path);
  *path = script;
}
