// The object commands: request bytes as they leave the endpoint, the
// response parsers' mapping into the closed verdict sets and their failure
// defaults, the scan-log walk and the synchronous forms over a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "misc/variable.h"
#include "platform/buffer.h"
#include "platform/list.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The block grows with zero bytes when the field lies past its end. memcpy writes in host byte
// order and needs no alignment, which matters for the 64-bit fields at offsets such as 36.
void put32(Bytes& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  memcpy(&b[off], &v, 4);
}
void put64(Bytes& b, size_t off, uint64_t v) {
  if (b.size() < off + 8) b.resize(off + 8);
  memcpy(&b[off], &v, 8);
}
// There is no bounds check: the caller must know that off + 4 bytes are there.
uint32_t get32(const Bytes& b, size_t off) {
  uint32_t v;
  memcpy(&v, &b[off], 4);
  return v;
}
uint64_t get64(const Bytes& b, size_t off) {
  uint64_t v;
  memcpy(&v, &b[off], 8);
  return v;
}
// The string is read up to its NUL, which must lie inside b.
std::string str_at(const Bytes& b, size_t off) { return std::string(reinterpret_cast<const char*>(&b[off])); }

// A response as the framing hands it over: one heap block of its length.
DaemonRespRaw* block(Bytes b) {
  // The length word is set from the real size, so a block cut to 47 bytes also says 47 and tests
  // the parser's minimum, not a mismatch of lengths.
  put32(b, 0, (uint32_t)b.size());
  // The block comes from malloc because ownership passes on: the command response parsers take it
  // over and the tests do not free it after them. agent_hop_failure differs and leaves it to its
  // caller.
  void* p = malloc(b.size());
  memcpy(p, b.data(), b.size());
  return static_cast<DaemonRespRaw*>(p);
}

// Builds the 48-byte fixed part with the scan log, if there is one, from offset 48. The length at
// offset 0 stays zero until block() or Pair::answer() fills it in. The fillers 81 to 84 differ so
// that words read from the wrong offset show up.
Bytes hop_answer(uint32_t action, uint32_t av, uint32_t as, uint32_t reason, const std::string& log = "") {
  Bytes b(48, 0);
  put32(b, 4, AGENT_CMD_HOP);
  put32(b, 8, 81);
  put32(b, 12, action);
  put32(b, 16, av);
  put32(b, 20, as);
  put32(b, 24, 82);
  put32(b, 28, 83);
  put32(b, 32, reason);
  put64(b, 36, 0x1122334455667788ull);
  put32(b, 44, 84);
  b.insert(b.end(), log.begin(), log.end());
  return b;
}

// An error answer has a zero command code, and its NUL-terminated text starts at offset 12.
Bytes error_answer(const char* text) {
  Bytes b(12, 0);
  b.insert(b.end(), text, text + strlen(text) + 1);
  return b;
}

// One scan log entry is four strings in a row, each closed by its own NUL, so an empty field still
// takes one byte.
std::string group(const char* a, const char* b, const char* c, const char* d) {
  std::string s;
  for (const char* x : {a, b, c, d}) s.append(x).push_back('\0');
  return s;
}

struct Verdict {
  hop_action action;
  scan_av_code av;
  scan_as_code as;
  hop_reason reason;
  buffer* log;
};

// The outputs do not follow the order of the wire: the words at 24 and 28 come before the reason,
// and those at 8, 36 and 44 after it. The five plain words are dropped here; a test that needs
// them calls the parser itself.
Verdict parse(Bytes b) {
  Verdict v{};
  uint32_t w8, w24, w28, w44;
  uint64_t w36;
  v.action = AgentCommandHOP_response(block(std::move(b)), &v.av, &v.as, &v.log, &w24, &w28, &v.reason, &w8, &w36,
                                      &w44);
  return v;
}

// The callback is a plain function pointer and cannot capture, so the result vector travels
// through the user pointer. The fields are copied into strings, and the log itself stays with the
// caller.
std::vector<std::vector<std::string>> groups_of(buffer* log) {
  std::vector<std::vector<std::string>> out;
  scanlogs_parse(
      log,
      [](const scanlog_t* e, void* d) {
        static_cast<std::vector<std::vector<std::string>>*>(d)->push_back({e->object, e->threat, e->action, e->info});
      },
      &out);
  return out;
}

// One end of a socket pair as a daemon connection, the other for the test.
struct Pair {
  SLoopSocket* s;
  int peer;
  Pair() {
    int sv[2];
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // setup aborts.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    // The socket object takes over sv[0]; the destructor releases the object and closes the peer
    // end alone.
    s = new SLoopSocket((unsigned long)sv[0], LOOPSOCKET_STREAM);
    peer = sv[1];
  }
  ~Pair() {
    s->Release();
    close(peer);
  }
  // Stands in for the event loop. want_write is cleared before DoWrite so that a value set
  // afterwards can come from DoWrite alone, and the loop ends once a call leaves it clear.
  void flush() {
    while (s->want_write) {
      s->want_write = 0;
      s->DoWrite();
    }
  }
  // One message from the client and the descriptors that came with it.
  Bytes take(std::vector<int>* fds) {
    Bytes out(65536);
    size_t have = 0;
    // The length word can be trusted once the first 8 bytes are in; after that the loop reads
    // until that many have come. A read is not limited to one message, so a request must be taken
    // before the next one is sent. The read blocks, so the request must have been flushed first.
    while (have < 8 || have < get32(out, 0)) {
      char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec iov{&out[have], out.size() - have};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = recvmsg(peer, &m, MSG_CMSG_CLOEXEC);
      // On end of stream or an error the bytes so far are returned, so the caller sees a short
      // message.
      if (n <= 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          // The count follows from the header's length: with one descriptor, cmsg_len is
          // CMSG_LEN(4), which leaves 4 bytes and gives 1.
          size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < k; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // The descriptors now belong to the caller, who must close them. They are added to
            // what fds already holds, so a vector used again has to be cleared between messages.
            fds->push_back(fd);
          }
        }
      }
      have += (size_t)n;
    }
    out.resize(have);
    return out;
  }
  void answer(const Bytes& b) {
    // The length is stamped into a copy, which leaves the caller's bytes as they were.
    Bytes copy = b;
    put32(copy, 0, (uint32_t)copy.size());
    ASSERT_EQ(write(peer, copy.data(), copy.size()), (ssize_t)copy.size());
  }
};

}  // namespace

TEST(HopResponse, ValuesAreMappedIntoTheClosedSets) {
  // Words outside the known values fall to the cautious end: actions 7 and 0xffffffff become
  // deferred, antivirus 250 a daemon error, antispam 999 an error and reason 2 unknown. The rows
  // with the top bit set check that large words take the same path.
  struct Case {
    uint32_t action, av, as, reason;
    hop_action e_action;
    scan_av_code e_av;
    scan_as_code e_as;
    hop_reason e_reason;
  } cases[] = {
      {0, 200, 200, 0, HOP_ACTION_ACCEPTED, SCAN_AV_CLEAN, SCAN_AS_OK, HOP_REASON_UNKNOWN},
      {3, 300, 300, 5, HOP_ACTION_REJECTED, SCAN_AV_INFECTED, SCAN_AS_SPAM, HOP_REASON_INFECTED},
      {2, 203, 201, 9, HOP_ACTION_DISCARDED, SCAN_AV_EXCLUDED, SCAN_AS_HOLD, HOP_REASON_AS_NOT_SCANNED},
      {7, 250, 999, 2, HOP_ACTION_DEFERRED, SCAN_AV_DAEMON_ERROR, SCAN_AS_ERROR, HOP_REASON_UNKNOWN},
      {0xffffffff, 0x80000000, 0xffffffff, 1, HOP_ACTION_DEFERRED, SCAN_AV_DAEMON_ERROR, SCAN_AS_ERROR,
       HOP_REASON_UNKNOWN},
      {1, 400, 400, 3, HOP_ACTION_DEFERRED, SCAN_AV_NOT_SCANNED, SCAN_AS_TIMEOUT, HOP_REASON_FORCED},
  };
  for (const Case& c : cases) {
    Verdict v = parse(hop_answer(c.action, c.av, c.as, c.reason));
    EXPECT_EQ(v.action, c.e_action) << c.action;
    EXPECT_EQ(v.av, c.e_av) << c.av;
    EXPECT_EQ(v.as, c.e_as) << c.as;
    EXPECT_EQ(v.reason, c.e_reason) << c.reason;
    EXPECT_EQ(v.log, nullptr);  // exactly 48 bytes: no scan log
    // Every mapped value has a name.
    EXPECT_NE(hop_action_name(v.action), nullptr);
    EXPECT_NE(get_scan_av_code_name(v.av), nullptr);
    EXPECT_NE(get_scan_as_code_name(v.as), nullptr);
  }
}

TEST(HopResponse, DaemonWordsAndTheScanLog) {
  uint32_t w8, w24, w28, w44;
  uint64_t w36;
  buffer* log = nullptr;
  // The outputs for the antivirus code, the antispam code and the reason may be null when the
  // caller does not want them. The log is the 12 bytes after the fixed part, and the caller must
  // free it.
  hop_action a = AgentCommandHOP_response(block(hop_answer(3, 300, 100, 5, group("obj", "EICAR", "", ""))), nullptr,
                                          nullptr, &log, &w24, &w28, nullptr, &w8, &w36, &w44);
  EXPECT_EQ(a, HOP_ACTION_REJECTED);
  EXPECT_EQ((std::vector<uint32_t>{w8, w24, w28, w44}), (std::vector<uint32_t>{81, 82, 83, 84}));
  EXPECT_EQ(w36, 0x1122334455667788ull);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(groups_of(log), (std::vector<std::vector<std::string>>{{"obj", "EICAR", "", ""}}));
  BufferFree(log);
}

// The bytes of a response the library made, the block freed.
Bytes taken(DaemonRespRaw* r) {
  // Copies the library's block by its own length word and frees it, so that parse() can build a
  // fresh block for the parser to take over.
  Bytes b((unsigned char*)r, (unsigned char*)r + r->length);
  free(r);
  return b;
}

TEST(HopResponse, FailuresAreDeferredWithTheirDefaults) {
  // Both damaged answers carry an accepting verdict (0, 200, 200), so a parser that used them in
  // spite of the wrong code or the missing byte would be caught.
  Bytes wrong_code = hop_answer(0, 200, 200, 3);
  put32(wrong_code, 4, AGENT_CMD_GSET);
  Bytes short_answer = hop_answer(0, 200, 200, 3);
  short_answer.resize(47);
  struct Case {
    Bytes bytes;
    const char* logged;
  } cases[] = {
      {error_answer("engine broke"), "Cannot scan: engine broke"},
      {wrong_code, "Cannot scan: Unknown error"},
      {short_answer, "Cannot scan: Unknown error"},
  };
  for (Case& c : cases) {
    // The reason for a failure goes to stderr, so capture starts before the parse and is ended
    // before the next case begins a new one.
    testing::internal::CaptureStderr();
    Verdict v = parse(c.bytes);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v.action, HOP_ACTION_DEFERRED);
    EXPECT_EQ(v.av, SCAN_AV_DAEMON_ERROR);
    // Although the action is deferred, the antispam default is the unused code and not an error;
    // the timeout further down is told apart by this field and by its reason.
    EXPECT_EQ(v.as, SCAN_AS_OK_UNUSED);
    EXPECT_EQ(v.reason, HOP_REASON_IO_ERROR);
    EXPECT_EQ(v.log, nullptr);
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
  testing::internal::CaptureStderr();
  Verdict closed = parse(taken(agent_closed_response()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot scan: Daemon closed connection"), std::string::npos);
  EXPECT_EQ(closed.action, HOP_ACTION_DEFERRED);

  // A wait that gave up: a daemon error whose antispam result says timeout.
  testing::internal::CaptureStderr();
  Verdict timed_out = parse(taken(agent_timeout_response()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot scan: not scanned (timeout)"), std::string::npos);
  EXPECT_EQ(timed_out.action, HOP_ACTION_DEFERRED);
  EXPECT_EQ(timed_out.av, SCAN_AV_DAEMON_ERROR);
  EXPECT_EQ(timed_out.as, SCAN_AS_TIMEOUT);
  EXPECT_EQ(timed_out.reason, HOP_REASON_DAEMON_ERROR);
}

// What a not-scanned page says in place of a verdict, for every kind of
// answer that is none; a HOP answer has nothing to say.
TEST(HopResponse, FailureTextNamesWhatCameInstead) {
  Bytes wrong_code = hop_answer(0, 200, 200, 3);
  put32(wrong_code, 4, AGENT_CMD_GSET);
  Bytes short_answer = hop_answer(0, 200, 200, 3);
  short_answer.resize(47);
  const std::string gset_code = std::to_string((unsigned)AGENT_CMD_GSET);
  struct Case {
    // The blocks are made together with the table and freed in the loop, since agent_hop_failure
    // just reads them. The last row's null is accepted by it and by free.
    DaemonRespRaw* r;
    std::string text;
  } cases[] = {
      {block(error_answer("engine broke")), "Cannot scan: engine broke"},
      {agent_closed_response(), "Cannot scan: Daemon closed connection"},
      {agent_timeout_response(), "Cannot scan: not scanned (timeout)"},
      {block(wrong_code), "Invalid response: code " + gset_code + ", 48 bytes"},
      {block(short_answer), "Invalid response: code 5, 47 bytes"},
      {block(hop_answer(0, 200, 200, 3)), ""},
      {block(hop_answer(2, 201, 200, 3, "a log")), ""},
      {nullptr, "Cannot scan: Unknown error"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(agent_hop_failure(c.r), c.text);
    free(c.r);
  }
}

TEST(ScanLog, GroupsUntilAnIncompleteOne) {
  // The third group has one whole string and a second without its NUL, so the walk reports it and
  // keeps the two groups before it. The lone NUL is added as a character because a literal
  // "c\0half" would be cut at it.
  std::string text = group("a", "", "", "") + group("b", "Virus.X", "deleted", "in zip") + "c" + '\0' + "half";
  buffer* log = BufferInit(0);
  BufferCat(log, text.data(), text.size());
  BufferStripFirst(log, 0, 512000);
  testing::internal::CaptureStderr();
  auto got = groups_of(log);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"a", "", "", ""}, {"b", "Virus.X", "deleted", "in zip"}}));
  EXPECT_NE(err.find("Invalid response: SCANLOG"), std::string::npos) << err;
  BufferFree(log);
  // A null log is an empty one: the callback must not run.
  scanlogs_parse(nullptr, [](const scanlog_t*, void*) { FAIL(); }, nullptr);
}

TEST(GsetResponse, SettingsLinesWordsAndFailures) {
  // The fixed part is 32 bytes, with the five words 11 to 15 at offsets 12 to 28 and the settings
  // text behind them. A nonzero size cuts the answer, and 31 is one byte too few.
  auto answer = [](const std::string& text, size_t size = 0) {
    Bytes b(32, 0);
    put32(b, 4, AGENT_CMD_GSET);
    for (unsigned i = 0; i < 5; ++i) put32(b, 12 + 4 * i, 11 + i);
    b.insert(b.end(), text.begin(), text.end());
    if (size) b.resize(size);
    return b;
  };
  // The words start at 9, a value the answer does not hold, so an output left unwritten would be
  // seen.
  uint32_t w[5] = {9, 9, 9, 9, 9};
  struct_list* vars = ListInit("gset_list", VariableFree);
  EXPECT_EQ(AgentCommandGSET_response(block(answer("")), vars, &w[0], &w[1], &w[2], &w[3], &w[4]), 0);
  EXPECT_EQ(ListSize(vars), 0u);
  EXPECT_EQ((std::vector<uint32_t>(w, w + 5)), (std::vector<uint32_t>{11, 12, 13, 14, 15}));

  // Null is allowed for words the caller does not need. The quotes around a value are removed
  // before it is stored.
  EXPECT_EQ(AgentCommandGSET_response(block(answer("subdir=yes\nsyslog_class=\"summ\"\nlast=1")), vars, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(ListSize(vars), 2u);  // the piece without its line end is ignored
  EXPECT_STREQ(ListFindStrVar(vars, "syslog_class"), "summ");
  EXPECT_EQ(AgentCommandGSET_response(block(answer("subdir=no\n")), vars, nullptr, nullptr, nullptr, nullptr,
                                      nullptr),
            0);
  EXPECT_EQ(ListSize(vars), 2u);  // replaced, not added
  EXPECT_EQ(ListFindBoolVar(vars, "subdir"), 0);
  // Comments and blank lines of the section file give nothing.
  EXPECT_EQ(AgentCommandGSET_response(block(answer("# the on-access agent\n\n  ; off\n \t\r\nsubdir=yes\n")), vars,
                                      nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(ListSize(vars), 2u);
  EXPECT_EQ(ListFindBoolVar(vars, "subdir"), 1);

  struct Case {
    Bytes bytes;
    const char* logged;
  } cases[] = {
      {answer("", 31), "Cannot get setup from daemon: Unknown error"},
      {answer("added=1\n# note\nempty=\n"), "Cannot get setup from daemon: Empty name or value in line 3: empty="},
      {answer("no equals sign\n"), "Missing '=' in line 1: no equals sign"},
      {error_answer("no such section"), "Cannot get setup from daemon: no such section"},
  };
  for (Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(AgentCommandGSET_response(block(c.bytes), vars, &w[0], &w[1], &w[2], &w[3], &w[4]), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    // A failure clears the words even when the answer itself carried them, as the two cases with a
    // bad settings line do.
    EXPECT_EQ(w[0], 0u);
  }
  // Settings are stored as they are read and not undone on failure: the 2 variables from before
  // and "added" make 3.
  EXPECT_EQ(ListSize(vars), 3u);  // the variable before the rejected line stays
  ListFree(vars);
}

TEST(QuarResponse, ResultDataAndFailureTexts) {
  // The fixed part is 16 bytes, with the flags at offset 12; the tail is record data on success
  // and message text on failure.
  auto answer = [](uint32_t flags, const std::string& tail) {
    Bytes b(16, 0);
    put32(b, 4, AGENT_CMD_QUAR);
    put32(b, 12, flags);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  uint32_t flags = 7;
  // The pointer starts as a non-null dummy, so a null afterwards must have been written by the
  // parser. It must not be followed or freed.
  buffer* data = reinterpret_cast<buffer*>(1);
  EXPECT_EQ(AgentCommandQUAR_response(block(answer(1, "")), &flags, &data), 0);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(data, nullptr);
  // The length 7 is given because the record has a NUL inside, which must survive; building the
  // string without it would stop after "rec".
  EXPECT_EQ(AgentCommandQUAR_response(block(answer(2, std::string("rec\0ord", 7))), &flags, &data), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->data + data->offset, data->length), std::string("rec\0ord", 7));
  BufferFree(data);

  // The first three answers have 0x1000 set in their flags and so count as failures. Their tail is
  // used as the message if it ends in a NUL: 10 letters and the NUL make the 11 of the first case.
  // Otherwise the text is "Unknown error".
  struct Case {
    Bytes bytes;
    const char* logged;
  } cases[] = {
      {answer(0x1001, std::string("no such id\0", 11)), "Cannot quarantine: no such id"},
      {answer(0x1000, "unterminated"), "Cannot quarantine: Unknown error"},
      {answer(0x1000, ""), "Cannot quarantine: Unknown error"},
      {error_answer("store full"), "Cannot quarantine: store full"},
  };
  for (Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(AgentCommandQUAR_response(block(c.bytes), &flags, &data), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    // On failure the flags are zeroed, not passed on, even where the answer held 0x1001.
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(data, nullptr);
  }
}

TEST(Requests, HopBytesOnTheWire) {
  Pair p;
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  AgentCommandHOP_request(4, p.s, "cli", nullptr, file, "/not/sent", "/shown", 5, 0x0102030405060708ull, 77,
                          0x1112131415161718ull);
  p.flush();
  std::vector<int> fds;
  Bytes m = p.take(&fds);
  close(file);
  ASSERT_EQ(m.size(), get32(m, 0));
  // The command code is 5, with 0x100000 added because a descriptor goes along; the request
  // without one below sends a bare 5.
  EXPECT_EQ(get32(m, 4), 0x100005u);
  EXPECT_EQ(get32(m, 8), 5u);
  EXPECT_EQ(get32(m, 16), 4u);
  EXPECT_EQ(get32(m, 20), 0u);  // a descriptor travels: no path
  // Strings are stored behind the 52-byte fixed part and named by their offsets from the message
  // start; a string left out has offset 0. "/shown" and its NUL take 7 bytes, so the client name
  // starts at 59 and the message ends at 63.
  EXPECT_EQ(get32(m, 24), 52u);
  EXPECT_EQ(str_at(m, 52), "/shown");
  EXPECT_EQ(get32(m, 28), 0u);
  EXPECT_EQ(get32(m, 32), 77u);
  EXPECT_EQ(get64(m, 36), 0x0102030405060708ull);
  EXPECT_EQ(get64(m, 44), 0x1112131415161718ull);
  EXPECT_EQ(get32(m, 12), 52u + 7u);  // the client name last
  EXPECT_EQ(str_at(m, get32(m, 12)), "cli");
  EXPECT_EQ(m.size(), 52u + 7u + 4u);
  ASSERT_EQ(fds.size(), 1u);
  struct stat a, b;
  ASSERT_EQ(fstat(fds[0], &a), 0);
  ASSERT_EQ(stat("/dev/null", &b), 0);
  // The received descriptor is a new number for the same open file, so the device behind it is
  // compared and not the number.
  EXPECT_EQ(a.st_rdev, b.st_rdev);
  close(fds[0]);

  // Without a descriptor: the path, then display name, then user, then client.
  AgentCommandHOP_request(1, p.s, "smtp", "u|v", -1, "/spool/x", nullptr, 0, 0, 0, 0);
  p.flush();
  // take() adds to the vector, so the number closed above must go before the check that no
  // descriptor came.
  fds.clear();
  m = p.take(&fds);
  EXPECT_TRUE(fds.empty());
  EXPECT_EQ(get32(m, 4), 5u);
  EXPECT_EQ(get32(m, 20), 52u);
  EXPECT_EQ(str_at(m, 52), "/spool/x");
  EXPECT_EQ(get32(m, 24), 0u);
  // "/spool/x" and its NUL take 9 bytes, which puts the user string at 61, and its 4 bytes put the
  // client name at 65.
  EXPECT_EQ(get32(m, 28), 52u + 9u);
  EXPECT_EQ(str_at(m, 61), "u|v");
  EXPECT_EQ(str_at(m, get32(m, 12)), "smtp");
}

TEST(Requests, QuarAndChaddBytesOnTheWire) {
  Pair p;
  AgentCommandQUAR_request(p.s, "quar", QUAR_OP_DELETE, -2, "name", "", nullptr, -1);
  p.flush();
  std::vector<int> fds;
  Bytes m = p.take(&fds);
  EXPECT_EQ(get32(m, 4), 3u);
  EXPECT_EQ(get32(m, 16), QUAR_OP_DELETE);
  // The id is a signed 64-bit value at offset 20 and must keep its sign on the wire.
  EXPECT_EQ((int64_t)get64(m, 20), -2);
  EXPECT_EQ(get32(m, 28), 40u);
  EXPECT_EQ(str_at(m, 40), "name");
  // The fixed part is 40 bytes and "name" takes 5, so the empty string sits at 45 and the client
  // name at 46. The null string after it has offset 0, which is how absent differs from empty.
  EXPECT_EQ(get32(m, 32), 45u);  // an empty string is present: one NUL
  EXPECT_EQ(get32(m, 36), 0u);
  EXPECT_EQ(get32(m, 12), 46u);
  EXPECT_EQ(str_at(m, 46), "quar");

  AgentCommandCHADD_request(p.s, "cli", "one", nullptr, -1);
  p.flush();
  m = p.take(&fds);
  // A fixed part of 24 bytes, then "one" and "cli" with 4 bytes each, 32 in all.
  EXPECT_EQ(get32(m, 0), 24u + 4u + 4u);
  EXPECT_EQ(get32(m, 4), 4u);
  EXPECT_EQ(get32(m, 16), 24u);
  EXPECT_EQ(get32(m, 20), 0u);
  EXPECT_EQ(str_at(m, get32(m, 12)), "cli");
  // A restore with three null strings and no descriptor ends the process instead of being sent. It
  // runs in the death test's child, so this connection is not affected.
  EXPECT_DEATH(AgentCommandQUAR_request(p.s, "quar", QUAR_OP_RESTORE, 1, nullptr, nullptr, nullptr, -1), "");
}

TEST(Commands, SynchronousFormsOnOneConnection) {
  Pair p;
  // The answers wait in the socket before each request leaves.
  Bytes g(32, 0);
  put32(g, 4, AGENT_CMD_GSET);
  const std::string text = "subdir=yes\n";
  g.insert(g.end(), text.begin(), text.end());
  p.answer(g);
  struct_list* vars = ListInit("gset_list", VariableFree);
  EXPECT_EQ(AgentCommandGSET(p.s, "cli", vars, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ListFindBoolVar(vars, "subdir"), 1);
  ListFree(vars);
  std::vector<int> fds;
  // The request is read after the call has returned, and before the next command, so that two
  // requests do not run together in one take().
  Bytes req = p.take(&fds);
  EXPECT_EQ(get32(req, 4), 2u);
  EXPECT_EQ(str_at(req, get32(req, 12)), "cli");

  p.answer(hop_answer(3, 300, 100, 5, group("x", "EICAR", "", "")));
  scan_av_code av;
  hop_reason reason;
  buffer* log = nullptr;
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The file form returns the mapped action and fills the other results by pointer; the log it
  // hands out is freed here.
  EXPECT_EQ(AgentCommandHOPF(4, p.s, "cli", nullptr, file, nullptr, "x", &av, &log, 0, 0, &reason),
            HOP_ACTION_REJECTED);
  close(file);
  EXPECT_EQ(av, SCAN_AV_INFECTED);
  EXPECT_EQ(reason, HOP_REASON_INFECTED);
  EXPECT_EQ(groups_of(log).size(), 1u);
  BufferFree(log);
  req = p.take(&fds);
  EXPECT_EQ(get32(req, 16), 4u);  // the file form adds no mail bit
  for (int fd : fds) close(fd);
  // The numbers just closed must leave the vector, or the next round would close them again.
  fds.clear();

  // The mail form adds bit 1; a descriptor below 0 never reaches the daemon.
  p.answer(hop_answer(0, 200, 200, 0));
  scan_as_code as;
  file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(AgentCommandHOPM(4, p.s, "smtp", "spec", file, nullptr, &av, &as, &reason), HOP_ACTION_ACCEPTED);
  close(file);
  EXPECT_EQ(as, SCAN_AS_OK);
  req = p.take(&fds);
  EXPECT_EQ(get32(req, 16), 5u);
  for (int fd : fds) close(fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(AgentCommandHOPM(0, p.s, "smtp", nullptr, -1, nullptr, &av, &as, &reason), HOP_ACTION_DEFERRED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot write to temporary file"), std::string::npos);
  EXPECT_EQ(reason, HOP_REASON_IO_ERROR);
  // The results are filled in even though the daemon was not asked, and they differ from those of
  // a broken answer: not scanned and an antispam error here, against a daemon error and the unused
  // code there.
  EXPECT_EQ(av, SCAN_AV_NOT_SCANNED);
  EXPECT_EQ(as, SCAN_AS_ERROR);
  EXPECT_EQ(p.s->want_write, 0);  // nothing was queued
}

// Kept daemon connections: one process-wide store that any thread takes
// from, and a child of a fork never uses what its parent kept. The peers
// stay open, so each kept connection still stands when it is taken.
TEST(KeptConnections, ThreadsAndForks) {
  // The store is shared by the whole process, so connections kept by an earlier test would
  // otherwise come back from the takes below.
  agent_daemon_pool_clear();
  struct Conn {
    SLoopSocket* s;
    int peer;
  };
  auto open_pair = [] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    return Conn{new SLoopSocket((unsigned long)sv[0], LOOPSOCKET_STREAM), sv[1]};
  };
  // One answer serves for every keep: agent_daemon_keep reads it to judge the connection and does
  // not take it over, so it is freed once at the end.
  DaemonRespRaw* answer = block(hop_answer(0, 200, 200, 0));
  // recv gives 0 at end of stream, while an open connection with nothing to read gives -1 at once
  // because of MSG_DONTWAIT. The check therefore does not hang on a connection that still stands.
  auto peer_closed = [](int peer) {
    char c;
    return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  };

  // Not a whole HOP answer: closed, not kept.
  Conn lone = open_pair();
  agent_daemon_keep(lone.s, nullptr);
  EXPECT_TRUE(peer_closed(lone.peer));
  close(lone.peer);

  // What one thread kept serves the next scan of another.
  Conn a = open_pair(), b = open_pair();
  std::thread([&] {
    agent_daemon_keep(a.s, answer);
    // join() comes before the first take, so both connections are in the store by then and their
    // order is fixed.
    agent_daemon_keep(b.s, answer);
  }).join();
  bool reused = false;
  // The connection kept last is taken first: b, then a. After a take the connection is the
  // caller's again, which is why it can be kept once more below.
  EXPECT_EQ(agent_daemon_take(&reused), b.s);
  EXPECT_TRUE(reused);
  EXPECT_EQ(agent_daemon_take(), a.s);

  // The child of a fork closes its copy of what the parent kept and takes
  // what it kept itself; the parent's stays usable.
  agent_daemon_keep(a.s, answer);
  pid_t child = fork();
  if (child == 0) {
    Conn own = open_pair();
    agent_daemon_keep(own.s, answer);
    // The child reports through its exit code, since a failed expectation in it would not reach
    // the parent. _exit also keeps it from running the parent's exit handlers and flushing its
    // buffered output twice.
    _exit(agent_daemon_take() == own.s ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closing the child's copy does not end the stream while the parent still holds its own. An end
  // of stream here would mean the child had shut the connection down for both.
  EXPECT_FALSE(peer_closed(a.peer));
  EXPECT_EQ(agent_daemon_take(), a.s);

  // Letting them go closes them.
  agent_daemon_keep(a.s, answer);
  agent_daemon_keep(b.s, answer);
  agent_daemon_pool_clear();
  EXPECT_TRUE(peer_closed(a.peer));
  EXPECT_TRUE(peer_closed(b.peer));
  close(a.peer);
  close(b.peer);
  free(answer);
}
