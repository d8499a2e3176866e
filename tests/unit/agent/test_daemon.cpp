// Framing of daemon messages over socketpairs: requests byte for byte, the
// test for a whole response (one byte at a time, two at once, a length word
// below 8, the daemon closing), both services, and the item readers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent/daemon.h"
#include "misc/variable.h"
#include "platform/list.h"
#include "platform/socket.h"

namespace {

using bytes = std::string;

bytes le32(uint32_t v) {
  bytes b(4, '\0');
  agent_put32(b.data(), 0, v);
  return b;
}

struct Conn {
  int peer = -1;
  SLoopSocket* s = nullptr;
  Conn() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    s = new SLoopSocket(sv[0], LOOPSOCKET_STREAM);
    peer = sv[1];
  }
  ~Conn() {
    if (s) s->Release();
    if (peer >= 0) close(peer);
  }
  // Everything the endpoint sends, with the descriptors that came.
  bytes flush(int* passed = nullptr, int* sends = nullptr) {
    bytes all;
    int n = 0;
    while (s->want_write) {
      s->want_write = 0;
      s->DoWrite();
      char buf[4096];
      int got = -1;
      ssize_t k = qvn_socket_recvfd(peer, buf, sizeof buf, 0, &got);
      if (k > 0) all.append(buf, (size_t)k), ++n;
      if (got != -1) {
        if (passed) *passed = got;
        else close(got);
      }
    }
    if (sends) *sends = n;
    return all;
  }
  void put(const bytes& b) { ASSERT_EQ(send(peer, b.data(), b.size(), 0), (ssize_t)b.size()); }
};

std::string resp_bytes(const DaemonRespRaw* r) { return std::string(reinterpret_cast<const char*>(r), r->length); }

TEST(AgentFraming, ItemOffsetsCountFromTheMessageStart) {
  buffer* p = BufferInit(0);
  EXPECT_EQ(AgentPutBuf(52, p, "abc", 4), 52u);
  EXPECT_EQ(AgentPutBuf(52, p, nullptr, 5), 0u);  // absent
  EXPECT_EQ(AgentPutBuf(52, p, "x", 0), 0u);
  EXPECT_EQ(AgentPutBuf(52, p, "", 1), 56u);  // an empty string is present
  EXPECT_EQ(p->length, 5u);
  BufferFree(p);
}

TEST(AgentFraming, RequestsAreFramedByteForByte) {
  // Common header, client name only: {length, code, 0, offset 16} "cli\0".
  {
    Conn c;
    agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
    EXPECT_EQ(c.flush(), le32(20) + le32(2) + le32(0) + le32(16) + bytes("cli\0", 4));
  }
  // A larger header with a 64-bit word at an unaligned offset, an item, the
  // client name last and a descriptor: bit 0x100000 and one descriptor on
  // the first byte.
  {
    Conn c;
    agent_header h;
    agent_header_init(&h, 28, 5);
    agent_put32(h.bytes, 8, 7);
    agent_put64(h.bytes, 20, 0x1122334455667788ull);
    buffer* payload = BufferInit(0);
    agent_put32(h.bytes, 16, AgentPutBuf(28, payload, "p", 2));
    int f = memfd_create("framing", MFD_CLOEXEC);
    agent_send_command(c.s, 0, "http", &h, payload, f);
    int got = -1, sends = 0;
    bytes want = le32(35) + le32(0x100005) + le32(7) + le32(30) + le32(28) +
                 bytes("\x88\x77\x66\x55\x44\x33\x22\x11", 8) + bytes("p\0http\0", 7);
    EXPECT_EQ(c.flush(&got, &sends), want);
    EXPECT_EQ(sends, 1);
    ASSERT_NE(got, -1);
    struct stat a, b;
    fstat(f, &a);
    fstat(got, &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(got);
    close(f);
  }
  // A missing client name carries offset 0; an empty one a valid offset.
  {
    Conn c;
    agent_send_command(c.s, 9, nullptr, nullptr, nullptr, -1);
    EXPECT_EQ(c.flush(), le32(16) + le32(9) + le32(0) + le32(0));
    agent_send_command(c.s, 9, "", nullptr, nullptr, -1);
    EXPECT_EQ(c.flush(), le32(17) + le32(9) + le32(0) + le32(16) + bytes(1, '\0'));
  }
}

TEST(AgentFraming, AResponseIsWholeOnlyAtItsLengthWord) {
  bytes resp = le32(14) + le32(2) + bytes("abcdef", 6);
  buffer* in = BufferInit(0);
  for (size_t i = 0; i + 1 < resp.size(); ++i) {
    BufferCat(in, &resp[i], 1);
    EXPECT_EQ(agent_read_resp(in), nullptr) << i + 1 << " bytes";
  }
  // Seven bytes never count, whatever they hold.
  buffer* seven = BufferInit(0);
  BufferCat(seven, (le32(7) + "abc").data(), 7);
  EXPECT_EQ(agent_read_resp(seven), nullptr);
  BufferFree(seven);

  // Two in one read: the first comes back, the second stays for the next call.
  BufferCat(in, &resp.back(), 1);
  bytes second = le32(9) + le32(3) + "Z";
  BufferCat(in, second.data(), second.size());
  DaemonRespRaw* r = agent_read_resp(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(resp_bytes(r), resp);
  free(r);
  r = agent_read_resp(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(resp_bytes(r), second);
  free(r);
  EXPECT_EQ(in->length, 0u);
  BufferFree(in);
}

TEST(AgentFraming, ALengthWordBelowEightOrAboveTheBoundIsAnInvalidResponse) {
  // (length word, bound): a HOP answer's bound is far below what the word
  // can say, and the bytes it announces are never waited for.
  const std::pair<uint32_t, uint32_t> cases[] = {{0u, UINT32_MAX},
                                                 {4u, UINT32_MAX},
                                                 {7u, UINT32_MAX},
                                                 {0x7ffffff0u, agent_answer_bound(5)},
                                                 {(1u << 20) + 1, agent_answer_bound(5)},
                                                 {17u, 16u}};
  for (auto [len, bound] : cases) {
    buffer* in = BufferInit(0);
    bytes b = le32(len) + le32(2) + le32(12) + le32(2);
    BufferCat(in, b.data(), b.size());
    DaemonRespRaw* r = agent_read_resp(in, bound);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, 0u);
    EXPECT_NE(std::string(get_err_msg(r)).find("Invalid response"), std::string::npos);
    free(r);
    EXPECT_EQ(in->length, 0u);  // nothing left to misread
    EXPECT_TRUE(BufferEOF(in));
    EXPECT_EQ(agent_read_resp(in), nullptr);
    BufferFree(in);
  }
  // At the bound the answer is whole.
  buffer* in = BufferInit(0);
  bytes b = le32(16) + le32(2) + le32(12) + le32(2);
  BufferCat(in, b.data(), b.size());
  DaemonRespRaw* r = agent_read_resp(in, 16);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 2u);
  free(r);
  BufferFree(in);
  // The request sets the bound of its answer on the endpoint.
  Conn c;
  agent_send_command(c.s, 5, "x", nullptr, nullptr, -1);
  EXPECT_EQ(c.s->answer_bound, agent_answer_bound(5));
  EXPECT_LT(agent_answer_bound(5), agent_answer_bound(3));
}

TEST(AgentService, BlockingServiceSendsReadsAndReturnsBufferedRepliesAtOnce) {
  Conn c;
  // Both replies are there before the request is even sent: the first wait
  // reads once and returns the first, the second returns without reading.
  bytes a = le32(12) + le32(2) + le32(1), b = le32(12) + le32(2) + le32(2);
  c.put(a + b);
  agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
  DaemonRespRaw* r = agent_wait_response(c.s);
  EXPECT_EQ(resp_bytes(r), a);
  free(r);
  char req[64];
  EXPECT_EQ(recv(c.peer, req, sizeof req, MSG_DONTWAIT), 20);
  r = agent_wait_response(c.s);
  EXPECT_EQ(resp_bytes(r), b);
  free(r);

  // Half a reply, then the daemon closes.
  c.put(le32(40) + le32(2) + "half");
  shutdown(c.peer, SHUT_WR);
  r = agent_wait_response(c.s);
  const char* text = "Daemon closed connection";
  EXPECT_EQ(r->code, 0u);
  EXPECT_EQ(r->length, strlen(text) + 13);
  EXPECT_STREQ(get_err_msg(r), text);
  free(r);
}

TEST(AgentService, SelectLoopServiceWritesThenReadsOnEachPass) {
  Conn c;
  _qvn_fdsets_t_* sets = qvn_fdsets_create();
  EXPECT_EQ(AgentCheckResponse(nullptr, sets), nullptr);
  agent_send_command(c.s, 2, "icap", nullptr, nullptr, -1);
  bytes reply = le32(12) + le32(2) + le32(5);
  DaemonRespRaw* r = nullptr;
  int passes = 0;
  bool requested = false;
  size_t sent = 0;
  while (!r && passes < 40) {
    ++passes;
    qvn_fdsets_zero(sets);
    c.s->SetIO(sets);
    ASSERT_GT(qvn_select(sets, 2000), 0);
    r = AgentCheckResponse(c.s, sets);
    char req[64];
    if (!requested) requested = recv(c.peer, req, sizeof req, MSG_DONTWAIT) == 21;
    // The reply dribbles in, one byte per pass.
    if (requested && sent < reply.size()) send(c.peer, &reply[sent++], 1, 0);
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(resp_bytes(r), reply);
  EXPECT_GE(passes, (int)reply.size());
  free(r);
  // The daemon closes: the next readable pass gives the closed response.
  close(c.peer);
  c.peer = -1;
  qvn_fdsets_zero(sets);
  c.s->SetIO(sets);
  ASSERT_GT(qvn_select(sets, 2000), 0);
  r = AgentCheckResponse(c.s, sets);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(get_err_msg(r), "Daemon closed connection");
  free(r);
  qvn_fdsets_destroy(sets);
}

TEST(AgentReaders, ItemsAreFoundOnlyInsideTheMessage) {
  bytes m = le32(21) + le32(0) + le32(0) + bytes("err\0", 4) + bytes("tail!", 5);
  const void* msg = m.data();
  size_t len = 99;
  EXPECT_EQ(AgentGetBuf(msg, 0, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(AgentGetBuf(msg, 21, &len), nullptr);  // offset equal to the length
  EXPECT_EQ(AgentGetBuf(msg, 20, &len), m.data() + 20);
  EXPECT_EQ(len, 1u);
  EXPECT_STREQ(AgentGetStr(msg, 12), "err");
  EXPECT_EQ(AgentGetStr(msg, 16), nullptr);  // "tail!" has no NUL before the end
  auto* r = reinterpret_cast<const DaemonRespRaw*>(m.data());
  EXPECT_STREQ(get_err_msg(r), "err");
  buffer* b = agent_copy_buffer(r, 16);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->data + b->offset, b->length), "tail!");
  BufferFree(b);
  EXPECT_EQ(agent_copy_buffer(r, 0), nullptr);

  // Not an error response, an unterminated text, or no text at all.
  bytes ok = le32(16) + le32(2) + bytes("abc\0", 4);
  EXPECT_STREQ(get_err_msg(reinterpret_cast<const DaemonRespRaw*>(ok.data())), "Unknown error");
  bytes unterminated = le32(15) + le32(0) + le32(0) + "abc";
  EXPECT_STREQ(get_err_msg(reinterpret_cast<const DaemonRespRaw*>(unterminated.data())), "Unknown error");
  bytes bare = le32(12) + le32(0) + le32(0);
  EXPECT_STREQ(get_err_msg(reinterpret_cast<const DaemonRespRaw*>(bare.data())), "Unknown error");
}

TEST(AgentReaders, CursorTakesBytesAndStringsWithinWhatRemains) {
  bytes rec = le32(77) + bytes("one\0two", 7);
  const unsigned char* cur = reinterpret_cast<const unsigned char*>(rec.data());
  size_t left = rec.size();
  uint32_t v = 0;
  ASSERT_TRUE(agent_take_bytes(&cur, &left, &v, 4));
  EXPECT_EQ(v, 77u);
  const char* s = nullptr;
  ASSERT_TRUE(agent_take_string(&cur, &left, &s));
  EXPECT_STREQ(s, "one");
  EXPECT_EQ(left, 3u);
  EXPECT_FALSE(agent_take_string(&cur, &left, &s));  // "two" without NUL
  char four[4];
  EXPECT_FALSE(agent_take_bytes(&cur, &left, four, 4));
  EXPECT_EQ(left, 3u);
}

// The bound and the stop flag are process-wide: every test that sets one
// puts the default back, also when it fails half-way.
struct ScanBound {
  explicit ScanBound(int seconds) { agent_scan_timeout = seconds; }
  ~ScanBound() {
    agent_scan_timeout = AGENT_SCAN_TIMEOUT_DEFAULT;
    agent_stop_flag = nullptr;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Everything the peer can read until the endpoint closes its side (a time
// bound keeps a failing test from hanging).
bytes read_until_eof(int fd) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bytes all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
  return n == 0 ? all : "no end of input";
}

TEST(AgentWait, ASilentDaemonIsGivenUpAtTheBoundAndItsConnectionNeverServesAgain) {
  ScanBound bound(1);
  Conn c;
  agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
  const auto t0 = std::chrono::steady_clock::now();
  DaemonRespRaw* r = agent_wait_response(c.s);
  const double waited = seconds_since(t0);
  EXPECT_GE(waited, 0.95);
  EXPECT_LT(waited, 10.0);  // given up, not held (a loaded machine is slow)
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 0u);
  EXPECT_STREQ(get_err_msg(r), "not scanned (timeout)");
  EXPECT_TRUE(agent_response_timed_out(r));
  free(r);
  // The request went out; then the agent's side was closed.
  EXPECT_EQ(read_until_eof(c.peer), le32(20) + le32(2) + le32(0) + le32(16) + bytes("cli\0", 4));
  EXPECT_EQ(c.s->Fd(), -1);
  EXPECT_TRUE(c.s->IsClosed());
  // A late answer can never be taken for the next request's.
  agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
  r = agent_wait_response(c.s);
  EXPECT_STREQ(get_err_msg(r), "Daemon closed connection");
  EXPECT_FALSE(agent_response_timed_out(r));
  free(r);
}

TEST(AgentWait, AWaitThatLooksForTheAnswerFirstTakesItWheneverItComes) {
  // The daemon answers within the look, long after it, or closes within
  // it; answers also come before the look, and one wait after another
  // rests from looking once an answer came late. Each wait gets exactly
  // what the daemon did, never an end of input made of an empty read.
  struct Case {
    int delay_us;
    bool close;
  };
  const Case cases[] = {{0, false}, {100, false}, {30000, false}, {0, false}, {100, true}};
  agent_answer_spin_us = 2000;
  Conn c;
  const bytes answer = le32(12) + le32(2) + le32(9);
  for (const Case& k : cases) {
    std::thread daemon([&] {
      char req[64];
      if (recv(c.peer, req, sizeof req, 0) != 20) return;
      std::this_thread::sleep_for(std::chrono::microseconds(k.delay_us));
      if (k.close)
        shutdown(c.peer, SHUT_WR);
      else
        c.put(answer);
    });
    agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
    DaemonRespRaw* r = agent_wait_response(c.s);
    daemon.join();
    ASSERT_NE(r, nullptr);
    if (k.close) {
      EXPECT_STREQ(get_err_msg(r), "Daemon closed connection");
    } else {
      EXPECT_EQ(resp_bytes(r), answer) << k.delay_us;
      EXPECT_FALSE(c.s->IsClosed());
    }
    free(r);
  }
  agent_answer_spin_us = 0;
}

TEST(AgentWait, ADaemonThatStopsReadingIsGivenUpAtTheBoundWithItsDescriptor) {
  // The peer reads nothing: the request with its descriptor finds no room
  // in a small send buffer already filled, and the send waits under the
  // same bound as the answer, never in the kernel.
  ScanBound bound(1);
  Conn c;
  const int small = 4096;
  setsockopt(c.s->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const bytes filler(1 << 16, 'x');
  while (send(c.s->Fd(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  const int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  agent_send_command(c.s, 5, "smfi", nullptr, nullptr, f);
  const auto t0 = std::chrono::steady_clock::now();
  DaemonRespRaw* r = agent_wait_response(c.s);
  const double waited = seconds_since(t0);
  EXPECT_LT(waited, 10.0);
  EXPECT_TRUE(agent_response_timed_out(r));
  free(r);
  close(f);
}

TEST(AgentWait, AStopEndsTheWaitWithinAFractionOfASecond) {
  ScanBound bound(300);
  volatile sig_atomic_t stop = 0;
  agent_stop_flag = &stop;
  Conn c;
  agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
  // The stop comes once the wait has sent its request, so it finds the wait
  // inside its poll, as a signal handler would.
  std::thread stopper([&] {
    char buf[20];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = read(c.peer, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    stop = SIGTERM;
  });
  const auto t0 = std::chrono::steady_clock::now();
  DaemonRespRaw* r = agent_wait_response(c.s);
  stopper.join();
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_TRUE(agent_response_timed_out(r));
  EXPECT_TRUE(c.s->IsClosed());
  free(r);
  EXPECT_TRUE(agent_scan_expired(time(nullptr)));  // the select loops see the stop too
}

TEST(AgentWait, AClientThatLeftEndsTheWaitAtOnceAndOneStillThereGetsItsAnswer) {
  // The client the answer is for, far within the bound: it closes or
  // half-closes its connection while the daemon is silent (the wait gives
  // up), or it sends bytes and stays, or it left only after the answer came
  // (the answer is taken, its connection serves again).
  enum class Client { closes, shuts_down, sends_and_stays, leaves_after_the_answer };
  const Client cases[] = {Client::closes, Client::shuts_down, Client::sends_and_stays,
                          Client::leaves_after_the_answer};
  ScanBound bound(20);  // a wait that missed the client's end fails at it
  const bytes answer = le32(12) + le32(2) + le32(9);
  for (Client k : cases) {
    SCOPED_TRACE((int)k);
    Conn c;
    int client[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
    const bool gives_up = k == Client::closes || k == Client::shuts_down;
    if (k == Client::leaves_after_the_answer) {
      c.put(answer);
      close(client[1]);
      client[1] = -1;
    }
    // The client acts once the request is at the daemon: the wait is in
    // its poll then.
    std::thread daemon([&] {
      char req[20];
      size_t got = 0;
      while (got < sizeof req) {
        const ssize_t n = read(c.peer, req + got, sizeof req - got);
        if (n <= 0) return;
        got += (size_t)n;
      }
      if (k == Client::closes) {
        close(client[1]);
        client[1] = -1;
      } else if (k == Client::shuts_down) {
        shutdown(client[1], SHUT_WR);
      } else if (k == Client::sends_and_stays) {
        ASSERT_EQ(write(client[1], "more", 4), 4);
        c.put(answer);
      }
    });
    agent_send_command(c.s, 2, "cli", nullptr, nullptr, -1);
    const auto t0 = std::chrono::steady_clock::now();
    DaemonRespRaw* r = agent_wait_response(c.s, client[0]);
    daemon.join();
    EXPECT_LT(seconds_since(t0), 10.0);  // never the bound (a loaded machine is slow)
    ASSERT_NE(r, nullptr);
    if (gives_up) {
      EXPECT_STREQ(get_err_msg(r), "The client closed its connection");
      // No time-out and no close of the daemon's: the request is not sent again.
      EXPECT_FALSE(agent_response_timed_out(r));
      EXPECT_FALSE(agent_response_closed(r));
      // The daemon (which read the request) sees its connection end, and
      // the connection never serves again.
      EXPECT_EQ(read_until_eof(c.peer), "");
      EXPECT_TRUE(c.s->IsClosed());
    } else {
      EXPECT_EQ(resp_bytes(r), answer);
      EXPECT_FALSE(c.s->IsClosed());
    }
    free(r);
    if (k == Client::sends_and_stays) {
      char left[8];
      EXPECT_EQ(recv(client[0], left, sizeof left, MSG_DONTWAIT), 4);  // left for its owner to read
    }
    close(client[0]);
    if (client[1] >= 0) close(client[1]);
  }
}

TEST(AgentWait, AnAnswerWithinTheBoundAndTheDaemonsOwnErrorsAreNotTimeouts) {
  ScanBound bound(1);
  Conn c;
  // Even the timeout's very text from the daemon is the daemon's own error.
  bytes text("not scanned (timeout)\0", 22);
  c.put(le32(12 + 22) + le32(0) + le32(0) + text);
  DaemonRespRaw* r = agent_wait_response(c.s);
  EXPECT_STREQ(get_err_msg(r), "not scanned (timeout)");
  EXPECT_FALSE(agent_response_timed_out(r));
  free(r);
  EXPECT_FALSE(c.s->IsClosed());
  r = agent_timeout_response();
  EXPECT_TRUE(agent_response_timed_out(r));
  free(r);
  EXPECT_FALSE(agent_response_timed_out(nullptr));
}

TEST(AgentWait, SelectLoopsTestTheSameBound) {
  ScanBound bound(5);
  const time_t now = time(nullptr);
  EXPECT_FALSE(agent_scan_expired(now));
  EXPECT_FALSE(agent_scan_expired(now - 4));
  EXPECT_TRUE(agent_scan_expired(now - 5));
  agent_scan_timeout = 0;  // below 1: the default
  EXPECT_FALSE(agent_scan_expired(now - 299));
  EXPECT_TRUE(agent_scan_expired(now - 300));
}

TEST(AgentWait, TheBoundComesFromTheSectionsTimeoutScan) {
  struct row {
    const char* line;  // null: the key is absent
    bool ok;
    int bound;
  };
  const row rows[] = {
      {"timeout_scan = 5", true, 5},      {nullptr, true, 300},
      {"timeout_scan = 0", false, 300},   {"timeout_scan = -2", false, 300},
      {"timeout_scan = soon", false, 300}, {"timeout_scan = 9999999999", false, 300},
      {"timeout_scan", false, 300},
  };
  for (const row& r : rows) {
    ScanBound bound(AGENT_SCAN_TIMEOUT_DEFAULT);
    struct_list* vars = ListInit("section", VariableFree);
    variable* other = nullptr;
    ASSERT_EQ(VariableInit(&other, "num_thrd = 4", 12, 0), CONFIG_SYMBOL_SUCCESS);
    VariableAddReplaceList(vars, other);
    if (r.line) {
      variable* v = nullptr;
      ASSERT_EQ(VariableInit(&v, r.line, strlen(r.line), 1), CONFIG_SYMBOL_SUCCESS) << r.line;
      VariableAddReplaceList(vars, v);
    }
    EXPECT_EQ(agent_scan_timeout_load(vars), r.ok) << (r.line ? r.line : "absent");
    EXPECT_EQ(agent_scan_timeout, r.bound) << (r.line ? r.line : "absent");
    ListFree(vars);
  }
}

}  // namespace
