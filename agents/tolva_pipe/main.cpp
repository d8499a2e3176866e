// tolva_pipe: the pipe filter. A mail set-up runs it once per message with the
// message on standard input; it spools the message, has the daemon scan it
// over the one connection that also fetched the section "pipe", and writes
// the accepted message, as the daemon left it, to standard output, which
// carries nothing else. The exit status tells the caller the verdict; with
// qmail's filter environment (QMAILRCPTS) it takes the envelope from there
// and uses qmail's statuses. Every failure ends with the defer status, also
// after part of the message was written, so the caller keeps the message.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "UnixUtils/writefull.h"
#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/mailfilter.h"
#include "agent/verdict.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"

namespace {

constexpr size_t kPiece = 4096;

mail_filter_status g_status{75, 77, 0};

struct pipe_setup {
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};

[[noreturn]] void defer_exit() { exit(g_status.defer); }

[[noreturn]] void fail(const char* literal, const char* cause) {
  do_log(3, 1, "error", getstring(literal), cause);
  defer_exit();
}

// The envelope of qmail's filter environment: the first line of QMAILRCPTS
// and QMAILUSER@QMAILHOST (QMAILUSER alone without a host).
void envelope_from_environment(const char* rcpts, char** recipient, char** sender) {
  const char* nl = strchr(rcpts, '\n');
  if (!nl) fail("IDBA_INVALID_REQUEST|Invalid request: %s", "QMAILRCPTS");
  *recipient = xstrndup(rcpts, static_cast<size_t>(nl - rcpts));
  const char* user = getenv("QMAILUSER");
  const char* host = getenv("QMAILHOST");
  if (user && host)
    xasprintf(sender, "%s@%s", user, host);
  else if (user)
    *sender = xstrdup(user);
}

// Copies the scanned message to standard output.
void write_out(_qvn_file_t_* file) {
  if (qvn_file_seek(file, 0, 0) < 0)
    fail("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s", qvn_get_last_strerror());
  char piece[kPiece];
  for (;;) {
    const ssize_t got = qvn_file_read(file, piece, sizeof piece);
    if (got < 0) fail("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s", qvn_get_last_strerror());
    if (got == 0) break;
    if (writefull(1, piece, static_cast<size_t>(got)) != got) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_WRITE|Cannot write to file %s: %s"), "stdout",
             tolva_strerror(errno));
      defer_exit();
    }
  }
  if (qvn_file_close(file) != 0)
    fail("IDBA_ERROR_TEMPFILE_CLOSE|Cannot close temporary file: %s", qvn_get_last_strerror());
}

}  // namespace

int main(int argc, char** argv) {
  // No file of ours may take the place of a closed standard descriptor.
  mail_filter_sane_fds(false);
  char fallback_name[] = "tolva_pipe";
  char* fallback_argv[] = {fallback_name, nullptr};
  if (argc < 1 || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }
  const char* rcpts = getenv("QMAILRCPTS");
  if (rcpts) g_status = {71, 31, 99};
  // A reader that goes away must end in the defer status, not in a signal.
  signal(SIGPIPE, SIG_IGN);

  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_PIPE);

  const char* description = getstring("IDBA_PIPE_DESC|TOLVA PIPE filter");
  struct_list* cmdl_vars_list = ListInit("cmdl_vars_list", VariableFree);
  if (!cmdl_vars_list) xalloc_die();
  AgentParse parse{argc, argv, mail_filter_options(), nullptr, description, nullptr, nullptr, cmdl_vars_list,
                   nullptr};
  mail_filter_parse_argv(&parse, g_status.defer);

  char* recipient = nullptr;
  char* sender = nullptr;
  if (rcpts) envelope_from_environment(rcpts, &recipient, &sender);
  variable cmdl_table[] = {
      {"recipient", nullptr, VAR_PSTR, &recipient, 0},
      {"sender", nullptr, VAR_PSTR, &sender, 0},
      {nullptr, nullptr, VAR_PSTR, nullptr, 0},
  };
  VariableListLoad(cmdl_vars_list, cmdl_table);
  ListFree(cmdl_vars_list);

  pipe_setup setup;
  variable table[] = {
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, VAR_PSTR, nullptr, 0},
  };
  agent_settings_table("pipe", table);

  struct_list* settings = ListInit("pipe", VariableFree);
  if (!settings) xalloc_die();
  SLoopSocket* daemon = mail_filter_connect("pipe", settings);
  if (!daemon) defer_exit();
  const variable* refused = mail_filter_setup(settings, table, "tolva_pipe", &setup.syslog_facility,
                                              &setup.syslog_class, description);
  if (refused) fail("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s", refused->name);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);
  log_var(43, g_status.defer);
  log_var(44, g_status.reject);
  log_var(45, g_status.discard);

  char path[4096];
  _qvn_file_t_* file = mail_filter_spool_stdin("pipetmp", path, sizeof path);
  if (!file) defer_exit();

  const hop_action action = mail_filter_scan(daemon, "pipe", recipient, sender, file, path);
  free(recipient);
  free(sender);

  switch (action) {
    case HOP_ACTION_ACCEPTED:
      write_out(file);
      exit(0);
    case HOP_ACTION_DISCARDED:
      exit(g_status.discard);
    case HOP_ACTION_REJECTED:
      exit(g_status.reject);
    case HOP_ACTION_DEFERRED:
      break;
  }
  defer_exit();
}
