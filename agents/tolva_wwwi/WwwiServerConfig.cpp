// The web interface's configuration object (see WwwiServerConfig.h).
#include "tolva_wwwi/WwwiServerConfig.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection/HttpConnectionManager.h"
#include "misc/xalloc.h"

namespace {

// Runs while the constructor is still initialising the base class, before this object has any
// members; a free function can be called there because it touches none of them.
HTTPOptions* global_options() {
  HTTPOptions* options = InitHTTPOptions();
  if (!options) xalloc_die();
  options->keep_alive = 1;
  options->authorization = AUTH_METHOD_NONE;
  return options;
}

}  // namespace

// With QVN_SSL_CERT_DER, which main passes for "no-ssl", the certificate path is stored as an
// empty string rather than null, so the getters below always return a text and the destructor
// frees it like the others.
WwwiServerConfig::WwwiServerConfig(const char* listen_addr, uint16_t listen_port, _QVN_SSL_CERT_TYPE cert_type,
                                   _QVN_SSL_KEY_TYPE key_type, const char* document_root, const char* cert_file,
                                   struct_list* listening, GCIScriptFunction executor, long long keep_alive)
    : CListeningServerConfig(document_root, listening, executor, global_options()),
      m_listen_addr(xstrdup(listen_addr ? listen_addr : "")),
      m_listen_port(listen_port),
      m_cert_type(cert_type),
      m_key_type(key_type),
      m_cert_file(xstrdup(cert_type != QVN_SSL_CERT_DER && cert_file ? cert_file : "")),
      m_keep_alive(keep_alive) {
  // A separate copy, so that setting script_type to "php" marks script requests without changing
  // the global options that other requests use.
  m_script_options = CopyHTTPOptions(GetGlobalOptions());
  if (!m_script_options) xalloc_die();
  snprintf(m_script_options->script_type, sizeof m_script_options->script_type, "php");
}

WwwiServerConfig::~WwwiServerConfig() {
  free(m_listen_addr);
  free(m_cert_file);
  FreeHTTPOptions(m_script_options);
}

bool WwwiServerConfig::GetHostAsChar(char* buf, size_t len) {
  // A zero length leaves no room even for the terminator; a short buffer gets a cut name and still
  // true.
  if (len == 0) return false;
  snprintf(buf, len, "tolva_wwwi");
  return true;
}

size_t WwwiServerConfig::GetNumberOfThreads() { return 1; }

bool WwwiServerConfig::GetDefaultPageByIndex(int index, char* buf, size_t len) {
  if (index != 0 || len == 0) return false;
  snprintf(buf, len, "index.php");
  return true;
}

bool WwwiServerConfig::IsAllowedFile(const char* path) {
  // The page library's settings file lies in the document root but is no
  // page: it is never handed out, under any spelling of its name.
  const char* slash = strrchr(path, '/');
  // "/sub/PHP.INI" is reduced to "PHP.INI", which matches without regard to case and is refused.
  const char* name = slash ? slash + 1 : path;
  return strcasecmp(name, "php.ini") != 0;
}

HTTPOptions* WwwiServerConfig::GetOptionsByRequest(const char* path) {
  size_t n = strlen(path);
  // The name needs at least one character before the suffix: "a.PHP" (5) gets the script options,
  // ".php" alone (4) gets null. The returned pointer stays owned by this object.
  return n > 4 && strcasecmp(path + n - 4, ".php") == 0 ? m_script_options : nullptr;
}

// Key and certificate share one file, as wwwi_create_certificate writes both to the same path.
const char* WwwiServerConfig::GetPrivateKeyFilename() const { return m_cert_file; }
const char* WwwiServerConfig::GetCertificateChainFilename() const { return m_cert_file; }
_QVN_SSL_CERT_TYPE WwwiServerConfig::GetCertificateType() const { return m_cert_type; }
_QVN_SSL_KEY_TYPE WwwiServerConfig::GetPrivateKeyType() const { return m_key_type; }
long long WwwiServerConfig::KeepAliveTimeout() const { return m_keep_alive; }
