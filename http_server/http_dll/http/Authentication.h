// Access checks of the HTTP server library: the authenticator interface and
// Basic authentication, whose credential check is the configuration's
// Verify. A Basic handle lives in a page block and at most as long as the
// request message that made it. Decoded credentials are wiped as soon as the
// check is done and never logged.
#pragma once

#include <cstddef>
#include <cstdint>

class CServerConfigBase;

struct _AuthenHandle {
  uint64_t word0;  // zeroed by Reset
};
typedef _AuthenHandle* PAuthenHandle;

enum BasicHandleState : int32_t { BASIC_STATE_NEW = 0, BASIC_STATE_AUTHORISED = 1, BASIC_STATE_REFUSED = 2 };

struct _BasicHandle : _AuthenHandle {
  BasicHandleState state;
  uint8_t authorised;
  uint64_t last;  // cleared at each check
};

class CAuthenticationBase {
 public:
  virtual ~CAuthenticationBase() = default;
  virtual bool Authenticate(PAuthenHandle* handle, char* credentials, size_t len, char* out, size_t& out_len,
                            CServerConfigBase* cfg) = 0;
  virtual void FreeHandle(PAuthenHandle handle) = 0;
};

class CAuthenticationBasic : public CAuthenticationBase {
 public:
  bool Authenticate(PAuthenHandle* handle, char* credentials, size_t len, char* out, size_t& out_len,
                    CServerConfigBase* cfg) override;
  void FreeHandle(PAuthenHandle handle) override;
  static void Reset(_BasicHandle* handle);
};

extern CAuthenticationBasic gTheBasicAuthenticator;
