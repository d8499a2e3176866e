// The HTTP phase machine on canned input: bodies by length, chunked
// bodies fed one byte at a time, responses paired with their requests
// through the FIFOs, bodiless responses, the requests refused locally and
// what is left of the input for the next message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "endpoint.h"
#include "httpaux.h"
#include "platform/file.h"
#include "platform/list.h"
#include "agent/urlcache.h"

namespace {

std::string str(const buffer* b) { return http_str(b); }

struct Fixture : ::testing::Test {
  http_connection c{};
  int counts[1] = {0};
  int accepts[1] = {0};
  void SetUp() override {
    memset(&setup, 0, sizeof setup);
    setup.parent_addr = const_cast<char*>("");
    setup.tunnel_ports = const_cast<char*>("443:563");
    setup.http_template_notscanned = const_cast<char*>("NS[%log%]");
    setup.http_template_infected = const_cast<char*>("IN[%log%]");
    setup.num_thrd = 1;
    ug_http_conns_count = counts;
    ug_http_conn_accept = accepts;
    ug_http_conns_max_count = 1;
    http_urlb_cache_setup(0, 0, "/tmp");
    http_urlb_cache_create();
    http_connection_init(&c, 0);
    c.ctl->in_use = 1;
  }
  void TearDown() override {
    http_connection_deinit(&c);
    http_urlb_cache_destroy();
    memset(&setup, 0, sizeof setup);
  }
  // Feeds bytes as the loop does (all at once, or one byte per read).
  int feed(http_endpoint* ep, const std::string& bytes, bool bytewise = false) {
    int r = 0;
    if (!bytewise) {
      http_cat(ep->ctl->input, bytes.data(), bytes.size());
      return http_connection_handle_fd(c.ctl, ep, c.ftp);
    }
    for (char ch : bytes) {
      http_cat(ep->ctl->input, &ch, 1);
      r = http_connection_handle_fd(c.ctl, ep, c.ftp);
      if (r) return r;
    }
    return r;
  }
  std::string spool(http_endpoint* ep) {
    int fd = qvn_file_fileno(ep->tmpfile->file);
    std::string out(4096, '\0');
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
  }
  // A fresh slot already connected to the origin of the requests, so that
  // their bodies are read at once.
  void reopen() {
    http_connection_close(&c);
    c.ctl->in_use = 1;
    http_cats(c.ctl->connected_host, "127.0.0.1");
    c.ctl->connected_port = 8080;
  }
  void push_request(const char* url, const char* method) {
    ListAppend(c.ctl->source_uri, strdup(url));
    ListAppend(c.ctl->method, strdup(method));
    ListAppend(c.ctl->xff, strdup(""));
    c.client->ctl->message_count++;
  }
};

TEST_F(Fixture, RequestBodyByLengthIsSpooledAndTheRestStays) {
  std::string req =
      "POST http://127.0.0.1:8080/up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-Forwarded-For: 1.2.3.4\r\n"
      "X-Forwarded-For: 5.6.7.8\r\n\r\nhelloGET http://127.0.0.1:8080/next HTTP/1.1\r\n";
  http_cats(c.ctl->connected_host, "127.0.0.1");
  c.ctl->connected_port = 8080;
  EXPECT_EQ(feed(c.client, req), 0);
  EXPECT_EQ(spool(c.client), "hello");
  EXPECT_EQ(c.client->tmpfile->state, TMPF_COMPLETE);
  EXPECT_EQ(c.client->ctl->phase, PHASE_START);
  EXPECT_EQ(c.client->ctl->message_count, 1);
  EXPECT_EQ(c.ctl->connect_state, 0);
  // The header waits for the verdict; the next request waits in the input.
  // The Host that goes on is the target's authority.
  EXPECT_EQ(str(c.client->msg->output_header), "POST /up HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                                               "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-For: 5.6.7.8\r\n");
  EXPECT_EQ(str(c.client->msg->forwarded_for), "1.2.3.4,5.6.7.8");
  EXPECT_EQ(str(c.client->ctl->forward_queue), "");
  EXPECT_EQ(str(c.client->ctl->input), "GET http://127.0.0.1:8080/next HTTP/1.1\r\n");
  EXPECT_EQ(ListSize(c.ctl->source_uri), 1u);
}

TEST_F(Fixture, ChunkedResponseFedByteByByte) {
  push_request("h:80/a", "GET");
  c.ctl->client_version = 1;
  std::string resp =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n"
      "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";
  EXPECT_EQ(feed(c.server, resp, true), 0);
  EXPECT_EQ(spool(c.server), "helloabc");
  EXPECT_EQ(c.server->tmpfile->state, TMPF_COMPLETE);
  EXPECT_EQ(c.server->msg->trailer_length, 8);  // read and dropped
  EXPECT_EQ(c.server->ctl->phase, PHASE_START);
  EXPECT_EQ(str(c.server->msg->url), "h:80/a");
  // Framing headers are the proxy's own: the received ones are stripped.
  EXPECT_EQ(str(c.server->msg->output_header), "HTTP/1.1 200 OK\r\n");
}

TEST_F(Fixture, PipelinedResponsesPairWithTheirRequests) {
  push_request("h:80/one", "GET");
  push_request("h:80/two", "HEAD");
  c.ctl->client_version = 1;
  // A 100 Continue does not take the entries of the request it belongs to.
  EXPECT_EQ(feed(c.server, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"), 0);
  // Nothing more is parsed before the interim answer has left.
  EXPECT_EQ(str(c.server->ctl->forward_queue), "HTTP/1.1 100 Continue\r\n\r\n");
  BufferClear(c.server->ctl->forward_queue);
  EXPECT_EQ(http_connection_handle_fd(c.ctl, c.server, c.ftp), 0);
  EXPECT_EQ(str(c.server->msg->url), "h:80/one");
  EXPECT_EQ(spool(c.server), "abc");
  EXPECT_EQ(c.server->ctl->message_count, 1);
  // Delivered: the next response may start.
  http_tmpfile_set_sf_sent(c.server);
  BufferClear(c.server->ctl->forward_queue);
  EXPECT_EQ(feed(c.server, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), 0);
  EXPECT_EQ(str(c.server->msg->url), "h:80/two");
  // HEAD: no body, the header goes out at once with its length.
  EXPECT_EQ(c.server->ctl->phase, PHASE_START);
  EXPECT_EQ(str(c.server->ctl->forward_queue), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(c.server->ctl->message_count, 2);
}

TEST_F(Fixture, LocalRepliesAndTheirCloseRequest) {
  struct {
    const char* request;
    const char* reply_start;
  } cases[] = {
      {"PATCH http://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT 127.0.0.1:444 HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"OPTIONS http://127.0.0.1/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n", "HTTP/1.1 200 OK TOLVA_HTTP\r\n"},
      {"POST http://127.0.0.1/ HTTP/1.1\r\nContent-Type: multipart/mixed\r\nContent-Encoding: deflate\r\n\r\n",
       "HTTP/1.1 403 Blocked\r\nContent-Length: 29\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
       "NS[UNABLE DECODE ENTITY-BODY]"},
      {"POST ftp://127.0.0.1/x HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.request);
    http_connection_close(&c);
    c.ctl->in_use = 1;
    EXPECT_EQ(feed(c.client, k.request), 1);
    EXPECT_EQ(str(c.client->ctl->local_queue).rfind(k.reply_start, 0), 0u) << str(c.client->ctl->local_queue);
    EXPECT_EQ(c.client->ctl->phase, PHASE_START);
    EXPECT_EQ(ListSize(c.ctl->source_uri), 0u);
  }
}

// Framings that this proxy and the receiver could read apart: the request
// gets the bad-request reply and nothing of it goes on.
TEST_F(Fixture, AmbiguousRequestFramingsAreRefused) {
  const std::string post = "POST http://127.0.0.1:8080/up HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string cases[] = {
      chunked + "0x44\r\n",                   // not the last chunk
      chunked + " 5\r\nhello\r\n0\r\n\r\n",      // blank before the size
      chunked + "5 x\r\nhello\r\n0\r\n\r\n",     // junk after it
      chunked + "-5\r\n",
      chunked + ";x\r\n",                     // no digits
      chunked + "10000000000000000\r\n",      // past 2^60
      chunked + "ffffffffffffffffffff\r\n",   // past 2^64
      post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      post + "Content-Length: 5, 6\r\n\r\nhello!",
      post + "Content-Length: +5\r\n\r\nhello",
      post + "Content-Length: 5 5\r\n\r\nhello",
      post + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      post + "Content-Length: 5\r\n\t6\r\n\r\nhello!",
      post + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& k : cases) {
    SCOPED_TRACE(k);
    reopen();
    EXPECT_EQ(feed(c.client, k), 1);
    EXPECT_EQ(str(c.client->ctl->local_queue).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_EQ(str(c.client->ctl->forward_queue), "");
    EXPECT_EQ(str(c.client->msg->output_header), "");
    EXPECT_TRUE(http_tmpfile_is_sent(c.client));
  }
}

// Answers the reader cannot frame: nothing of them goes on, the client
// gets the bad-gateway page and the connection closes.
TEST_F(Fixture, AnswersTheReaderCannotFrameGetTheBadGatewayPage) {
  const std::string cases[] = {
      "X: y\r\n\r\n",                                               // no status line (HTTP/0.9)
      "<html>page</html>\r\n\r\n",
      "HTTP/2 200 OK\r\n\r\n",
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "ICY 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: y\rTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n",  // a bare CR
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n",
  };
  for (const std::string& k : cases) {
    SCOPED_TRACE(k);
    reopen();
    c.ctl->client_version = 1;
    push_request("127.0.0.1:8080/a", "GET");
    EXPECT_EQ(feed(c.server, k + "abc"), 1);
    const std::string out = str(c.server->ctl->forward_queue);
    EXPECT_EQ(out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("X: y"), std::string::npos);
    EXPECT_EQ(out.find("page"), std::string::npos);
    EXPECT_TRUE(http_tmpfile_is_sent(c.server));
  }
}

// Bytes a server sends that no request asked for (after a bodiless answer,
// say) are no answer: the connection ends with nothing of them sent on.
TEST_F(Fixture, BytesAfterTheLastAnswerEndTheConnection) {
  struct {
    const char* method;
    const char* answer;
  } cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const char* after : {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "trailing\r\n\r\n", "x"}) {
    for (auto& k : cases) {
      SCOPED_TRACE(std::string(k.answer) + after);
      reopen();
      c.ctl->client_version = 1;
      push_request("127.0.0.1:8080/a", k.method);
      EXPECT_EQ(feed(c.server, k.answer), 0);
      EXPECT_EQ(str(c.server->ctl->forward_queue), k.answer);
      BufferClear(c.server->ctl->forward_queue);
      EXPECT_EQ(feed(c.server, after), 1);
      EXPECT_EQ(str(c.server->ctl->forward_queue), "");
    }
  }
}

// What goes on is the head as parsed: a name written with '_' for a
// framing name is dropped both ways, names keep their case and values lose
// the white space around them; the Host of an absolute-form request is its
// target's authority; an expectation is answered by the proxy, and the
// origin is offered only the codings the daemon reads.
TEST_F(Fixture, HeadsGoOnAsParsed) {
  struct {
    std::string request;
    std::string sent;
    std::string local;
  } cases[] = {
      {"GET http://127.0.0.1:8080/a HTTP/1.1\r\nHost: evil.test\r\nx-case:   v  \r\nTransfer_Encoding: chunked\r\n"
       "Content_Length: 5\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nx-case: v\r\n\r\n", ""},
      {"GET http://127.0.0.1:8080/a HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"
       "accept-encoding: x-gzip;q=0.5\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept-Encoding: gzip, deflate, x-gzip;q=0.5\r\n\r\n", ""},
      {"GET http://127.0.0.1:8080/a HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept-Encoding: identity\r\n\r\n", ""},
      {"POST http://127.0.0.1:8080/a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       "", "HTTP/1.1 100 Continue\r\n\r\n"},
      // An HTTP/1.0 client knows no interim answer; a bodiless request
      // waits for nothing.
      {"POST http://127.0.0.1:8080/a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "", ""},
      {"GET http://127.0.0.1:8080/a HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.request);
    reopen();
    EXPECT_EQ(feed(c.client, k.request), 0);
    EXPECT_EQ(str(c.client->ctl->forward_queue), k.sent);
    EXPECT_EQ(str(c.client->ctl->local_queue), k.local);
    if (k.sent.empty()) {
      EXPECT_EQ(str(c.client->msg->output_header).find("Expect"), std::string::npos);
    }
  }
  // An answer, as parsed: the look-alike is dropped.
  reopen();
  c.ctl->client_version = 1;
  push_request("127.0.0.1:8080/a", "HEAD");
  EXPECT_EQ(feed(c.server, "HTTP/1.1 200 Fine\r\nTransfer_Encoding: chunked\r\nX-B:b\r\nContent-Length: 7\r\n\r\n"),
            0);
  EXPECT_EQ(str(c.server->ctl->forward_queue), "HTTP/1.1 200 Fine\r\nX-B: b\r\nContent-Length: 7\r\n\r\n");
}

// A request head the reader cannot frame gets the bad-request reply.
TEST_F(Fixture, RequestHeadsTheReaderCannotFrameAreRefused) {
  const std::string cases[] = {
      "GET http://127.0.0.1:8080/ HTTP/1.1\r\nX: y\rTransfer-Encoding: chunked\r\n\r\n",
      "GET http://127.0.0.1:8080/ HTTP/1.1\rHost: x\r\n\r\n",
      "GET  http://127.0.0.1:8080/ HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.1:8080/\r\n\r\n",
      std::string("GET http://127.0.0.1:8080/ HTTP/1.1\r\nX: \0y\r\n\r\n", 46),
      "GET http://127.0.0.1:8080/ HTTP/1.1\r\nX Y: z\r\n\r\n",
      "GET http://127.0.0.1:8080/ HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n",
  };
  for (const std::string& k : cases) {
    SCOPED_TRACE(k);
    reopen();
    EXPECT_EQ(feed(c.client, k), 1);
    EXPECT_EQ(str(c.client->ctl->local_queue).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_EQ(str(c.client->ctl->forward_queue), "");
    EXPECT_EQ(ListSize(c.ctl->source_uri), 0u);
  }
}

TEST_F(Fixture, ChunkSizesAndTrailersThatFrameAlike) {
  struct {
    std::string body;
    std::string spooled;
  } cases[] = {
      {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5 ; a ; b=\"c\"\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"0005\r\nhello\r\n00\r\n\r\n", "hello"},
      // A trailer never reaches the receiver nor the spool.
      {"4\r\nabcd\r\n0\r\nX-Data: secret\r\nX-More: 1\r\n\r\n", "abcd"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.body);
    reopen();
    std::string req = "POST http://127.0.0.1:8080/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                      "Trailer: X-Data\r\n\r\n" + k.body;
    EXPECT_EQ(feed(c.client, req, true), 0);
    EXPECT_EQ(spool(c.client), k.spooled);
    EXPECT_EQ(c.client->tmpfile->state, TMPF_COMPLETE);
    EXPECT_EQ(c.client->ctl->phase, PHASE_START);
    EXPECT_EQ(str(c.client->msg->output_header).find("Trailer"), std::string::npos);
  }
  // Equal repeated lengths are one length.
  reopen();
  EXPECT_EQ(feed(c.client, "POST http://127.0.0.1:8080/up HTTP/1.1\r\nContent-Length: 5, 5\r\n"
                           "Content-Length: 5\r\n\r\nhello"), 0);
  EXPECT_EQ(spool(c.client), "hello");
}

TEST_F(Fixture, TunnelPortsListSkipsEmptyItems) {
  setup.tunnel_ports = const_cast<char*>("443::444");
  EXPECT_EQ(feed(c.client, "CONNECT 127.0.0.1:444 HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
  EXPECT_EQ(c.ctl->connect, 1);
  EXPECT_EQ(c.client->ctl->phase, PHASE_TUNNEL);
  // The request waits for its connect; the proxy answers it itself then.
  EXPECT_EQ(c.ctl->connect_state, 2);
  EXPECT_EQ(str(c.client->ctl->forward_queue), "");
  EXPECT_EQ(str(c.client->msg->url), "127.0.0.1:444");
}

TEST_F(Fixture, BodyUntilCloseAndMaxForwards) {
  EXPECT_EQ(feed(c.client, "OPTIONS http://127.0.0.1:8080/ HTTP/1.1\r\nMax-Forwards: 3\r\n\r\n"), 0);
  EXPECT_EQ(str(c.client->msg->output_header), "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nMax-Forwards: 2\r\n\r\n");
  // Without length or chunking the response body runs until the close.
  EXPECT_EQ(feed(c.server, "HTTP/1.0 200 OK\r\n\r\nsome"), 0);
  EXPECT_EQ(feed(c.server, " more"), 0);
  EXPECT_EQ(c.server->ctl->phase, PHASE_BODY);
  EXPECT_EQ(spool(c.server), "some more");
  EXPECT_EQ(c.server->tmpfile->state, TMPF_RECEIVING);
}

}  // namespace

namespace {

TEST(HttpAccept, BalancingAgainstTheMean) {
  int counts[2] = {2, 0};
  int accepts[2] = {1, 1};
  ug_http_conns_count = counts;
  ug_http_conn_accept = accepts;
  ug_http_conns_max_count = 25;
  setup.num_thrd = 2;
  struct {
    int mine;
    int expected;
  } cases[] = {{0, 1}, {6, 1}, {7, 0}, {25, 0}};
  for (auto& k : cases) {
    counts[1] = k.mine;
    EXPECT_EQ(http_connection_shall_accept(1), k.expected) << k.mine;
  }
  counts[0] = 0;
  counts[1] = 0;
  EXPECT_EQ(http_connection_shall_accept(1), 1);
  ug_http_conns_count = ug_http_conn_accept = nullptr;
  setup.num_thrd = 0;
}

}  // namespace

namespace {

// Pacing after an intermediate verdict spreads the released bytes over the
// time until the next scan; a final verdict releases everything at once.
TEST_F(Fixture, PacingSpreadsReleasedBytes) {
  setup.transfer_delay = 10;
  http_tmpfile* t = c.server->tmpfile;
  ug_http_current_time = 1000;
  t->mark_time = 995;
  t->loff_cur = 100;
  t->sendable_end = 15100;
  http_tmpfile_set_sf_speed(c.server, 0);
  EXPECT_EQ(t->speed, 1000);  // 15000 bytes over 10 + 5 seconds
  EXPECT_EQ(t->mark_time, 1000);
  http_tmpfile_set_sf_limit(c.server);
  EXPECT_EQ(t->send_state, SEND_SENDING);
  EXPECT_EQ(t->up_lim_loff_cur, 1100);
  ug_http_current_time = 1100;
  http_tmpfile_set_sf_limit(c.server);
  EXPECT_EQ(t->up_lim_loff_cur, 15100);  // never beyond the released end

  http_tmpfile_set_sf_speed(c.server, 1);
  http_tmpfile_set_sf_limit(c.server);
  EXPECT_EQ(t->speed, -1);
  EXPECT_EQ(t->up_lim_loff_cur, 15100);
  ug_http_current_time = 0;
  setup.transfer_delay = 0;
}

}  // namespace
