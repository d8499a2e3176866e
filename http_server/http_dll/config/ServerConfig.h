// The configuration interface of the HTTP server library: the logger the
// library writes through, the shared reference count, the per-request
// options and CServerConfigBase, whose subclass each program supplies. The
// engine and every request message hold a reference on the configuration; the
// library only reads it. Nothing here touches sockets or files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "agent/refobj.h"
#include "platform/list.h"
#include "ssl/QvnSsl.h"

// Abstract logger. Texts are plain English printf formats that end in "\n".
class LogObject {
 public:
  virtual void errorlog(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void warnlog(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual ~LogObject() = default;
};

// Base of objects shared between threads: count 1 when made; the Unref that
// takes it to 0 deletes the object, an Unref at 0 aborts.
class RefCount : public RefObj {
 public:
  RefCount() = default;
  ~RefCount() override = default;
  int32_t Count();
};

enum AuthorizationMethodValues : int32_t {
  AUTH_METHOD_NONE = 0,
  AUTH_METHOD_BASIC = 1,
  AUTH_METHOD_NTLM = 2,
  AUTH_METHOD_SERVER = 3,
};

struct HTTPOptions {
  int32_t keep_alive;                       // 0: every response closes the connection
  AuthorizationMethodValues authorization;  // access check of the request
  int32_t reserved_number;                  // carried and copied only
  char reserved_text[256];                  // carried and copied only
  char realm[32];                           // realm of the Basic challenge
  char script_type[64];                     // non-empty: the file is a script of this type
};

HTTPOptions* InitHTTPOptions();
void FreeHTTPOptions(HTTPOptions* options);
HTTPOptions* CopyHTTPOptions(const HTTPOptions* options);

// The script executor's callbacks and the executor itself. It returns null or
// an error text that the library writes to standard error.
enum _header_mode : int32_t { HEADER_MODE_SCRIPT = 1 };
typedef ssize_t (*ScriptReadFn)(void* ctx, void* dst, size_t n);
typedef ssize_t (*ScriptWriteFn)(void* ctx, const void* src, size_t n);
typedef void (*ScriptHeaderFn)(void* ctx, const char* text, size_t n);
typedef const char* (*GCIScriptFunction)(const char* path, ScriptReadFn read, void* read_ctx, ScriptWriteFn write,
                                         void* write_ctx, ScriptHeaderFn header, void* header_ctx, char** envp,
                                         int* status, _header_mode mode);

// The server-authentication object (no program of this system supplies one).
class CAuthServerConfig {
 public:
  virtual ~CAuthServerConfig() = default;
  // out: a heap block that the library frees with free().
  virtual bool Authenticate(const char* text, size_t len, void** out, size_t* out_len) = 0;
};

class CServerConfigBase : public RefCount {
 public:
  CServerConfigBase() = default;
  ~CServerConfigBase() override = default;

  // Keywords "none", "basic", "ntlm", "Vemora_ServerAuth" (any case) to 0..3.
  static bool textToAuthorizationMethod(const char* text, AuthorizationMethodValues* out);
  // Compares two NUL-terminated secrets in time that depends on their
  // lengths only, not on where they first differ; for Verify.
  static bool SecretEquals(const char* a, const char* b);

  virtual struct_list* CreateSockets(LogObject* log) = 0;
  virtual void CloseSocket(unsigned long fd) = 0;
  virtual bool GetHostAsChar(char* buf, size_t len) = 0;
  virtual size_t GetNumberOfThreads() = 0;
  virtual const char* GetRootDir() = 0;
  virtual bool GetContentTypeByExtension(const char* ext, char* buf, size_t len);
  virtual bool GetPhraseByErrorCode(int code, char* buf, size_t len) = 0;
  virtual bool GetErrorPageByErrorCode(int code, char* buf, size_t len) = 0;
  virtual bool GetDefaultPageByIndex(int index, char* buf, size_t len) = 0;
  virtual bool IsAllowedFile(const char* path) = 0;
  virtual HTTPOptions* GetOptionsByRequest(const char* path) = 0;
  virtual HTTPOptions* GetGlobalOptions() = 0;
  virtual GCIScriptFunction GetGCIScriptFunction(const char* script_type) = 0;
  virtual const char* GetPrivateKeyFilename() const = 0;
  virtual const char* GetCertificateChainFilename() const = 0;
  virtual _QVN_SSL_CERT_TYPE GetCertificateType() const = 0;
  virtual _QVN_SSL_KEY_TYPE GetPrivateKeyType() const = 0;
  virtual long long KeepAliveTimeout() const = 0;
  virtual size_t MaxConnectionCount() const = 0;
  virtual int GetProtocolHint();
  // True when every answer is quick to make (files, no scripts): the engine
  // then serves a request that is alone in its cycle in the thread that
  // framed it, without handing the wait for input to another thread.
  virtual bool AnswersQuickly() const;
  virtual bool Verify(const char* domain, const char* user, const char* password);
  virtual CAuthServerConfig* GetAuthServerConfig();
};
