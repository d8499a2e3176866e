// Basic authentication: decodes "user:password" (optionally "domain\user"),
// asks the configuration's Verify and records the outcome in the handle.
// Credentials that carry a NUL byte are refused, so a password cannot match
// on a prefix of what the client sent; the decoded text is wiped on every path.
#include "http/Authentication.h"

#include <cstring>

#include "config/ServerConfig.h"
#include "os/qvn_os.h"

CAuthenticationBasic gTheBasicAuthenticator;

void CAuthenticationBasic::Reset(_BasicHandle* handle) {
  handle->word0 = 0;
  handle->state = BASIC_STATE_NEW;
}

void CAuthenticationBasic::FreeHandle(PAuthenHandle handle) { qvn_free_memory(handle); }

bool CAuthenticationBasic::Authenticate(PAuthenHandle* handle, char* credentials, size_t len, char*, size_t& out_len,
                                        CServerConfigBase* cfg) {
  out_len = 0;
  if (!handle || !credentials) return false;
  if (!*handle) {
    auto* h = static_cast<_BasicHandle*>(qvn_alloc_memory(sizeof(_BasicHandle), 0));
    if (!h) return false;
    Reset(h);
    *handle = h;
  }
  auto* h = static_cast<_BasicHandle*>(*handle);
  char decoded[512];
  size_t n = 0;
  struct wipe {
    char* p;
    ~wipe() { explicit_bzero(p, 512); }
  } wiper{decoded};
  if (!decode_base64(credentials, len, decoded, sizeof decoded - 1, &n)) return false;
  decoded[n] = '\0';
  if (memchr(decoded, '\0', n)) return false;
  char* colon = strchr(decoded, ':');
  if (!colon) return false;
  *colon = '\0';
  char* user = decoded;
  const char* password = colon + 1;
  for (char* p = user; *p; ++p)
    if (*p == '/') *p = '\\';
  const char* domain = ".";
  if (char* bs = strchr(user, '\\')) {
    *bs = '\0';
    domain = user;
    user = bs + 1;
  }
  h->last = 0;
  bool ok = cfg && cfg->Verify(domain, user, password);
  h->state = ok ? BASIC_STATE_AUTHORISED : BASIC_STATE_REFUSED;
  h->authorised = ok ? 1 : 0;
  return ok;
}
