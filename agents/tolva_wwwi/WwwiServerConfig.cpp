// The web interface's configuration object (see WwwiServerConfig.h).
#include "tolva_wwwi/WwwiServerConfig.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection/HttpConnectionManager.h"
#include "misc/xalloc.h"

namespace {

constexpr size_t kMaxConnections = 100;

}  // namespace

WwwiServerConfig::WwwiServerConfig(const char* listen_addr, uint16_t listen_port, _QVN_SSL_CERT_TYPE cert_type,
                                   _QVN_SSL_KEY_TYPE key_type, const char* document_root, const char* cert_file,
                                   struct_list* listening, GCIScriptFunction executor, long long keep_alive)
    : m_listen_addr(xstrdup(listen_addr ? listen_addr : "")),
      m_listen_port(listen_port),
      m_cert_type(cert_type),
      m_key_type(key_type),
      m_document_root(xstrdup(document_root)),
      m_cert_file(xstrdup(cert_type != QVN_SSL_CERT_DER && cert_file ? cert_file : "")),
      m_keep_alive(keep_alive),
      m_listening(SockaddrCopyInetList(listening)),
      m_executor(executor) {
  if (!m_listening || ListSize(m_listening) == 0) exit(1);
  m_global_options = InitHTTPOptions();
  if (!m_global_options) xalloc_die();
  m_global_options->keep_alive = 1;
  m_global_options->authorization = AUTH_METHOD_NONE;
  m_script_options = CopyHTTPOptions(m_global_options);
  if (!m_script_options) xalloc_die();
  snprintf(m_script_options->script_type, sizeof m_script_options->script_type, "php");
}

WwwiServerConfig::~WwwiServerConfig() {
  free(m_listen_addr);
  free(m_document_root);
  free(m_cert_file);
  ListFree(m_listening);  // the list only: main closes the descriptors
  FreeHTTPOptions(m_script_options);
  FreeHTTPOptions(m_global_options);
}

struct_list* WwwiServerConfig::CreateSockets(LogObject*) { return SockaddrCopyInetList(m_listening); }

void WwwiServerConfig::CloseSocket(unsigned long) {}

bool WwwiServerConfig::GetHostAsChar(char* buf, size_t len) {
  if (len == 0) return false;
  snprintf(buf, len, "tolva_wwwi");
  return true;
}

size_t WwwiServerConfig::GetNumberOfThreads() { return 1; }

const char* WwwiServerConfig::GetRootDir() { return m_document_root; }

bool WwwiServerConfig::GetPhraseByErrorCode(int, char*, size_t) { return false; }
bool WwwiServerConfig::GetErrorPageByErrorCode(int, char*, size_t) { return false; }

bool WwwiServerConfig::GetDefaultPageByIndex(int index, char* buf, size_t len) {
  if (index != 0 || len == 0) return false;
  snprintf(buf, len, "index.php");
  return true;
}

bool WwwiServerConfig::IsAllowedFile(const char* path) {
  // The page library's settings file lies in the document root but is no
  // page: it is never handed out, under any spelling of its name.
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  return strcasecmp(name, "php.ini") != 0;
}

HTTPOptions* WwwiServerConfig::GetOptionsByRequest(const char* path) {
  size_t n = strlen(path);
  return n > 4 && strcasecmp(path + n - 4, ".php") == 0 ? m_script_options : nullptr;
}

HTTPOptions* WwwiServerConfig::GetGlobalOptions() { return m_global_options; }

GCIScriptFunction WwwiServerConfig::GetGCIScriptFunction(const char*) { return m_executor; }

const char* WwwiServerConfig::GetPrivateKeyFilename() const { return m_cert_file; }
const char* WwwiServerConfig::GetCertificateChainFilename() const { return m_cert_file; }
_QVN_SSL_CERT_TYPE WwwiServerConfig::GetCertificateType() const { return m_cert_type; }
_QVN_SSL_KEY_TYPE WwwiServerConfig::GetPrivateKeyType() const { return m_key_type; }
long long WwwiServerConfig::KeepAliveTimeout() const { return m_keep_alive; }
size_t WwwiServerConfig::MaxConnectionCount() const { return kMaxConnections; }
