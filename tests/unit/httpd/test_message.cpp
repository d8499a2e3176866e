// Request messages: parsing and path rules, the response's status line and
// headers, Basic authentication, default pages, refused methods, and the script
// environment; also the engine's request framing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/Authentication.h"
#include "http/HttpMessage.h"
#include "httpd_fixture.h"
#include "os/qvn_os.h"

namespace {

// Run splits the raw output into these parts. The head keeps the CRLF of its last header line, and
// status stays 0 when the status line can't be parsed.
struct Response {
  std::string head;
  std::string body;
  int status = 0;
  // The CRLF is part of the match, so "Content-Length: 10" does not pass for "Content-Length:
  // 10000". The start is not anchored: the text may also be the tail of a longer line.
  bool Has(const std::string& line) const { return head.find(line + "\r\n") != std::string::npos; }
};

// Gives each test its own temporary root, configuration and mutex, so a test may change config_
// freely without restoring it. Run pushes one request through a CHttpMessage directly, with no
// socket involved.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    WriteFile(root_ + "/hello.txt", "hello world\n");
    WriteFile(root_ + "/private.bin", "secret bytes");
    WriteFile(root_ + "/index.html", "<p>index</p>");
    mkdir((root_ + "/sub").c_str(), 0700);
    // The sibling's path begins with the root's own path. Joining the root and "-sibling/leak.txt"
    // without a slash between them would therefore reach a file outside the root.
    mkdir((root_ + "-sibling").c_str(), 0700);
    WriteFile(root_ + "-sibling/leak.txt", "outside");
    config_ = new TestConfig(root_);
    lock_ = qvn_lmutex_create();
  }
  void TearDown() override {
    qvn_lmutex_destroy(lock_);
    // Checked before the fixture drops its own reference: a count above 1 means that a message
    // kept a reference to the configuration after it was destroyed.
    EXPECT_EQ(config_->Count(), 1);
    config_->Unref();
    RemoveTree(root_);
    RemoveTree(root_ + "-sibling");
  }

  // Builds the header list and body buffer that the framing step would hand over, processes them
  // as one message, and splits the output at the first blank line. An empty `lines` is allowed and
  // stands for a request without even a request line. `keep`, when given, receives the message's
  // own keep-alive decision, which can differ from the header it sent.
  Response Run(const std::vector<std::string>& lines, const std::string& body = "", bool* keep = nullptr) {
    struct_list* list = ListInit("requestHeader", free);
    // The list releases its items with free, so each line has to be a heap copy of its own.
    for (auto& l : lines) ListAppend(list, strdup(l.c_str()));
    buffer_t* b = BufferInit(0);
    BufferCat(b, body.data(), body.size());
    buffer_t* out = BufferInit(0);
    {
      // The inner block ends the message's life before the list and the buffers it was given are
      // freed below.
      CHttpMessage m(config_, b, list, nullptr);
      EXPECT_EQ(b->length, 0u);  // the message took the body over
      m.ProcessMessage(lock_, out, nullptr, nullptr, 7);
      if (keep) *keep = m.GetKeepAlive();
    }
    // Taken by length rather than up to a NUL, so a binary body arrives whole.
    std::string text(BufferString(out), out->length);
    ListFree(list);
    BufferFree(b);
    BufferFree(out);
    Response r;
    size_t end = text.find("\r\n\r\n");
    // Adding 2 keeps the CRLF that ends the last header line; without it Has could not find that
    // line.
    r.head = text.substr(0, end + 2);
    r.body = end == std::string::npos ? "" : text.substr(end + 4);
    // %*f reads the version and throws it away, so the status is found after "HTTP/0.9" as well as
    // after "HTTP/1.1".
    sscanf(text.c_str(), "HTTP/%*f %d", &r.status);
    return r;
  }
  // Builds a well-formed HTTP/1.1 request with a Host line and puts the extra headers after it.
  // Tests that need another method, version or a broken first line call Run themselves.
  Response Get(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines{"GET " + path + " HTTP/1.1", "Host: localhost"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return Run(lines);
  }

  std::string root_;
  TestConfig* config_;
  _qvn_lmutex_t_* lock_;
};

TEST_F(MessageTest, ServesAFileWithTheStandardHeadersInOrder) {
  Response r = Get("/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world\n");
  const char* order[] = {"HTTP/1.1 200 OK", "Connection: Keep-Alive", "Keep-Alive: timeout=30, max=8", "Date: ",
                         "Accept-Ranges: none", "Server: tolva_test", "Content-Length: 12",
                         "Content-Type: text/plain"};
  // Each search starts where the previous header was found, so a header that is present but out of
  // order counts as missing. The expected length 12 is the eleven characters of "hello world" plus
  // the line feed.
  size_t at = 0;
  for (const char* h : order) {
    size_t p = r.head.find(h, at);
    // Has to stop the test: going on would set `at` to npos and make the remaining searches fail
    // for no reason of their own.
    ASSERT_NE(p, std::string::npos) << h << "\n" << r.head;
    at = p;
  }
  // The date changes from run to run, so only its zone at the end of a line is checked.
  EXPECT_NE(r.head.find(" GMT\r\n"), std::string::npos);
}

TEST_F(MessageTest, HeadIsRefusedWithoutTheErrorPage) {
  // Only GET and POST are served. The 405 names its page's length but leaves
  // the page out: a HEAD client reads no body after the headers.
  Response r = Run({"HEAD /hello.txt HTTP/1.1"});
  EXPECT_EQ(r.status, 405);
  EXPECT_TRUE(r.Has("Content-Type: text/html")) << r.head;
  EXPECT_EQ(r.body, "");
}

TEST_F(MessageTest, ALongPathIsLookedUpCutTo255Characters) {
  // The slash and 254 letters make exactly 255 characters. The request below asks for 1 + 254 + 40
  // = 295, and the cut removes just the forty 'b's, which leaves the name of the file written
  // here.
  std::string name(254, 'a');
  WriteFile(root_ + "/" + name, "cut\n");
  Response r = Get("/" + name + std::string(40, 'b'));
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "cut\n");
}

TEST_F(MessageTest, RefusesPathsThatLeaveTheRootOrAreMalformed) {
  // Complete request lines, since Get could not express the malformed ones. Two dots standing as a
  // whole path segment give 400, whether a slash or a backslash follows or the path ends there.
  // Within a name, as in "/a..b", they are ordinary characters, and the request fails with 404
  // just because no such file exists.
  const struct {
    std::string line;
    int status;
  } cases[] = {
      {"GET /a/../hello.txt HTTP/1.1", 400},
      {"GET /..\\hello.txt HTTP/1.1", 400},
      {"GET /sub/.. HTTP/1.1", 400},  // would name the root's parent directory
      {"GET /.. HTTP/1.1", 400},
      {"GET -sibling/leak.txt HTTP/1.1", 400},  // would be glued to the root's own name
      {"GET /%2e%2e/hello.txt HTTP/1.1", 404},  // not decoded: looked up as written
      {"GET /a..b HTTP/1.1", 404},
      {"GET /forbidden.txt HTTP/1.1", 404},
      {"GET /sub HTTP/1.1", 400},  // a directory opens, but its read fails
      {"PUT /hello.txt HTTP/1.1", 405},
      {"BREW /hello.txt HTTP/1.1", 405},
      {"GETTINGLONG /hello.txt HTTP/1.1", 405},
      {"GET /hello.txt", 400},
      {"GET /hello.txt FTP/1.0", 400},
      {"GET /hello.txt HTTP/x", 400},
      {"GET /hello.txt HTTP/nan", 400},
      {"GET /hello.txt HTTP/-1.0", 400},
      {"GET /" + std::string(300, 'a') + " HTTP/1.1", 404},  // looked up cut to 255 characters
  };
  for (const auto& c : cases) {
    Response r = Run({c.line});
    EXPECT_EQ(r.status, c.status) << c.line;
    // The answer starts with HTTP/1.1 even where the request's version was absent or unreadable,
    // as with "HTTP/x" or "FTP/1.0".
    EXPECT_TRUE(r.head.rfind("HTTP/1.1 ", 0) == 0) << r.head;
    // "outside" is the content of the sibling's leak.txt; it must not show up whatever the status
    // is.
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
  // A message without any line at all must be answered too, not read past the end of an empty
  // list.
  EXPECT_EQ(Run({}).status, 400);
}

TEST_F(MessageTest, ErrorsCarryTheBuiltInPageExceptBelowHttp10) {
  Response r = Run({"PUT /x HTTP/1.1"});
  // The page is compared byte for byte, so a change to its wording or white space has to be made
  // here as well.
  EXPECT_EQ(r.body,
            "<html>\n\t<head>\n\t\t<title>Error Page 405</title>\n\t</head>\n\t<body>\n\t\t<h1>405 - Method Not "
            "Allowed</h1>\n\t\t<p>The requested URL does not exist</p>\n\t</body>\n</html>");
  EXPECT_TRUE(r.Has("Content-Type: text/html"));
  EXPECT_TRUE(r.Has("Content-Length: " + std::to_string(r.body.size())));
  // A version below 1.0 still gets a status line, carrying the request's own version, but the
  // error page is left out.
  Response old = Run({"GET /missing HTTP/0.9"});
  EXPECT_EQ(old.status, 404);
  EXPECT_TRUE(old.head.rfind("HTTP/0.9 404 Not Found\r\n", 0) == 0) << old.head;
  EXPECT_EQ(old.body, "");
}

TEST_F(MessageTest, ConfiguredPhraseAndErrorPageReplaceTheBuiltInOnes) {
  WriteFile(root_ + "/404.txt", std::string(10000, 'p'));
  config_->phrase_404 = "Gone Fishing";
  config_->error_page_404 = root_ + "/404.txt";
  Response r = Get("/missing.html");
  EXPECT_TRUE(r.head.rfind("HTTP/1.1 404 Gone Fishing\r\n", 0) == 0) << r.head;
  EXPECT_EQ(r.body, std::string(10000, 'p'));
  // The configured page is a .txt file, yet it is sent as text/html: the type of an error page
  // does not follow its file name.
  EXPECT_TRUE(r.Has("Content-Type: text/html"));
  EXPECT_TRUE(r.Has("Content-Length: 10000"));
  // A configured page that can't be read does not bring the built-in one back. The body is empty
  // and the length says 0, so the client does not wait for more.
  config_->error_page_404 = root_ + "/no-such-page.html";
  r = Get("/missing.html");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.Has("Content-Length: 0"));
}

// The file exists and would give 200 otherwise, so the Expect check wins over serving it. The
// header's name is matched in any case and its value plays no part, not even the standard
// 100-continue.
TEST_F(MessageTest, AnyExpectHeaderIsAnswered417) {
  EXPECT_EQ(Get("/hello.txt", {"Expect: 100-continue"}).status, 417);
  EXPECT_EQ(Get("/hello.txt", {"expect: something"}).status, 417);
}

TEST_F(MessageTest, KeepAliveFollowsVersionAndConnectionHeader) {
  // Two results are compared here: the Connection header the client sees, and the flag that
  // GetKeepAlive returns. HTTP/1.0 closes unless the client asks to keep the connection, while
  // HTTP/1.1 announces Keep-Alive unless told to close.
  bool keep = true;
  Response r = Run({"GET /hello.txt HTTP/1.0"}, "", &keep);
  EXPECT_TRUE(r.Has("Connection: close"));
  EXPECT_FALSE(keep);
  r = Run({"GET /hello.txt HTTP/1.1", "Connection: TE"}, "", &keep);
  EXPECT_TRUE(r.Has("Connection: Keep-Alive"));
  EXPECT_FALSE(keep);  // answered Keep-Alive, closed all the same
  r = Run({"GET /hello.txt HTTP/1.0", "Connection: keep-alive"}, "", &keep);
  EXPECT_TRUE(keep);
  r = Run({"GET /hello.txt HTTP/1.1", "Connection: close"}, "", &keep);
  EXPECT_TRUE(r.Has("Connection: close"));
  // The colon matters: it looks for the header of that name, not for the value in "Connection:
  // Keep-Alive".
  EXPECT_FALSE(r.head.find("Keep-Alive:") != std::string::npos);
  // Turning keep-alive off in the configuration overrides the HTTP/1.1 default, with no Connection
  // header in the request.
  config_->global_->keep_alive = 0;
  r = Run({"GET /hello.txt HTTP/1.1"});
  EXPECT_TRUE(r.Has("Connection: close"));
}

TEST_F(MessageTest, BasicAuthenticationGoodBadAndMissing) {
  std::string good, bad, domain;
  char enc[128];
  size_t n;
  // The lengths leave out the literal's NUL: "admin:s3cret" is 5 + 1 + 6 = 12. The buffer is used
  // again for the next credentials, so each result is copied into a string first.
  encode_base64("admin:s3cret", 12, enc, sizeof enc, &n);
  good = enc;
  encode_base64("admin:wrong", 11, enc, sizeof enc, &n);
  bad = enc;
  encode_base64("corp/admin:s3cret", 17, enc, sizeof enc, &n);
  domain = enc;

  Response ok = Get("/private.bin", {"Authorization: Basic " + good});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "secret bytes");

  // In order: no header, a wrong password, characters outside base64, a scheme with nothing after
  // it, the right credentials under another scheme, and a user name with a domain in front. They
  // all get the same 401 and challenge, so the answer does not tell which part was wrong.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {}, {"Authorization: Basic " + bad}, {"Authorization: Basic !!!!"}, {"Authorization: Basic"},
           {"Authorization: Digest " + good}, {"Authorization: Basic " + domain}}) {
    Response r = Get("/private.bin", extra);
    EXPECT_EQ(r.status, 401) << (extra.empty() ? "none" : extra[0]);
    EXPECT_TRUE(r.head.rfind("HTTP/1.1 401 Unauthorized\r\n", 0) == 0);
    // The two spaces after "Basic" belong to the expected text, as Has compares exactly.
    EXPECT_TRUE(r.Has("WWW-Authenticate: Basic  realm=\"Test Realm\"")) << r.head;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_NE(r.body.find("401 - Unauthorized"), std::string::npos);
  }
  // The domain case runs last in the loop, so the configuration still holds the "corp" that was
  // split from "corp/admin".
  EXPECT_EQ(config_->last_domain, "corp");
}

TEST_F(MessageTest, BasicCredentialsWithANulByteAreRefused) {
  // "admin:s3cret\0tail" must not pass as the password "s3cret".
  std::string raw("admin:s3cret\0tail", 17);
  char enc[64];
  size_t n;
  // Encoded by size, because a length taken with strlen would stop at the NUL. The raw text is 12
  // + 1 + 4 = 17 bytes.
  encode_base64(raw.data(), raw.size(), enc, sizeof enc, &n);
  PAuthenHandle h = nullptr;
  // Starts at a value other than 0, so the check below proves that Authenticate set it.
  size_t out_len = 7;
  EXPECT_FALSE(gTheBasicAuthenticator.Authenticate(&h, enc, strlen(enc), nullptr, out_len, config_));
  EXPECT_EQ(out_len, 0u);
  // A refused login still hands out a handle, and the caller has to release it with FreeHandle.
  ASSERT_NE(h, nullptr);
  gTheBasicAuthenticator.FreeHandle(h);
  // The same credentials once more as a whole request, to show that the header path refuses them
  // too.
  EXPECT_EQ(Get("/private.bin", {std::string("Authorization: Basic ") + enc}).status, 401);
}

TEST_F(MessageTest, SecretComparisonMatchesExactTextsOnly) {
  EXPECT_TRUE(CServerConfigBase::SecretEquals("s3cret", "s3cret"));
  EXPECT_TRUE(CServerConfigBase::SecretEquals("", ""));
  // Near misses: a prefix, one character more, another case, nothing at all, and a difference in
  // the first character only.
  for (const char* other : {"s3cre", "s3cret!", "S3cret", "", "x3cret"})
    EXPECT_FALSE(CServerConfigBase::SecretEquals("s3cret", other)) << other;
  // A null secret does not equal the empty text, so a secret that was never set can't be met by
  // sending an empty one.
  EXPECT_FALSE(CServerConfigBase::SecretEquals(nullptr, ""));
}

TEST_F(MessageTest, RootServesTheFirstDefaultPageThatExists) {
  // The names are tried in order and one that does not exist is passed over. When none is left, as
  // further down, the root answers 500 and not 404.
  config_->default_pages = {"missing.html", "index.html"};
  Response r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>index</p>");
  EXPECT_TRUE(r.Has("Content-Type: text/html"));
  config_->default_pages = {"missing.html"};
  EXPECT_EQ(Get("/").status, 500);
}

TEST_F(MessageTest, AuthorizationMethodKeywords) {
  AuthorizationMethodValues v = AUTH_METHOD_NONE;
  EXPECT_TRUE(CServerConfigBase::textToAuthorizationMethod("BASIC", &v));
  EXPECT_EQ(v, AUTH_METHOD_BASIC);
  EXPECT_TRUE(CServerConfigBase::textToAuthorizationMethod("vemora_serverauth", &v));
  EXPECT_EQ(v, AUTH_METHOD_SERVER);
  // An unknown keyword returns false and leaves the earlier value in place, so v still holds the
  // server method.
  EXPECT_FALSE(CServerConfigBase::textToAuthorizationMethod("digest", &v));
  EXPECT_EQ(v, AUTH_METHOD_SERVER);
  EXPECT_FALSE(CServerConfigBase::textToAuthorizationMethod("none", nullptr));
  // Server authentication without an object: every request is 500.
  config_->global_->authorization = AUTH_METHOD_SERVER;
  EXPECT_EQ(Get("/hello.txt").status, 500);
  // The configured method applies to /hello.txt as well, which the other tests read without
  // credentials. The challenge is the bare scheme name, with no realm.
  config_->global_->authorization = AUTH_METHOD_NTLM;
  Response r = Get("/hello.txt");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.Has("WWW-Authenticate: NTLM")) << r.head;
}

// CaptureScript is a plain function whose arguments carry nothing of the test's own, so what it
// saw comes back through these globals. They describe the latest script run only.
std::map<std::string, std::string> g_env;
std::string g_body_seen;

// Takes the place of the script engine. It records the environment, reads part of the body through
// the callback, then sends two headers and ten bytes of output. The status it reports depends on
// the header mode, so a 201 in the response shows that HEADER_MODE_SCRIPT was passed in.
const char* CaptureScript(const char*, ScriptReadFn read, void* rctx, ScriptWriteFn write, void* wctx,
                          ScriptHeaderFn header, void* hctx, char** envp, int* status, _header_mode mode) {
  g_env.clear();
  for (char** e = envp; *e; ++e) {
    std::string s(*e);
    // Splits at the first '=' only: "QUERY_STRING=x=1&y" has to give the value "x=1&y".
    size_t eq = s.find('=');
    g_env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  char buf[64] = {};
  // Takes 5 of the 9 body bytes, "abcde". Four are left, so the request for 50 below fails instead
  // of returning a short count. In the run without a body n is not positive, and the text seen
  // becomes empty.
  ssize_t n = read(rctx, buf, 5);
  g_body_seen = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  EXPECT_EQ(read(rctx, buf, 50), -1);  // fewer bytes left than asked: nothing taken
  // Headers are passed without a line end, with their exact length; the CRLF that Has looks for is
  // added on the other side.
  header(hctx, "Content-Type: text/x-test", 25);
  header(hctx, "X-Script: yes", 13);
  write(wctx, "script out", 10);
  *status = mode == HEADER_MODE_SCRIPT ? 201 : 500;
  return nullptr;
}

TEST_F(MessageTest, ScriptsGetTheCgiEnvironmentWithoutCredentials) {
  config_->executor = CaptureScript;
  // No q.php exists under the root: the request reaches the executor without the file being there.
  Response r = Run({"POST /q.php?x=1&y HTTP/1.1", "Host: h.example:8080", "Content-Type: text/plain",
                    "Content-Length: 9", "Authorization: Basic YWRtaW46czNjcmV0", "Proxy: http://evil:1/",
                    "Proxy-Authorization: Basic cHJveHk6cGFzcw==", "X-Custom-Header:  v1"},
                   "abcdefghi");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "script out");
  EXPECT_TRUE(r.Has("Content-Type: text/x-test"));
  EXPECT_TRUE(r.Has("X-Script: yes"));
  EXPECT_TRUE(r.Has("Content-Length: 10"));
  EXPECT_EQ(g_body_seen, "abcde");
  // SERVER_NAME loses the port, whereas HTTP_HOST keeps it. The HTTP_ variables also keep the
  // blanks after the colon, while CONTENT_TYPE and CONTENT_LENGTH come without them.
  // PATH_TRANSLATED repeats the URL path; the path on disk is in SCRIPT_FILENAME.
  const std::pair<const char*, const char*> expected[] = {
      {"SCRIPT_NAME", "/q.php"},        {"PATH_TRANSLATED", "/q.php"}, {"QUERY_STRING", "x=1&y"},
      {"SERVER_NAME", "h.example"},     {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "9"},
      {"REQUEST_METHOD", "POST"},       {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", "tolva_httpd 1.0.0"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"HTTP_X_CUSTOM_HEADER", "  v1"}, {"HTTP_HOST", " h.example:8080"},
  };
  for (auto& [k, v] : expected) EXPECT_EQ(g_env[k], v) << k;
  EXPECT_EQ(g_env["SCRIPT_FILENAME"], root_ + "/q.php");
  EXPECT_EQ(g_env["DOCUMENT_ROOT"], root_);
  // Uses count, since operator[] would add the missing name as an empty entry.
  EXPECT_EQ(g_env.count("HTTP_AUTHORIZATION"), 0u);
  // Many HTTP client libraries take their proxy from the HTTP_PROXY variable, so a Proxy header in
  // a request must not be able to set it.
  EXPECT_EQ(g_env.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(g_env.count("HTTP_PROXY_AUTHORIZATION"), 0u);
  r = Run({"GET /q.php HTTP/1.1", "Host: plainhost"});
  EXPECT_EQ(g_env["SERVER_NAME"], "plainhost");
  EXPECT_EQ(g_env["QUERY_STRING"], "");
}

// ------------------------------------------------------------- framing

TEST(Framing, FramesWholeRequestsAndLeavesPipelinedBytes) {
  buffer_t* in = BufferInit(0);
  buffer_t* body = BufferInit(0);
  struct_list* lines = ListInit("requestHeader", free);
  auto feed = [&](const std::string& s) { BufferCat(in, s.data(), s.size()); };

  // The blank line that ends the head has not arrived, so nothing is handed on and the bytes stay
  // in the buffer for the next call.
  feed("GET /a HTTP/1.1\r\nHost: x\r\n");
  EXPECT_FALSE(ParseHeader(in, lines, body));
  EXPECT_EQ(ListSize(lines), 0u);
  feed("\r\nGET /b HTTP/1.1\n\n");
  ASSERT_TRUE(ParseHeader(in, lines, body));
  // Just the first request is taken, though the second is already in the buffer. The next call
  // replaces these lines instead of adding to them.
  EXPECT_EQ(ListSize(lines), 2u);
  EXPECT_STREQ(static_cast<char*>(ListIteratorValue(ListFirst(lines))), "GET /a HTTP/1.1");
  ASSERT_TRUE(ParseHeader(in, lines, body));  // the pipelined one, line feeds alone
  EXPECT_STREQ(static_cast<char*>(ListIteratorValue(ListFirst(lines))), "GET /b HTTP/1.1");
  EXPECT_EQ(in->length, 0u);

  feed("POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcd");
  EXPECT_FALSE(ParseHeader(in, lines, body));  // the body is not whole yet
  // The first two bytes complete the six of the body; "GET" belongs to the next request and must
  // stay in the input.
  feed("efGET");
  ASSERT_TRUE(ParseHeader(in, lines, body));
  EXPECT_EQ(std::string(BufferString(body), body->length), "abcdef");
  EXPECT_EQ(std::string(BufferString(in), in->length), "GET");

  ListFree(lines);
  BufferFree(in);
  BufferFree(body);
}

// Each request head as the shared reader frames it: the lines handed on are
// the parsed ones ("name: value"), a length in any case frames the body, a
// framing name written with '_' is dropped, and what cannot be framed is
// refused rather than read one way here and another way by a front end.
TEST(Framing, FramesByTheParsedHeadOrRefusesIt) {
  struct Case {
    const char* name;
    std::string input;
    HttpFrameResult want;
    std::vector<std::string> lines;  // when complete
    std::string body;
    std::string rest;
  };
  // Repeated lengths are accepted when they agree: "2" and "2, 2" both mean 2, so "ab" is the body
  // and "c" stays. A dropped Content_Length frames nothing, which leaves its "abc" in the input.
  // Lengths that are too large are refused from the head alone, before a body byte arrives.
  // Chunked coding has a result of its own, even beside a length, while a coding that does not end
  // in chunked is a bad head.
  const Case cases[] = {
      {"length in lower case", "POST /p HTTP/1.1\r\ncontent-length: 4\r\n\r\nabcdGET", HTTP_FRAME_COMPLETE,
       {"POST /p HTTP/1.1", "content-length: 4"}, "abcd", "GET"},
      {"equal lengths", "POST /p HTTP/1.1\r\nContent-Length: 2\r\nCONTENT-LENGTH: 2, 2\r\n\r\nabc", HTTP_FRAME_COMPLETE,
       {"POST /p HTTP/1.1", "Content-Length: 2", "CONTENT-LENGTH: 2, 2"}, "ab", "c"},
      {"white space around values", "GET / HTTP/1.1\r\nX-A:   v  \r\nX-B:\r\n\r\n", HTTP_FRAME_COMPLETE,
       {"GET / HTTP/1.1", "X-A: v", "X-B: "}, "", ""},
      {"look-alike length dropped", "POST / HTTP/1.1\r\nContent_Length: 3\r\nHost: h\r\n\r\nabc", HTTP_FRAME_COMPLETE,
       {"POST / HTTP/1.1", "Host: h"}, "", "abc"},
      {"empty head", "\r\nGET", HTTP_FRAME_COMPLETE, {}, "", "GET"},
      {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 6\r\n\r\nabcdef",
       HTTP_FRAME_BAD_HEAD, {}, "", ""},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nrest", HTTP_FRAME_BAD_HEAD, {}, "", ""},
      {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nrest", HTTP_FRAME_BAD_HEAD, {}, "", ""},
      {"length beyond any number", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HTTP_FRAME_BODY_TOO_LARGE, {}, "", ""},
      {"length beyond the bound", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", HTTP_FRAME_BODY_TOO_LARGE,
       {}, "", ""},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", HTTP_FRAME_CODING,
       {}, "", ""},
      {"chunked beside a length", "POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: chunked\r\n\r\n",
       HTTP_FRAME_CODING, {}, "", ""},
      {"coding that is not chunked last", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HTTP_FRAME_BAD_HEAD,
       {}, "", ""},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", HTTP_FRAME_BAD_HEAD, {}, "", ""},
      {"folded line", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", HTTP_FRAME_BAD_HEAD, {}, "", ""},
      {"space before colon", "GET / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", HTTP_FRAME_BAD_HEAD, {}, "", ""},
      // A first line that is no request line goes to the message layer, which
      // answers it 400, with the head framed by the fields that follow.
      {"no request line", "GARBAGE\r\nContent-Length: 2\r\n\r\nabX", HTTP_FRAME_COMPLETE,
       {"GARBAGE", "Content-Length: 2"}, "ab", "X"},
      {"no version", "GET /\n\n", HTTP_FRAME_COMPLETE, {"GET /"}, "", ""},
      {"bare CR in the first line", "GET /\rx HTTP/1.1\r\n\r\n", HTTP_FRAME_BAD_HEAD, {}, "", ""},
      {"differing lengths after no request line", "GARBAGE\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       HTTP_FRAME_BAD_HEAD, {}, "", ""},
  };
  for (const Case& c : cases) {
    buffer_t* in = BufferInit(0);
    buffer_t* body = BufferInit(0);
    struct_list* lines = ListInit("requestHeader", free);
    BufferCat(in, c.input.data(), c.input.size());
    EXPECT_EQ(ParseHeaderBounded(in, lines, body), c.want) << c.name;
    if (c.want == HTTP_FRAME_COMPLETE) {
      std::vector<std::string> got;
      for (list_item* it = ListFirst(lines); it; it = ListIteratorNext(it))
        got.emplace_back(static_cast<char*>(ListIteratorValue(it)));
      EXPECT_EQ(got, c.lines) << c.name;
      EXPECT_EQ(std::string(BufferString(body), body->length), c.body) << c.name;
      EXPECT_EQ(std::string(BufferString(in), in->length), c.rest) << c.name;
    } else {
      // A refusal hands on neither lines nor body, so a caller can't act on half a request.
      EXPECT_EQ(ListSize(lines), 0u) << c.name;
      EXPECT_EQ(body->length, 0u) << c.name;
    }
    ListFree(lines);
    BufferFree(in);
    BufferFree(body);
  }
}

TEST(Framing, BoundsHeaderBlock) {
  buffer_t* in = BufferInit(0);
  buffer_t* body = BufferInit(0);
  struct_list* lines = ListInit("requestHeader", free);
  // This head never ends. It has to be refused by its size, or the reader would keep waiting for
  // more input without limit.
  std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(HTTPD_MAX_HEADER_BYTES, 'a');
  BufferCat(in, endless.data(), endless.size());
  EXPECT_EQ(ParseHeaderBounded(in, lines, body), HTTP_FRAME_HEADER_TOO_LARGE);
  BufferClear(in);
  // Many short lines instead of one long one, and this time the closing blank line is there: a
  // complete head is refused as well when it is over the bound.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() <= HTTPD_MAX_HEADER_BYTES) many += "X-Filler: 0123456789\r\n";
  many += "\r\n";
  BufferCat(in, many.data(), many.size());
  EXPECT_EQ(ParseHeaderBounded(in, lines, body), HTTP_FRAME_HEADER_TOO_LARGE);
  ListFree(lines);
  BufferFree(in);
  BufferFree(body);
}

}  // namespace
