// Mail text helpers: the header block read into string slots (values, where
// the file is left, the envelope lines and the missing-colon warning, the
// failures), folding, envelope addresses and the user spec.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/mailtext.h"
#include "log/log.h"
#include "misc/variable.h"
#include "platform/file.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A spooled message: an unlinked temporary file holding text, left at its end.
struct Spool {
  QVN_HFILE f = nullptr;
  // Since the position is left at the end, read_headers has to go back to the start itself, while
  // a test of read_header_line must seek first. Failures abort because gtest's ASSERT macros
  // cannot be used in a constructor.
  explicit Spool(const std::string& text) {
    char path[256];
    f = qvn_get_temp_file_unlinked("mailtext", path, sizeof path, nullptr);
    if (!f) abort();
    if (!text.empty() && qvn_file_write(f, text.data(), text.size()) != (ssize_t)text.size()) abort();
  }
  ~Spool() { qvn_file_close(f); }
  // What a reader gets from the current position on.
  std::string rest() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = qvn_file_read(f, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
  }
};

// The slots of a Subject/From/To table, freed at the end.
struct Headers {
  char* subject = nullptr;
  char* from = nullptr;
  char* to = nullptr;
  // The rows hold the addresses of this object's own members, so a copy of Headers would still
  // fill the original. The mixed case of the names checks that matching ignores case, and the null
  // name ends the table.
  variable table[4] = {
      {"subject", nullptr, VAR_PSTR, &subject, 0},
      {"From", nullptr, VAR_PSTR, &from, 0},
      {"TO", nullptr, VAR_PSTR, &to, 0},
      {nullptr, nullptr, VAR_PSTR, nullptr, 0},
  };
  ~Headers() {
    free(subject);
    free(from);
    free(to);
  }
};

// The quotes keep an empty value apart from a missing one: a header with nothing after its colon
// shows as \"\", an absent header as null.
std::string show(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }

// Warnings go to the event log and syslog only: let syslog echo them on
// standard error for the time of one call, and count them there.
int count_warnings(const std::string& text) {
  // The log settings are global, so they are saved here and put back before the result is checked.
  const log_tolva_s saved = log_tolva;
  log_tolva.syslog_on = 1;
  log_tolva.classes = LOG_CLASS_WARNING;
  log_tolva.facility = LOG_USER;
  // LOG_PERROR makes syslog copy its messages to standard error, where the capture can see them.
  openlog("test_mailtext", LOG_PERROR, LOG_USER);
  Spool s(text);
  Headers h;
  CaptureStderr();
  int r = read_headers(h.table, s.f);
  std::string err = GetCapturedStderr();
  closelog();
  log_tolva = saved;
  EXPECT_EQ(r, 0);
  int n = 0;
  // Stepping one past each hit makes the next search find the following warning instead of the
  // same one again.
  for (size_t at = 0; (at = err.find("No colon in message header", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace

TEST(ReadHeaders, ValuesAndWhereTheBodyStarts) {
  // Subject, colon and space take 9 bytes, so 1014 more put the CR at byte 1024, with its LF in
  // the next read. The 3000-byte value needs more than two such reads.
  const std::string x3000(3000, 'x'), y1014(1014, 'y');
  struct {
    const char* what;
    std::string text;
    std::string subject;  // as show() prints it
    std::string from;
    // body is what remains unread, so it shows that the file is left just after the empty line.
    // Its CRs survive, while those in header values are dropped.
    std::string body;
  } cases[] = {
      {"folded", "Subject: a\n\tb\n\nbody text\n", show("a\n\tb"), "null", "body text\n"},
      {"crlf", "Subject: a\r\n\tb\r\nFrom: x\r\n\r\nbody\r\n", show("a\n\tb"), show("x"), "body\r\n"},
      {"inner cr", "Subject: a\rb\nFrom:\r y\n\n", show("ab"), show("y"), ""},
      {"first wins", "Subject: one\nsubject: two\n\n", show("one"), "null", ""},
      {"value spaces", "Subject: \t  x y \nFROM:\n", show("x y "), show(""), ""},
      {"first line empty", "\nSubject: x\n\n", "null", "null", "Subject: x\n\n"},
      {"crlf empty line first", "\r\nSubject: x\n", "null", "null", "Subject: x\n"},
      {"no empty line", "Subject: x\nFrom: y", show("x"), show("y"), ""},
      {"folded at end of file", "Subject: x\n  y", show("x\n  y"), "null", ""},
      {"long line", "Subject: " + x3000 + "\nFrom: f\n\nb", show(x3000.c_str()), show("f"), "b"},
      // The CR of the first line is the 1024th byte: the end of the first read.
      {"cr at a read boundary", "Subject: " + y1014 + "\r\nFrom: f\n\n", show(y1014.c_str()), show("f"), ""},
      {"colon in value", "X-A: 1\nSubject: a: b\n\n", show("a: b"), "null", ""},
      {"name is text before colon", "Subject : x\n\n", "null", "null", ""},
      {"empty file", "", "null", "null", ""},
  };
  for (auto& c : cases) {
    Spool s(c.text);
    Headers h;
    EXPECT_EQ(read_headers(h.table, s.f), 0) << c.what;
    EXPECT_EQ(show(h.subject), c.subject) << c.what;
    EXPECT_EQ(show(h.from), c.from) << c.what;
    EXPECT_EQ(s.rest(), c.body) << c.what;
  }
}

TEST(ReadHeaders, WithoutTableStepsOverTheBlock) {
  Spool s("Subject: x\n y\nno colon\n\npart body");
  // Without a table no values are stored, yet the block is still read to its empty line. A line
  // without a colon does not make the call fail.
  EXPECT_EQ(read_headers(nullptr, s.f), 0);
  EXPECT_EQ(s.rest(), "part body");
}

TEST(ReadHeaders, AnOverlongLineIsCutAndTheNextHeaderStillFound) {
  Spool s("X-Big: " + std::string(3 << 20, 'z') + "\nSubject: after\n\nbody");
  char* big = nullptr;
  char* subject = nullptr;
  variable table[] = {{"x-big", nullptr, VAR_PSTR, &big, 0},
                      {"subject", nullptr, VAR_PSTR, &subject, 0},
                      {nullptr, nullptr, VAR_PSTR, nullptr, 0}};
  EXPECT_EQ(read_headers(table, s.f), 0);
  ASSERT_NE(big, nullptr);
  EXPECT_LT(strlen(big), MAIL_HEADER_LINE_MAX);
  // The name, colon and space use 7 bytes of the line limit, so the value ends a few bytes short
  // of it. The margin of 16 allows for that and still shows that no more was cut than needed.
  EXPECT_GT(strlen(big), MAIL_HEADER_LINE_MAX - 16);
  EXPECT_EQ(show(subject), show("after"));
  EXPECT_EQ(s.rest(), "body");
  free(big);
  free(subject);
}

TEST(ReadHeaders, MissingColonWarnsOutsideTheEnvelopeOnly) {
  struct {
    const char* text;
    int warnings;
  } cases[] = {
      {"Subject: x\nbroken line\n\n", 1},
      {"broken\nalso broken\n\n", 2},
      {"external\nline one\nline two\nenv-end\nSubject: x\n\n", 0},
      {"rcvdfrom host\nline\nenv-end\nafter envelope\n\n", 1},
      {"external\nline\nenv-end\nenv-end\n\n", 1},  // a second env-end is an ordinary line
      {"externals\n\n", 1},
      {"Subject: x\n\nbody without colon\n", 0},
  };
  // The envelope opens with external or rcvdfrom as a whole word, so externals draws a warning.
  // env-end closes it, and from there a line without a colon counts again.
  for (auto& c : cases) EXPECT_EQ(count_warnings(c.text), c.warnings) << c.text;
}

TEST(ReadHeaderLine, LogicalLinesInOrder) {
  Spool s("A: 1\n 2\n\t3\r\nB: 4\n\nbody\n");
  // read_header_line reads from the current position, and Spool leaves the file at its end.
  ASSERT_EQ(qvn_file_seek(s.f, 0, 0), 0);
  std::vector<std::string> got;
  // Four logical lines are followed by two calls at the end of the file, which give empty strings.
  // Null is kept for failures. The function does not stop at the empty line, so the body line
  // comes back too.
  for (int i = 0; i < 6; ++i) {
    char* line = read_header_line(s.f);
    ASSERT_NE(line, nullptr);
    got.emplace_back(line);
    free(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A: 1\n 2\n\t3\n", "B: 4\n", "\n", "body\n", "", ""}));
}

TEST(ReadHeaders, FailuresAreLoggedAndReported) {
  // A pipe can be read but not positioned.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "Subject: x\n\n", 12), 12);
  close(fds[1]);
  // The file object is built by hand around the pipe's stream and lives on the stack, so the
  // stream is closed with fclose below.
  _qvn_file_t_ piped{fdopen(fds[0], "r"), -1, 0};
  ASSERT_NE(piped.stream, nullptr);
  Headers h;
  CaptureStderr();
  // The two functions fail at different steps, one when going back to the start and the other when
  // asking for the position, so each message is checked separately.
  EXPECT_EQ(read_headers(h.table, &piped), -1);
  EXPECT_EQ(read_header_line(&piped), nullptr);
  std::string err = GetCapturedStderr();
  fclose(piped.stream);
  EXPECT_NE(err.find("Cannot seek in temporary file: "), std::string::npos) << err;
  EXPECT_NE(err.find("Cannot get file position: "), std::string::npos) << err;

  // A file open for writing only cannot be read.
  char path[] = "/tmp/test_mailtext.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "Subject: x\n\n", 12), 12);
  close(fd);
  QVN_HFILE wo = qvn_file_open(path, nullptr, QVN_FILE_WRITE, QVN_OPEN_EXISTING);
  // The name can go as soon as the file is open, so nothing is left behind if an assertion below
  // ends the test.
  unlink(path);
  ASSERT_NE(wo, nullptr);
  CaptureStderr();
  EXPECT_EQ(read_headers(h.table, wo), -1);
  err = GetCapturedStderr();
  qvn_file_close(wo);
  EXPECT_NE(err.find("Cannot read from temporary file: "), std::string::npos) << err;
  EXPECT_EQ(h.subject, nullptr);
}

TEST(ReadHeadersDeathTest, ARowOfAnotherKindAborts) {
  int number = 0;
  // The slot is an int, and storing a string pointer there would overwrite memory beside it, so
  // the call has to abort. The message's Subject header makes sure this row is matched.
  variable table[] = {{"subject", nullptr, VAR_INT, &number, 0}, {nullptr, nullptr, VAR_PSTR, nullptr, 0}};
  Spool s("Subject: x\n\n");
  EXPECT_DEATH(read_headers(table, s.f), "");
}

TEST(JoinMultiline, FoldsEveryLineEnd) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\n  b\nc", "a b c"},
      {"no line end", "no line end"},
      {"a\n\r\n \t\nb", "a b"},
      {"trailing\n", "trailing "},
      {"\n\nx", " x"},
      {"a \n b", "a  b"},
      {"", ""},
  };
  for (auto& c : cases) {
    std::string buf = c.in;
    // The text is folded in place, which needs a writable copy of the literal. A run of line ends
    // and the blanks after it becomes one space, while a blank before the line end stays, so a \\n
    // b gets two.
    join_multiline(buf.data());
    // The std::string keeps its old size after folding, so the comparison goes by the new
    // terminator.
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
  join_multiline(nullptr);
}

TEST(ParseMailaddr, BareAddress) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" <user@example.org>", "user@example.org"},
      {"<user@example.org> SIZE=100", "user@example.org"},
      {"user@example.org SIZE=100", "user@example.org"},
      {"\t<<a@b>>", "a@b"},
      {"a@b\r\n", "a@b"},
      {"<>", nullptr},
      {"<> SIZE=5", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {nullptr, nullptr},
  };
  for (auto& c : cases) {
    // Leading blanks and opening brackets are skipped, and the address ends at a closing bracket
    // or white space. Nothing left, as with the empty sender <>, gives null, which free accepts.
    char* got = parse_mailaddr(c.in);
    EXPECT_EQ(show(got), show(c.out)) << show(c.in);
    free(got);
  }
}

TEST(UserSpecCreateMail, RecipientBarSender) {
  struct {
    const char* rcpt;
    const char* sender;
    const char* out;
  } cases[] = {
      {"r@x", "s@y", "r@x|s@y"},
      {nullptr, "s@y", "|s@y"},
      {"", "s@y", "|s@y"},
      {"r@x", nullptr, "r@x|"},
      {"r@x", "", "r@x|"},
      {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (auto& c : cases) {
    // Null and empty parts are treated alike, and the bar stays when one side is missing, so the
    // reader can tell which side it was. With both missing there is no spec, just null.
    char* got = UserSpecCreateMail(c.rcpt, c.sender);
    EXPECT_EQ(show(got), show(c.out)) << show(c.rcpt) << " " << show(c.sender);
    free(got);
  }
}
