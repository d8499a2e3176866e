// tolva_inst: the system integrator. Runs the one query that the command
// names (installing or removing the agents in the mail server, the
// transparent proxies, the ICAP switch), then replaces itself with the shell
// running the script that the query built, so that the script's status is
// the program's. It writes nothing itself, talks to no daemon and sends no
// event-log records; its errors go to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "log/log.h"
#include "misc/cmdline.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "tolva_inst/inst_util.h"
#include "tolva_inst/sysquery.h"

namespace {

enum : int32_t {
  OPT_MTA = 0x100,
  OPT_HTTP,
  OPT_FTP,
  OPT_ICAP,
  OPT_POP3,
  OPT_IMAP,
  OPT_SMTP,
  OPT_HIDE_COMMANDS,
};

struct inst_state {
  int command;  // query id, -1 until a command is given
  AgentParse parse;
};

void inst_option(int code, const cmdl_option*, const char* text, void* data) {
  inst_state* st = static_cast<inst_state*>(data);
  switch (code) {
    case OPT_MTA: st->command = SQ_MTAINST; break;
    case OPT_HTTP: st->command = SQ_TRANS_HTTP; break;
    case OPT_FTP: st->command = SQ_TRANS_FTP; break;
    case OPT_ICAP: st->command = SQ_ICAPINST; break;
    case OPT_POP3: st->command = SQ_TRANS_POP3; break;
    case OPT_IMAP: st->command = SQ_TRANS_IMAP; break;
    case OPT_SMTP: st->command = SQ_TRANS_SMTP; break;
    case OPT_HIDE_COMMANDS: inst_hide_commands = 1; break;
    default: AgentParseDefault(code, text, &st->parse);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_NONE);

  const cmdl_option options[] = {
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMANDS|Commands:")},
      {OPT_MTA, "mta", nullptr, nullptr},
      {OPT_HTTP, "http", nullptr, nullptr},
      {OPT_FTP, "ftp", nullptr, nullptr},
      {OPT_ICAP, "icap", nullptr, nullptr},
      {OPT_POP3, "pop3", nullptr, nullptr},
      {OPT_IMAP, "imap", nullptr, nullptr},
      {OPT_SMTP, "smtp", nullptr, nullptr},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_OPTIONS|Options:")},
      {OPT_HIDE_COMMANDS, "hide-commands", nullptr, nullptr},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, getstring("IDBA_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, getstring("IDBA_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  inst_state st;
  memset(&st, 0, sizeof st);
  st.command = -1;
  st.parse.argc = argc;
  st.parse.argv = argv;
  st.parse.options = options;
  st.parse.usage = getstring("IDBA_INST_USAGE|Usage: tolva_inst [OPTIONS..] [COMMAND]");
  st.parse.description = getstring("IDBA_INST_DESC|TOLVA system integrator");
  cmdl_parse(argc, argv, options, inst_option, &st);

  if (st.command < 0) {
    print_usage(stdout, &st.parse);
    fflush(stdout);
    return 64;
  }

  const char* result = nullptr;
  if (sysquerypool_query(st.command, &result) != 0) {
    do_log(3, 1, "error", "%s: %s", sysquerypool_name(st.command), result);
    return 1;
  }
  char* script = xstrdup(result);
  sysquerypool_free();
  if (!*script) {
    free(script);
    return 0;
  }
  fflush(stdout);
  fflush(stderr);
  execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
  do_log(3, 1, "error", getstring("IDBA_ERROR_EXEC|Cannot execute %s: %s"), "/bin/sh", tolva_strerror(errno));
  free(script);
  return 1;
}
