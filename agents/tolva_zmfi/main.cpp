// tolva_zmfi: the content filter that ZMailer starts and keeps running. Over
// standard input and output it asks for work with "#hungry", takes one spool
// file path per line, has the daemon scan that file in place and answers
// with one line per request. Single-threaded; it ends with status 0 when
// its input ends. An unusable request is answered as deferred, so the mail
// server keeps the message and tries again.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/mailtext.h"
#include "agent/verdict.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"
#include "tolva_zmfi/zmfi.h"

namespace {

struct zmfi_setup {
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};
zmfi_setup setup;

void open_failed(const char* path, const char* cause) {
  do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), path, cause);
  log_mail_scan_action(HOP_ACTION_DEFERRED);
  fputs(zmfi_answer(HOP_ACTION_DEFERRED, "open error").c_str(), stdout);
}

void scan_spool(const char* path) {
  _qvn_file_t_* file = zmfi_open_spool(path);
  if (!file) {
    open_failed(path, qvn_get_last_strerror());
    return;
  }
  char* recipient = nullptr;
  char* sender = nullptr;
  zmfi_read_envelope(file, &recipient, &sender);
  char* spec = UserSpecCreateMail(recipient, sender);
  hop_reason reason = HOP_REASON_UNKNOWN;
  hop_action action = AgentHOPM(0, "zmfi", spec, file, path, &reason);
  free(spec);
  free(recipient);
  free(sender);
  if (qvn_file_close(file) != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_CLOSE|Cannot close file %s: %s"), path,
           qvn_get_last_strerror());
    action = HOP_ACTION_DEFERRED;
    reason = HOP_REASON_IO_ERROR;
  }
  log_mail_scan_action(action);
  fputs(zmfi_answer(action, get_reason(reason)).c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_ZMFI);
  const char* description = getstring("IDBA_ZMFI_DESC|TOLVA ZMailer filter");
  // The mail server starts its filters with "-Z <config>": not ours to read.
  if (!(argc == 3 && strcmp(argv[1], "-Z") == 0)) AgentParseCommonArgv(argc, argv, description, nullptr, nullptr);

  variable table[] = {
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("zmfi", table);
  // Syslog set-up needs texts; a section without them gets the empty text.
  agent_log_start("zmfi", "tolva_zmfi", setup.syslog_facility, setup.syslog_class, description);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);

  std::string path;
  for (;;) {
    fputs("#hungry\n", stdout);
    fflush(stdout);
    switch (zmfi_read_request(stdin, &path)) {
      case ZMFI_END:
        return 0;
      case ZMFI_PATH:
        scan_spool(path.c_str());
        break;
      case ZMFI_TOO_LONG:
        // A cut path could name another file: the whole line is refused.
        open_failed(path.c_str(), tolva_strerror(ENAMETOOLONG));
        break;
      case ZMFI_BAD_BYTE:
        open_failed(path.c_str(), tolva_strerror(EINVAL));
        break;
    }
  }
}
