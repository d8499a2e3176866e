// Shared steps of the per-message mail filters and their one main: safe
// standard descriptors, the command line with the filter's own error status,
// the daemon connection with the settings fetch, the spool of standard input
// and the scan. A mail server reads any status but the defer one as "done
// with this message", so no failure here may end the process with anything
// else.
#include "agent/mailfilter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/loopsocket.h"
#include "agent/mailtext.h"
#include "log/log.h"
#include "misc/cmdline.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"

namespace {

constexpr size_t kPiece = 4096;
constexpr const char* kVersion = "4.5.11";

// The statuses in force: the defaults until the program's start hook.
mail_filter_status g_status{75, 77, 0};

struct filter_parse {
  AgentParse* parse;
  int error_status;
};

void filter_option_handler(int code, const cmdl_option* row, const char* text, void* data) {
  const filter_parse* fp = static_cast<const filter_parse*>(data);
  const char* literal = nullptr;
  switch (code) {
    case CMDL_ARGUMENT:
      // A program that collects arguments takes them as they come.
      if (fp->parse->arguments) break;
      literal = "IDBA_CMDL_UNKNOWN_ARGUMENT|Unknown argument `%s'";
      break;
    case CMDL_UNKNOWN_OPTION:
      literal = "IDBA_CMDL_UNKNOWN_OPTION|Unknown option `%s'";
      break;
    case CMDL_MISSING_VALUE:
      literal = "IDBA_CMDL_OPT_REQ_ARG|`%s' option requires argument";
      break;
    case CMDL_UNEXPECTED_VALUE:
      literal = "IDBA_CMDL_OPT_NO_ARG|`%s' option does not accept argument";
      break;
    case 'h':
    case 'v':
      // Help and version are shown all the same, but the mail server that
      // ran us with them takes any status but the defer one as "delivered"
      // and would drop the message it handed over.
      if (code == 'h')
        print_usage(stdout, fp->parse);
      else
        print_version(stdout, fp->parse->argv && fp->parse->argc > 0 ? fp->parse->argv[0] : "");
      fflush(stdout);
      _exit(fp->error_status);
    default:
      break;
  }
  if (literal) {
    do_log(3, 1, "error", getstring(literal), text ? text : "");
    _exit(fp->error_status);
  }
  agent_option_handler(code, row, text, fp->parse);
}

}  // namespace

void mail_filter_sane_fds(bool fd1_is_input) {
  const int modes[3] = {O_WRONLY, fd1_is_input ? O_WRONLY : O_RDONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    const int null_fd = open("/dev/null", modes[fd]);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
}

const cmdl_option* mail_filter_options() {
  // Built on first use: the texts come from the catalogue in force then.
  static const cmdl_option options[] = {
      {0, nullptr, nullptr, getstring("IDBA_LABEL_OPTIONS|Options:")},
      {0, "recipient", getstring("IDBA_CMDL_RECIPIENT|RECIPIENT"), nullptr},
      {0, "sender", getstring("IDBA_CMDL_SENDER|SENDER"), nullptr},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, getstring("IDBA_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, getstring("IDBA_CMDL_VERSION|show version information and quit")},
      agent_settings_table_row,
      {0, nullptr, nullptr, nullptr},
  };
  return options;
}

void mail_filter_parse_argv(AgentParse* parse, int error_status) {
  filter_parse fp{parse, error_status};
  cmdl_parse(parse->argc, parse->argv, parse->options, filter_option_handler, &fp);
}

SLoopSocket* mail_filter_connect(const char* section, struct_list* vars) {
  SLoopSocket* s = AgentCONNECT(3);
  if (!s) return nullptr;
  if (AgentCommandGSET(s, section, vars, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
    s->Release();
    return nullptr;
  }
  return s;
}

_qvn_file_t_* mail_filter_spool_stdin(const char* prefix, char* path, size_t size) {
  _qvn_file_t_* file = qvn_get_temp_file_unlinked(prefix, path, size, nullptr);
  if (!file) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s"),
           qvn_get_last_strerror());
    return nullptr;
  }
  char piece[kPiece];
  for (;;) {
    const ssize_t got = read(0, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s"), "stdin",
             tolva_strerror(errno));
      qvn_file_close(file);
      return nullptr;
    }
    if (got == 0) break;
    if (qvn_file_write(file, piece, static_cast<size_t>(got)) != got) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
             qvn_get_last_strerror());
      qvn_file_close(file);
      return nullptr;
    }
  }
  // Buffered bytes that cannot reach the disk (a full file system) show up
  // only here; without this the daemon would scan, and the filter deliver,
  // a cut message.
  if (qvn_file_flush(file) != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    qvn_file_close(file);
    return nullptr;
  }
  return file;
}

const variable* mail_filter_setup(struct_list* settings, variable* table, const char* ident,
                                  const char* const* facility, const char* const* classes, const char* description) {
  // Stands for the refused key in the caller's message, like a table row.
  static const variable scan_bound_row = {"timeout_scan", nullptr, VAR_INT, nullptr, 0};
  const variable* refused = agent_settings_load(ListName(settings), settings, table);
  // Stands for a facility that is none of syslog's.
  static const variable facility_row = {"syslog_facility", nullptr, VAR_PSTR, nullptr, 0};
  const char* section = ListName(settings);
  if (!refused && !agent_scan_timeout_load(settings)) refused = &scan_bound_row;
  if (!refused && !agent_facility_usable(*facility)) {
    agent_refusal_log(section, "syslog_facility", agent_facility_takes);
    refused = &facility_row;
  }
  ListFree(settings);
  if (*facility && refused != &facility_row) log_init_syslog_log(ident, *facility, *classes ? *classes : "");
  do_log(0, LOG_CLASS_DEBUG, "debug", "%s, %s %s", description, getstring("IDBA_VERSION|Version"), kVersion);
  return refused;
}

hop_action mail_filter_scan(SLoopSocket* daemon, const char* section, const char* recipient, const char* sender,
                            _qvn_file_t_* file, const char* path) {
  char* user_spec = UserSpecCreateMail(recipient, sender);
  hop_reason reason = HOP_REASON_UNKNOWN;
  const hop_action action = AgentCommandHOPM(0, daemon, section, user_spec, file, path, &reason);
  daemon->Release();
  free(user_spec);
  log_mail_scan_action(action);
  return action;
}

const mail_filter_status& mail_filter_status_in_force() { return g_status; }

void mail_filter_defer() { exit(g_status.defer); }

void mail_filter_fail(const char* literal, const char* arg, const char* arg2) {
  do_log(3, 1, "error", getstring(literal), arg, arg2);
  mail_filter_defer();
}

void mail_filter_main(int argc, char** argv, const mail_filter_program& program) {
  char* fallback_argv[] = {const_cast<char*>(program.name), nullptr};
  if (argc < 1 || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }
  // No file of ours may take the place of a closed standard descriptor.
  mail_filter_sane_fds(program.start(argv[0], &g_status));

  tolva_init(argv[0], 1, 1);
  log_set_source(program.source);

  const char* description = getstring(program.description);
  struct_list* cmdl_vars_list = ListInit("cmdl_vars_list", VariableFree);
  if (!cmdl_vars_list) xalloc_die();
  program.parse(argc, argv, cmdl_vars_list, description);
  char* recipient = nullptr;
  char* sender = nullptr;
  if (program.envelope_first) program.envelope_first(&recipient, &sender);
  variable cmdl_table[] = {
      {"recipient", nullptr, VAR_PSTR, &recipient, 0},
      {"sender", nullptr, VAR_PSTR, &sender, 0},
      {nullptr, nullptr, VAR_PSTR, nullptr, 0},
  };
  VariableListLoad(cmdl_vars_list, cmdl_table);
  ListFree(cmdl_vars_list);

  agent_settings_table(program.section, program.table);
  struct_list* settings = ListInit(program.section, VariableFree);
  if (!settings) xalloc_die();
  SLoopSocket* daemon = mail_filter_connect(program.section, settings);
  if (!daemon) mail_filter_defer();
  const variable* refused = mail_filter_setup(settings, program.table, program.name, program.syslog_facility,
                                              program.syslog_class, description);
  if (refused) mail_filter_fail("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s", refused->name);
  if (program.check) program.check();
  log_var(2, *program.syslog_facility);
  log_var(3, *program.syslog_class);
  program.log_settings(g_status);

  char path[4096];
  _qvn_file_t_* file = mail_filter_spool_stdin(program.spool_prefix, path, sizeof path);
  if (!file) mail_filter_defer();
  if (program.envelope_after_spool) program.envelope_after_spool(&recipient, &sender);

  const hop_action action = mail_filter_scan(daemon, program.section, recipient, sender, file, path);
  free(recipient);
  free(sender);

  switch (action) {
    case HOP_ACTION_ACCEPTED:
      exit(program.accepted(file));
    case HOP_ACTION_DISCARDED:
      exit(g_status.discard);
    case HOP_ACTION_REJECTED:
      exit(g_status.reject);
    case HOP_ACTION_DEFERRED:
      break;
  }
  mail_filter_defer();
}
