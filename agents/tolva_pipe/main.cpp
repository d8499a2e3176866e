// tolva_pipe: the pipe filter. A mail set-up runs it once per message with the
// message on standard input; it spools the message, has the daemon scan it
// over the one connection that also fetched the section "pipe", and writes
// the accepted message, as the daemon left it, to standard output, which
// carries nothing else. The exit status tells the caller the verdict; with
// qmail's filter environment (QMAILRCPTS) it takes the envelope from there
// and uses qmail's statuses. Every failure ends with the defer status, also
// after part of the message was written, so the caller keeps the message.
// The steps it shares with the delivery agent wrapper run in
// mail_filter_main; this file holds only what is the filter's own.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "UnixUtils/writefull.h"
#include "agent/agentparse.h"
#include "agent/mailfilter.h"
#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

constexpr size_t kPiece = 4096;

struct pipe_setup {
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};

pipe_setup g_setup;
variable g_table[] = {
    {"syslog_facility", nullptr, VAR_PSTR, &g_setup.syslog_facility, 0},
    {"syslog_class", nullptr, VAR_PSTR, &g_setup.syslog_class, 0},
    {nullptr, nullptr, VAR_PSTR, nullptr, 0},
};
// qmail's filter environment: the envelope, one recipient a line.
const char* g_rcpts = nullptr;

bool start(const char*, mail_filter_status* status) {
  g_rcpts = getenv("QMAILRCPTS");
  if (g_rcpts) *status = {71, 31, 99};
  // A reader that goes away must end in the defer status, not in a signal.
  signal(SIGPIPE, SIG_IGN);
  return false;
}

void parse_command_line(int argc, char** argv, struct_list* vars, const char* description) {
  AgentParse parse{argc, argv, mail_filter_options(), nullptr, description, nullptr, nullptr, vars, nullptr};
  mail_filter_parse_argv(&parse, mail_filter_status_in_force().defer);
}

// The envelope of qmail's filter environment: the first line of QMAILRCPTS
// and QMAILUSER@QMAILHOST (QMAILUSER alone without a host).
void envelope_from_environment(char** recipient, char** sender) {
  if (!g_rcpts) return;
  const char* nl = strchr(g_rcpts, '\n');
  if (!nl) mail_filter_fail("IDBA_INVALID_REQUEST|Invalid request: %s", "QMAILRCPTS");
  *recipient = xstrndup(g_rcpts, static_cast<size_t>(nl - g_rcpts));
  const char* user = getenv("QMAILUSER");
  const char* host = getenv("QMAILHOST");
  if (user && host)
    xasprintf(sender, "%s@%s", user, host);
  else if (user)
    *sender = xstrdup(user);
}

void log_settings(const mail_filter_status& status) {
  log_var(43, status.defer);
  log_var(44, status.reject);
  log_var(45, status.discard);
}

// Copies the scanned message to standard output.
int write_out(_qvn_file_t_* file) {
  if (qvn_file_seek(file, 0, 0) < 0)
    mail_filter_fail("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s", qvn_get_last_strerror());
  char piece[kPiece];
  for (;;) {
    const ssize_t got = qvn_file_read(file, piece, sizeof piece);
    if (got < 0)
      mail_filter_fail("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s", qvn_get_last_strerror());
    if (got == 0) break;
    if (writefull(1, piece, static_cast<size_t>(got)) != got)
      mail_filter_fail("IDBA_ERROR_FILE_WRITE|Cannot write to file %s: %s", "stdout", tolva_strerror(errno));
  }
  if (qvn_file_close(file) != 0)
    mail_filter_fail("IDBA_ERROR_TEMPFILE_CLOSE|Cannot close temporary file: %s", qvn_get_last_strerror());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const mail_filter_program program{
      "tolva_pipe",
      "pipe",
      "pipetmp",
      TOLVA_SOURCE_PIPE,
      "IDBA_PIPE_DESC|TOLVA PIPE filter",
      g_table,
      &g_setup.syslog_facility,
      &g_setup.syslog_class,
      start,
      parse_command_line,
      envelope_from_environment,
      nullptr,
      log_settings,
      nullptr,
      write_out,
  };
  mail_filter_main(argc, argv, program);
}
