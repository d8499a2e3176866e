// The steps that the per-message mail filters (the delivery agent wrapper
// and the pipe filter) share, and the one main that takes them in order:
// standard descriptors made safe before anything is opened, a command line
// whose errors end with the filter's defer status, the one daemon connection
// with its settings fetch, the message spooled from standard input into an
// unlinked temporary file, the scan and the exit status of its verdict. What
// differs between the filters (names, statuses, envelope sources, what an
// accepted message becomes) comes in as a record of parameters and hooks.
// Owns the exit statuses in force; owns nothing it returns. Every failure is
// logged here and, before the verdict, ends only with the defer status.
#pragma once

#include <cstddef>

#include "agent/verdict.h"

#include <cstdint>

struct AgentParse;
struct cmdl_option;
struct variable;
struct struct_list;
struct _qvn_file_t_;
class SLoopSocket;

// Exit statuses of a per-message filter, chosen once at start.
struct mail_filter_status {
  int defer;
  int reject;
  int discard;
};

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that
// no file, socket or log line of this process takes the place of the
// message's input, output or standard error. A data descriptor gets it in
// the other direction than the filter uses it (standard input and, with
// fd1_is_input, descriptor 1 for writing only; standard output for reading
// only), so that using it fails and the filter defers, as it would on the
// closed descriptor, instead of taking an empty message or writing the
// message to nowhere.
void mail_filter_sane_fds(bool fd1_is_input);

// The option table of both filters: the envelope options "recipient" and
// "sender" (variables of the same names) and the common help and version.
const cmdl_option* mail_filter_options();

// AgentParseArgv, except that a command-line error ends the process with
// error_status (a mail server keeps the message then) instead of 64; help
// and version still exit with 0.
void mail_filter_parse_argv(AgentParse* parse, int error_status);

// AgentCONNECT(3) and the settings section fetched on that connection into
// vars; null when either fails (logged), the connection then dropped.
SLoopSocket* mail_filter_connect(const char* section, struct_list* vars);

// A new unlinked temporary file "<prefix>.XXXXXX" in TMPDIR holding all of
// standard input, read in pieces of 4096 bytes and flushed, so that the
// daemon sees every byte; path receives the name it was created under.
// Null on failure (logged).
_qvn_file_t_* mail_filter_spool_stdin(const char* prefix, char* path, size_t size);

// Loads the fetched section into the settings table (and `timeout_scan`
// into agent_scan_timeout) and frees the list,
// starts syslog with ident (left off while the section names no facility,
// and refused, logged, for a facility that is none of syslog's)
// and logs the version line with description. Returns the first row that
// refused its value, or null.
const variable* mail_filter_setup(struct_list* settings, variable* table, const char* ident,
                                  const char* const* facility, const char* const* classes, const char* description);

// Scans the spooled message on the connection, with the user spec
// of recipient and sender and the caller's section as client name, drops the
// connection and logs the action line. The action; deferred on any failure.
hop_action mail_filter_scan(SLoopSocket* daemon, const char* section, const char* recipient, const char* sender,
                            _qvn_file_t_* file, const char* path);

// One per-message filter: what the shared main takes from the program. The
// hooks run in the order listed; a null optional hook is skipped.
struct mail_filter_program {
  const char* name;          // syslog identity, and argv[0] when none is given
  const char* section;       // the settings section and the scan's client name
  const char* spool_prefix;  // name prefix of the message's temporary file
  int32_t source;            // the event-log source
  const char* description;   // catalogue literal of the help and version line
  variable* table;           // the settings table, with the two syslog rows
  char* const* syslog_facility;
  char* const* syslog_class;
  // Before any descriptor is opened: sets the exit statuses from argv[0] and
  // the environment (status holds the defaults) and says whether descriptor
  // 1 is an input (mail_filter_sane_fds).
  bool (*start)(const char* argv0, mail_filter_status* status);
  // Parses the command line into vars; description is the catalogue's text.
  void (*parse)(int argc, char** argv, struct_list* vars, const char* description);
  // Optional: the envelope from elsewhere, before the command line's values
  // are loaded over it.
  void (*envelope_first)(char** recipient, char** sender);
  // Optional: checks the loaded settings beyond what the table refuses.
  void (*check)();
  // Logs the program's settings and statuses after facility and classes.
  void (*log_settings)(const mail_filter_status& status);
  // Optional: after the spool, fills what is still empty of the envelope.
  void (*envelope_after_spool)(char** recipient, char** sender);
  // The accepted message, scanned and spooled in file: delivers it and
  // returns the exit status (or does not return).
  int (*accepted)(_qvn_file_t_* file);
};

// The whole run of a per-message filter; ends the process with the status
// of the verdict, or the defer status on any failure.
[[noreturn]] void mail_filter_main(int argc, char** argv, const mail_filter_program& program);

// The exit statuses in force (the program's start hook has set them).
const mail_filter_status& mail_filter_status_in_force();

// Ends the process with the defer status in force.
[[noreturn]] void mail_filter_defer();

// Logs literal (from the catalogue) with its one or two arguments at the
// error class and ends the process with the defer status.
[[noreturn]] void mail_filter_fail(const char* literal, const char* arg, const char* arg2 = nullptr);
