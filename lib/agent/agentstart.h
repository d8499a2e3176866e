// The start-up steps that every agent takes in the same way: the settings
// section fetched from the daemon into the agent's table of typed variables,
// syslog and the version line, the refusal of a bad or missing setting, the
// listening socket of a network agent. What differs between the agents
// (section name, table, program name, description, the checks themselves
// and their order) stays with each agent and comes in as arguments. Owns
// the lines of the section it loaded last (names and values as read), kept
// for the life of the process so that a later check can show the line it
// refuses; never checks a setting on its own.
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
// Keeps each line's key and text for agent_refuse.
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
// agent_refuse). Ends the program with status 69 when the section
// cannot be had. word1: receives the first word of the reply, or null.
void agent_section_load(const char* section, variable* table, uint32_t* word1 = nullptr);

// How a refusal ends the program.
enum class agent_exit {
  at_once,  // without exit handlers (_exit)
  normal,   // through exit, running the exit handlers
};

// Opens syslog with the identity `program` and the section's facility and
// classes (null counts as the empty text), then logs the debug line
// "%s, %s %s" with the description (as getstring gave it), the version
// label and the version. A facility that is given and is none of syslog's
// (nor "none") is refused (agent_refuse, status 64): the agent would run on
// and log nowhere. An empty one, as a section written without the syslog
// keys has it, is named and leaves syslog off.
void agent_log_start(const char* section, const char* program, const char* facility, const char* classes,
                     const char* description, agent_exit how = agent_exit::at_once);

// Whether `facility` is a syslog facility name, "none", empty or null: the
// values the syslog set-up does not refuse.
bool agent_facility_usable(const char* facility);

// What a key of syslog_facility takes, for refusals.
extern const char* const agent_facility_takes;

// Refuses a setting of the section and ends the program with status 64.
// For a key that the section gave: "Invalid value of parameter %s" whose
// parameter is the key, the section, the line as the section gave it and
// `takes` (what the key takes: "a number from 1 to 51"), as the load names
// a value of the wrong kind; for a key the section did not give: "Missing
// parameter %s in section %s (the setting takes %s)". Logged at the error
// class to standard error and the event log.
[[noreturn]] void agent_refuse(const char* section, const char* key, const char* takes,
                               agent_exit how = agent_exit::at_once);
// The same for a value that came from elsewhere (the command line):
// `shown` says what was given ("--port=70000 from the command line").
[[noreturn]] void agent_refuse_shown(const char* section, const char* key, const char* shown, const char* takes,
                                     agent_exit how = agent_exit::at_once);
// The message of agent_refuse alone, for a caller that ends in its own way.
void agent_refusal_log(const char* section, const char* key, const char* takes);

// The listening socket of a network agent: made on addr:port (status 1 when
// that fails), then root is dropped and the socket is made non-blocking, in
// that order so that a privileged port can be had. Returns the descriptor.
int agent_listen(const char* addr, int port);

// Replaces *path by the resolved alert script path (find_script_file: null
// when the script does not exist).
void agent_resolve_script(char** path);
