// Writes the four action lines, once for an accepted and once for a rejected
// object, after opening syslog with the classes named in argv[1]; the system
// test reads them from the sandbox's syslog catcher and checks that none
// reached standard output or standard error.
#include <initializer_list>

#include "agent/verdict.h"
#include "log/log.h"
#include "misc/startup.h"

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_init_syslog_log("action_lines", "local3", argc > 1 ? argv[1] : "summ");
  for (hop_action a : {HOP_ACTION_ACCEPTED, HOP_ACTION_REJECTED}) {
    log_mail_scan_action(a);
    log_inet_transfer_scan_action(a, "RETR", nullptr, "infected");
    log_file_access_scan_action(a, "/srv/f", HOP_EVENT_EXEC, nullptr);
    log_http_transfer_scan_action(a, "GET", "down", "http://h/x", "10.0.0.1", nullptr, "", "clean");
  }
  return 0;
}
