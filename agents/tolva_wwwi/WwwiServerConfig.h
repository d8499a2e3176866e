// The web interface's configuration of the HTTP server library: one worker,
// the document root with "index.php" as its default page, every ".php"
// request run through the page library, and the certificate file for HTTPS
// (none with "no-ssl"). Read-only once the server runs; the listening
// descriptors it hands out close with the process.
#pragma once

#include <cstdint>

#include "config/ListeningServerConfig.h"

class WwwiServerConfig : public CListeningServerConfig {
 public:
  // Copies the texts and the listening list; an empty or failed copy of the
  // list ends the process with status 1.
  WwwiServerConfig(const char* listen_addr, uint16_t listen_port, _QVN_SSL_CERT_TYPE cert_type,
                   _QVN_SSL_KEY_TYPE key_type, const char* document_root, const char* cert_file,
                   struct_list* listening, GCIScriptFunction executor, long long keep_alive);
  ~WwwiServerConfig() override;

  bool GetHostAsChar(char* buf, size_t len) override;
  size_t GetNumberOfThreads() override;
  bool GetDefaultPageByIndex(int index, char* buf, size_t len) override;
  bool IsAllowedFile(const char* path) override;
  HTTPOptions* GetOptionsByRequest(const char* path) override;
  const char* GetPrivateKeyFilename() const override;
  const char* GetCertificateChainFilename() const override;
  _QVN_SSL_CERT_TYPE GetCertificateType() const override;
  _QVN_SSL_KEY_TYPE GetPrivateKeyType() const override;
  long long KeepAliveTimeout() const override;

 private:
  char* m_listen_addr;
  uint16_t m_listen_port;
  _QVN_SSL_CERT_TYPE m_cert_type;
  _QVN_SSL_KEY_TYPE m_key_type;
  char* m_cert_file;
  long long m_keep_alive;
  HTTPOptions* m_script_options;
};
