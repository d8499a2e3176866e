// The programs' shared configuration part (see ListeningServerConfig.h).
#include "config/ListeningServerConfig.h"

#include <cstdlib>

#include "connection/HttpConnectionManager.h"
#include "misc/xalloc.h"

namespace {

// Answers the engine's questions from values fixed in the constructor, so workers can read them
// without a lock. The descriptor list held here is a template: CreateSockets duplicates it, and
// the engine frees its own duplicate when it stops. The destructor releases the root, the template
// and the options record.
constexpr size_t kMaxConnections = 100;

}  // namespace

CListeningServerConfig::CListeningServerConfig(const char* root, struct_list* listening, GCIScriptFunction executor,
                                               HTTPOptions* global_options)
    : m_root(xstrdup(root)),
      m_listening(SockaddrCopyInetList(listening)),
      m_executor(executor),
      m_global_options(global_options) {
  if (!m_global_options) abort();
  if (!m_listening || ListSize(m_listening) == 0) exit(1);
}

CListeningServerConfig::~CListeningServerConfig() {
  free(m_root);
  ListFree(m_listening);  // the list only: main closes the descriptors
  FreeHTTPOptions(m_global_options);
}

struct_list* CListeningServerConfig::CreateSockets(LogObject*) { return SockaddrCopyInetList(m_listening); }

// StopListening calls this for each descriptor before freeing its list; doing nothing leaves them
// open.
void CListeningServerConfig::CloseSocket(unsigned long) {}

const char* CListeningServerConfig::GetRootDir() { return m_root; }

bool CListeningServerConfig::GetPhraseByErrorCode(int, char*, size_t) { return false; }
bool CListeningServerConfig::GetErrorPageByErrorCode(int, char*, size_t) { return false; }

HTTPOptions* CListeningServerConfig::GetGlobalOptions() { return m_global_options; }

// The script type is ignored, so every type gets the same executor.
GCIScriptFunction CListeningServerConfig::GetGCIScriptFunction(const char*) { return m_executor; }

size_t CListeningServerConfig::MaxConnectionCount() const { return kMaxConnections; }
