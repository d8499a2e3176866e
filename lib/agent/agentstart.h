// The start-up steps that every agent takes in the same way: the settings
// section fetched from the daemon into the agent's table of typed variables,
// syslog and the version line, the refusal of a bad setting, the listening
// socket of a network agent. What differs between the agents (section name,
// table, program name, description, the checks themselves and their order)
// stays with each agent and comes in as arguments. Owns nothing; never
// checks a setting on its own.
#pragma once

#include <cstdint>

struct struct_list;
struct variable;

// Loads a settings section's variables into `table` and says what did not
// load: each value that a row refuses is logged at the error class (to
// standard error and the event log) with its key, the line as read and what
// the row takes; each key without a row (a misspelt one) is warned about by
// name and otherwise ignored. Keys that the shared steps read from the list
// themselves (timeout_scan, agent_enabled) need no row. Returns the first
// row that refused its value (the section did not load whole), or null.
const variable* agent_settings_load(const char* section, const struct_list* vars, variable* table);

// With the hidden option --keys (agent_settings_table_only): prints
// one line per row of `table`, "section<TAB>key<TAB>kind<TAB>default" (kind
// "number", "yes/no" or "text"; the default as the field holds it now, a
// text quoted, "-" for none) and ends the program with status 0; the
// settings reference and the manual pages are made from these lines.
// Otherwise does nothing. Every agent calls it before it asks the daemon.
void agent_settings_table(const char* section, const variable* table);

// Fetches the daemon's section `section` (up to 3 connection attempts) into a
// list "gset_list" and loads its lines into `table` (agent_settings_load; a
// section that did not load whole ends the program with status 64), and
// `timeout_scan` into agent_scan_timeout (a bad value is refused:
// agent_invalid_parameter). Ends the program with status 69 when the section
// cannot be had. word1: receives the first word of the reply, or null.
void agent_section_load(const char* section, variable* table, uint32_t* word1 = nullptr);

// Opens syslog with the identity `program` and the section's facility and
// classes (null counts as the empty text), then logs the debug line
// "%s, %s %s" with the description (as getstring gave it), the version
// label and the version.
void agent_log_start(const char* program, const char* facility, const char* classes, const char* description);

// How agent_invalid_parameter ends the program.
enum class agent_exit {
  at_once,  // without exit handlers (_exit)
  normal,   // through exit, running the exit handlers
};

// Logs "Invalid value of parameter %s" with the key, at the error class to
// standard error and the event log, and ends the program with status 64.
[[noreturn]] void agent_invalid_parameter(const char* key, agent_exit how = agent_exit::at_once);

// The listening socket of a network agent: made on addr:port (status 1 when
// that fails), then root is dropped and the socket is made non-blocking, in
// that order so that a privileged port can be had. Returns the descriptor.
int agent_listen(const char* addr, int port);

// Replaces *path by the resolved alert script path (find_script_file: null
// when the script does not exist).
void agent_resolve_script(char** path);
