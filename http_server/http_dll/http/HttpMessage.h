// One request and its response: parses the request line and headers,
// applies the path rules and the access check of the options the
// configuration assigns to the path, serves a static file or runs a script
// through the configuration's executor with a CGI/1.1 environment, and builds
// the status line, the standard headers and the built-in error pages. A
// message belongs to one serving thread; it never writes files and appends
// its whole response to the connection's output in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "config/ServerConfig.h"
#include "http/Authentication.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/socket.h"

enum HttpMethod : int32_t {
  HTTP_METHOD_UNKNOWN = 0,
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_POST = 2,
  HTTP_METHOD_PUT = 3,
  HTTP_METHOD_DELETE = 4,
  HTTP_METHOD_HEAD = 5,
};

// A file whose bytes follow the response in the connection's output, sent
// from the file by the engine rather than copied into the output; the
// engine closes the descriptor once they are sent or the connection ends.
struct HttpFileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};

class CHttpMessage {
 public:
  CHttpMessage(CServerConfigBase* cfg, buffer_t* body, struct_list* lines, PAuthenHandle handle);
  ~CHttpMessage();
  CHttpMessage(const CHttpMessage&) = delete;
  CHttpMessage& operator=(const CHttpMessage&) = delete;

  // With a file record, a large file's bytes are not appended but handed
  // back there (under the same lock, after the headers).
  bool ProcessMessage(_qvn_lmutex_t_* lock, buffer_t* out, _qvn_sockaddr_t_* remote, _qvn_sockaddr_t_* local,
                      size_t free_slots, HttpFileBody* file = nullptr);
  int ParseMessage();
  bool MethodGETorPOST(buffer_t* body, _qvn_sockaddr_t_* remote, _qvn_sockaddr_t_* local, size_t free_slots);
  void GenerateResponse(int status, const HTTPOptions* opt, size_t free_slots, buffer_t* body, size_t content_length,
                        const char* allow, bool* unauthorised);
  void ChangeStatus(int status, char* phrase_buf = nullptr);
  bool AddHeader(bool replace, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void UseExternalProgram(buffer_t* body, GCIScriptFunction executor, int* status, const char* script_path,
                          _qvn_sockaddr_t_* remote, _qvn_sockaddr_t_* local);
  static bool AddEnv(const char* name, char** envp, int& count, const char* format);
  void GetRootDir(char* buf, int len);
  bool GetKeepAlive();
  const char* GetMethodName();
  bool IsAuthorized(const HTTPOptions* opt);
  PAuthenHandle GetNtlmHandle() { return m_connection_handle; }
  bool ResponseVemoraServerAuth(buffer_t* body, size_t free_slots);
  static void Base64UrlDecode(char* text, size_t len);
  const char* FindHeaderValue(const char* name);

  static void GetStandardPhrase(int code, char* buf, size_t len);
  static void FormatDateGMT(time_t t, char* buf, size_t len);
  static void GenerateErrorPage(buffer_t* body, int code, const char* phrase);
  static void LoadErrorPage(buffer_t* body, int code, char* path);

  // The text of a "NAME:" request line after the colon and its white space.
  static const char* FindHeaderValue(const char* name, struct_list* lines);

  int Status() const { return m_status; }
  const char* Path() const { return m_path; }
  const char* Query() const { return m_query; }
  float Version() const { return m_version; }
  struct_list* ResponseHeaders() { return m_headers; }
  buffer_t* RequestBody() { return m_body; }

  // Bound of the file path (document root + request path).
  static constexpr size_t kMaxFilePath = 511;
  // Files up to this size are copied into the response; larger ones are
  // sent from the file when the caller takes a file record.
  static constexpr int64_t kCopyFileLimit = 128 * 1024;

 private:
  HttpMethod m_method = HTTP_METHOD_UNKNOWN;
  float m_version = 1.1f;
  char m_path[256] = {};
  char m_host[256] = {};
  char m_authorization[2048] = {};
  bool m_keep_alive = false;
  char* m_query = nullptr;
  struct_list* m_requestLines = nullptr;
  buffer_t* m_body = nullptr;
  PAuthenHandle m_connection_handle = nullptr;
  _BasicHandle* m_basic = nullptr;
  CServerConfigBase* m_config = nullptr;
  struct_list* m_headers = nullptr;
  int m_status = 200;
  bool m_may_stream = false;
  HttpFileBody m_file;
};
