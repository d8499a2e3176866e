// tolva_mda: the delivery agent wrapper. A mail server runs it once per
// message in place of the real delivery program (or of qmail-queue), with
// that program's arguments and, after a "--", its own options. It spools the
// message from standard input, has the daemon scan it over the one connection
// that also fetched the section "mda", and then either becomes the program
// `mda_path` (execve, the scanned file as standard input, the environment
// unchanged) or ends with the status that tells the mail server to defer,
// reject or drop the message. Before the verdict every failure ends with the
// defer status, so a message is never lost on a temporary fault. Nothing of
// the message, the envelope or the environment ever becomes part of a
// command or a path: the real program is only ever the configured one, and
// its arguments are those the mail server gave, as they were given. The
// steps it shares with the pipe filter run in mail_filter_main; this file
// holds only what is the wrapper's own, as that main's hooks.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agentparse.h"
#include "agent/mailfilter.h"
#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"

extern char** environ;

namespace {

constexpr size_t kPiece = 4096;

struct mda_setup {
  char* mda_path = nullptr;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};

mda_setup g_setup;
variable g_table[] = {
    {"mda_path", nullptr, VAR_PSTR, &g_setup.mda_path, 0},
    {"syslog_facility", nullptr, VAR_PSTR, &g_setup.syslog_facility, 0},
    {"syslog_class", nullptr, VAR_PSTR, &g_setup.syslog_class, 0},
    {nullptr, nullptr, VAR_PSTR, nullptr, 0},
};
// Run under qmail-queue's name: the envelope comes on descriptor 1.
bool g_qmail_queue = false;
// The real program's argument vector.
char** g_real_argv = nullptr;

bool is_empty(const char* s) { return !s || !*s; }

bool start(const char* argv0, mail_filter_status* status) {
  g_qmail_queue = strstr(argv0, "qmail-queue") != nullptr;
  if (g_qmail_queue)
    *status = {71, 31, 0};
  else if (getenv("EXT"))
    *status = {111, 100, 0};
  return g_qmail_queue;
}

// The real program's argument vector: everything before the first "--".
// What follows the "--" is parsed as this program's options, with argv[0]
// standing in place of the "--".
void split_command_line(int argc, char** argv, struct_list* vars, const char* description) {
  int cut = argc;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--") == 0) {
      cut = i;
      break;
    }
  if (cut < argc) {
    argv[cut] = argv[0];
    AgentParse parse{argc - cut,
                     argv + cut,
                     mail_filter_options(),
                     getstring("IDBA_MDA_USAGE|Usage: tolva_mda [ORIGINAL_MDA_OPTIONS..] [ -- [TOLVA_MDA_OPTIONS..] ]"),
                     description,
                     nullptr,
                     nullptr,
                     vars,
                     nullptr};
    mail_filter_parse_argv(&parse, mail_filter_status_in_force().defer);
  }
  g_real_argv = static_cast<char**>(xcalloc(static_cast<size_t>(cut) + 1, sizeof(char*)));
  for (int i = 0; i < cut; ++i) g_real_argv[i] = argv[i];
}

void check() {
  if (is_empty(g_setup.mda_path))
    mail_filter_fail("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s", "mda_path");
}

void log_settings(const mail_filter_status& status) {
  log_var(42, g_setup.mda_path);
  log_var(43, status.defer);
  log_var(44, status.reject);
}

// Reads all of descriptor 1 (qmail-queue's envelope).
std::string read_envelope() {
  std::string envelope;
  char piece[kPiece];
  for (;;) {
    const ssize_t got = read(1, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) mail_filter_fail("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", "stdout", tolva_strerror(errno));
    if (got == 0) return envelope;
    envelope.append(piece, static_cast<size_t>(got));
  }
}

// "F" and the sender, "T" and a recipient, each item ended by a NUL; fills
// each slot with the first non-empty value when it is still empty.
void parse_envelope(const std::string& envelope, char** sender, char** recipient) {
  const char* const warning = getstring("IDBA_MALFORMED_ENVELOPE|Invalid envelope: %s");
  size_t at = 0;
  while (at < envelope.size()) {
    const char kind = envelope[at];
    if (kind == '\0') {
      ++at;
      continue;
    }
    if (kind != 'F' && kind != 'T') {
      do_log(2, 2, "warning", warning, envelope.substr(at).c_str());
      return;
    }
    const size_t end = envelope.find('\0', at + 1);
    if (end == std::string::npos) {
      do_log(2, 2, "warning", warning, getstring("IDBA_UNTERMINATED_STRING|Unterminated string"));
      return;
    }
    char** slot = kind == 'F' ? sender : recipient;
    if (end > at + 1 && is_empty(*slot)) {
      free(*slot);
      *slot = xstrndup(envelope.data() + at + 1, end - at - 1);
    }
    at = end + 1;
  }
}

// Puts the envelope on descriptor 1 again, in a file of its own, for the
// real queue program to read from its start.
void replace_envelope(const std::string& envelope) {
  char path[4096];
  _qvn_file_t_* file = qvn_get_temp_file_unlinked("mdatmp", path, sizeof path, nullptr);
  if (!file) mail_filter_fail("IDBA_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s", qvn_get_last_strerror());
  if (!envelope.empty() && qvn_file_write(file, envelope.data(), envelope.size()) != (ssize_t)envelope.size())
    mail_filter_fail("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s", qvn_get_last_strerror());
  if (qvn_file_flush(file) != 0)
    mail_filter_fail("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s", qvn_get_last_strerror());
  if (dup2(qvn_file_fileno(file), 1) < 0)
    mail_filter_fail("IDBA_ERROR_DUP|Cannot duplicate file descriptor: %s", tolva_strerror(errno));
  if (lseek(1, 0, SEEK_SET) < 0)
    mail_filter_fail("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s", tolva_strerror(errno));
  // Descriptor 1 stays; the handle's own descriptor would only be closed at exec.
  qvn_file_close(file);
}

// qmail-queue's envelope, read after the message as qmail-queue reads it.
void envelope_after_spool(char** recipient, char** sender) {
  if (!g_qmail_queue) return;
  const std::string envelope = read_envelope();
  parse_envelope(envelope, sender, recipient);
  replace_envelope(envelope);
}

// The accepted message becomes standard input of the real program.
int deliver(_qvn_file_t_* file) {
  const char* mda_path = g_setup.mda_path;
  if (qvn_file_flush(file) != 0)
    mail_filter_fail("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s", qvn_get_last_strerror());
  const int fd = qvn_file_fileno(file);
  if (dup2(fd, 0) < 0) mail_filter_fail("IDBA_ERROR_DUP|Cannot duplicate file descriptor: %s", tolva_strerror(errno));
  if (qvn_file_close(file) != 0)
    mail_filter_fail("IDBA_ERROR_TEMPFILE_CLOSE|Cannot close temporary file: %s", qvn_get_last_strerror());
  if (lseek(0, 0, SEEK_SET) < 0)
    mail_filter_fail("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", "stdin", tolva_strerror(errno));
  if (g_real_argv[0] && strstr(g_real_argv[0], "tolva_mda")) g_real_argv[0] = const_cast<char*>(mda_path);
  execve(mda_path, g_real_argv, environ);
  mail_filter_fail("IDBA_ERROR_EXEC|Cannot execute %s: %s", mda_path, tolva_strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  const mail_filter_program program{
      "tolva_mda",
      "mda",
      "mdatmp",
      TOLVA_SOURCE_MDA,
      "IDBA_MDA_DESC|TOLVA Mail Delivery Agent wrapper",
      g_table,
      &g_setup.syslog_facility,
      &g_setup.syslog_class,
      start,
      split_command_line,
      nullptr,
      check,
      log_settings,
      envelope_after_spool,
      deliver,
  };
  mail_filter_main(argc, argv, program);
}
