// A network agent's settings table, built row by row in the order the keys
// are listed (--keys, and so the settings reference and the manual pages).
// The keys that several agents declare alike come as groups: each group
// binds the fields of the same names in the agent's own settings record,
// which stays the agent's. Owns the rows, never the fields they point to.
#pragma once

#include <vector>

#include "misc/variable.h"

class settings_rows {
 public:
  settings_rows() : rows_(1) {}  // the terminating row, all zero

  // One row; `field` is the record's field of that kind (misc/variable.h).
  settings_rows& row(const char* name, variable_type type, void* field) {
    variable& r = *rows_.insert(rows_.end() - 1, variable{});
    r.name = name;
    r.type = type;
    r.value = field;
    return *this;
  }

  // num_proc, num_thrd.
  template <class Setup>
  settings_rows& processes(Setup& s) {
    return row("num_proc", VAR_INT, &s.num_proc).row("num_thrd", VAR_INT, &s.num_thrd);
  }

  // listen_addr, listen_port.
  template <class Setup>
  settings_rows& listen(Setup& s) {
    return row("listen_addr", VAR_PSTR, &s.listen_addr).row("listen_port", VAR_INT, &s.listen_port);
  }

  // transfer_delay and the scan-while-loading and alert keys (lt_*).
  template <class Setup>
  settings_rows& transfer(Setup& s) {
    return row("transfer_delay", VAR_INT, &s.transfer_delay)
        .row("lt_intermediate_scan_enabled", VAR_BOOL, &s.lt_intermediate_scan_enabled)
        .row("lt_infected_alert_enabled", VAR_BOOL, &s.lt_infected_alert_enabled)
        .row("lt_infected_alert_script_file", VAR_PSTR, &s.lt_infected_alert_script_file);
  }

  // The blocked-URL cache: cache_url_blocked_size, cache_url_blocked_eltime.
  template <class Setup>
  settings_rows& url_cache(Setup& s) {
    return row("cache_url_blocked_size", VAR_INT, &s.cache_url_blocked_size)
        .row("cache_url_blocked_eltime", VAR_INT, &s.cache_url_blocked_eltime);
  }

  // scan_obj_max_size, scan_obj_max_size_accepted.
  template <class Setup>
  settings_rows& scan_bound(Setup& s) {
    return row("scan_obj_max_size", VAR_INT64, &s.scan_obj_max_size)
        .row("scan_obj_max_size_accepted", VAR_BOOL, &s.scan_obj_max_size_accepted);
  }

  // The answer pages: http_template_infected, http_template_notscanned.
  template <class Setup>
  settings_rows& templates(Setup& s) {
    return row("http_template_infected", VAR_PSTR, &s.http_template_infected)
        .row("http_template_notscanned", VAR_PSTR, &s.http_template_notscanned);
  }

  // syslog_facility, syslog_class.
  settings_rows& syslog(char** facility, char** classes) {
    return row("syslog_facility", VAR_PSTR, facility).row("syslog_class", VAR_PSTR, classes);
  }

  // The null-terminated table; valid while no row is added.
  variable* table() { return rows_.data(); }

 private:
  std::vector<variable> rows_;
};
