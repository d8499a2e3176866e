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
// its arguments are those the mail server gave, as they were given.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

extern char** environ;

namespace {

constexpr size_t kPiece = 4096;

mail_filter_status g_status{75, 77, 0};

struct mda_setup {
  char* mda_path = nullptr;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};

[[noreturn]] void defer_exit() { exit(g_status.defer); }

[[noreturn]] void fail(const char* literal, const char* cause) {
  do_log(3, 1, "error", getstring(literal), cause);
  defer_exit();
}

[[noreturn]] void fail2(const char* literal, const char* what, const char* cause) {
  do_log(3, 1, "error", getstring(literal), what, cause);
  defer_exit();
}

bool is_empty(const char* s) { return !s || !*s; }

// The real program's argument vector: everything before the first "--".
// What follows the "--" is parsed as this program's options, with argv[0]
// standing in place of the "--".
char** split_command_line(int argc, char** argv, struct_list* vars) {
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
                     getstring("IDBA_MDA_DESC|TOLVA Mail Delivery Agent wrapper"),
                     nullptr,
                     nullptr,
                     vars,
                     nullptr};
    mail_filter_parse_argv(&parse, g_status.defer);
  }
  char** real = static_cast<char**>(xcalloc(static_cast<size_t>(cut) + 1, sizeof(char*)));
  for (int i = 0; i < cut; ++i) real[i] = argv[i];
  return real;
}

// Reads all of descriptor 1 (qmail-queue's envelope).
std::string read_envelope() {
  std::string envelope;
  char piece[kPiece];
  for (;;) {
    const ssize_t got = read(1, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail2("IDBA_ERROR_FILE_READ|Cannot read from file %s: %s", "stdout", tolva_strerror(errno));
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
  if (!file) fail("IDBA_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s", qvn_get_last_strerror());
  if (!envelope.empty() && qvn_file_write(file, envelope.data(), envelope.size()) != (ssize_t)envelope.size())
    fail("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s", qvn_get_last_strerror());
  if (qvn_file_flush(file) != 0)
    fail("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s", qvn_get_last_strerror());
  if (dup2(qvn_file_fileno(file), 1) < 0)
    fail("IDBA_ERROR_DUP|Cannot duplicate file descriptor: %s", tolva_strerror(errno));
  if (lseek(1, 0, SEEK_SET) < 0)
    fail("IDBA_ERROR_TEMPFILE_SETPOS|Cannot seek in temporary file: %s", tolva_strerror(errno));
  // Descriptor 1 stays; the handle's own descriptor would only be closed at exec.
  qvn_file_close(file);
}

// The accepted message becomes standard input of the real program.
[[noreturn]] void deliver(_qvn_file_t_* file, const char* mda_path, char** real_argv) {
  if (qvn_file_flush(file) != 0)
    fail("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s", qvn_get_last_strerror());
  const int fd = qvn_file_fileno(file);
  if (dup2(fd, 0) < 0) fail("IDBA_ERROR_DUP|Cannot duplicate file descriptor: %s", tolva_strerror(errno));
  if (qvn_file_close(file) != 0)
    fail("IDBA_ERROR_TEMPFILE_CLOSE|Cannot close temporary file: %s", qvn_get_last_strerror());
  if (lseek(0, 0, SEEK_SET) < 0)
    fail2("IDBA_ERROR_FILE_SETPOS|Cannot seek in file %s: %s", "stdin", tolva_strerror(errno));
  if (real_argv[0] && strstr(real_argv[0], "tolva_mda")) real_argv[0] = const_cast<char*>(mda_path);
  execve(mda_path, real_argv, environ);
  fail2("IDBA_ERROR_EXEC|Cannot execute %s: %s", mda_path, tolva_strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  char fallback_name[] = "tolva_mda";
  char* fallback_argv[] = {fallback_name, nullptr};
  if (argc < 1 || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }
  const bool qmail_queue = strstr(argv[0], "qmail-queue") != nullptr;
  // No file of ours may take the place of a closed standard descriptor.
  mail_filter_sane_fds(qmail_queue);
  if (qmail_queue)
    g_status = {71, 31, 0};
  else if (getenv("EXT"))
    g_status = {111, 100, 0};

  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_MDA);

  struct_list* cmdl_vars_list = ListInit("cmdl_vars_list", VariableFree);
  if (!cmdl_vars_list) xalloc_die();
  char** real_argv = split_command_line(argc, argv, cmdl_vars_list);
  char* recipient = nullptr;
  char* sender = nullptr;
  variable cmdl_table[] = {
      {"recipient", nullptr, VAR_PSTR, &recipient, 0},
      {"sender", nullptr, VAR_PSTR, &sender, 0},
      {nullptr, nullptr, VAR_PSTR, nullptr, 0},
  };
  VariableListLoad(cmdl_vars_list, cmdl_table);
  ListFree(cmdl_vars_list);

  mda_setup setup;
  variable table[] = {
      {"mda_path", nullptr, VAR_PSTR, &setup.mda_path, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, VAR_PSTR, nullptr, 0},
  };
  agent_settings_table("mda", table);

  struct_list* settings = ListInit("mda", VariableFree);
  if (!settings) xalloc_die();
  SLoopSocket* daemon = mail_filter_connect("mda", settings);
  if (!daemon) defer_exit();
  const char* description = getstring("IDBA_MDA_DESC|TOLVA Mail Delivery Agent wrapper");
  const variable* refused = mail_filter_setup(settings, table, "tolva_mda", &setup.syslog_facility,
                                              &setup.syslog_class, description);
  if (refused) fail("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s", refused->name);
  if (is_empty(setup.mda_path)) fail("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s", "mda_path");
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);
  log_var(42, setup.mda_path);
  log_var(43, g_status.defer);
  log_var(44, g_status.reject);

  char path[4096];
  _qvn_file_t_* file = mail_filter_spool_stdin("mdatmp", path, sizeof path);
  if (!file) defer_exit();

  if (qmail_queue) {
    const std::string envelope = read_envelope();
    parse_envelope(envelope, &sender, &recipient);
    replace_envelope(envelope);
  }

  const hop_action action = mail_filter_scan(daemon, "mda", recipient, sender, file, path);
  free(recipient);
  free(sender);

  switch (action) {
    case HOP_ACTION_ACCEPTED:
      deliver(file, setup.mda_path, real_argv);
    case HOP_ACTION_DISCARDED:
      exit(g_status.discard);
    case HOP_ACTION_REJECTED:
      exit(g_status.reject);
    case HOP_ACTION_DEFERRED:
      break;
  }
  defer_exit();
}
