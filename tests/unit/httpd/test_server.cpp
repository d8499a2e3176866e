// The server engine on loopback: files, a refused HEAD, keep-alive and pipelining,
// Basic authentication on the wire, oversized and malformed requests, idle
// closing, the connection limit, the mirror's twenty workers under many
// concurrent clients, and start and stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "httpd_fixture.h"
#include "os/qvn_os.h"
#include "platform/error.h"

namespace {

std::string Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

int StatusOf(const std::string& r) {
  int s = 0;
  sscanf(r.c_str(), "HTTP/%*f %d", &s);
  return s;
}

std::string BodyOf(const std::string& r) {
  size_t end = r.find("\r\n\r\n");
  return end == std::string::npos ? "" : r.substr(end + 4);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    WriteFile(root_ + "/hello.txt", "hello world\n");
    WriteFile(root_ + "/private.bin", "secret bytes");
    big_ = Big(1 << 20);
    WriteFile(root_ + "/big.bin", big_);
    config_ = new TestConfig(root_);
  }
  void TearDown() override {
    Stop();
    config_->Unref();
    RemoveTree(root_);
  }
  void Start() {
    ASSERT_TRUE(config_->Listen(&log_));
    manager_ = std::make_unique<CHttpConnectionManager>(config_, &log_);
    ASSERT_TRUE(manager_->StartListening()) << log_.All();
  }
  void Stop() {
    if (manager_) {
      manager_->StopListening(true);
      manager_.reset();
    }
  }
  std::string Request(Client& c, const std::string& path, const std::string& extra = "") {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
    return c.ReadResponse();
  }

  std::string root_;
  std::string big_;
  TestConfig* config_;
  TestLog log_;
  std::unique_ptr<CHttpConnectionManager> manager_;
};

TEST_F(ServerTest, ServesFilesAndRefusesHeadOnOneKeptAliveConnection) {
  Start();
  Client c(config_->port());
  ASSERT_TRUE(c.ok());
  std::string r = Request(c, "/hello.txt");
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), "hello world\n");
  // The 405 to a HEAD carries no page, so the next answer is read whole.
  c.Send("HEAD /big.bin HTTP/1.1\r\n\r\n");
  r = c.ReadResponse(10000, true);
  EXPECT_EQ(StatusOf(r), 405);
  r = Request(c, "/big.bin");
  EXPECT_EQ(BodyOf(r), big_);
  EXPECT_EQ(StatusOf(Request(c, "/missing.txt")), 404);
  // A malformed request is answered and does not end the connection.
  c.Send("GARBAGE\r\n\r\n");
  EXPECT_EQ(StatusOf(c.ReadResponse()), 400);
  EXPECT_EQ(StatusOf(Request(c, "/hello.txt")), 200);
  EXPECT_EQ(manager_->ConnectionCount(), 1u);
}

TEST_F(ServerTest, SplitAndPipelinedRequestsAreAnsweredInOrder) {
  Start();
  Client c(config_->port());
  int one = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.Send("GET /hel");
  c.Send("lo.txt HTTP/1.1\r\nHo");
  c.Send("st: x\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "hello world\n");
  c.Send("GET /big.bin HTTP/1.1\r\n\r\nGET /hello.txt HTTP/1.1\r\n\r\nPOST /hello.txt HTTP/1.1\r\n"
         "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(BodyOf(c.ReadResponse()), big_);
  EXPECT_EQ(BodyOf(c.ReadResponse()), "hello world\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "hello world\n");
}

TEST_F(ServerTest, BasicAuthenticationOnTheWire) {
  Start();
  Client c(config_->port());
  std::string r = Request(c, "/private.bin", "Authorization: Basic YWRtaW46czNjcmV0\r\n");  // admin:s3cret
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), "secret bytes");
  r = Request(c, "/private.bin", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n");  // admin:wrong
  EXPECT_EQ(StatusOf(r), 401);
  EXPECT_NE(r.find("WWW-Authenticate: Basic  realm=\"Test Realm\"\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(r).find("secret"), std::string::npos);
  r = Request(c, "/private.bin");
  EXPECT_EQ(StatusOf(r), 401);
  // Nothing of the credentials reaches the log.
  EXPECT_EQ(log_.All().find("YWRtaW4"), std::string::npos);
  EXPECT_EQ(log_.All().find("s3cret"), std::string::npos);
}

TEST_F(ServerTest, OversizedRequestsAreRefusedAndTheConnectionClosed) {
  Start();
  {
    Client c(config_->port());
    std::string endless = "GET /hello.txt HTTP/1.1\r\nX-Long: " + std::string(HTTPD_MAX_HEADER_BYTES + 100, 'a');
    c.Send(endless);
    std::string r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), 400) << r;
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(config_->port());
    c.Send("POST /hello.txt HTTP/1.1\r\nContent-Length: 999999999\r\n\r\nabc");
    EXPECT_EQ(StatusOf(c.ReadResponse()), 413);
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(log_.Has("Request header too large"));
  EXPECT_TRUE(log_.Has("Request body too large"));
  Client after(config_->port());
  EXPECT_EQ(StatusOf(Request(after, "/hello.txt")), 200);
}

TEST_F(ServerTest, CloseChoiceEndsTheConnectionAfterTheLastByte) {
  Start();
  Client c(config_->port());
  c.Send("GET /big.bin HTTP/1.0\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(r), big_);
  EXPECT_TRUE(c.WaitClosed());
  Client d(config_->port());
  d.Send("GET /hello.txt HTTP/1.1\r\nConnection: close\r\n\r\nGET /hello.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(d.ReadResponse()), 200);
  EXPECT_TRUE(d.WaitClosed());  // the pipelined second request is not served
}

TEST_F(ServerTest, IdleConnectionsAreClosedAfterTheKeepAliveTime) {
  Start();
  Client c(config_->port());
  EXPECT_EQ(StatusOf(Request(c, "/hello.txt")), 200);
  // Shortened only now: the idle clock counts whole seconds, so a time-out of
  // 1 may strike at any moment, also before a loaded client has asked.
  config_->keep_alive_timeout = 1;
  EXPECT_TRUE(c.WaitClosed(60000));
  EXPECT_TRUE(log_.WaitFor("Session closed - timeout.\n", 60000));
  // An idle close is not a peer closing a used connection.
  EXPECT_FALSE(log_.Has("Peer close an used connection."));
}

TEST_F(ServerTest, PeerClosingWithAPartialRequestIsLogged) {
  Start();
  {
    Client c(config_->port());
    c.Send("GET /hello.txt HTTP/1.1\r\n\r\nGET /hel");
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
  }
  EXPECT_TRUE(log_.WaitFor("Peer close an used connection.\n", 10000));
}

TEST_F(ServerTest, AFullTableMakesRoomByClosingTheLongestWaitingConnection) {
  config_->max_connections = 2;
  Start();
  Client a(config_->port());
  Client b(config_->port());
  EXPECT_EQ(StatusOf(Request(a, "/hello.txt")), 200);
  EXPECT_EQ(StatusOf(Request(b, "/hello.txt")), 200);
  EXPECT_EQ(manager_->FreeSlots(), 0u);
  EXPECT_EQ(StatusOf(Request(b, "/hello.txt")), 200);  // b asked last
  Client third(config_->port());  // the kernel's backlog takes it
  third.Send("GET /hello.txt HTTP/1.1\r\n\r\n");
  // Taken once a waiting connection has waited long enough, in place of the
  // one that has waited longest.
  EXPECT_EQ(StatusOf(third.ReadResponse(30000)), 200);
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(log_.Has("All connections in use - the longest waiting one closed.\n"));
  EXPECT_EQ(StatusOf(Request(b, "/hello.txt")), 200);
}

// Many clients against the mirror's twenty workers, each answer whole.
void ServeManyClients(int port, const std::string& big, int clients = 40, int requests = 15) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Client c(port);
      if (!c.ok()) return;
      for (int i = 0; i < requests; ++i) {
        bool large = (t + i) % 5 == 0;
        c.Send(std::string("GET ") + (large ? "/big.bin" : "/hello.txt") + " HTTP/1.1\r\n\r\n");
        std::string r = c.ReadResponse(30000);
        if (BodyOf(r) == (large ? big : std::string("hello world\n"))) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), clients * requests);
}

TEST_F(ServerTest, TwentyWorkersServeManyConcurrentClients) {
  config_->threads = 20;
  Start();
  ServeManyClients(config_->port(), big_);
}

// Quick answers are served by the thread that framed them, which goes on
// leading: in order, whole, the large file from the file, with other
// connections served meanwhile and a stalled reader holding nobody up.
TEST_F(ServerTest, QuickAnswersServedByTheLeaderKeepOrderAndServeEveryone) {
  config_->threads = 20;
  config_->quick = true;
  Start();
  Client stalled(config_->port());
  ASSERT_TRUE(stalled.ok());
  stalled.Send("GET /big.bin HTTP/1.1\r\n\r\nGET /big.bin HTTP/1.1\r\n\r\n");
  Client c(config_->port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(BodyOf(Request(c, "/hello.txt")), "hello world\n");
  c.Send("GET /big.bin HTTP/1.1\r\n\r\nGET /hello.txt HTTP/1.1\r\n\r\nGET /missing.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), big_);
  EXPECT_EQ(BodyOf(c.ReadResponse()), "hello world\n");
  EXPECT_EQ(StatusOf(c.ReadResponse()), 404);
  ServeManyClients(config_->port(), big_, 10, 5);
  EXPECT_EQ(BodyOf(stalled.ReadResponse(30000)), big_);
  EXPECT_EQ(BodyOf(stalled.ReadResponse(30000)), big_);
}

// Followers serve outside the select lock: scripts that only finish when
// several of them run at once complete with twenty workers.
std::mutex g_m;
std::condition_variable g_cv;
int g_inside = 0;

const char* RendezvousScript(const char*, ScriptReadFn, void*, ScriptWriteFn write, void* wctx, ScriptHeaderFn, void*,
                             char**, int*, _header_mode) {
  std::unique_lock<std::mutex> l(g_m);
  ++g_inside;
  g_cv.notify_all();
  bool met = g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_inside >= 4; });
  write(wctx, met ? "met" : "alone", met ? 3 : 5);
  return nullptr;
}

TEST_F(ServerTest, FollowersServeRequestsConcurrently) {
  config_->threads = 20;
  config_->executor = RendezvousScript;
  Start();
  std::vector<std::thread> threads;
  std::atomic<int> met{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      Client c(config_->port());
      if (BodyOf(Request(c, "/page.php")) == "met") ++met;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(met.load(), 4);
}

TEST_F(ServerTest, StopEndsEveryWorkerAndHandsTheSocketsBack) {
  config_->threads = 5;
  Start();
  Client c(config_->port());
  EXPECT_EQ(StatusOf(Request(c, "/hello.txt")), 200);
  manager_->StopListening(true);
  EXPECT_TRUE(manager_->IsFinished());
  EXPECT_EQ(config_->closed_, 1);
  EXPECT_EQ(manager_->ConnectionCount(), 0u);
  EXPECT_TRUE(c.WaitClosed());
  manager_.reset();
}

TEST_F(ServerTest, StartRefusesBadSettingsWithOneLine) {
  ASSERT_TRUE(config_->Listen(&log_));
  const struct {
    size_t threads, connections;
    const char* text;
    unsigned code;
  } cases[] = {
      {0, 10, "Number of thread must be positive number.\n", QVN_ERROR_INVALID_PARAMETER},
      {1, 0, "Internal error - Number of connection must be positive.\n", QVN_ERROR_UNSPEC},
  };
  for (const auto& c : cases) {
    config_->threads = c.threads;
    config_->max_connections = c.connections;
    CHttpConnectionManager m(config_, &log_);
    EXPECT_FALSE(m.StartListening());
    EXPECT_EQ(qvn_get_last_error(), c.code);
    EXPECT_TRUE(log_.Has(c.text));
  }
  config_->threads = 1;
  config_->max_connections = 10;
  CHttpConnectionManager m(config_, &log_);
  ASSERT_TRUE(m.StartListening());
  EXPECT_FALSE(m.StartListening());
  EXPECT_TRUE(log_.Has("Server is already running.\n"));
  EXPECT_EQ(config_->Count(), 2);  // the manager holds one reference
}

TEST(ServerSockets, NoListeningListNamesTheAddressAndTheCause) {
  struct_list* l = SockaddrCreateAllInet("", 0, QVN_ADDR_INET4, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_GE(ListSize(l), 1u);
  SockaddrCloseInetList(l);
  // A port in use: the one that the system chose for a socket that listens.
  l = SockaddrCreateAllInet("127.0.0.1", 0, QVN_ADDR_INET4, nullptr);
  ASSERT_NE(l, nullptr);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ASSERT_EQ(getsockname((int)*static_cast<int64_t*>(ListIteratorValue(ListFirst(l))), (sockaddr*)&in, &len), 0);
  const int taken = ntohs(in.sin_port);
  const struct {
    const char* host;
    int port;
    std::string line;
  } cases[] = {
      {"256.1.1.1", 80, "error: Cannot create new socket for 256.1.1.1:80: "},
      {"127.0.0.1", 70000, "error: Cannot create new socket for 127.0.0.1:70000: not a port (0 to 65535)\n"},
      {"", -1, "error: Cannot create new socket for *:-1: not a port (0 to 65535)\n"},
      {"127.0.0.1", taken, "error: Cannot bind to 127.0.0.1:" + std::to_string(taken) + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    TestLog log;
    EXPECT_EQ(SockaddrCreateAllInet(c.host, c.port, QVN_ADDR_INET4 | QVN_ADDR_NUMERIC, &log), nullptr) << c.line;
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  SockaddrCloseInetList(l);
}

}  // namespace
