// Request parsing, file and script serving and response building. Request
// paths are confined to the document root: a path must begin with "/" and
// may hold no ".." segment, so neither "../" nor a trailing "/.." nor a name
// glued to the root's own name reaches outside it. Credentials from an
// Authorization header are wiped after the check and are not handed to
// scripts; nothing here logs a header.
#include "http/HttpMessage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/qvn_os.h"
#include "platform/qvn_time.h"

namespace {

// The index is the HttpMethod value: ParseMessage casts the matching index to the enum and
// GetMethodName goes the other way, so the order must follow the enum. Index 0 counts as no match.
constexpr const char* kMethodNames[] = {"UKNOWN", "GET", "POST", "PUT", "DELETE", "HEAD"};
// Stands in page_path for "the configuration has no page of its own". GenerateResponse compares
// against it and builds the page in memory, so this name is not opened as a file.
constexpr const char* kBuiltinPageMarker = "edfcvgt.html";
constexpr size_t kScriptBodyCompact = 4194304;
// Entries a script environment can hold. The array in UseExternalProgram has one slot more, index
// 99, for the closing null pointer.
constexpr int kMaxEnv = 99;

// The copy comes from malloc, which suits lists whose entries are released with free.
char* dup_line(const void* value) { return strdup(static_cast<const char*>(value)); }
void* copy_line(const void* value) { return dup_line(value); }

bool starts_with_nocase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// ".." as a whole segment between "/" or "\" separators, or at either end.
bool has_dotdot_segment(const char* path) {
  // Moves on by one character after each hit, so overlapping dots are tested too. In "/.../x" the
  // hit at 1 fails the end test and the hit at 2 fails the start test, so "..." passes as a name;
  // "/a/.." is caught at 3.
  for (const char* p = strstr(path, ".."); p; p = strstr(p + 1, "..")) {
    // The comparison with path comes first, so p[-1] is not read in front of the string.
    bool start = p == path || p[-1] == '/' || p[-1] == '\\';
    bool end = p[2] == '\0' || p[2] == '/' || p[2] == '\\';
    if (start && end) return true;
  }
  return false;
}

// Hands a script its request body, all or nothing: with 10 bytes left a read of 16 returns -1 and
// takes none. Scripts learn the exact amount from CONTENT_LENGTH.
ssize_t ReadScriptInput(void* ctx, void* dst, size_t n) {
  auto* body = static_cast<buffer_t*>(ctx);
  if (body->length < n) return -1;
  if (n) memcpy(dst, body->data + body->offset, n);
  BufferStripFirst(body, n, kScriptBodyCompact);
  return static_cast<ssize_t>(n);
}

// Appends script output to the response body. A failed append is reported as 0 bytes taken.
ssize_t WriteScriptOutput(void* ctx, const void* src, size_t n) {
  return BufferCat(static_cast<buffer_t*>(ctx), src, n) ? static_cast<ssize_t>(n) : 0;
}

// Files are opened here rather than through the platform layer's open,
// which records every path in one process-wide buffer: the workers serve
// concurrently and must not share it.
// Returns the descriptor, -1 when there is no regular file of that name, or
// kIsDirectory for a directory (it opens, but its read fails). The open does
// not wait: a FIFO in the tree must not hold the serving thread.
constexpr int kIsDirectory = -2;

int open_regular(const char* path, int64_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st = {};
  // The type and size come from the open descriptor, not from the name, so they describe the very
  // file that is read even if the name is replaced meanwhile. The zeroed st makes a failed fstat
  // look like no directory, which gives -1.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    close(fd);
    return dir ? kIsDirectory : -1;
  }
  *size = st.st_size;
  return fd;
}

// Repeats short and interrupted reads until n bytes are in. End of file or an error ends the loop
// early, so a caller must compare the result with n to notice a file that shrank.
int64_t read_fully(int fd, char* dst, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, dst + got, static_cast<size_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}

// Passed to the script executor with the message as ctx. The text is taken by length and needs no
// NUL. Replacing lets a script's Content-Type take the place of the one GenerateResponse set.
void AddScriptHeader(void* ctx, const char* text, size_t n) {
  static_cast<CHttpMessage*>(ctx)->AddHeader(true, "%.*s\r\n", static_cast<int>(n), text);
}

}  // namespace

// The request lines are copied, but the body is swapped: the caller's buffer ends up with the
// fresh empty one and no body bytes are duplicated. Allocations that fail here leave null members,
// which ProcessMessage checks before it uses them.
CHttpMessage::CHttpMessage(CServerConfigBase* cfg, buffer_t* body, struct_list* lines, PAuthenHandle handle)
    : m_connection_handle(handle), m_config(cfg) {
  if (!cfg) abort();
  // Keeps the configuration alive as long as this message; the destructor gives the reference
  // back.
  cfg->Ref();
  m_requestLines = lines ? ListInitCopy(lines, copy_line, nullptr) : nullptr;
  if (m_requestLines) {
    free(m_requestLines->name);
    m_requestLines->name = strdup("m_requestLines");
  }
  // Entries are released with free, so AddHeader may store only malloc'd strings.
  m_headers = ListInit("m_headers", free);
  m_body = BufferInit(0);
  if (m_body && body) BufferSwap(m_body, body);
}

CHttpMessage::~CHttpMessage() {
  if (m_basic) gTheBasicAuthenticator.FreeHandle(m_basic);
  m_config->Unref();
  free(m_query);
  ListFree(m_requestLines);
  ListFree(m_headers);
  BufferFree(m_body);
  // Still open only when ProcessMessage did not pass the file on to its caller.
  if (m_file.fd >= 0) close(m_file.fd);
  explicit_bzero(m_authorization, sizeof m_authorization);
}

const char* CHttpMessage::GetMethodName() {
  if (m_method < 0 || m_method > 5) return nullptr;
  return kMethodNames[m_method];
}

// Basic passes only on a handle that ParseMessage left in the authorised state. NTLM and unknown
// methods end in the default branch and are refused.
bool CHttpMessage::IsAuthorized(const HTTPOptions* opt) {
  switch (opt->authorization) {
    case AUTH_METHOD_NONE:
    case AUTH_METHOD_SERVER:
      return true;
    case AUTH_METHOD_BASIC:
      return m_basic && m_basic->state == BASIC_STATE_AUTHORISED;
    default:
      return false;
  }
}

// Returns a pointer into the list's own line, so it is valid only as long as that line. The first
// match wins, and null means the header is absent.
const char* CHttpMessage::FindHeaderValue(const char* name, struct_list* lines) {
  if (!lines) return nullptr;
  size_t n = strlen(name);
  for (list_item* it = ListFirst(lines); it; it = ListIteratorNext(it)) {
    const char* line = static_cast<const char*>(ListIteratorValue(it));
    // The colon must follow directly, so a search for "Host" does not stop at "Hostname: x".
    if (strncasecmp(line, name, n) == 0 && line[n] == ':') {
      const char* v = line + n + 1;
      while (*v == ' ' || *v == '\t') ++v;
      return v;
    }
  }
  return nullptr;
}

const char* CHttpMessage::FindHeaderValue(const char* name) { return FindHeaderValue(name, m_requestLines); }

// A Connection header decides alone: any value other than Keep-Alive gives false, even on
// HTTP/1.1. Without the header 1.1 keeps the connection and 1.0 does not.
bool CHttpMessage::GetKeepAlive() {
  if (const char* v = FindHeaderValue("Connection")) return strcasecmp(v, "Keep-Alive") == 0;
  return m_version > 1.0f;
}

void CHttpMessage::GetRootDir(char* buf, int len) {
  const char* root = m_config ? m_config->GetRootDir() : nullptr;
  // The result may or may not end in "/", which callers have to allow for when they append a name.
  snprintf(buf, static_cast<size_t>(len), "%s", root && *root ? root : "/www/");
}

// ------------------------------------------------------------------ parsing

int CHttpMessage::ParseMessage() {
  // Returns the HTTP status to answer with; 200 means carry on. The request line is checked
  // completely before the headers are looked at, so a refused path or method does not get as far
  // as the credential check.
  list_item* first = ListFirst(m_requestLines);
  if (!first) return 400;
  const char* line = static_cast<const char*>(ListIteratorValue(first));
  const char* blank1 = strchr(line, ' ');
  const char* blank2 = blank1 ? strchr(blank1 + 1, ' ') : nullptr;
  // The second blank must lead straight to the version. "GET /a HTTP/1.1" has blanks at 3 and 6,
  // giving a method of 3 and a path of 6 - 3 - 1 = 2 characters; "GET /a b HTTP/1.1" is refused.
  if (!blank2 || strncmp(blank2 + 1, "HTTP/", 5) != 0) return 400;
  size_t method_len = static_cast<size_t>(blank1 - line);
  size_t path_len = static_cast<size_t>(blank2 - blank1 - 1);
  // A longer path is looked up cut to 255 characters; a longer method matches none.
  if (path_len > 255) path_len = 255;
  char method[8] = {};
  bool method_too_long = method_len > 7;
  memcpy(method, line, method_too_long ? 7 : method_len);
  char version_text[32];
  // Six characters skip the blank and "HTTP/".
  snprintf(version_text, sizeof version_text, "%s", blank2 + 6);
  // "nan", "inf" and the like would come back in the status line.
  if (sscanf(version_text, "%f", &m_version) != 1 || !std::isfinite(m_version) || m_version < 0.0f ||
      m_version >= 10.0f) {
    // The error reply prints m_version in its status line, so it needs a usable number again.
    m_version = 1.1f;
    return 400;
  }
  // The default by version; a Connection header in the loop below overrides it.
  bool keep_alive = m_version > 1.0f;

  char path_text[256];
  memcpy(path_text, blank1 + 1, path_len);
  path_text[path_len] = '\0';
  // The query is split off before the path checks, so dots in a query do not refuse the request.
  // There is no percent-decoding: the text checked here is the text used later to open the file.
  if (char* q = strchr(path_text, '?')) {
    *q = '\0';
    m_query = strdup(q + 1);
  }
  snprintf(m_path, sizeof m_path, "%s", path_text);
  // The two substring tests are stricter than the segment test and also refuse "/a../b". The
  // segment test adds what they miss, a ".." at the very end.
  if (strstr(m_path, "../") || strstr(m_path, "..\\") || has_dotdot_segment(m_path)) return 400;
  // An empty path is let through because the server authentication answers "GET ?Client_Random=...
  // HTTP/1.1" as well as "/".
  if (m_path[0] && m_path[0] != '/') return 400;
  // The configuration sees the name without its leading slash. "/" is exempt because its default
  // page is chosen later, in MethodGETorPOST.
  if (m_path[0] && strcmp(m_path, "/") != 0 && !m_config->IsAllowedFile(m_path + 1)) return 404;

  int found = -1;
  if (!method_too_long)
    for (int i = 0; i < 6; ++i)
      if (strncasecmp(method, kMethodNames[i], 8) == 0) found = i;
  // Comparing 8 characters includes the terminator, so "GE" does not match "GET", while "get"
  // does. PUT, DELETE and HEAD pass here and receive their 405 from ProcessMessage.
  if (found <= 0) return 405;
  m_method = static_cast<HttpMethod>(found);

  for (list_item* it = ListFirst(m_requestLines); it; it = ListIteratorNext(it)) {
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", static_cast<const char*>(ListIteratorValue(it)));
    // Only the header name is upper-cased, so the patterns below match any spelling while the
    // value, such as base64 text, keeps its case.
    for (char* p = copy; *p && *p != ':'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    char value[256];
    char scheme[256];
    if (sscanf(copy, "CONNECTION: %255s", value) == 1) {
      // Any value that does not begin with "close" turns keep-alive on, also for HTTP/1.0.
      keep_alive = strncasecmp(value, "close", 5) != 0;
    } else if (sscanf(copy, "ACCEPT: %255s", value) == 1) {
    } else if (strncmp(copy, "AUTHORIZATION:", 14) == 0 &&
               sscanf(copy, "AUTHORIZATION: %255s %2047s", scheme, m_authorization) == 2) {
      if (strcasecmp(scheme, "Basic") == 0) {
        size_t out_len = 0;
        // Authenticate allocates the handle when this is null and reuses it when a second
        // Authorization header follows, so it has to be stored back in m_basic afterwards.
        PAuthenHandle h = m_basic;
        gTheBasicAuthenticator.Authenticate(&h, m_authorization, strlen(m_authorization), m_authorization, out_len,
                                            m_config);
        m_basic = static_cast<_BasicHandle*>(h);
        explicit_bzero(m_authorization, sizeof m_authorization);
        // Basic authentication reports an output length of 0, so m_authorization ends up as an
        // empty string.
        m_authorization[out_len < sizeof m_authorization ? out_len : 0] = '\0';
      } else if (strcasecmp(scheme, "NTLM") != 0) {
        explicit_bzero(m_authorization, sizeof m_authorization);
      }
    } else if (sscanf(copy, "EXPECT: %255s", value) == 1 || strncmp(copy, "EXPECT:", 7) == 0) {
      explicit_bzero(copy, sizeof copy);
      // An Expect header is answered with a refusal, so the client does not wait for a "100
      // Continue".
      return 417;
    } else if (sscanf(copy, "HOST: %255[^:]", m_host) == 1) {
    } else if (sscanf(copy, "USER-AGENT: %255s", value) == 1) {
    }
    // The copy may have held an Authorization line, so it is wiped on each round.
    explicit_bzero(copy, sizeof copy);
  }
  // Reached only on success; an earlier return leaves m_keep_alive as it was.
  m_keep_alive = keep_alive;
  return 200;
}

// ----------------------------------------------------------------- headers

bool CHttpMessage::AddHeader(bool replace, const char* format, ...) {
  // Callers supply the closing "\r\n" themselves, because ProcessMessage sends the stored lines as
  // they are. Text with neither a colon nor a leading "HTTP/" is rejected.
  char line[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n <= 0 || !m_headers) return false;
  // The key includes the colon, as in "Content-Length:", and is compared with case. A status line
  // uses "HTTP/", so a new version or code still replaces the old line.
  std::string key;
  if (strncmp(line, "HTTP/", 5) == 0) {
    key = "HTTP/";
  } else if (const char* colon = strchr(line, ':')) {
    key.assign(line, static_cast<size_t>(colon - line + 1));
  } else {
    return false;
  }
  if (replace) {
    for (list_item* it = ListFirst(m_headers); it; it = ListIteratorNext(it)) {
      if (strncmp(static_cast<const char*>(ListIteratorValue(it)), key.c_str(), key.size()) == 0) {
        // The copy is made before the list is touched, so a failed allocation keeps the old
        // header.
        char* copy = strdup(line);
        if (!copy) return false;
        ListIteratorReplace(m_headers, it, copy);
        return true;
      }
    }
  }
  // Reached when replacing found nothing, and whenever replace is false, in which case a header of
  // the same name may already be there.
  char* copy = strdup(line);
  if (!copy || ListAppend(m_headers, copy) != 0) {
    free(copy);
    return false;
  }
  return true;
}

void CHttpMessage::GetStandardPhrase(int code, char* buf, size_t len) {
  static constexpr struct {
    int code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Time-out"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested range not satisfiable"},
      {417, "Expectation Failed"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Time-out"},
      {505, "HTTP Version not supported"},
  };
  // Stays in place for a code that the table lacks, such as 418.
  const char* phrase = "Default Message";
  for (const auto& p : kPhrases)
    if (p.code == code) phrase = p.phrase;
  snprintf(buf, len, "%s", phrase);
}

void CHttpMessage::FormatDateGMT(time_t t, char* buf, size_t len) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  _qvn_tm_t_ tm{};
  if (len == 0) return;
  // The weekday and month index the name tables, so they are range-checked first; a failed
  // conversion gives an empty string. The tables also keep the text independent of the locale.
  // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  if (qvn_gmtime(t, &tm) != 0 || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    buf[0] = '\0';
    return;
  }
  char text[1024];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  snprintf(buf, len, "%s", text);
}

void CHttpMessage::GenerateErrorPage(buffer_t* body, int code, const char* phrase) {
  BufferCatPrintF(body,
                  "<html>\n\t<head>\n\t\t<title>Error Page %d</title>\n\t</head>\n\t<body>\n\t\t<h1>%d - %s</h1>\n"
                  "\t\t<p>The requested URL does not exist</p>\n\t</body>\n</html>",
                  code, code, phrase);
}

void CHttpMessage::LoadErrorPage(buffer_t* body, int, char* path) {
  int64_t left = 0;
  int fd = open_regular(path, &left);
  // A page that cannot be opened leaves the body empty, and the error goes out with headers alone.
  if (fd < 0) return;
  char piece[4096];
  // Bounded by the size at opening, so a file that grows meanwhile adds nothing. 10000 bytes
  // arrive as 4096, 4096 and 1808.
  while (left > 0) {
    int64_t want = left < static_cast<int64_t>(sizeof piece) ? left : static_cast<int64_t>(sizeof piece);
    int64_t got = read_fully(fd, piece, want);
    if (got <= 0 || !BufferCat(body, piece, static_cast<size_t>(got))) break;
    left -= got;
  }
  close(fd);
}

// A given phrase_buf must hold at least 64 bytes. The configuration's phrase is preferred over the
// built-in table. It may be called again after GenerateResponse, as is done for a script's status,
// because the status line is replaced.
void CHttpMessage::ChangeStatus(int status, char* phrase_buf) {
  char local[64];
  char* phrase = phrase_buf ? phrase_buf : local;
  if (!m_config || !m_config->GetPhraseByErrorCode(status, phrase, 64)) GetStandardPhrase(status, phrase, 64);
  phrase[63] = '\0';
  m_status = status;
  AddHeader(true, "HTTP/%1.1f %d %s\r\n", static_cast<double>(m_version), status, phrase);
}

// Clears the body, then builds status line and headers, and for errors the page too, so callers
// append their own content afterwards. A content_length of -1 suppresses length, type and error
// page. A 200 can turn into a 401 here, which the caller learns through unauthorised.
void CHttpMessage::GenerateResponse(int status, const HTTPOptions* opt, size_t free_slots, buffer_t* body,
                                    size_t content_length, const char* allow, bool* unauthorised) {
  BufferClear(body);
  if (!opt) abort();
  if (status == 200 && ((opt->authorization == AUTH_METHOD_BASIC &&
                         !(m_basic && m_basic->state == BASIC_STATE_AUTHORISED)) ||
                        opt->authorization == AUTH_METHOD_NTLM)) {
    status = 401;
    if (unauthorised) *unauthorised = true;
  }
  char phrase[64];
  ChangeStatus(status, phrase);

  // Replies to versions below 1.0 carry no error page.
  bool error_page = m_version >= 1.0f && status >= 400;
  char page_path[1024] = "";
  const char* ext = nullptr;
  if (error_page) {
    if (!m_config->GetErrorPageByErrorCode(status, page_path, sizeof page_path))
      snprintf(page_path, sizeof page_path, "%s", kBuiltinPageMarker);
    const char* dot = strrchr(page_path, '.');
    ext = dot ? dot + 1 : nullptr;
  } else if (m_path[0]) {
    const char* dot = strrchr(m_path + 1, '.');
    ext = dot ? dot + 1 : nullptr;
  }

  // The options can switch keep-alive off but do not switch it on against the client's wish.
  if (!opt->keep_alive) m_keep_alive = false;
  AddHeader(false, "Connection: %s\r\n", m_keep_alive ? "Keep-Alive" : "close");
  if (m_keep_alive)
    AddHeader(false, "Keep-Alive: timeout=%lli, max=%li\r\n", m_config->KeepAliveTimeout(),
              static_cast<long>(free_slots + 1));
  char date[128];
  FormatDateGMT(qvn_get_time(), date, sizeof date);
  AddHeader(false, "Date: %s\r\n", date);
  AddHeader(false, "Accept-Ranges: %s\r\n", "none");
  char server[256];
  if (m_config->GetHostAsChar(server, sizeof server)) {
    server[sizeof server - 1] = '\0';
    AddHeader(false, "Server: %s\r\n", server);
  }
  if (status == 401) {
    if (opt->authorization == AUTH_METHOD_NTLM) {
      if (m_authorization[0])
        AddHeader(false, "WWW-Authenticate: %s %s\r\n", "NTLM", m_authorization);
      else
        AddHeader(false, "WWW-Authenticate: %s\r\n", "NTLM");
    } else {
      char realm[64];
      // The realm is cut to 31 characters: 8 in front, 31, a quote and the terminator make 41 of
      // the 64 bytes.
      snprintf(realm, sizeof realm, " realm=\"%.31s\"", opt->realm);
      AddHeader(false, "WWW-Authenticate: %s %s\r\n", "Basic", realm);
    }
  }
  if (allow) AddHeader(false, "Allow: %s\r\n", allow);

  char type[128] = "";
  bool have_type = false;
  if (content_length != static_cast<size_t>(-1)) {
    if (ext && *ext) have_type = m_config->GetContentTypeByExtension(ext, type, sizeof type);
    if (error_page) {
      if (strcmp(page_path, kBuiltinPageMarker) == 0)
        GenerateErrorPage(body, status, phrase);
      else
        LoadErrorPage(body, status, page_path);
      // Error callers pass 0, so the real length of the page takes over, and its type is text/html
      // whatever the extension suggested.
      content_length = body->length;
      snprintf(type, sizeof type, "text/html");
      have_type = true;
    }
  }
  if (content_length != static_cast<size_t>(-1) && content_length != 0)
    AddHeader(false, "Content-Length: %u\r\n", static_cast<unsigned>(content_length));
  if (have_type) AddHeader(false, "Content-Type: %.64s\r\n", type);

  // After 200 or 401 an authorised handle survives and a refused one is freed. After any other
  // status both handles are dropped. Setting m_basic to null keeps the destructor from freeing it
  // a second time.
  if (status == 200 || status == 401) {
    if (m_basic && m_basic->state == BASIC_STATE_REFUSED) {
      gTheBasicAuthenticator.FreeHandle(m_basic);
      m_basic = nullptr;
    }
  } else {
    m_connection_handle = nullptr;
    if (m_basic) {
      gTheBasicAuthenticator.FreeHandle(m_basic);
      m_basic = nullptr;
    }
  }
}

// ----------------------------------------------------------------- serving

bool CHttpMessage::ProcessMessage(_qvn_lmutex_t_* lock, buffer_t* out, _qvn_sockaddr_t_* remote,
                                  _qvn_sockaddr_t_* local, size_t free_slots, HttpFileBody* file) {
  // MethodGETorPOST may leave a file open for streaming only if the caller gave a place to receive
  // it.
  m_may_stream = file != nullptr;
  buffer_t* body = BufferInit(0);
  if (!body || !m_headers || !m_body || !m_requestLines) {
    BufferFree(body);
    // A fixed reply, because the lists and buffers that a normal one is built from are incomplete
    // here.
    static const char kShort[] =
        "HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    qvn_lmutex_lock(lock);
    BufferCat(out, kShort, sizeof kShort - 1);
    qvn_lmutex_unlock(lock);
    m_keep_alive = false;
    return false;
  }
  int status = ParseMessage();
  const HTTPOptions* global = m_config->GetGlobalOptions();
  bool result = false;
  if (status != 200) {
    GenerateResponse(status, global, free_slots, body, 0, nullptr, nullptr);
  } else if (m_method == HTTP_METHOD_GET || m_method == HTTP_METHOD_POST) {
    result = MethodGETorPOST(body, remote, local, free_slots);
  } else {
    GenerateResponse(405, global, free_slots, body, 0, nullptr, nullptr);
  }
  int64_t streamed = m_file.fd >= 0 ? m_file.length : 0;
  // Replaces the length set by GenerateResponse. The output of a script is known only now, and a
  // streamed file is not part of the body, so both counts are added.
  AddHeader(true, "Content-Length: %ld\r\n", static_cast<long>(body->length + streamed));

  // The lock covers only the append to out. Parsing, file reads and scripts have finished by now,
  // so a slow script does not hold it.
  qvn_lmutex_lock(lock);
  list_item* status_line = nullptr;
  for (list_item* it = ListFirst(m_headers); it; it = ListIteratorNext(it)) {
    if (starts_with_nocase(static_cast<const char*>(ListIteratorValue(it)), "HTTP/")) {
      status_line = it;
      break;
    }
  }
  // The status line has to open the reply wherever it stands in the list; the second loop then
  // skips it.
  if (status_line) BufferCatS(out, static_cast<const char*>(ListIteratorValue(status_line)));
  for (list_item* it = ListFirst(m_headers); it; it = ListIteratorNext(it))
    if (it != status_line) BufferCatS(out, static_cast<const char*>(ListIteratorValue(it)));
  BufferCatS(out, "\r\n");
  // Only GET and POST are served; a HEAD gets its 405 without the page, since
  // its client reads no body and would take the page for the next answer.
  if (m_method != HTTP_METHOD_HEAD && body->length) BufferCat(out, body->data + body->offset, body->length);
  if (m_file.fd >= 0 && file) {
    *file = m_file;
    // The descriptor now belongs to the caller. Without this the destructor would close it while
    // the file is still being sent.
    m_file.fd = -1;
  }
  qvn_lmutex_unlock(lock);
  BufferFree(body);
  return result;
}

// Picks the default page, the options for the path, then a script or a file. Returns true when
// content was served, false when an error or a 401 was built instead; either way the headers are
// ready.
bool CHttpMessage::MethodGETorPOST(buffer_t* body, _qvn_sockaddr_t_* remote, _qvn_sockaddr_t_* local,
                                   size_t free_slots) {
  const HTTPOptions* global = m_config->GetGlobalOptions();
  // With server authentication set globally no file or script is served: the request is a valid
  // challenge or it ends in 500.
  if (global->authorization == AUTH_METHOD_SERVER) {
    if (ResponseVemoraServerAuth(body, free_slots)) return true;
    GenerateResponse(500, global, free_slots, body, 0, nullptr, nullptr);
    return false;
  }
  char root[4097];
  GetRootDir(root, sizeof root);
  if (strcmp(m_path, "/") == 0) {
    // Stays empty if no default page exists, which an authorised request is answered with a 500
    // for below.
    m_path[0] = '\0';
    const char* sep = root[0] && root[strlen(root) - 1] == '/' ? "" : "/";
    char name[255];
    for (int i = 0; m_config->GetDefaultPageByIndex(i, name, sizeof name); ++i) {
      name[sizeof name - 1] = '\0';
      std::string candidate = std::string(root) + sep + name;
      int64_t ignored = 0;
      // Opened only to see whether a regular file is there. The real open comes later, after the
      // authorisation check.
      int fd = open_regular(candidate.c_str(), &ignored);
      if (fd >= 0) {
        close(fd);
        snprintf(m_path, sizeof m_path, "/%s", name);
        break;
      }
    }
  }
  char file_path[kMaxFilePath + 1];
  int fp = snprintf(file_path, sizeof file_path, "%s%s", root, m_path);
  // snprintf returns the length it needed, so a cut path is noticed and refused instead of naming
  // a different file.
  if (fp < 0 || static_cast<size_t>(fp) > kMaxFilePath) {
    GenerateResponse(404, global, free_slots, body, 0, nullptr, nullptr);
    return false;
  }
  // Looked up after the default page was filled in, so a request for "/" falls under the rules of
  // the page it really gets.
  const HTTPOptions* options = m_config->GetOptionsByRequest(m_path);
  if (!options) options = global;

  int64_t size = 0;
  int fd = -1;
  bool authorised = IsAuthorized(options);
  // Without authorisation the file is not opened, so a 401 for missing Basic credentials does not
  // reveal whether it exists.
  if (authorised) {
    if (!m_path[0]) {
      GenerateResponse(500, global, free_slots, body, 0, nullptr, nullptr);
      return false;
    }
    GCIScriptFunction executor = options->script_type[0] ? m_config->GetGCIScriptFunction(options->script_type)
                                                         : nullptr;
    if (executor) {
      // Must run before the script: it clears the body, which would discard the script's output,
      // and its headers are the defaults that the script may replace.
      GenerateResponse(200, options, free_slots, body, 0, nullptr, nullptr);
      int status = 200;
      UseExternalProgram(body, executor, &status, file_path, remote, local);
      // A status of 0 from the executor leaves the 200 line as it is.
      if (status != 0) ChangeStatus(status);
      return true;
    }
    // A directory opens for reading, but its read fails: 400, as a short read.
    fd = open_regular(file_path, &size);
    if (fd < 0) {
      GenerateResponse(fd == kIsDirectory ? 400 : 404, global, free_slots, body, 0, nullptr, nullptr);
      return false;
    }
  }
  bool unauthorised = false;
  GenerateResponse(200, options, free_slots, body, static_cast<size_t>(size), nullptr, &unauthorised);
  // After a 401 the body holds the error page, so no file bytes may follow it; an empty file has
  // nothing to copy.
  if (fd >= 0 && (!authorised || unauthorised || size == 0)) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0 && m_may_stream && size > kCopyFileLimit) {
    // The engine sends it from the file: no copy of it is made here.
    m_file.fd = fd;
    m_file.offset = 0;
    m_file.length = size;
  } else if (fd >= 0) {
    // One copy, straight from the file into the response body.
    char* at = BufferExtend(body, static_cast<size_t>(size));
    int64_t got = at ? read_fully(fd, at, size) : -1;
    close(fd);
    if (!at) {
      GenerateResponse(500, global, free_slots, body, 0, nullptr, nullptr);
      return false;
    }
    // The file shrank after its size was taken. The body already has the full length, so it is
    // thrown away and replaced by an error.
    if (got != size) {
      GenerateResponse(400, global, free_slots, body, 0, nullptr, nullptr);
      return false;
    }
  }
  if (m_basic) {
    gTheBasicAuthenticator.FreeHandle(m_basic);
    m_basic = nullptr;
  }
  return !unauthorised;
}

// ------------------------------------------------------------------ scripts

bool CHttpMessage::AddEnv(const char* name, char** envp, int& count, const char* format) {
  // An unset variable is left out rather than passed empty. The format receives the name and then
  // the value, so it needs two string conversions in that order.
  const char* value = getenv(name);
  if (!value || count >= kMaxEnv) return false;
  char* entry = nullptr;
  if (asprintf(&entry, format, name, value) < 0) return false;
  envp[count++] = entry;
  return true;
}

// Builds the CGI variables as malloc'd strings, runs the executor with callbacks for input, output
// and headers, then frees them.
void CHttpMessage::UseExternalProgram(buffer_t* body, GCIScriptFunction executor, int* status,
                                      const char* script_path, _qvn_sockaddr_t_* remote, _qvn_sockaddr_t_* local) {
  if (!body) {
    *status = 500;
    return;
  }
  char* envp[kMaxEnv + 1] = {};
  int count = 0;
  auto add = [&](const char* format, ...) {
    // Once the table is full further variables are dropped silently, so those a script depends on
    // are added before the client's headers.
    if (count >= kMaxEnv) return;
    va_list ap;
    va_start(ap, format);
    char* entry = nullptr;
    int n = vasprintf(&entry, format, ap);
    va_end(ap);
    if (n >= 0) envp[count++] = entry;
  };
  char root[4097];
  GetRootDir(root, sizeof root);
  add("DOCUMENT_ROOT=%s", root);
  add("SERVER_SOFTWARE=tolva_httpd 1.0.0");
  add("GATEWAY_INTERFACE=CGI/1.1");
  add("SERVER_PROTOCOL=HTTP/%1.1f", static_cast<double>(m_version));
  add("PATH_TRANSLATED=%s", m_path);
  add("SCRIPT_NAME=%s", m_path);
  add("SCRIPT_FILENAME=%s", script_path);
  add("SERVER_SIGNATURE=");
  add("QUERY_STRING=%s", m_query ? m_query : "");
  if (const char* host = FindHeaderValue("Host")) {
    // The port is cut off at the last colon: "localhost:8080" gives "localhost".
    const char* colon = strrchr(host, ':');
    if (colon)
      add("SERVER_NAME=%.*s", static_cast<int>(colon - host), host);
    else
      add("SERVER_NAME=%s", host);
  }
  if (const char* type = FindHeaderValue("Content-Type")) add("CONTENT_TYPE=%s", type);
  // Taken before the script runs, because ReadScriptInput shortens m_body as it reads.
  add("CONTENT_LENGTH=%ld", static_cast<long>(m_body ? m_body->length : 0));
  char text[128];
  unsigned port = 0;
  if (remote && qvn_sockaddr_get_str(remote, text, sizeof text, &port)) {
    add("REMOTE_ADDR=%s", text);
    add("REMOTE_PORT=%u", port);
  }
  if (local && qvn_sockaddr_get_str(local, text, sizeof text, &port)) {
    add("SERVER_ADDR=%s", text);
    add("SERVER_PORT=%u", port);
  }
  add("REQUEST_METHOD=%s", GetMethodName());
  AddEnv("LD_LIBRARY_PATH", envp, count, "%s=%s");
  AddEnv("PATH", envp, count, "%s=%s");
  for (list_item* it = ListFirst(m_requestLines); it; it = ListIteratorNext(it)) {
    const char* line = static_cast<const char*>(ListIteratorValue(it));
    const char* colon = strchr(line, ':');
    if (!colon) continue;
    std::string name(line, static_cast<size_t>(colon - line));
    // "Accept-Language" becomes HTTP_ACCEPT_LANGUAGE. The exclusions below compare this converted
    // name, so they catch any case and both "-" and "_".
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Credentials stay with the server (CGI/1.1 leaves them out), and a
    // client's "Proxy:" header must not become the scripts' HTTP_PROXY.
    if (name == "AUTHORIZATION" || name == "PROXY_AUTHORIZATION" || name == "PROXY") continue;
    add("HTTP_%.*s=%s", static_cast<int>(name.size()), name.c_str(), colon + 1);
  }
  envp[count] = nullptr;
  const char* error = executor(script_path, ReadScriptInput, m_body, WriteScriptOutput, body, AddScriptHeader, this,
                               envp, status, HEADER_MODE_SCRIPT);
  // The message goes to the server's error stream and not into the response.
  if (error) fputs(error, stderr);
  for (int i = 0; i < count; ++i) free(envp[i]);
}

// ---------------------------------------------------- server authentication

void CHttpMessage::Base64UrlDecode(char* text, size_t len) {
  // Only swaps the URL alphabet for the standard one in place, "ab-_," to "ab+/=". The length
  // stays the same, and the real decoding is left to the caller's next step.
  for (size_t i = 0; i < len && text[i]; ++i) {
    if (text[i] == '-') text[i] = '+';
    else if (text[i] == '_') text[i] = '/';
    else if (text[i] == ',') text[i] = '=';
  }
}

// Returns false without having built a response, which the caller turns into a 500.
bool CHttpMessage::ResponseVemoraServerAuth(buffer_t* body, size_t free_slots) {
  CAuthServerConfig* auth = m_config->GetAuthServerConfig();
  if (!auth) return false;
  if (!(m_path[0] == '\0' || strcmp(m_path, "/") == 0)) return false;
  static constexpr char kPrefix[] = "Client_Random=";
  if (!m_query || strncmp(m_query, kPrefix, sizeof kPrefix - 1) != 0) return false;
  // Has to follow the prefix test, because it also rewrites the "_" in "Client_Random=". The
  // prefix keeps its 14 characters, so the offset on the next line still fits.
  Base64UrlDecode(m_query, strlen(m_query));
  const char* text = m_query + sizeof kPrefix - 1;
  void* out = nullptr;
  size_t out_len = 0;
  if (!auth->Authenticate(text, strlen(text), &out, &out_len)) {
    // The result buffer is released with free on both paths, so Authenticate must supply malloc'd
    // memory.
    free(out);
    BufferClear(body);
    return false;
  }
  const HTTPOptions* options = m_config->GetOptionsByRequest(m_query);
  if (!options) options = m_config->GetGlobalOptions();
  GenerateResponse(200, options, free_slots, body, out_len, nullptr, nullptr);
  // Appended after GenerateResponse, which empties the body first.
  if (out && out_len) BufferCat(body, out, out_len);
  free(out);
  return true;
}
