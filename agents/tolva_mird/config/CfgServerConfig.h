// The update mirror's configuration of the HTTP server library: its settings
// record, the mirror directory it serves flat, the listening descriptors
// handed over by main and the per-path options ("update.ver" always without
// authentication). Read-only once the server runs; it never serves a name
// that leads out of the mirror directory and never runs scripts.
#pragma once

#include <cstdint>

#include "config/ListeningServerConfig.h"

struct mirror_httpd_config {
  int32_t listen_port;
  char* listen_addr;
  char* auth_mode;
  char* username;
  char* password;
  int64_t timeout_client;
};

// Fills one options record from the settings; a null record aborts.
void SetHttpOptions(HTTPOptions* options, const mirror_httpd_config* setup);

class CCfgServerConfig : public CListeningServerConfig {
 public:
  // Copies the root and the listening list; an empty or failed copy ends the
  // process with status 1.
  CCfgServerConfig(const mirror_httpd_config* setup, const char* root, struct_list* listening, size_t threads,
                   GCIScriptFunction executor);
  ~CCfgServerConfig() override;

  bool GetHostAsChar(char* buf, size_t len) override;
  size_t GetNumberOfThreads() override;
  int GetListeningPort() const;
  bool GetDefaultPageByIndex(int index, char* buf, size_t len) override;
  bool IsAllowedFile(const char* path) override;
  HTTPOptions* GetOptionsByRequest(const char* path) override;
  bool Verify(const char* domain, const char* user, const char* password) override;
  _QVN_SSL_CERT_TYPE GetCertificateType() const override;
  _QVN_SSL_KEY_TYPE GetPrivateKeyType() const override;
  const char* GetPrivateKeyFilename() const override;
  const char* GetCertificateChainFilename() const override;
  long long KeepAliveTimeout() const override;
  // Files of the mirror directory only.
  bool AnswersQuickly() const override { return true; }

 private:
  const mirror_httpd_config* m_setup;
  size_t m_threads;
  HTTPOptions* m_update_ver_options;
  HTTPOptions* m_script_options;
};
