// The CommuniGate Pro filter's request lines, answer texts, envelope
// skipping and FILE handling, with a scan that records what it was given
// in place of the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "tolva_cgp/cgp.h"

namespace {

TEST(CgpLine, RequestLinesAndTheirAnswers) {
  // The two ids sit on either side of the length limit: 4094 characters are accepted and 4095 are
  // refused. The refusal drops the id altogether, so its answer begins with the blank that would
  // have followed it.
  const std::string long_id(4095, 'i'), ok_id(4094, 'i'), long_cmd(255, 'C');
  struct Case {
    std::string line;
    cgp_kind kind;
    std::string answer;
  } cases[] = {
      {"7 INTF", CGP_KIND_ANSWERED, "7 INTF 3\n"},
      {"7 INTF 3", CGP_KIND_ANSWERED, "7 INTF 3\n"},
      {"8", CGP_KIND_ANSWERED, "8 FAILURE Missing command\n"},
      {"8   ", CGP_KIND_ANSWERED, "8 FAILURE Missing command\n"},
      {"9 NOPE with args", CGP_KIND_ANSWERED, "9 FAILURE Unknown command: NOPE with args\n"},
      {"9 intf", CGP_KIND_ANSWERED, "9 FAILURE Unknown command: intf\n"},
      {"9 INTF\r", CGP_KIND_ANSWERED, "9 FAILURE Unknown command: INTF\r\n"},
      {long_id + " INTF", CGP_KIND_ANSWERED, " FAILURE Too long identifier\n"},
      {ok_id + " INTF", CGP_KIND_ANSWERED, ok_id + " INTF 3\n"},
      {"5 " + long_cmd + " x", CGP_KIND_ANSWERED, "5 FAILURE Too long command: " + long_cmd + " x\n"},
      {"6 QUIT", CGP_KIND_QUIT, "* quit accepted\n* TOLVA Engine shutdown\n6 OK\n"},
      {"4 FILE  Queue/1.msg", CGP_KIND_FILE, ""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters because the lines with a long id run to about 4 KB.
    SCOPED_TRACE(c.line.substr(0, 40));
    cgp_line p;
    std::string answer;
    EXPECT_EQ(cgp_classify(c.line, &p, &answer), c.kind);
    EXPECT_EQ(answer, c.answer);
  }
  cgp_line p;
  // Blanks and tabs around the command are separators, but the argument runs to the end of the
  // line. Its inner and trailing blanks are kept, since they can belong to a file name.
  cgp_parse("12\t FILE \t/var/q/a b.msg ", &p);
  EXPECT_EQ(p.id, "12");
  EXPECT_EQ(p.command, "FILE");
  EXPECT_EQ(p.argument, "/var/q/a b.msg ");
}

TEST(CgpLine, AnswerTextsAreEscaped) {
  EXPECT_EQ(cgp_answer("3", CGP_OK, ""), "3 OK\n");
  // Quotes, backslashes, CR and LF are escaped inside the quoted text, so the one newline at the
  // end still marks the end of the answer. An empty text leaves the quoted part out.
  EXPECT_EQ(cgp_answer("3", CGP_ERROR, "Rejected by TOLVA_CGP (\"x\\y\")\r\n"),
            "3 ERROR \"Rejected by TOLVA_CGP (\\\"x\\\\y\\\")\\r\\n\"\n");
}

// A file in /tmp that lives as long as the object. It must not be copied, because each copy would
// unlink the same path in its destructor.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/cgp-msg-XXXXXX";
    // mkstemp writes the chosen name into tmpl, so the array has to be writable and the path is
    // taken only after the call.
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
};

// What the fake scan saw, and what it answers.
std::string g_scanned;
std::string g_scanned_path;
// The verdict fake_scan hands back. A test sets it before calling cgp_file, because a value left
// by an earlier case would otherwise carry over.
hop_action g_action = HOP_ACTION_ACCEPTED;
hop_reason g_reason = HOP_REASON_UNKNOWN;

// Reads the copy from its current position to the end, so g_scanned also shows where cgp_file had
// positioned it.
hop_action fake_scan(_qvn_file_t_* copy, const char* path, hop_reason* reason) {
  g_scanned.clear();
  g_scanned_path = path;
  char buf[4096];
  ssize_t n;
  while ((n = qvn_file_read(copy, buf, sizeof buf)) > 0) g_scanned.append(buf, (size_t)n);
  struct stat st;
  // A link count of 0 means the open file has already been unlinked and vanishes when it is
  // closed. Otherwise the marker replaces the recorded text and fails the caller's comparison.
  if (fstat(fileno(copy->stream), &st) != 0 || st.st_nlink != 0) g_scanned = "<copy still has a name>";
  *reason = g_reason;
  return g_action;
}

// The envelope is skipped only when its lines are well formed and an empty line ends it. In any
// doubtful case the scan gets the file from its first byte, so nothing is left out.
TEST(CgpFile, OnlyWhatFollowsASoundEnvelopeIsScanned) {
  const std::string message = "Received: from a\r\nSubject: t\r\n\r\nbody\n";
  struct Case {
    std::string file;
    std::string scanned;
  } cases[] = {
      {"P I 28-05-2018 12:00:00\nS SMTP [192.0.2.1]\n\n" + message, message},
      {"P I x\r\nR W <bob@example.net>\r\n\r\n" + message, message},
      {"P\tI x\nA y\nR z\n\n" + message, message},
      {message, message},                                    // a header line first: all of it
      {"P I only one line\n\n" + message, "P I only one line\n\n" + message},
      {"P I x\nS y\n", "P I x\nS y\n"},                      // no empty line before the end
      {"P I x\nnot-an-envelope\n\n" + message, "P I x\nnot-an-envelope\n\n" + message},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 30));
    TempFile f(c.file);
    struct stat before;
    ASSERT_EQ(stat(f.path.c_str(), &before), 0);
    std::string text;
    g_action = HOP_ACTION_ACCEPTED;
    EXPECT_EQ(cgp_file(f.path, &text, fake_scan), CGP_OK);
    EXPECT_EQ(text, "");
    EXPECT_EQ(g_scanned, c.scanned);
    // The scan reads from a copy but is still told the name of the queue file.
    EXPECT_EQ(g_scanned_path, f.path);
    struct stat after;
    ASSERT_EQ(stat(f.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "the queue file is never changed";
  }
}

TEST(CgpFile, VerdictsAndFailuresBecomeResponses) {
  TempFile f("P I x\nS y\n\nbody\n");
  // Actions and responses do not pair up by name: a rejected message gives CGP_ERROR, while
  // CGP_REJECTED stands for a deferred one and, further down, for a file that cannot be opened or
  // read.
  struct Case {
    hop_action action;
    hop_reason reason;
    cgp_response response;
    const char* text;
  } cases[] = {
      {HOP_ACTION_ACCEPTED, HOP_REASON_UNKNOWN, CGP_OK, ""},
      {HOP_ACTION_DEFERRED, HOP_REASON_DAEMON_ERROR, CGP_REJECTED, "Deferred by TOLVA_CGP (%s)"},
      {HOP_ACTION_DISCARDED, HOP_REASON_UNKNOWN, CGP_DISCARD, "Discarded by TOLVA_CGP (%s)"},
      {HOP_ACTION_REJECTED, HOP_REASON_UNKNOWN, CGP_ERROR, "Rejected by TOLVA_CGP (%s)"},
  };
  for (const Case& c : cases) {
    g_action = c.action;
    g_reason = c.reason;
    std::string text;
    EXPECT_EQ(cgp_file(f.path, &text, fake_scan), c.response);
    char want[256];
    // The empty format of the accepted case ignores the reason and yields an empty text.
    snprintf(want, sizeof want, c.text, get_reason(c.reason));
    EXPECT_EQ(text, want);
  }
  // With the scan set to accept, the failures below can only come from the handling of the file.
  g_action = HOP_ACTION_ACCEPTED;

  std::string text;
  EXPECT_EQ(cgp_file("", &text, fake_scan), CGP_FAILURE);
  EXPECT_EQ(text, "Missing file name: FILE");
  EXPECT_EQ(cgp_file("/no/such/queue/file.msg", &text, fake_scan), CGP_REJECTED);
  // rfind with position 0 tests for a prefix. The system's own error text after the colon is left
  // open.
  EXPECT_EQ(text.rfind("Cannot open file /no/such/queue/file.msg: ", 0), 0u) << text;
  char dir[] = "/tmp/cgp-dir-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // A directory can be opened for reading but not read, which reaches the second error message
  // instead of the first.
  EXPECT_EQ(cgp_file(dir, &text, fake_scan), CGP_REJECTED);
  EXPECT_EQ(text.rfind(std::string("Cannot read from file ") + dir + ": ", 0), 0u) << text;
  rmdir(dir);
}

}  // namespace
