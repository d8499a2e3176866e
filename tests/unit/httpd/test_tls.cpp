// The TLS layer over the OpenSSL found at run time and the engine serving
// HTTPS through it, with a certificate made by the openssl tool for this run
// and Python's ssl module as the client.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "connection/Socket.h"
#include "httpd_fixture.h"
#include "ssl/QvnSsl.h"

namespace {

// Holds the path of the temporary directory with the certificates and keys. SetUpTestSuite fills
// it and TearDownTestSuite removes it. HttpsTest inherits both, so that suite makes its own
// directory and its own certificate, and no test may keep a path from one suite to the next.
std::string g_dir;

// A whole-command bound only against a hung helper: a loaded machine may
// take minutes over a slow reader of a large answer. Real stalls are caught
// sooner by the client's own per-call time-outs, which print a traceback.
bool Shell(const std::string& cmd) { return system(("timeout 240 " + cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Returns what the command printed, with stderr merged in, so a helper's traceback shows up in the
// failure message of the comparing test. The exit status is dropped: callers judge by the text
// alone, and a pipe that can't be opened gives an empty string.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(("timeout 240 " + cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Reads by length, so DER bytes with embedded zeros survive. A missing file gives the same empty
// string as an empty one.
std::string ReadAll(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = MakeTempDir();
    const std::string d = g_dir;
    // The order matters, since later commands read the files of earlier ones, and && stops at the
    // first failure. The concatenation runs inside its own quoted sh because Shell appends its own
    // output redirection, which would otherwise win and leave both.pem empty.
    bool made =
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost -keyout " + d + "/key.pem -out " + d + "/cert.pem") &&
        Shell("sh -c 'cat " + d + "/cert.pem " + d + "/key.pem > " + d + "/both.pem'") &&
        Shell("openssl x509 -in " + d + "/cert.pem -outform DER -out " + d + "/cert.der") &&
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + d + "/rsa.pem -out " + d +
            "/rsacert.pem") &&
        Shell("openssl x509 -in " + d + "/rsacert.pem -outform DER -out " + d + "/rsacert.der") &&
        Shell("openssl rsa -in " + d + "/rsa.pem -traditional -outform DER -out " + d + "/rsa.der") &&
        Shell("openssl pkcs12 -export -in " + d + "/cert.pem -inkey " + d + "/key.pem -passout pass:pw -out " + d +
            "/bundle.p12");
    ASSERT_TRUE(made) << "the openssl tool is needed (scripts/setup installs it)";
    ASSERT_TRUE(CSSLSocket::InitStatic());
  }
  static void TearDownTestSuite() {
    CSSLSocket::DeinitStatic();
    RemoveTree(g_dir);
  }
  // Stops a test at once if the library's global state was not set up for the suite.
  void SetUp() override { ASSERT_TRUE(QvnSslIsGlobalInit()); }

  // Gives the result code for one pairing of files. An empty key name, or a key file that reads as
  // empty, is passed as a null key pointer. A credential that was made is released here, so
  // callers have nothing to free.
  int Credential(const std::string& cert, _QVN_SSL_CERT_TYPE ct, const std::string& key, _QVN_SSL_KEY_TYPE kt,
                 const char16_t* password = nullptr) {
    std::string c = ReadAll(g_dir + "/" + cert);
    std::string k = key.empty() ? "" : ReadAll(g_dir + "/" + key);
    void* cred = nullptr;
    int rc = QvnSslCreateCredential(c.data(), c.size(), ct, k.empty() ? nullptr : k.data(), k.size(), kt, password,
                                    nullptr, 7, &cred);
    if (rc == QVN_SSL_OK) QvnSslReleaseCredential(cred);
    return rc;
  }
};

TEST_F(TlsTest, LoadsThe11InterfaceFromTheSystemLibrary) {
  EXPECT_TRUE(QvnSslIsInterface11());
  EXPECT_EQ(QvnSslGlobalSetSessionTimeout(300), QVN_SSL_E_NOMETHOD);
  // The library is already initialised at this point, and a second initialisation ends the
  // process. The death test runs it in a child, so the state the other tests share stays intact.
  EXPECT_DEATH(QvnSslGlobalInit(), "");
}

TEST_F(TlsTest, CredentialsFromEachCertificateAndKeyForm) {
  const char16_t pw[] = u"pw";
  const char16_t wrong[] = u"nope";
  const struct {
    const char* cert;
    _QVN_SSL_CERT_TYPE ct;
    const char* key;
    _QVN_SSL_KEY_TYPE kt;
    const char16_t* password;
    // The expected result. A PKCS#12 bundle carries its private key, so those rows name no key
    // file and depend on the password. A PEM file holding only a key fails as a certificate, as
    // does a certificate type of 4.
    int rc;
  } cases[] = {
      {"both.pem", QVN_SSL_CERT_PEM, "both.pem", QVN_SSL_KEY_PEM2, nullptr, QVN_SSL_OK},
      {"cert.pem", QVN_SSL_CERT_PEM, "key.pem", QVN_SSL_KEY_PEM, nullptr, QVN_SSL_OK},
      {"cert.der", QVN_SSL_CERT_DER, "key.pem", QVN_SSL_KEY_PEM, nullptr, QVN_SSL_OK},
      {"rsacert.der", QVN_SSL_CERT_ASN1, "rsa.der", QVN_SSL_KEY_DER_RSA, nullptr, QVN_SSL_OK},
      {"bundle.p12", QVN_SSL_CERT_PKCS12, "", QVN_SSL_KEY_NONE, pw, QVN_SSL_OK},
      {"bundle.p12", QVN_SSL_CERT_PKCS12, "", QVN_SSL_KEY_NONE, wrong, QVN_SSL_E_CERTIFICATE},
      {"cert.pem", QVN_SSL_CERT_PEM, "rsa.pem", QVN_SSL_KEY_PEM, nullptr, QVN_SSL_E_CERTIFICATE},  // not its key
      {"key.pem", QVN_SSL_CERT_PEM, "", QVN_SSL_KEY_NONE, nullptr, QVN_SSL_E_CERTIFICATE},
      {"cert.pem", static_cast<_QVN_SSL_CERT_TYPE>(4), "key.pem", QVN_SSL_KEY_PEM, nullptr, QVN_SSL_E_CERTIFICATE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Credential(c.cert, c.ct, c.key, c.kt, c.password), c.rc) << c.cert << " " << c.key << " " << c.ct;
  void* cred = nullptr;
  // Without a place to store the credential the call reports an argument error, whereas the extra
  // 0x100 bit in the next check ends the process instead of returning a code.
  EXPECT_EQ(QvnSslCreateCredential("x", 1, QVN_SSL_CERT_PEM, nullptr, 0, QVN_SSL_KEY_NONE, nullptr, nullptr, 7,
                                   nullptr),
            QVN_SSL_E_ARGUMENT);
  EXPECT_DEATH(QvnSslCreateCredential("x", 1, QVN_SSL_CERT_PEM, nullptr, 0, QVN_SSL_KEY_NONE, nullptr, nullptr,
                                      7 | 0x100, &cred),
               "");
  EXPECT_EQ(CSSLSocket::LoadCredential((g_dir + "/missing.pem").c_str(), QVN_SSL_CERT_PEM, nullptr,
                                       QVN_SSL_KEY_NONE),
            nullptr);
  EXPECT_EQ(CSSLSocket::LoadCredential("", QVN_SSL_CERT_PEM, nullptr, QVN_SSL_KEY_NONE), nullptr);
}

// A client and a server context of the layer itself, pumped in memory.
int g_trust_calls;
size_t g_chain_len;
// Records that it was asked and how long the chain was, then returns 0, with which the handshake
// below goes on to complete. The call counter is not reset, so the expected count of 1 covers the
// whole process.
QvnVerifyTrustResult Trust(const void* chain, size_t len, void*, void*) {
  ++g_trust_calls;
  g_chain_len = chain ? len : 0;
  return 0;
}

TEST_F(TlsTest, ClientAndServerContextsShakeHandsInMemory) {
  void* cred = CSSLSocket::LoadCredential((g_dir + "/both.pem").c_str(), QVN_SSL_CERT_PEM,
                                          (g_dir + "/both.pem").c_str(), QVN_SSL_KEY_PEM2);
  ASSERT_NE(cred, nullptr);
  void* server = nullptr;
  void* client = nullptr;
  ASSERT_EQ(QvnSslInitAsServer(cred, nullptr, nullptr, &server), QVN_SSL_OK);
  ASSERT_EQ(QvnSslInitAsClient(nullptr, nullptr, nullptr, nullptr, 7, Trust, nullptr, &client), QVN_SSL_OK);
  QvnSslStart(server);
  QvnSslStart(client);
  // Carries all pending ciphertext from one context to the other. The size is capacity on the way
  // in and byte count on the way out, so it must be set again before each read; a count of 0 means
  // nothing is left to carry.
  auto move = [](void* from, void* to) {
    char buf[32768];
    for (;;) {
      size_t n = sizeof buf;
      QvnSslReadEncryptedData(from, buf, &n);
      if (n == 0) return;
      QvnSslWriteEncryptedData(to, buf, n);
    }
  };
  // The client goes first because a TLS server has nothing to send before the client's hello. The
  // limit of 10 rounds turns a stuck handshake into a failed assertion below instead of an endless
  // loop.
  for (int round = 0; round < 10 && (QvnSslIsInInitState(client) || QvnSslIsInInitState(server)); ++round) {
    move(client, server);
    move(server, client);
  }
  ASSERT_FALSE(QvnSslIsInInitState(client));
  ASSERT_FALSE(QvnSslIsInInitState(server));
  EXPECT_EQ(g_trust_calls, 1);
  EXPECT_GT(g_chain_len, 4u);

  EXPECT_EQ(QvnSslWriteDecryptedData(client, "ping", 4), QVN_SSL_OK);
  move(client, server);
  ASSERT_EQ(QvnSslDecryptedDataReadyCount(server), 4u);
  char got[16];
  size_t n = sizeof got;
  EXPECT_EQ(QvnSslReadDecryptedData(server, got, &n), QVN_SSL_OK);
  EXPECT_EQ(std::string(got, n), "ping");

  // The peer certificate: its size, then too small a buffer, then all of it.
  size_t size = 0;
  EXPECT_EQ(QvnSslGetContextInfo(client, QVN_SSL_INFO_PEER_CERTIFICATE, nullptr, &size), QVN_SSL_OK);
  ASSERT_GT(size, 100u);
  std::string der(size, '\0');
  size_t small = size - 1;
  EXPECT_EQ(QvnSslGetContextInfo(client, QVN_SSL_INFO_PEER_CERTIFICATE, der.data(), &small), QVN_SSL_E_SMALL_BUFFER);
  EXPECT_EQ(small, size);
  EXPECT_EQ(QvnSslGetContextInfo(client, QVN_SSL_INFO_PEER_CERTIFICATE, der.data(), &size), QVN_SSL_OK);
  // The server's both.pem starts with cert.pem, from which cert.der was converted, so the peer
  // certificate must match it byte for byte.
  EXPECT_EQ(der, ReadAll(g_dir + "/cert.der"));
  size_t none = 10;
  // The client was created without a credential, so the server has no peer certificate to report.
  // The size must come back as 0 rather than keep the 10 passed in.
  EXPECT_EQ(QvnSslGetContextInfo(server, QVN_SSL_INFO_PEER_CERTIFICATE, nullptr, &none), QVN_SSL_E_OPENSSL);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(QvnSslGetContextInfo(server, static_cast<_QVN_SSL_INFO_TYPE>(1), nullptr, &none), QVN_SSL_E_ARGUMENT);

  QvnSslReleaseContext(client);
  QvnSslReleaseContext(server);
  QvnSslReleaseCredential(cred);
}

TEST(SmartBuffer, GrowsInWholeStepsAndKeepsItsContent) {
  auto* b = new CSmartBuffer<char, 32768ul>();
  EXPECT_EQ(b->GetCapacity(), 32768u);
  std::string a(30000, 'a');
  ASSERT_TRUE(b->Add(a.data(), a.size()));
  ASSERT_TRUE(b->Add("tail", 4));
  // Reserve takes a total capacity, not an addition to the 30004 bytes held: 70000 rounds up to
  // three steps of 32768, which is 98304.
  EXPECT_TRUE(b->Reserve(70000));
  EXPECT_EQ(b->GetCapacity(), 98304u);
  EXPECT_EQ(std::string(b->GetBuffer(), b->GetSize()), a + "tail");
  // Dropping 29999 of the 30004 bytes leaves the last 'a' and "tail". The next trim asks for 100
  // with only 5 left, which must empty the buffer rather than underflow its size.
  b->TrimLeft(29999);
  EXPECT_EQ(std::string(b->GetBuffer(), b->GetSize()), "atail");
  b->TrimLeft(100);
  EXPECT_EQ(b->GetSize(), 0u);
  delete b;
}

// Adds a running HTTPS server to the TLS suite. Each test gets its own document root,
// configuration, log and manager, while the certificate is shared by the suite.
class HttpsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    root_ = MakeTempDir();
    WriteFile(root_ + "/hello.txt", "hello world\n");
    // The 17 extra bytes keep the size off any block boundary. A letter that changes at every
    // 4096th byte makes a lost, repeated or swapped block show up in the comparison, which a file
    // of plain 'z' would hide.
    big_.assign(3 * 1024 * 1024 + 17, 'z');
    for (size_t i = 0; i < big_.size(); i += 4096) big_[i] = static_cast<char>('a' + (i / 4096) % 26);
    WriteFile(root_ + "/big.bin", big_);
    config_ = new TestConfig(root_);
    config_->cert_file = g_dir + "/both.pem";
    config_->key_file = g_dir + "/both.pem";
    ASSERT_TRUE(config_->Listen(&log_));
    manager_ = std::make_unique<CHttpConnectionManager>(config_, &log_);
    ASSERT_TRUE(manager_->StartListening()) << log_.All();
  }
  void TearDown() override {
    // The workers stop before the manager goes, and the manager goes before the test gives up its
    // own reference to the configuration they use. The check covers a SetUp that ended before the
    // manager was made.
    if (manager_) manager_->StopListening(true);
    manager_.reset();
    config_->Unref();
    RemoveTree(root_);
  }
  // Runs the Python client in the given mode against this server and returns all it printed.
  // Inside the fixture this name hides the socket class, which is why the plain-text test writes
  // ::Client.
  std::string Client(const char* mode) {
    return Capture("python3 " TOLVA_SOURCE_DIR "/tests/unit/httpd/tls_client.py " + std::to_string(config_->port()) +
                   " " + g_dir + "/cert.pem " + mode);
  }
  std::string root_, big_;
  TestConfig* config_ = nullptr;
  TestLog log_;
  std::unique_ptr<CHttpConnectionManager> manager_;
};

TEST_F(HttpsTest, ServesAGetOverTls) {
  std::string r = Client("get");
  // rfind with a start of 0 can only match at the beginning, so this checks that the output starts
  // with the status line.
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\n\r\nhello world\n"), std::string::npos) << r;
}

TEST_F(HttpsTest, PipelinedRequestsWithALargeFirstAnswerReachASlowReader) {
  std::string r = Client("pipelined");
  size_t first = 0, second = 0;
  // The client prints the two answer sizes on a line of their own, then both answers back to back.
  // The sizes give the cut between them, and the size check below catches missing or surplus bytes
  // before anything is split.
  ASSERT_EQ(sscanf(r.c_str(), "%zu %zu", &first, &second), 2) << r.substr(0, 200);
  std::string rest = r.substr(r.find('\n') + 1);
  ASSERT_EQ(rest.size(), first + second);
  std::string a = rest.substr(0, first), b = rest.substr(first);
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), big_);
  EXPECT_EQ(b.substr(b.find("\r\n\r\n") + 4), "hello world\n");
}

TEST_F(HttpsTest, AFirstRecordInTwoPiecesDoesNotHoldUpOtherConnections) {
  std::string r = Client("split");
  // The whole output is compared, so A's page must come complete and ahead of B's.
  EXPECT_EQ(r, "A:hello world\n B:hello world\n");
}

TEST_F(HttpsTest, AFirstRequestInTheSameReadAsTheHandshakeEndIsServed) {
  // The handshake's last flight leaves ciphertext to send and the request
  // already decrypted: the socket must send first, then read.
  std::string r = Client("coalesced");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\n\r\nhello world\n"), std::string::npos) << r;
}

TEST_F(HttpsTest, ACloseAnswerEndsTheTlsConnectionAfterItsLastByte) {
  std::string r = Client("close");
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.size() - 3), "EOF") << r;
  // The worker writes this line in its own time, possibly after the client has ended, so the test
  // waits up to 5 seconds for it.
  EXPECT_TRUE(log_.WaitFor("Shutdown failed!\n", 5000));
}

TEST_F(HttpsTest, PlainTextOnTheTlsPortIsDroppedWithoutHarm) {
  // A protocol error leaves the connection to the idle time-out.
  // The idle clock counts whole seconds, so a time-out of 1 may strike at
  // any moment; the following client gets the usual time-out back first.
  config_->keep_alive_timeout = 1;
  ::Client c(config_->port());
  c.Send("GET /hello.txt HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed(60000));
  config_->keep_alive_timeout = 30;
  // A full TLS request after the dropped one shows that the server still accepts and serves.
  EXPECT_NE(Client("get").find("hello world"), std::string::npos);
}

}  // namespace

namespace {

// The table is resolved by name from whatever libssl and libcrypto the
// loader finds first: stand-ins of the 1.0 interface and of a 1.1 library
// missing a required entry point, then the system's own.
TEST(TlsLoading, TakesThe10NamesAndRefusesALibraryMissingAnEntryPoint) {
  // A separate program is needed because the loader reads LD_LIBRARY_PATH when a process starts,
  // and the test process has settled its own libraries by then.
  const std::string probe = TOLVA_BINARY_DIR "/testprogs/httpd_ssl_probe";
  const struct {
    const char* libdir;
    const char* expected;
  } cases[] = {
      {"fakessl/v10", "rc=0 interface11=0\n"},
      {"fakessl/missing", "rc=200 interface11=0\n"},
      {nullptr, "rc=0 interface11=1\n"},
  };
  for (const auto& c : cases) {
    // The variable is set through env because Capture puts timeout in front, and timeout expects a
    // program name, not a shell assignment. A null directory leaves the environment alone, so the
    // system's library is found.
    std::string env = c.libdir ? std::string("env LD_LIBRARY_PATH=") + TOLVA_BINARY_DIR + "/" + c.libdir + " " : "";
    EXPECT_EQ(Capture(env + probe), c.expected) << (c.libdir ? c.libdir : "system");
  }
}

}  // namespace
