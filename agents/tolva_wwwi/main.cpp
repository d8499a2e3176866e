// tolva_wwwi: the web interface. It serves the administration pages of the
// private-libraries directory's "wwwi" folder over HTTPS (plain HTTP with
// "no-ssl") with one worker of the embedded HTTP server and runs every
// ".php" page through the page library on that worker. Start-up: settings
// from the daemon, the listening sockets before the privilege drop, the
// self-signed certificate on first start, the TLS layer and the page
// library; the main thread then only waits for SIGTERM, SIGHUP or SIGINT.
// The page credentials reach the pages through the process environment and
// nothing else; they are never logged.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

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
#include "ssl/QvnSsl.h"
#include "tolva_wwwi/WwwiServerConfig.h"
#include "tolva_wwwi/certificate.h"
#include "tolva_wwwi/tolvaapi.h"

namespace {

constexpr const char* kVersion = "4.5.11";
constexpr long long kKeepAlive = 30;
constexpr size_t kPathMax = 1024;

// Written by the signal handler and polled by main's wait loop, hence volatile and a type that is
// stored in one piece.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int sig) { g_stop = sig; }

// Both levels go to standard error and the event log (and to syslog by
// class): errors at the error class, the library's notes at the debug class.
class QLOG_Object : public LogObject {
 public:
  void errorlog(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    forward(LOG_CLASS_ERROR, "error", format, ap);
    va_end(ap);
  }
  void warnlog(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    forward(LOG_CLASS_DEBUG, "debug", format, ap);
    va_end(ap);
  }

 private:
  // The library's texts end in a line feed; the log writes its own.
  static void forward(int cls, const char* prefix, const char* format, va_list ap) {
    // Cuts one trailing line feed from the format itself: "abc\n" has n = 4, so 3 bytes are copied
    // and the terminator goes to index 3. A format of 1024 characters or more is passed on
    // unchanged rather than truncated, which could split a conversion and put it out of step with
    // the arguments.
    char trimmed[1024];
    size_t n = strlen(format);
    if (n > 0 && format[n - 1] == '\n' && n < sizeof trimmed) {
      memcpy(trimmed, format, n - 1);
      trimmed[n - 1] = '\0';
      format = trimmed;
    }
    vdo_log(3, cls, prefix, format, ap);
  }
};

// The defaults matter when a setting stays unset: port 0 and timeout -1 both fail main's range
// checks, so a missing value is refused instead of silently used.
struct wwwi_setup {
  char* listen_addr = nullptr;
  int listen_port = 0;
  char* username = nullptr;
  char* password = nullptr;
  int session_timeout = -1;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};

// The catalogue text serves as the format and arg as its one argument; texts without a "%s" are
// given "". It leaves through exit, so main's clean-up at the end does not run.
[[noreturn]] void fail(int status, const char* literal, const char* arg) {
  do_log(3, LOG_CLASS_ERROR, "error", getstring(literal), arg);
  exit(status);
}

// A decimal port text; anything else gives 0, which the check refuses.
int port_from_text(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  // strtol reports overflow through errno alone and does not clear it on success, so an old value
  // would spoil the check. "8080" gives 8080; "80x" stops at the x and "70000" is out of range, so
  // both give 0.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 65535) return 0;
  return static_cast<int>(v);
}

void set_stop_signal(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets interrupted reads and writes carry on, but nanosleep still returns early, so
  // main's wait loop notices the signal at once when the main thread receives it.
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_stop_signal;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

extern "C" void log_tolvaapi(const char* text) {
  // The library's text goes in as an argument, not as the format, so percent signs in it are
  // printed as they are.
  do_log(3, LOG_CLASS_ERROR, "error", "libvemoraphp: %s", text ? text : "");
}

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_WWWI);
  setlocale(LC_NUMERIC, "C");
  QLOG_Object* logger = new QLOG_Object();

  const char* description = getstring("IDBA_WWWI_DESC|TOLVA WWW Interface");
  const cmdl_option options[] = {
      {0, nullptr, nullptr, getstring("IDBA_LABEL_OPTIONS|Options:")},
      {CMDL_HIDDEN, "port", "listen_port", nullptr},
      {CMDL_HIDDEN, "root", "docroot", nullptr},
      {CMDL_HIDDEN, "no-ssl", nullptr, nullptr},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, getstring("IDBA_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, getstring("IDBA_CMDL_VERSION|show version information and quit")},
      agent_settings_table_row,
      {0, nullptr, nullptr, nullptr},
  };
  // Collects the command-line options now; they are applied only after the daemon's settings are
  // loaded, so that they win over them.
  struct_list* cmdl_vars_list = ListInit("cmdl_vars_list", VariableFree);
  if (!cmdl_vars_list) xalloc_die();
  AgentParse parse{argc, argv, options, nullptr, description, nullptr, nullptr, cmdl_vars_list, nullptr};
  AgentParseArgv(&parse);

  wwwi_setup setup;
  variable table[] = {
      {"listen_addr", nullptr, VAR_PSTR, &setup.listen_addr, 0},
      {"listen_port", nullptr, VAR_INT, &setup.listen_port, 0},
      {"username", nullptr, VAR_PSTR, &setup.username, 0},
      {"password", nullptr, VAR_PSTR, &setup.password, 0},
      {"session_timeout", nullptr, VAR_INT, &setup.session_timeout, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("wwwi", table);
  if (!agent_facility_usable(setup.syslog_facility))
    agent_refuse("wwwi", "syslog_facility", agent_facility_takes, agent_exit::normal);
  log_init_syslog_log("tolva_wwwi", setup.syslog_facility ? setup.syslog_facility : "",
                      setup.syslog_class ? setup.syslog_class : "");

  install_dirs_t* dirs = find_install_dirs(0);
  char document_root[kPathMax];
  char cert_file[kPathMax];
  snprintf(document_root, sizeof document_root, "%s/wwwi", dirs->plib_dir);
  snprintf(cert_file, sizeof cert_file, "%s/certs/wwwi.pem", dirs->etc_dir);

  char* port_text = nullptr;
  char* root_text = nullptr;
  // HTTPS is the default; it changes only if the command line's list carries a value for "ssl".
  int ssl = 1;
  variable cmdl_table[] = {
      {"port", nullptr, VAR_PSTR, &port_text, 0},
      {"root", nullptr, VAR_PSTR, &root_text, 0},
      {"ssl", nullptr, VAR_BOOL, &ssl, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  VariableListLoad(cmdl_vars_list, cmdl_table);
  ListFree(cmdl_vars_list);
  std::string port_given;
  if (port_text) {
    // A bad port on the command line does not fall back to the daemon's: "--port=abc" sets 0 and
    // is refused below. port_given keeps the text so that the refusal can show where the value
    // came from.
    setup.listen_port = port_from_text(port_text);
    port_given = std::string("--port=") + port_text + " from the command line";
  }
  if (root_text) snprintf(document_root, sizeof document_root, "%s", root_text);
  free(port_text);
  free(root_text);
  // The DER type stands here for "no certificate": WwwiServerConfig then drops the certificate
  // path.
  _QVN_SSL_CERT_TYPE cert_type = ssl ? QVN_SSL_CERT_PEM : QVN_SSL_CERT_DER;
  _QVN_SSL_KEY_TYPE key_type = ssl ? QVN_SSL_KEY_PEM2 : QVN_SSL_KEY_NONE;

  do_log(0, LOG_CLASS_DEBUG, "debug", "%s, %s %s", description, getstring("IDBA_VERSION|Version"), kVersion);
  constexpr const char* kPort = "a port number from 1 to 65535";
  if (setup.listen_port < 1 || setup.listen_port > 65535) {
    if (!port_given.empty()) agent_refuse_shown("wwwi", "listen_port", port_given.c_str(), kPort, agent_exit::normal);
    agent_refuse("wwwi", "listen_port", kPort, agent_exit::normal);
  }
  if (setup.session_timeout < 0) agent_refuse("wwwi", "session_timeout", "a number, 0 or more", agent_exit::normal);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);
  log_var(25, setup.listen_addr);
  log_var(26, setup.listen_port);

  set_stop_signal(SIGTERM);
  set_stop_signal(SIGHUP);
  set_stop_signal(SIGINT);
  // A client that closes its connection early must not end the process; writes then fail with
  // EPIPE instead. wwwi_create_certificate relies on this too when it feeds the tool, and its
  // child restores the default.
  signal(SIGPIPE, SIG_IGN);

  if (!setup.username || !*setup.username) agent_refuse("wwwi", "username", "the user name of the login, not empty", agent_exit::normal);
  if (!setup.password || !*setup.password) agent_refuse("wwwi", "password", "the password of the login, not empty", agent_exit::normal);

  // The pages' login check and session length.
  size_t userpass_len = strlen(setup.username) + strlen(setup.password) + 2;
  // The 2 extra bytes are the colon and the terminator: "admin" and "abc" need 5 + 3 + 2 = 10.
  char* userpass = static_cast<char*>(xmalloc(userpass_len));
  snprintf(userpass, userpass_len, "%s:%s", setup.username, setup.password);
  char timeout_text[32];
  snprintf(timeout_text, sizeof timeout_text, "%d", setup.session_timeout);
  // Set before the server starts its worker, because changing the environment while another thread
  // reads it is not thread-safe. setenv keeps its own copy, so the buffer can be wiped and freed
  // right after.
  if (setenv("USERPASS", userpass, 1) != 0 || setenv("SESSION_TIMEOUT", timeout_text, 1) != 0) xalloc_die();
  explicit_bzero(userpass, userpass_len);
  free(userpass);

  // Ports below 1024 usually need root to bind, so this has to come before drop_root.
  struct_list* listening = SockaddrCreateAllInet(setup.listen_addr, setup.listen_port, 0, logger);
  if (!listening) fail(69, "IDBA_ERROR_SOCKET|Cannot create socket: %s", qvn_get_last_strerror());

  drop_root();

  // Comes after the privilege drop, so a new file belongs to the user that later has to read it;
  // its mode admits the owner only. The test is for existence alone: a file already there is kept,
  // whatever it holds.
  if (access(cert_file, F_OK) != 0) {
    do_log(2, LOG_CLASS_WARNING, "warning",
           getstring("IDBA_SSL_KEY_CERT_CREATE|Generating SSL key and certificate file %s"), cert_file);
    char common_name[512];
    wwwi_common_name(setup.listen_addr, common_name, sizeof common_name);
    if (wwwi_create_certificate(cert_file, common_name) != 0)
      fail(73, "IDBA_ERROR_SSL_KEY_CERT_CREATE|Cannot create SSL key and certificate file %s", cert_file);
  }

  if (QvnSslGlobalInit() != QVN_SSL_OK) fail(73, "IDBA_ERROR_SSL_LIBRARY_INIT|Cannot init openssl library", "");

  // The extra 16 bytes leave room for the suffix: a full document_root of 1023 characters plus
  // "/php.ini" (8) and the terminator needs 1032 of the 1040.
  char ini_path[kPathMax + 16];
  snprintf(ini_path, sizeof ini_path, "%s/php.ini", document_root);
  if (tolvaapi_init(0, ini_path) != 0) fail(73, "IDBA_ERROR_PHP_LIBRARY_INIT|Cannot init tolvaPHP library", "");

  // The configuration copies the listening list, so main still owns its own and closes it after
  // the server has stopped.
  auto* config = new WwwiServerConfig(setup.listen_addr, static_cast<uint16_t>(setup.listen_port), cert_type,
                                      key_type, document_root, cert_file, listening, tolvaapi_exec2, kKeepAlive);
  auto* manager = new CHttpConnectionManager(config, logger);
  // Gives up main's reference now that the manager has the object; config must not be used from
  // here on.
  config->Unref();

  if (!manager->StartListening())
    fail(71, "IDBA_ERROR_EXECUTE_WWWI_SERVER|Cannot start server tolva_wwwi: %s", qvn_get_last_strerror());

  // The 100 ms tick bounds the delay when a signal lands between the test of g_stop and the sleep,
  // or is handled on another thread.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!g_stop) nanosleep(&tick, nullptr);

  // The server goes first, because its worker runs pages through tolvaapi_exec2 and uses the TLS
  // layer; both may be shut down only once no request can reach them. The page library and TLS
  // then end in the reverse order of their start.
  manager->StopListening(true);
  delete manager;
  SockaddrCloseInetList(listening);
  tolvaapi_fini();
  QvnSslGlobalDeinit();
  // free does not clear memory, so the password is overwritten first; explicit_bzero is not
  // optimised away as a plain memset could be.
  if (setup.password) explicit_bzero(setup.password, strlen(setup.password));
  free(setup.listen_addr);
  free(setup.username);
  free(setup.password);
  free(setup.syslog_facility);
  free(setup.syslog_class);
  // The sockets and the manager were given this pointer, so it is deleted after both are gone.
  delete logger;
  return 0;
}
