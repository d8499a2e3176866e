// What the two programs' configurations of the server library share: the
// document root, the listening descriptors handed over by main (the engine
// gets copies of the list, never closes them; main closes them after the
// server has stopped), the script executor, the global options and the
// bound on open connections. No configured phrase or error page. Each
// program's subclass adds its paths' options, threads and TLS choices.
#pragma once

#include <cstddef>

#include "config/ServerConfig.h"

class CListeningServerConfig : public CServerConfigBase {
 public:
  // Copies the root and the listening list; an empty or failed copy of the
  // list ends the process with status 1. Takes global_options over.
  CListeningServerConfig(const char* root, struct_list* listening, GCIScriptFunction executor,
                         HTTPOptions* global_options);
  ~CListeningServerConfig() override;

  struct_list* CreateSockets(LogObject* log) override;
  void CloseSocket(unsigned long fd) override;
  const char* GetRootDir() override;
  bool GetPhraseByErrorCode(int code, char* buf, size_t len) override;
  bool GetErrorPageByErrorCode(int code, char* buf, size_t len) override;
  HTTPOptions* GetGlobalOptions() override;
  GCIScriptFunction GetGCIScriptFunction(const char* script_type) override;
  size_t MaxConnectionCount() const override;

 private:
  char* m_root;
  struct_list* m_listening;
  GCIScriptFunction m_executor;
  HTTPOptions* m_global_options;
};
