// tolva_dac: the on-access file scanning agent. Start-up reads the section
// "dac" from the daemon, builds the watched and excluded directory lists,
// picks the kernel interface (DazukoFS when its control device exists, else
// the Dazuko device) and runs the pre-fork supervisor, whose children run
// the worker threads. It must run as the superuser and keeps that identity:
// the workers open any file that is accessed. Bad settings are warnings, but
// an include list that names no existing directory ends it (status 64).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/supervisor.h"
#include "dac.h"
#include "log/log.h"
#include "misc/format.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"

namespace {

const char* const kDescription = "IDBA_DAC_DESC|TOLVA Dazuko-powered file access control module";

void warn_invalid(const char* key) {
  do_log(2, LOG_CLASS_WARNING, "warning", getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"),
         key);
}

void dummy(int) {}

bool names_a_directory(struct_list* list) {
  struct stat st;
  for (list_item* it = list ? ListFirst(list) : nullptr; it; it = ListIteratorNext(it))
    if (stat((const char*)ListIteratorValue(it), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return false;
}

int DACDaemonSTART() {
  static supervisor_def def;
  def.program = "tolva_dac";
  def.foreground_env = "TOLVA_DAC_RUN2";
  def.num_proc = setup.num_proc;
  def.num_thrd = &setup.num_thrd;
  def.worker = dac_thread;
  def.periodic = nullptr;
  def.restart_handlers = 1;
  def.ignore_sigpipe = 0;
  def.child_release = nullptr;
  // The workers sleep in reads of the kernel interface; SIGUSR2 without the
  // restart flag wakes them at the stop.
  def.wake_signal = SIGUSR2;
  def.wake_handler = dummy;
  return supervisor_run(&def);
}

void dump_list(unsigned id, struct_list* list) {
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) log_var(id, (const char*)ListIteratorValue(it));
}

}  // namespace

int main(int argc, char** argv) {
  log_set_source(TOLVA_SOURCE_DAC);
  tolva_init(argv[0], 1, 1);
  AgentParseCommonArgv(argc, argv, getstring(kDescription), nullptr, nullptr);

  memset(&setup, 0, sizeof setup);
  char* ctl_incl = xstrdup("");
  char* ctl_excl = xstrdup("");
  char* event_mask = xstrdup("");
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
  int sysexclude = 0;
  variable table[] = {
      {"ctl_incl", nullptr, VAR_PSTR, &ctl_incl, 0},
      {"ctl_excl", nullptr, VAR_PSTR, &ctl_excl, 0},
      {"event_mask", nullptr, VAR_PSTR, &event_mask, 0},
      {"num_proc", nullptr, VAR_INT, &setup.num_proc, 0},
      {"num_thrd", nullptr, VAR_INT, &setup.num_thrd, 0},
      {"sysexclude", nullptr, VAR_BOOL, &sysexclude, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &syslog_class, 0},
      {nullptr, nullptr, VAR_INT, nullptr, 0},
  };

  agent_section_load("dac", table);

  // The syslog settings have no start value; a section without them means
  // no syslog.
  agent_log_start("dac", "tolva_dac", syslog_facility ? syslog_facility : "none", syslog_class, getstring(kDescription),
                  agent_exit::normal);

  if (geteuid() != 0) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s", getstring("IDBA_MUST_BE_SUPERUSER|Not a superuser"));
    exit(77);
  }
  struct stat st;
  if (lstat("/dev/dazukofs.ctrl", &st) == 0 && S_ISCHR(st.st_mode)) setup.dazukofs = 1;

  setup.event_mask = parse_mask_int("event_mask", event_mask, dac_event_mask_defs, ":");
  if (!(setup.event_mask & (DAC_EVENT_OPEN | DAC_EVENT_CLOSE | DAC_EVENT_EXEC))) warn_invalid("event_mask");

  setup.ctl_incl = split_directory_list(ctl_incl, "ctl_incl", 1);
  setup.ctl_excl = split_directory_list(ctl_excl, "ctl_excl", 1);
  // An agent that watches nothing would look healthy while every file
  // passes unscanned: an include list must name at least one directory that
  // exists (the others are watched once they are made).
  if (!names_a_directory(setup.ctl_incl))
    agent_refuse("dac", "ctl_incl", "directories separated by ':', at least one of which exists", agent_exit::normal);
  if (sysexclude && add_sysexclude(setup.ctl_excl, 0) != 0) xalloc_die();

  log_var(4, setup.num_proc);
  log_var(5, setup.num_thrd);
  log_var(22, (int)setup.event_mask);
  dump_list(23, setup.ctl_incl);
  dump_list(24, setup.ctl_excl);
  log_var(2, syslog_facility);
  log_var(3, syslog_class);

  DACDaemonSTART();
  supervisor_wait_all();
  ListFree(setup.ctl_incl);
  ListFree(setup.ctl_excl);
  free(ctl_incl);
  free(ctl_excl);
  free(event_mask);
  free(syslog_facility);
  free(syslog_class);
  return 0;
}
