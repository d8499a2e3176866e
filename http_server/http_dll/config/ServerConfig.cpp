// Defaults of the configuration interface and the options record. The
// configuration is shared read-only by every worker; nothing here keeps state.
#include "config/ServerConfig.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/file.h"

// Gives a program's configuration its fallback answers and manages the options record that steers
// a request. Records start in InitHTTPOptions or as a copy and end in FreeHTTPOptions, so their
// allocation must stay paired with free. The two table lookups ignore case and, when nothing
// matches, return false with the output untouched.
int32_t RefCount::Count() {
  qvn_lmutex_lock(mutex);
  int32_t n = refcount;
  qvn_lmutex_unlock(mutex);
  return n;
}

HTTPOptions* InitHTTPOptions() {
  // Zeroed memory leaves script_type empty, which BodyWanted takes as "no script", so a request
  // body is dropped.
  auto* o = static_cast<HTTPOptions*>(calloc(1, sizeof(HTTPOptions)));
  if (!o) return nullptr;
  o->keep_alive = 1;
  o->authorization = AUTH_METHOD_NONE;
  o->reserved_number = -1;
  return o;
}

void FreeHTTPOptions(HTTPOptions* options) { free(options); }

HTTPOptions* CopyHTTPOptions(const HTTPOptions* options) {
  if (!options) return nullptr;
  auto* o = static_cast<HTTPOptions*>(malloc(sizeof(HTTPOptions)));
  // The texts are arrays inside the struct, so this assignment copies them too and the records
  // share nothing.
  if (o) *o = *options;
  return o;
}

bool CServerConfigBase::textToAuthorizationMethod(const char* text, AuthorizationMethodValues* out) {
  static constexpr struct {
    const char* word;
    AuthorizationMethodValues value;
  } kWords[] = {{"none", AUTH_METHOD_NONE},
                {"basic", AUTH_METHOD_BASIC},
                {"ntlm", AUTH_METHOD_NTLM},
                {"Vemora_ServerAuth", AUTH_METHOD_SERVER}};
  if (!text || !out) return false;
  for (const auto& w : kWords) {
    if (strcasecmp(text, w.word) == 0) {
      *out = w.value;
      return true;
    }
  }
  return false;
}

bool CServerConfigBase::SecretEquals(const char* a, const char* b) {
  if (!a || !b) return false;
  size_t la = strlen(a), lb = strlen(b);
  size_t n = la > lb ? la : lb;
  // Unequal lengths mark a difference from the start; volatile keeps the loop from being cut short
  // once one is known.
  volatile unsigned char diff = la == lb ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    // Past its end the shorter secret counts as 0: "ab" against "abc" still runs three rounds.
    unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | (ca ^ cb);
  }
  return diff == 0;
}

bool CServerConfigBase::GetContentTypeByExtension(const char* ext, char* buf, size_t len) {
  static constexpr struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {"bin", "application/octet-stream"}, {"nup", "application/octet-stream"}, {"ver", "application/octet-stream"},
      {"doc", "application/msword"},       {"pdf", "application/pdf"},          {"html", "text/html"},
      {"htm", "text/html"},                {"txt", "text/plain"},               {"zip", "application/zip"},
      {"bmp", "image/bmp"},                {"gif", "image/gif"},                {"jpg", "image/jpeg"},
      {"png", "image/png"},                {"css", "text/css"},
  };
  if (!ext || !buf || len == 0) return false;
  for (const auto& t : kTypes) {
    if (strcasecmp(ext, t.ext) == 0) {
      size_t n = strlen(t.type);
      // A short buffer gets a cut type and still true: "text/html" with len 5 becomes "text".
      if (n >= len) n = len - 1;
      memcpy(buf, t.type, n);
      buf[n] = '\0';
      return true;
    }
  }
  return false;
}

int CServerConfigBase::GetProtocolHint() { return 0; }

bool CServerConfigBase::AnswersQuickly() const { return false; }
// Without an override no credentials are accepted.
bool CServerConfigBase::Verify(const char*, const char*, const char*) { return false; }
CAuthServerConfig* CServerConfigBase::GetAuthServerConfig() { return nullptr; }
