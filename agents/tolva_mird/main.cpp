// tolva_mird: the update mirror. It serves the engine update files of the
// variable-data directory's "mirror" folder over plain HTTP with twenty
// workers of the embedded HTTP server, optionally behind Basic
// authentication ("update.ver" is always open). Start-up opens the listening
// sockets before the privilege drop; the main thread then only waits for
// SIGTERM or SIGINT. It never serves anything outside the mirror folder and
// never runs a script.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "connection/HttpConnectionManager.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "tolva_mird/config/CfgServerConfig.h"

namespace {

constexpr size_t kWorkers = 20;

volatile sig_atomic_t g_stop = 0;

void record_stop(int sig) { g_stop = sig; }

// Errors go to standard error and the event log, warnings (the library's
// per-connection notes) to the event log only.
class QLogObject : public LogObject {
 public:
  void errorlog(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    emit(3, LOG_CLASS_ERROR, "error", format, ap);
    va_end(ap);
  }
  void warnlog(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    emit(2, LOG_CLASS_WARNING, "warning", format, ap);
    va_end(ap);
  }

 private:
  static void emit(int route, int cls, const char* prefix, const char* format, va_list ap) {
    char text[4096];
    vsnprintf(text, sizeof text, format, ap);
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';  // the log adds its own line end
    if (n == 0) return;
    do_log(route, cls, prefix, "%s", text);
  }
};

void set_signal(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_MIRD);
  QLogObject* logger = new QLogObject();

  set_signal(SIGUSR1, SIG_DFL);
  set_signal(SIGCHLD, SIG_DFL);
  set_signal(SIGTERM, record_stop);
  set_signal(SIGINT, record_stop);
  set_signal(SIGPIPE, SIG_IGN);

  const char* description = getstring("IDBA_MIRD_DESC|TOLVA mirror http daemon");
  AgentParseCommonArgv(argc, argv, description, nullptr, nullptr);

  // Printing the settings table (--keys) needs no installation.
  install_dirs_t* dirs = find_install_dirs(agent_settings_table_only);
  const char* var_dir = dirs ? dirs->var_dir : "";
  size_t root_len = strlen(var_dir) + sizeof "/mirror";
  char* mirror_dir = static_cast<char*>(xmalloc(root_len));
  snprintf(mirror_dir, root_len, "%s/mirror", var_dir);

  mirror_httpd_config setup{};
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
  variable table[] = {
      {"listen_port", nullptr, VAR_INT, &setup.listen_port, 0},
      {"listen_addr", nullptr, VAR_PSTR, &setup.listen_addr, 0},
      {"auth_mode", nullptr, VAR_PSTR, &setup.auth_mode, 0},
      {"username", nullptr, VAR_PSTR, &setup.username, 0},
      {"password", nullptr, VAR_PSTR, &setup.password, 0},
      {"timeout_client", nullptr, VAR_INT64, &setup.timeout_client, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &syslog_class, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("mird", table);

  agent_log_start("mird", "tolva_mird", syslog_facility, syslog_class, description, agent_exit::normal);
  log_var(25, setup.listen_addr);
  log_var(26, setup.listen_port);

  if (!setup.listen_addr || !*setup.listen_addr) {
    free(setup.listen_addr);
    setup.listen_addr = xstrdup("0.0.0.0");
  }
  // Only the socket warnings of the call itself are logged on failure.
  struct_list* listening = SockaddrCreateAllInet(setup.listen_addr, setup.listen_port, 0, logger);
  if (!listening) exit(69);

  drop_root();
  setlocale(LC_NUMERIC, "C");

  auto* config = new CCfgServerConfig(&setup, mirror_dir, listening, kWorkers, nullptr);
  auto* manager = new CHttpConnectionManager(config, logger);
  config->Unref();

  if (!manager->StartListening()) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_MIRROR_HTTPD_START|Cannot start mirror httpd server: %s"),
           qvn_get_last_strerror());
    exit(71);
  }

  // A signal cuts the sleep short, so a stop is seen at once.
  while (!g_stop) sleep(1);

  manager->StopListening(true);
  SockaddrCloseInetList(listening);
  free(setup.listen_addr);
  free(setup.auth_mode);
  free(setup.username);
  free(setup.password);
  free(syslog_facility);
  free(syslog_class);
  delete manager;
  free(mirror_dir);
  delete logger;
  return 0;
}
