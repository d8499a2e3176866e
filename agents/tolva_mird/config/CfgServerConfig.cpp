// The update mirror's configuration object: per-path options, the flat
// mirror directory and the credential check of Basic authentication. It
// hands the engine copies of the listening list and never closes the
// descriptors itself; main closes them after the server has stopped.
#include "tolva_mird/config/CfgServerConfig.h"

#include <limits.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection/HttpConnectionManager.h"
#include "misc/xalloc.h"

namespace {

constexpr const char* kRealm = "Sarvik Engine Updates";
constexpr long long kDefaultKeepAlive = 10;
constexpr int kDefaultPort = 2221;

const char* text_or_empty(const char* s) { return s ? s : ""; }

bool ends_in_php(const char* path) {
  size_t n = strlen(path);
  return n > 4 && strcasecmp(path + n - 4, ".php") == 0;
}

HTTPOptions* make_options(const mirror_httpd_config* setup) {
  HTTPOptions* options = InitHTTPOptions();
  if (!options) xalloc_die();
  SetHttpOptions(options, setup);
  return options;
}

}  // namespace

void SetHttpOptions(HTTPOptions* options, const mirror_httpd_config* setup) {
  if (!options) abort();
  options->keep_alive = 1;
  AuthorizationMethodValues method = AUTH_METHOD_NONE;
  if (setup && setup->auth_mode && !CServerConfigBase::textToAuthorizationMethod(setup->auth_mode, &method))
    method = AUTH_METHOD_NONE;
  options->authorization = method;
  options->reserved_number = -1;
  options->reserved_text[0] = '\0';
  snprintf(options->realm, sizeof options->realm, "%s", kRealm);
  options->script_type[0] = '\0';
}

CCfgServerConfig::CCfgServerConfig(const mirror_httpd_config* setup, const char* root, struct_list* listening,
                                   size_t threads, GCIScriptFunction executor)
    : CListeningServerConfig(root, listening, executor, make_options(setup)), m_setup(setup), m_threads(threads) {
  m_update_ver_options = make_options(setup);
  m_script_options = make_options(setup);
  m_update_ver_options->authorization = AUTH_METHOD_NONE;
  snprintf(m_script_options->script_type, sizeof m_script_options->script_type, "PHP");
}

CCfgServerConfig::~CCfgServerConfig() {
  FreeHTTPOptions(m_update_ver_options);
  FreeHTTPOptions(m_script_options);
}

bool CCfgServerConfig::GetHostAsChar(char* buf, size_t len) {
  const char* host = text_or_empty(m_setup->listen_addr);
  if (!*host || len == 0) return false;
  snprintf(buf, len, "%s", host);
  return true;
}

size_t CCfgServerConfig::GetNumberOfThreads() { return m_threads; }

int CCfgServerConfig::GetListeningPort() const {
  return m_setup->listen_port > 0 ? m_setup->listen_port : kDefaultPort;
}

bool CCfgServerConfig::GetDefaultPageByIndex(int, char*, size_t) { return false; }

bool CCfgServerConfig::IsAllowedFile(const char* path) {
  const char* name = path[0] == '/' ? path + 1 : path;
  if (strchr(name, '/')) return false;
  // The directory is served flat: a name that is a symbolic link must still
  // end in a file of this directory, never anywhere else on the machine. A
  // name that is no link is a file of the directory itself.
  char file[PATH_MAX];
  const char* root = GetRootDir();
  if (snprintf(file, sizeof file, "%s/%s", root, name) >= static_cast<int>(sizeof file)) return false;
  struct stat st;
  if (lstat(file, &st) != 0) return errno == ENOENT;  // missing: the open answers 404
  if (!S_ISLNK(st.st_mode)) return true;
  char root_real[PATH_MAX];
  char file_real[PATH_MAX];
  if (!realpath(root, root_real)) return false;
  if (!realpath(file, file_real)) return errno == ENOENT;  // dangling: the open answers 404
  size_t n = strlen(root_real);
  if (n == 1) n = 0;  // a mirror directory of "/"
  return strncmp(file_real, root_real, n) == 0 && file_real[n] == '/' && !strchr(file_real + n + 1, '/');
}

HTTPOptions* CCfgServerConfig::GetOptionsByRequest(const char* path) {
  if (strcmp(path, "update.ver") == 0 || strcmp(path, "/update.ver") == 0) return m_update_ver_options;
  if (ends_in_php(path)) return m_script_options;
  return nullptr;
}

bool CCfgServerConfig::Verify(const char* domain, const char* user, const char* password) {
  const char* want_user = text_or_empty(m_setup->username);
  const char* want_password = text_or_empty(m_setup->password);
  // Without a configured user nobody is let in, not even with empty credentials.
  if (!*want_user || !domain || !user || !password) return false;
  bool user_ok = SecretEquals(user, want_user);
  bool password_ok = SecretEquals(password, want_password);
  return strcmp(domain, ".") == 0 && user_ok && password_ok;
}

_QVN_SSL_CERT_TYPE CCfgServerConfig::GetCertificateType() const { return QVN_SSL_CERT_DER; }
_QVN_SSL_KEY_TYPE CCfgServerConfig::GetPrivateKeyType() const { return QVN_SSL_KEY_NONE; }
const char* CCfgServerConfig::GetPrivateKeyFilename() const { return nullptr; }
const char* CCfgServerConfig::GetCertificateChainFilename() const { return nullptr; }

long long CCfgServerConfig::KeepAliveTimeout() const {
  return m_setup->timeout_client > 0 ? m_setup->timeout_client : kDefaultKeepAlive;
}
