// The readers of FTP's control lines: a command line read past the Telnet
// bytes in front of it to its word and argument (what a server that reads
// Telnet sees), the lines it cannot read as a command, and the reply
// reader that follows a multi-line reply to the line with its own code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolva_ftp/ftpline.h"

namespace {

TEST(FtpLines, CommandWordAfterTheTelnetBytesInFront) {
  struct {
    std::string line;
    ftp_verb verb;
    std::string text;  // what the server gets
    std::string arg;
    bool interrupt;
  } cases[] = {
      {"REST 34\r\n", FTP_VERB_REST, "REST 34\r\n", "34", false},
      {"rest 34\r\n", FTP_VERB_REST, "rest 34\r\n", "34", false},
      {"retr a file\n", FTP_VERB_RETR, "retr a file\n", "a file", false},
      {"StOu\r\n", FTP_VERB_STOU, "StOu\r\n", "", false},
      {"  \tNOOP\r\n", FTP_VERB_NOOP, "NOOP\r\n", "", false},
      // lftp's synch leaves IAC IP and DM (its urgent IAC read in line)
      {"\xff\xf4\xff\xf2" "ABOR\r\n", FTP_VERB_ABOR, "ABOR\r\n", "", true},
      // the same with the urgent IAC taken out of the stream
      {"\xff\xf4\xf2" "ABOR\r\n", FTP_VERB_OTHER, "", "", true},
      {"\xff\xf1" "REST 34\r\n", FTP_VERB_REST, "REST 34\r\n", "34", false},
      {"\xff\xfd\x01MODE Z\r\n", FTP_VERB_MODE, "MODE Z\r\n", "Z", false},  // IAC DO ECHO
      {"RETR a\xff\xff" "b\r\n", FTP_VERB_RETR, "RETR a\xff\xff" "b\r\n", "a\xff\xff" "b", false},
      {"RETRX x\r\n", FTP_VERB_OTHER, "RETRX x\r\n", "x", false},
      {"RET x\r\n", FTP_VERB_OTHER, "RET x\r\n", "x", false},
      {"\r\n", FTP_VERB_OTHER, "\r\n", "", false},
      {"\xff\xf4\r\n", FTP_VERB_OTHER, "\r\n", "", true},
  };
  for (const auto& t : cases) {
    ftp_command c = ftp_command_read(t.line);
    if (t.text.empty()) {
      // The DM byte begins the word: no command the proxy can read.
      EXPECT_EQ(c.fault, FTP_LINE_WORD) << t.line;
      continue;
    }
    EXPECT_EQ(c.fault, FTP_LINE_OK) << t.line;
    EXPECT_EQ(c.verb, t.verb) << t.line;
    EXPECT_EQ(std::string(c.text), t.text) << t.line;
    EXPECT_EQ(std::string(c.arg), t.arg) << t.line;
    EXPECT_EQ(c.interrupt, t.interrupt) << t.line;
    EXPECT_EQ(c.front + c.text.size(), t.line.size()) << t.line;
  }
}

TEST(FtpLines, LinesThatAreNoCommand) {
  struct {
    std::string line;
    ftp_line_fault fault;
  } cases[] = {
      {"RE\xc5\xbfT 1\r\n", FTP_LINE_WORD},         // a word a server may upper-case to REST
      {std::string("RE\0T 1\r\n", 8), FTP_LINE_CONTROL},
      {"RE\xff\xf1ST 34\r\n", FTP_LINE_TELNET},       // IAC NOP inside the word: REST to the server
      {"MODE \xff\xf1Z\r\n", FTP_LINE_TELNET},        // and inside the argument: MODE Z
      {"\xff\xff" "REST 1\r\n", FTP_LINE_WORD},       // a data byte 255 in front
      {"\xff\xfa\x18\xff\xf0NOOP\r\n", FTP_LINE_TELNET},  // a subnegotiation
      {"\xff\x41NOOP\r\n", FTP_LINE_TELNET},          // IAC and no command byte
      {"NOOP \xff\r\n", FTP_LINE_TELNET},             // cut by the line end
      {"\xff\r\n", FTP_LINE_TELNET},
      {"NOOP\rREST 34\r\n", FTP_LINE_CONTROL},        // a bare CR a server may end the line at
      {"RETR a\rb\n", FTP_LINE_CONTROL},
      {"STOR/x\r\n", FTP_LINE_WORD},
      {"1234\r\n", FTP_LINE_WORD},
  };
  for (const auto& t : cases) EXPECT_EQ(ftp_command_read(t.line).fault, t.fault) << t.line;
  EXPECT_STREQ(ftp_verb_name(FTP_VERB_STOU), "STOU");
  EXPECT_STREQ(ftp_verb_name(FTP_VERB_OTHER), "OTHER");
}

TEST(FtpLines, ReplyReaderEndsAMultiLineReplyAtItsOwnCode) {
  ftp_reply_reader r{FTP_REPLY_BETWEEN, 0};
  struct {
    std::string line;
    ftp_reply_step step;
    int code;
  } lines[] = {
      {"220 ready\r\n", FTP_STEP_WHOLE, 220},
      {"226\r\n", FTP_STEP_WHOLE, 226},
      {"213-Status follows:\r\n", FTP_STEP_FIRST, 213},
      {"-rw-r--r-- 1 ftp ftp 6 Jan 1 00:00 a\r\n", FTP_STEP_INSIDE, 213},
      {"226 a text line that begins with another code\r\n", FTP_STEP_INSIDE, 213},
      {"213-still inside\r\n", FTP_STEP_INSIDE, 213},
      {"213 End of status\r\n", FTP_STEP_LAST, 213},
      {"garbage\r\n", FTP_STEP_ASTRAY, 0},
      {"099 too low\r\n", FTP_STEP_ASTRAY, 0},
      {"21\r\n", FTP_STEP_ASTRAY, 0},
      {"211-Features:\n", FTP_STEP_FIRST, 211},
      {" AUTH TLS\n", FTP_STEP_INSIDE, 211},
      {"211 End\n", FTP_STEP_LAST, 211},
      {"150x no blank\r\n", FTP_STEP_ASTRAY, 0},
  };
  for (const auto& t : lines) {
    int code = -1;
    EXPECT_EQ(ftp_reply_feed(&r, t.line, &code), t.step) << t.line;
    EXPECT_EQ(code, t.code) << t.line;
  }
  EXPECT_EQ(r.state, FTP_REPLY_BETWEEN);
}

}  // namespace
