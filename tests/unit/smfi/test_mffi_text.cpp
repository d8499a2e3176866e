// The milter agent's text pieces: envelope addresses, host descriptions, the
// Received value and the header values handed back to the mail server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tolva_smfi/mffi_text.h"

namespace {

std::string take(char* s) {
  std::string r = s ? s : "(null)";
  free(s);
  return r;
}

TEST(Getmail, TakesTheTextBetweenTheBracketsOrTheWholeText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a@b.example>", "a@b.example"},
      {"<>", ""},
      {"plain@example.org", "plain@example.org"},
      {"Name <a@b> SIZE=10", "a@b"},
      {"<unclosed@x", "<unclosed@x"},
      {"x> <y>", "y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(take(getmail(c.in)), c.out) << c.in;
}

TEST(HostDescription, NumericAddressInBracketsOrTheNameAlone) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(take(mffi_host_description("mx.example", (sockaddr*)&v4)), "mx.example [192.0.2.7]");
  EXPECT_EQ(take(mffi_host_description("mx.example", (sockaddr*)&v6)), "mx.example [2001:db8::5]");
  EXPECT_EQ(take(mffi_host_description("mx.example", nullptr)), "mx.example");
  EXPECT_EQ(take(mffi_host_description("localhost", (sockaddr*)&local)), "localhost");
}

TEST(ReceivedValue, ControlCharactersOfTheClientCannotBreakTheLine) {
  char out[256];
  mffi_received_value(out, sizeof out, "evil\r\nBcc: x", "h\n [1.2.3.4]", "local", "DATE");
  EXPECT_STREQ(out, "from evil??Bcc: x (h? [1.2.3.4])\r\n\tby local (tolva_smfi); DATE");
  mffi_received_value(out, sizeof out, nullptr, "h", "local", "");
  EXPECT_STREQ(out, "from unknown (h)\r\n\tby local (tolva_smfi); ");
  // Longer text is cut within the buffer.
  const std::string helo(400, 'a');
  mffi_received_value(out, sizeof out, helo.c_str(), "h", "local", "DATE");
  EXPECT_EQ(strlen(out), 255u);
}

TEST(HeaderValue, OnlyFoldsSurviveAndNothingStartsAHeader) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a\n\tb", "a\n\tb"},
      {"a\n b", "a\n b"},
      {"a\nBcc: victim@example", "a\n\tBcc: victim@example"},
      {"a\n\vX-Injected: yes", "a\n\t X-Injected: yes"},
      {"a\n\fX: y", "a\n\t X: y"},
      {"a\r\n\tb\r", "a\n\tb"},
      {"a\n\n\tb", "a\n\tb"},
      {"trailing\n", "trailing"},
      {"nul\x01" "bell\x07", "nul bell "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(take(mffi_header_value(c.in)), c.out) << c.in;
}

TEST(SocketAccess, UnixSocketFileAndAModeNoWiderThanTheGroup) {
  EXPECT_STREQ(mffi_socket_file("unix:/run/smfi/s.sock"), "/run/smfi/s.sock");
  EXPECT_STREQ(mffi_socket_file("local:/run/s"), "/run/s");
  EXPECT_STREQ(mffi_socket_file("/run/s"), "/run/s");
  EXPECT_EQ(mffi_socket_file("inet:2700@127.0.0.1"), nullptr);
  EXPECT_EQ(mffi_socket_file("inet6:2700@::1"), nullptr);
  EXPECT_EQ(mffi_socket_file("unix:"), nullptr);
  const struct {
    const char* text;
    int mode;
  } cases[] = {{"0660", 0660}, {"660", 0660}, {"0600", 0600}, {"0770", 0770}, {"0666", -1}, {"0662", -1},
               {"0460", -1},   {"0860", -1},  {"", -1},       {"06600", -1}, {"rw", -1},   {"0o660", -1}};
  for (const auto& c : cases) EXPECT_EQ(mffi_socket_mode(c.text), c.mode) << c.text;
  EXPECT_EQ(mffi_socket_mode(nullptr), -1);
}

TEST(SocketAccess, EveryRefusedModeSaysWhy) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {{"0666", "gives every user rights"},     {"0661", "gives every user rights"},
               {"0460", "does not let the owner read and write"},
               {"1660", "sets a special bit (set-user-id, set-group-id or sticky)"},
               {"0860", "is no octal mode"},            {"06600", "is no octal mode"},
               {"", "is empty"}};
  for (const auto& c : cases) EXPECT_STREQ(mffi_socket_mode_problem(c.text), c.why) << c.text;
  // The reason and the refusal agree on every text of up to four digits.
  for (int n = 0; n < 010000; ++n) {
    for (const char* format : {"%o", "%04o"}) {
      char text[8];
      snprintf(text, sizeof text, format, n);
      EXPECT_EQ(mffi_socket_mode(text) < 0, mffi_socket_mode_problem(text) != nullptr) << text;
    }
  }
}

TEST(SocketAccess, ProblemOfASocketSpecAndOfItsDirectory) {
  const struct {
    const char* spec;
    const char* problem;
  } specs[] = {{"inet:2700@127.0.0.1", nullptr},       {"inet6:2700@::1", nullptr},            {"unix:/run/s", nullptr},
               {"inet:notaport@127.0.0.1", "unknown port notaport"},
               {"inet:0@127.0.0.1", "unknown port 0"}, {"inet:70000", "unknown port 70000"},
               {"inet:@127.0.0.1", "unknown port "},   {"bogus:x", "unknown socket type bogus"},
               {"unix:", "empty socket path"}};
  for (const auto& c : specs) {
    const char* got = mffi_socket_problem(c.spec);
    EXPECT_EQ(got ? std::string(got) : "(none)", c.problem ? c.problem : "(none)") << c.spec;
  }
  EXPECT_NE(mffi_socket_problem(("unix:/" + std::string(120, 'a')).c_str()), nullptr);

  const uid_t mta = 100;
  const gid_t group = 200;
  const struct {
    uid_t owner;
    gid_t dir_group;
    mode_t mode;
    const char* problem;
  } dirs[] = {{0, 0, S_IFDIR | 0755, nullptr},          {mta, 5, S_IFDIR | 0755, nullptr},
              {0, group, S_IFDIR | 0770, nullptr},      {0, 0, S_IFDIR | 0775, nullptr},
              {0, 0, S_IFDIR | 01777, "writable by every user"},
              {0, 5, S_IFDIR | 0775, "writable by another group"},
              {7, 0, S_IFDIR | 0755, "owned by another user"}, {0, 0, S_IFREG | 0644, "not a directory"}};
  for (const auto& d : dirs) {
    const char* got = mffi_socket_dir_problem(d.owner, d.dir_group, d.mode, mta, group);
    EXPECT_EQ(got ? std::string(got) : "(none)", d.problem ? d.problem : "(none)") << std::oct << d.mode;
  }
  EXPECT_STREQ(mffi_socket_dir_problem(mta, 0, S_IFDIR | 0755, (uid_t)-1, group), "owned by another user");
}

}  // namespace
