// The one start-up of the pre-forking network agents (the HTTP proxy, the
// ICAP server, the FTP proxy and the protocol proxies): the command line,
// the settings section into the agent's own table, the checks every such
// agent makes in the same order, the common dump, the listening socket, the
// per-worker counters and the supervisor with its foreground mode. What
// differs between the agents (names, table, the extra checks and lines, what
// happens around the socket) comes in as parameters and hooks. Owns nothing
// of the settings record; never reads a setting it was not pointed to.
#pragma once

#include <cstdint>

#include "agent/agentstart.h"

class settings_rows;

// The settings the start-up reads itself: fields of the agent's record.
struct prefork_settings {
  int* num_proc;
  int* num_thrd;
  char** listen_addr;
  int* listen_port;
  int* listen_fd;
};

// The fields of those names in the agent's settings record `s`.
template <class Setup>
prefork_settings prefork_settings_of(Setup& s) {
  return {&s.num_proc, &s.num_thrd, &s.listen_addr, &s.listen_port, &s.listen_fd};
}

// The workers' connection counters, filled before the supervisor starts.
struct prefork_slots {
  int* conns_max;     // receives the connection slots per worker
  int** conns_count;  // receive the per-worker counters, one per worker
  int** conn_accept;
};

// One pre-forking agent, written with designated initializers: what an
// agent does not name keeps the default below. The settings record stays
// the agent's: `settings` points into it, and the table's rows load it. The
// syslog settings are the start-up's own: it adds their rows (syslog_facility,
// syslog_class) after the agent's. The hooks run in the order listed; a null
// optional hook is skipped.
struct prefork_agent {
  const char* program = nullptr;         // "tolva_http": syslog identity and supervisor lines
  const char* section = nullptr;         // "http": the daemon's settings section
  const char* description = nullptr;     // catalogue literal of the help and version line
  const char* foreground_env = nullptr;  // "TOLVA_HTTP_RUN2": set, one worker in the foreground
  int32_t source = 0;                    // the event-log source
  settings_rows* rows = nullptr;         // the agent's settings rows
  // Every text setting that holds none before the load (the syslog ones
  // too) starts as the empty text; otherwise a syslog setting starts as none
  // (which counts as empty).
  bool texts_empty = false;
  prefork_settings settings{};
  prefork_slots slots{};

  // How a refused setting ends the program (the load's own refusals always
  // end it at once).
  agent_exit invalid_exit = agent_exit::at_once;
  // A bad timeout_scan is refused with the other checks, after syslog has
  // started, instead of at the load.
  bool scan_bound_checked_late = false;

  int (*worker)(int index) = nullptr;     // worker i of a child
  void* (*periodic)(void* arg) = nullptr;  // periodic thread of a child, or null
  void (*child_release)() = nullptr;       // run by a child after its workers, or null

  void (*after_cmdline)() = nullptr;             // optional: before the settings are asked for
  void (*after_load)(uint32_t word1) = nullptr;  // optional: word1 is the first word of the reply
  void (*check)() = nullptr;                     // optional: after num_thrd, before the slots
  void (*log_settings)() = nullptr;              // after the common lines
  void (*before_listen)() = nullptr;             // optional
  void (*after_listen)() = nullptr;              // optional: the socket made, root dropped
  void (*at_end)() = nullptr;                    // optional: after the last child ended
};

// The whole start-up and the supervisor's run; returns 0 after the last
// child has ended. Exits with 69 (no settings), 64 (a refused setting), 1
// (no listening socket) or the supervisor's statuses on failures.
int prefork_main(const prefork_agent& agent, int argc, char** argv);
