// The dump of settings at start-up (one debug line per setting, looked up in
// a constant table of descriptors by id) and the default failure reporter of
// the reference-counted objects. Callers pass constant ids: an id that is not
// in the table, or a value of the wrong kind, is a broken invariant.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"

namespace {

// The kind decides which log_var overload may print the setting: VAR_INT and VAR_BOOL share the
// integer one, VAR_STRING needs the text one.
enum var_kind : int { VAR_INT = 0, VAR_BOOL = 1, VAR_STRING = 2 };

struct log_var_desc {
  unsigned id;
  var_kind kind;
  const char* key;
};

// Exactly the settings that are dumped; the ids missing here (8, and none
// above 58) have no descriptor.
constexpr log_var_desc kVars[] = {
    {0, VAR_STRING, "log_format_summ"},
    {1, VAR_STRING, "log_format_part"},
    {2, VAR_STRING, "syslog_facility"},
    {3, VAR_STRING, "syslog_class"},
    {4, VAR_INT, "num_proc"},
    {5, VAR_INT, "num_thrd"},
    {6, VAR_STRING, "base_dir"},
    {7, VAR_STRING, "daemon_sock_path"},
    {9, VAR_INT, "max_session"},
    {10, VAR_STRING, "quarantine_dir"},
    {11, VAR_BOOL, "samples_enabled"},
    {12, VAR_STRING, "samples_cache_dir"},
    {13, VAR_STRING, "samples_exclude"},
    {14, VAR_INT, "av_update_period"},
    {15, VAR_STRING, "av_update_server"},
    {16, VAR_STRING, "av_update_addmod"},
    {17, VAR_INT, "as_update_period"},
    {18, VAR_STRING, "proxy_addr"},
    {19, VAR_INT, "proxy_port"},
    {20, VAR_STRING, "user_mail"},
    {21, VAR_BOOL, "scan_subdir"},
    {22, VAR_INT, "event_mask"},
    {23, VAR_STRING, "ctl_incl"},
    {24, VAR_STRING, "ctl_excl"},
    {25, VAR_STRING, "listen_addr"},
    {26, VAR_INT, "listen_port"},
    {27, VAR_INT, "timeout_client"},
    {28, VAR_INT, "timeout_server"},
    {29, VAR_BOOL, "scan_obj_max_size_accepted"},
    {30, VAR_INT, "scan_obj_max_size"},
    {31, VAR_BOOL, "partial_transfer_enabled"},
    {32, VAR_STRING, "parent_addr"},
    {33, VAR_INT, "parent_port"},
    {34, VAR_INT, "transfer_delay"},
    {35, VAR_BOOL, "lt_intermediate_scan_enabled"},
    {36, VAR_BOOL, "lt_infected_alert_enabled"},
    {37, VAR_STRING, "lt_infected_alert_script_file"},
    {38, VAR_INT, "cache_url_blocked_size"},
    {39, VAR_INT, "cache_url_blocked_eltime"},
    {40, VAR_STRING, "server_addr"},
    {41, VAR_INT, "server_port"},
    {42, VAR_STRING, "mda_path"},
    {43, VAR_INT, "exit_defer"},
    {44, VAR_INT, "exit_reject"},
    {45, VAR_INT, "exit_discard"},
    {46, VAR_BOOL, "add_header_received"},
    {47, VAR_BOOL, "add_header_xvirus"},
    {48, VAR_STRING, "smfi_sock_path"},
    {49, VAR_BOOL, "mirror_httpd_enabled"},
    {50, VAR_INT, "mirror_httpd_port"},
    {51, VAR_STRING, "mirror_httpd_addr"},
    {52, VAR_STRING, "mirror_httpd_auth_mode"},
    {53, VAR_INT, "conns_max"},
    {54, VAR_STRING, "mail_domains"},
    {55, VAR_STRING, "gwia_smtphome"},
    {56, VAR_STRING, "gwia_dhome"},
    {57, VAR_INT, "gwia_cycle_time"},
    {58, VAR_STRING, "ident_scannig_service"},
};

// Runs at compile time over neighbouring rows, so it starts at row 1. Gaps pass: the row with id 9
// follows 7 and is accepted, while a second 9 would stop the build.
constexpr bool ids_ascending() {
  for (size_t i = 1; i < sizeof kVars / sizeof kVars[0]; ++i)
    if (kVars[i].id <= kVars[i - 1].id || kVars[i].id > 58) return false;
  return true;
}
static_assert(ids_ascending(), "descriptor ids are unique, ascending and at most 58");

// Searches by id rather than indexing, because the gap shifts the later rows: id 9 sits at index
// 8. The reference stays valid for the whole run, as the table is constant.
const log_var_desc& find_var(unsigned id) {
  for (const log_var_desc& d : kVars)
    if (d.id == id) return d;
  // Reached for ids such as 8 or 59.
  abort();
}

// The dump uses route 0, which leaves syslog as its only destination, so this is the same test
// that do_log would make. Settings logged before log_init_syslog_log has switched syslog on are
// dropped silently.
bool debug_wanted() { return log_tolva.syslog_on && (log_tolva.classes & LOG_CLASS_DEBUG); }

}  // namespace

// The cast selects the 64-bit overload; without it this function would call itself without end.
void log_var(unsigned id, int value) { log_var(id, (int64_t)value); }

void log_var(unsigned id, int64_t value) {
  const log_var_desc& d = find_var(id);
  // The id and kind are checked before the debug test, so a wrong call aborts even when debug
  // lines are off.
  if (d.kind == VAR_STRING) abort();
  if (!debug_wanted()) return;
  // Any nonzero value counts as yes, including negative ones. As an integer example, id 4 with
  // value 8 prints num_proc padded to 40 columns, then " = 8".
  if (d.kind == VAR_BOOL)
    do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = %s", d.key, value ? "yes" : "no");
  else
    do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = %ld", d.key, (long)value);
}

void log_var(unsigned id, const char* value) {
  const log_var_desc& d = find_var(id);
  if (d.kind != VAR_STRING) abort();
  if (!debug_wanted()) return;
  // A null pointer prints as a bare null, which keeps it distinct from an empty text, shown as two
  // quotes.
  if (!value)
    do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = null", d.key);
  else
    do_log(0, LOG_CLASS_DEBUG, "debug", "%-40s = \"%s\"", d.key, value);
}

// The object is not used; only the event selects the message. An event outside the enum leaves
// literal null and logs nothing.
void refobj_log(RefObj*, RefObjLogType event) {
  const char* literal = nullptr;
  switch (event) {
    case REFOBJ_LOG_NOMEM:
      do_log(3, 1, "error", getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), tolva_strerror(errno));
      // _exit ends the process without running exit handlers or flushing stdio buffers, and keeps
      // this case from falling into the next.
      _exit(71);
    case REFOBJ_LOG_READ: literal = "IDBA_ERROR_SOCKET_READ|Cannot read from socket: %s"; break;
    case REFOBJ_LOG_ACCEPT: literal = "IDBA_ERROR_ACCEPT|Cannot accept connection: %s"; break;
    case REFOBJ_LOG_WRITE: literal = "IDBA_ERROR_SOCKET_WRITE|Cannot write to socket: %s"; break;
    case REFOBJ_LOG_CLOSE: literal = "IDBA_ERROR_SOCKET_CLOSE|Cannot close socket: %s"; break;
  }
  // The catalogue text serves as the format, so each literal needs exactly one %s for the reason.
  // Route 2 skips standard error; class 2 maps to syslog priority 4 and event level 0x40000000,
  // high enough for send_el to accept.
  if (literal) do_log(2, 2, "warning", getstring(literal), qvn_get_last_strerror());
}
