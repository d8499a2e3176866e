// The web interface's certificate maker: the common name it chooses, and how
// it runs the tool (no shell, the path as one argument, the answers on
// standard input, an owner-only file mask, no page credentials in the
// environment), with a recording stand-in for the tool on the search path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tolva_wwwi/certificate.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CertificateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wwwi_cert.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    // As the program does before it makes the file: a tool that leaves
    // before it has read its answers gives EPIPE, not a fatal signal.
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    signal(SIGPIPE, old_pipe_);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("USERPASS");
    if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
    }
  }
  // An "openssl" in its own directory, first on the search path.
  void Tool(const std::string& body) {
    std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0700);
    std::ofstream(bin + "/openssl") << "#!/bin/sh\n" << body;
    chmod((bin + "/openssl").c_str(), 0700);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
  std::string dir_, old_path_;
  sighandler_t old_pipe_ = SIG_DFL;
};

TEST(CommonName, HostNameForADottedAddressElseTheAddressFirstLineOnly) {
  char host[512] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const struct {
    const char* addr;
    std::string want;
  } cases[] = {
      {"127.0.0.1", host},
      {"0.0.0.0", host},
      {"admin.example", "admin.example"},
      {"::1", "::1"},
      {"first\nsecond", "first"},
      {"one\r\ntwo", "one"},
      {"", ""},
      {nullptr, ""},
      {"1.2.3", "1.2.3"},  // not a dotted IPv4 address
  };
  for (const auto& c : cases) {
    char name[512];
    wwwi_common_name(c.addr, name, sizeof name);
    EXPECT_EQ(name, c.want) << (c.addr ? c.addr : "(null)");
  }
  std::string longname(600, 'a');
  char name[600];
  wwwi_common_name(longname.c_str(), name, sizeof name);
  EXPECT_EQ(strlen(name), 511u);
  char tiny[4];
  wwwi_common_name("abcdef", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "abc");
}

TEST_F(CertificateTool, RunsTheToolWithoutAShellAndKeepsTheCredentialsOut) {
  Tool("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
       "umask > \"$(dirname \"$0\")/umask\"\n"
       "env > \"$(dirname \"$0\")/env\"\n"
       "cat > \"$(dirname \"$0\")/stdin\"\n"
       "echo noise; echo noise >&2\n");
  setenv("USERPASS", "admin:secret", 1);
  // A path a shell would take apart.
  std::string path = dir_ + "/we ird;touch " + dir_ + "/pwned;$(id).pem";
  std::string cn = "host.example";
  ASSERT_EQ(wwwi_create_certificate(path.c_str(), cn.c_str()), 0);
  EXPECT_EQ(Slurp(dir_ + "/bin/args"), "req\n-x509\n-newkey\nrsa:2048\n-nodes\n-days\n365\n-sha256\n-keyout\n" +
                                           path + "\n-out\n" + path + "\n");
  EXPECT_EQ(Slurp(dir_ + "/bin/stdin"), ".\n.\n.\ntolva\n.\nhost.example\n.\n");
  EXPECT_EQ(Slurp(dir_ + "/bin/umask"), "0177\n");
  EXPECT_EQ(Slurp(dir_ + "/bin/env").find("USERPASS"), std::string::npos);
  EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
}

TEST_F(CertificateTool, OnlyANormalExitWithStatusZeroIsSuccess) {
  const struct {
    const char* body;
    int want;
  } cases[] = {
      {"exit 0\n", 0},
      {"exit 1\n", 1},
      {"kill -KILL $$\n", 1},
      {"exec 0<&-; exit 0\n", 0},  // an early end of its input is not a failure by itself
  };
  for (const auto& c : cases) {
    Tool(c.body);
    EXPECT_EQ(wwwi_create_certificate((dir_ + "/x.pem").c_str(), "h"), c.want) << c.body;
  }
  setenv("PATH", (dir_ + "/nothing").c_str(), 1);
  EXPECT_EQ(wwwi_create_certificate((dir_ + "/x.pem").c_str(), "h"), 1);
}

TEST_F(CertificateTool, TheRealToolWritesKeyAndCertificateForItsOwnerOnly) {
  std::string path = dir_ + "/wwwi.pem";
  ASSERT_EQ(wwwi_create_certificate(path.c_str(), "wwwi.example"), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = Slurp(path);
  EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  FILE* p = popen(("openssl x509 -noout -subject -in '" + path + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = "";
  if (!fgets(line, sizeof line, p)) line[0] = '\0';
  pclose(p);
  EXPECT_STREQ(line, "subject=O = tolva, CN = wwwi.example\n");
}

}  // namespace
