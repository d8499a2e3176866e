// A network agent's settings table, built row by row in the order the keys
// are listed (--keys, and so the settings reference and the manual pages).
// The keys that several agents declare alike come as groups: each group
// binds the fields of the same names in the agent's own settings record,
// which stays the agent's; beside the groups, their dump lines and checks
// as the agents that have them make them. Owns the rows, never the fields
// they point to.
#pragma once

#include <vector>

#include "agent/agentstart.h"
#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"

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

  // What the agents that pass an object on while it is scanned share:
  // transfer_delay, the scan-while-loading and alert keys (lt_*) and the
  // blocked-URL cache (cache_url_blocked_*).
  template <class Setup>
  settings_rows& transfer(Setup& s) {
    return row("transfer_delay", VAR_INT, &s.transfer_delay)
        .row("lt_intermediate_scan_enabled", VAR_BOOL, &s.lt_intermediate_scan_enabled)
        .row("lt_infected_alert_enabled", VAR_BOOL, &s.lt_infected_alert_enabled)
        .row("lt_infected_alert_script_file", VAR_PSTR, &s.lt_infected_alert_script_file)
        .row("cache_url_blocked_size", VAR_INT, &s.cache_url_blocked_size)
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

  // Each text field of the rows so far that holds none gets the empty text.
  settings_rows& empty_texts() {
    for (variable& r : rows_) {
      char** text = static_cast<char**>(r.value);
      if (r.name && r.type == VAR_PSTR && !*text) *text = xstrdup("");
    }
    return *this;
  }

  // The null-terminated table; valid while no row is added.
  variable* table() { return rows_.data(); }

 private:
  std::vector<variable> rows_;
};

// The dump lines of the transfer group, in the order they are logged.
template <class Setup>
void log_transfer_settings(const Setup& s) {
  log_var(35, s.lt_intermediate_scan_enabled);
  log_var(34, s.transfer_delay);
  log_var(36, s.lt_infected_alert_enabled);
  log_var(37, s.lt_infected_alert_script_file);
  log_var(38, s.cache_url_blocked_size);
  log_var(39, s.cache_url_blocked_eltime);
}

// The dump lines of the scan_bound group.
template <class Setup>
void log_scan_bound_settings(const Setup& s) {
  log_var(30, s.scan_obj_max_size);
  log_var(29, s.scan_obj_max_size_accepted);
}

// Both answer pages of the section must be named (agent_refuse otherwise).
template <class Setup>
void check_templates(const Setup& s, const char* section) {
  constexpr const char* kPage = "the text of a page (%log% stands for the scan's log)";
  if (!s.http_template_infected[0]) agent_refuse(section, "http_template_infected", kPage);
  if (!s.http_template_notscanned[0]) agent_refuse(section, "http_template_notscanned", kPage);
}
