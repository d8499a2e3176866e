// Request-URI parsing, request-line building, header stripping and
// completion, the block-page template and the credential filter of debug
// lines of the HTTP agent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/http1.h"
#include "endpoint.h"
#include "httpaux.h"
#include "redact.h"

namespace {

std::string str(const buffer* b) { return http_str(b); }

void set(buffer* b, const char* s) {
  BufferClear(b);
  http_cats(b, s);
}

struct Slot {
  http_connection c{};
  Slot() { http_connection_init(&c, 0); }
  ~Slot() { http_connection_deinit(&c); }
};

struct Settings {
  Settings() {
    memset(&setup, 0, sizeof setup);
    setup.parent_addr = const_cast<char*>("");
    setup.tunnel_ports = const_cast<char*>("");
  }
  ~Settings() { memset(&setup, 0, sizeof setup); }
};

TEST(HttpUri, PartsOfRequestUris) {
  Settings s;
  struct Case {
    const char* uri;
    int transparent;
    int ftp;
    const char* authority;
    const char* path;
    const char* host;
    int port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://127.0.0.1:81/a", 0, 0, "127.0.0.1:81", "/a", "127.0.0.1", 81, "", ""},
      {"HTTP://127.0.0.1/a?b", 0, 0, "127.0.0.1", "/a?b", "127.0.0.1", 80, "", ""},
      {"/a", 0, 0, "", "/a", "", 80, "", ""},
      {"127.0.0.1:443", 0, 0, "127.0.0.1:443", "", "127.0.0.1", 443, "", ""},
      {"ftp://u:p:w@127.0.0.1:2121/dir/f", 0, 1, "127.0.0.1:2121", "/dir/f", "127.0.0.1", 21, "u", "p:w"},
      {"FTP://anon@127.0.0.1/", 0, 1, "127.0.0.1", "/", "127.0.0.1", 21, "anon", ""},
      // A transparent connection keeps its original destination.
      {"http://10.9.9.9:99/x", 1, 0, "10.9.9.9:99", "/x", "", 80, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.uri);
    Slot slot;
    http_connection_ctl* ctl = slot.c.ctl;
    ctl->transparent = k.transparent;
    set(ctl->request_uri, k.uri);
    http_parse_init_request_line(ctl);
    EXPECT_EQ(ctl->ftp, k.ftp);
    EXPECT_EQ(str(ctl->authority), k.authority);
    EXPECT_EQ(str(ctl->path), k.path);
    EXPECT_EQ(str(ctl->host), k.host);
    EXPECT_EQ(ctl->port, k.port);
    EXPECT_EQ(str(ctl->ftp_user), k.user);
    EXPECT_EQ(str(ctl->ftp_password), k.password);
    EXPECT_EQ(str(ctl->dst_addr), std::string(k.host).empty() ? "" : "127.0.0.1");
  }
}

// A later request on the same connection takes nothing from an earlier
// one: not its port, not its FTP password.
TEST(HttpUri, LaterRequestsTakeNothingFromEarlierOnes) {
  Settings s;
  struct {
    const char* first;
    const char* second;
    int port;
    const char* user;
    const char* password;
    const char* dst_addr;  // the second request's host address
  } cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1/b", 80, "", "", "127.0.0.1"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.2/b", 80, "", "", "127.0.0.2"},
      {"http://127.0.0.2/a", "http://127.0.0.1:8080/b", 8080, "", "", "127.0.0.1"},
      {"ftp://joe:secret@127.0.0.1/a", "ftp://ann@127.0.0.1/b", 21, "ann", "", "127.0.0.1"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.second);
    Slot slot;
    http_connection_ctl* ctl = slot.c.ctl;
    set(ctl->request_uri, k.first);
    http_parse_init_request_line(ctl);
    set(ctl->request_uri, k.second);
    http_parse_init_request_line(ctl);
    EXPECT_EQ(ctl->port, k.port);
    EXPECT_EQ(str(ctl->ftp_user), k.user);
    EXPECT_EQ(str(ctl->ftp_password), k.password);
    EXPECT_EQ(str(ctl->dst_addr), k.dst_addr);
  }
}

TEST(HttpRequestLine, FormsByParentAndMode) {
  Settings s;
  struct Case {
    const char* parent;
    int transparent;
    const char* method;
    const char* uri;
    const char* line;
    const char* url;
  } cases[] = {
      {"", 0, "GET", "http://127.0.0.1:8080/x", "GET /x HTTP/1.1\r\n", "127.0.0.1:8080/x"},
      {"proxy", 0, "GET", "http://127.0.0.1:8080/x", "GET http://127.0.0.1:8080/x HTTP/1.1\r\n", "127.0.0.1:8080/x"},
      {"proxy", 0, "CONNECT", "127.0.0.1:443", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n", "127.0.0.1:443"},
      {"", 0, "GET", "http://127.0.0.1", "GET / HTTP/1.1\r\n", "127.0.0.1:80/"},
      {"", 1, "GET", "http://h.example/x", "GET http://h.example/x HTTP/1.1\r\n", "10.1.1.1:80/x"},
      {"", 1, "GET", "/x", "GET /x HTTP/1.1\r\n", "10.1.1.1:80/x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    setup.parent_addr = const_cast<char*>(k.parent);
    setup.parent_port = k.parent[0] ? 3128 : 0;
    Slot slot;
    http_connection_ctl* ctl = slot.c.ctl;
    ctl->transparent = k.transparent;
    if (k.transparent) {
      set(ctl->host, "10.1.1.1");
      ctl->port = 80;
    }
    set(ctl->request_uri, k.uri);
    set(slot.c.client->msg->method, k.method);
    set(slot.c.client->msg->version, "HTTP/1.1");
    http_parse_init_request_line(ctl);
    http_provide_init_request_line(ctl, slot.c.client);
    EXPECT_EQ(str(slot.c.client->msg->output_header), k.line);
    EXPECT_EQ(str(slot.c.client->msg->url), k.url);
  }
}

TEST(HttpHeader, StripListRemovesNamedFieldsOnly) {
  Settings s;
  Slot slot;
  http_endpoint* ep = slot.c.server;
  const std::string head =
      "HTTP/1.1 200 OK\r\nHost: a\r\nConnection: close, Keep-Alive\r\nKeep-Alive: 300\r\nRange: bytes=1-\r\n"
      "Range-X: 2\r\nX-Other:  1 \r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n";
  http1_reader* r = ep->msg->reader;
  r->head.kind = HTTP1_RESPONSE;
  http1_reader_reset(r);
  size_t used = 0;
  ASSERT_EQ(http1_read(r, head.data(), head.size(), &used), HTTP1_DONE);
  // Names match whole, in any case; an empty item (from an empty
  // Connection header) names nothing. Values go as parsed.
  set(ep->msg->strip_list, "connection,close, keep-alive ,,range,");
  http_provide_header_stripped(ep);
  EXPECT_EQ(str(ep->msg->output_header),
            "HTTP/1.1 200 OK\r\nHost: a\r\nRange-X: 2\r\nX-Other: 1\r\nContent-Length: 5\r\n"
            "Transfer-Encoding: chunked\r\n");

  // Passed through, every field goes but a length beside codings.
  BufferClear(ep->msg->output_header);
  ep->ctl->pass_through = 1;
  http_provide_header_stripped(ep);
  EXPECT_EQ(str(ep->msg->output_header),
            "HTTP/1.1 200 OK\r\nHost: a\r\nConnection: close, Keep-Alive\r\nKeep-Alive: 300\r\n"
            "Range: bytes=1-\r\nRange-X: 2\r\nX-Other: 1\r\nTransfer-Encoding: chunked\r\n");
}

TEST(HttpHeader, CompletionLines) {
  Settings s;
  struct Case {
    endpoint_type side;
    int version, close, proxy_close;
    const char* te;
    long length;
    const char* expected;
  } cases[] = {
      {ENDPOINT_SERVER, 0, 1, 0, "", 10, "Proxy-Connection: keep-alive\r\nContent-Length: 10\r\n\r\n"},
      {ENDPOINT_SERVER, 0, 1, 1, "", -1, "\r\n"},
      {ENDPOINT_SERVER, 1, 1, 1, "chunked", 10, "Proxy-Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {ENDPOINT_SERVER, 1, 1, 0, "", 0, "Connection: close\r\nContent-Length: 0\r\n\r\n"},
      {ENDPOINT_SERVER, -1, 1, 1, "", 5, "Content-Length: 5\r\n\r\n"},
      {ENDPOINT_CLIENT, 1, 0, 1, "", -1, "Connection: close\r\n\r\n"},
      {ENDPOINT_CLIENT, 0, 1, 1, "", 3, "Content-Length: 3\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    Slot slot;
    http_endpoint* ep = k.side == ENDPOINT_CLIENT ? slot.c.client : slot.c.server;
    slot.c.ctl->client_version = k.version;
    slot.c.ctl->close = k.close;
    slot.c.ctl->proxy_close = k.proxy_close;
    set(ep->msg->transfer_encoding, k.te);
    ep->msg->content_length = k.length;
    http_provide_header_complete(slot.c.ctl, ep);
    EXPECT_EQ(str(ep->msg->output_header), k.expected);
  }
  Slot slot;
  http_endpoint* ep = slot.c.server;
  slot.c.ctl->client_version = 1;
  set(ep->msg->content_type, "text/html");
  set(ep->msg->content_encoding, "gzip");
  http_provide_header_complete(slot.c.ctl, ep);
  EXPECT_EQ(str(ep->msg->output_header), "Content-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n");
}

TEST(HttpTexts, TemplateEscapesAndProtocolVersions) {
  struct {
    const char* tmpl;
    const char* log;
    const char* expected;
  } templates[] = {
      {"<p>%log%</p>", "row<br>", "<p>row<br></p>"},
      {"100%% %other% %log%", nullptr, "100% %other% "},
      {"plain\\n", "x", "plain\n"},
  };
  for (auto& t : templates) {
    buffer* b = http_tmpfile_template_format(t.tmpl, t.log);
    EXPECT_EQ(str(b), t.expected);
    BufferFree(b);
  }
  buffer* e = http_buffer_new();
  http_html_escape(e, "a<b & \"c\">");
  EXPECT_EQ(str(e), "a&lt;b &amp; &quot;c&quot;&gt;");
  BufferFree(e);

  struct {
    const char* text;
    int expected;
  } versions[] = {{"HTTP/1.1", 1}, {"HTTP/2.3", 1}, {"HTTP/1.0", 0}, {"HTTP/0.9", 0}, {"", 0},
                  {"FTP/1.0", -1}, {"HTTP/x", -1}, {"http/1.1", -1}};
  for (auto& v : versions) EXPECT_EQ(http_test_proto_type(v.text), v.expected) << v.text;
}

TEST(HttpTexts, NoticeReplyCarriesItsLength) {
  buffer* b = http_buffer_new();
  http_reply_not_allowed(b);
  std::string reply = str(b);
  size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body = reply.substr(head_end + 4);
  EXPECT_EQ(reply.substr(0, head_end + 4),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\nAllow: GET,HEAD,POST,PUT,DELETE,CONNECT\r\n\r\n");
  EXPECT_NE(body.find("CONNECT(restricted ports). <br></td>"), std::string::npos);
  BufferFree(b);
}

TEST(HttpRedact, CredentialsLeaveDebugText) {
  EXPECT_EQ(http_redact("GET ftp://user:secret@host/x HTTP/1.1\r\nAuthorization: Basic Zm9v\r\n"
                        "proxy-authorization: Basic YmFy\r\nX: ok\r\n"),
            "GET ftp://user:***@host/x HTTP/1.1\r\nAuthorization: ***\r\nproxy-authorization: ***\r\nX: ok\r\n");
  EXPECT_EQ(http_redact("GET http://host/a@b HTTP/1.1"), "GET http://host/a@b HTTP/1.1");
  // The FTP gateway's login lines, also inside a larger piece.
  EXPECT_EQ(http_redact("USER bob\r\nPASS hunter2\r\nacct x y\r\nPASSIVE\r\n"),
            "USER bob\r\nPASS ***\r\nacct ***\r\nPASSIVE\r\n");
}

TEST(HttpFraming, ChunkedOnlyAsLastCodingAndInterimAnswers) {
  struct {
    const char* te;
    bool chunked;
  } codings[] = {{"chunked", true},      {"Chunked", true},       {"gzip, chunked", true}, {"gzip,chunked ", true},
                 {"chunked;x=1", true},  {"gzip", false},         {"chunked, gzip", false}, {"", false},
                 {"xchunked", false},    {"chunked2", false}};
  for (auto& k : codings) EXPECT_EQ(http_te_chunked(k.te), k.chunked) << k.te;
  for (const char* s : {"100", "102", "103", "199"}) EXPECT_TRUE(http_status_interim(s)) << s;
  for (const char* s : {"101", "200", "1", "1000", ""}) EXPECT_FALSE(http_status_interim(s)) << s;
}

}  // namespace

namespace {

TEST(HttpFtpPage, ParentAndEntryRows) {
  struct {
    const char* path;
    const char* parent;
  } cases[] = {{"/", "/"}, {"", "/"}, {"/a", "/"}, {"/a/", "/"}, {"/a/b", "/a/"}, {"/a/b/", "/a/"},
               {"/a/b/c.txt", "/a/b/"}};
  for (auto& k : cases) {
    buffer* b = http_buffer_new();
    http_ftp_html_add_dir_parent(b, k.path);
    EXPECT_EQ(std::string(http_str(b)), std::string("<tr><td><a href=\"") + k.parent + "\">Parent directory</a></td></tr>")
        << k.path;
    BufferFree(b);
  }
  buffer* b = http_buffer_new();
  http_ftp_html_add_dir(b, "/pub", "a&b<c>\r\n");
  EXPECT_EQ(std::string(http_str(b)), "<tr><td><a href=\"/pub/a&amp;b&lt;c&gt;\r\n\">a&amp;b&lt;c&gt;\r\n</a></td></tr>");
  BufferFree(b);
}

}  // namespace
