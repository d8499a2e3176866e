// The ICAP request parser and the answers it frames, on canned requests fed
// as the select loop feeds them: the error answers, OPTIONS, null-body
// requests with their echoed headers, chunked bodies split at every byte,
// the verdict answers (204, 200 with the body re-chunked, refusal), the
// blocked-URL answer, the spool's prefixes and the bounds on client input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "icap.h"
#include "platform/file.h"
#include "agent/urlcache.h"

namespace {

const std::string kTag = "ISTag: \"4-5-11-7\"";

std::string str(const buffer* b) { return std::string(icap_str(b), b->length); }

// A HOP reply as the daemon sends it, with an optional scan-log group.
DaemonRespRaw* hop_reply(int action, int av, uint32_t word28, std::vector<std::string> group = {}) {
  std::string log;
  for (auto& s : group) log += s + std::string(1, '\0');
  size_t len = HOP_RESPONSE_MIN + log.size();
  auto* r = static_cast<DaemonRespRaw*>(calloc(1, len));
  agent_put32(r, 0, (uint32_t)len);
  agent_put32(r, 4, AGENT_CMD_HOP);
  agent_put32(r, 12, (uint32_t)action);
  agent_put32(r, 16, (uint32_t)av);
  agent_put32(r, 20, 100);
  agent_put32(r, 28, word28);
  memcpy(reinterpret_cast<char*>(r) + HOP_RESPONSE_MIN, log.data(), log.size());
  return r;
}

struct Icap : ::testing::Test {
  icap_connection c{};
  int peer = -1;
  int counts[1] = {0};
  int accepts[1] = {0};
  char cache_dir[64] = "/tmp/icap_unit.XXXXXX";

  void SetUp() override {
    memset(&setup, 0, sizeof setup);
    setup.num_proc = 2;
    setup.num_thrd = 1;
    setup.listen_fd = -1;
    setup.ident_scanning_service = const_cast<char*>("/av_scan");
    setup.http_template_notscanned = const_cast<char*>("NS[%log%]");
    setup.http_template_infected = const_cast<char*>("IN[%log%]");
    setup.cache_url_blocked_size = 10;
    setup.cache_url_blocked_eltime = 5;
    ug_icap_conns_count = counts;
    ug_icap_conn_accept = accepts;
    ug_icap_conns_max_count = 1;
    ug_icap_current_time.store(1000000, std::memory_order_relaxed);
    ASSERT_EQ(icap_istag_create(), 0);
    icap_istag_set(7);
    ASSERT_NE(mkdtemp(cache_dir), nullptr);
    icap_urlb_cache_setup(setup.cache_url_blocked_size, setup.cache_url_blocked_eltime, cache_dir);
    icap_urlb_cache_create();
    icap_connection_init(&c, 0);
    connect_client();
  }
  void TearDown() override {
    icap_connection_deinit(&c);
    if (peer >= 0) close(peer);
    icap_urlb_cache_destroy();
    rmdir(cache_dir);
    ug_icap_current_time.store(0, std::memory_order_relaxed);
    memset(&setup, 0, sizeof setup);
  }
  icap_endpoint* ep() { return c.endpoint; }
  // The slot's client socket, as an accept installs it: what the agent
  // writes to it is read back by take_output.
  void connect_client() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    if (peer >= 0) close(peer);
    ep()->ctl->sock = sv[0];
    peer = sv[1];
    c.ctl->in_use = 1;
  }
  // The slot closed and a new client in it.
  void reconnect() {
    icap_connection_close(&c);
    connect_client();
  }
  // Feeds bytes as the loop does: all at once, or one byte per read.
  int feed(const std::string& bytes, bool bytewise = false) {
    buffer* in = ep()->ctl->in_buf;
    if (!bytewise) {
      icap_cat(in, bytes.data(), bytes.size());
      return icap_connection_handle_fd(c.ctl, ep());
    }
    int r = 0;
    for (char ch : bytes) {
      icap_cat(in, &ch, 1);
      r = icap_connection_handle_fd(c.ctl, ep());
      if (r) return r;
    }
    return r;
  }
  std::string spool() {
    int fd = qvn_file_fileno(ep()->tmpfile->file);
    std::string s(1 << 16, '\0');
    ssize_t n = pread(fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? (size_t)n : 0);
    return s;
  }
  // What reached the client, then what still waits in the output.
  std::string take_output() {
    std::string s = sent;
    sent.clear();
    char data[65536];
    ssize_t n;
    while ((n = read(peer, data, sizeof data)) > 0) s.append(data, (size_t)n);
    s += str(ep()->ctl->out_buf);
    BufferClear(ep()->ctl->out_buf);
    return s;
  }
  // Reads what reached the client so far, so that its socket never fills.
  void drain() {
    char data[65536];
    ssize_t n;
    while ((n = read(peer, data, sizeof data)) > 0) sent.append(data, (size_t)n);
  }
  std::string sent;
  // The spool as a scan request leaves a whole object.
  void scanning() {
    ep()->tmpfile->state = TMPF_SCANNING;
    ep()->tmpfile->sendable_end = icap_tmpfile_size(ep()->tmpfile);
  }
  // The verdict as the select loop hands it over, then the body sent out.
  int verdict(DaemonRespRaw* reply) {
    int r = icap_tmpfile_scan_response(reply, c.ctl, ep());
    for (int guard = 0; ep()->tmpfile->send_state == SEND_SENDING && guard < 1000; guard++) {
      EXPECT_EQ(icap_tmpfile_send(ep()), 0);
      drain();
    }
    return r;
  }
};

const std::string kReqHdr =
    "GET http://www.example.com/x HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "\r\n";
const std::string kResHdr =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 31\r\n"
    "\r\n";
const std::string kBody = "0123456789abcdefghijklmnopqrstu";  // 31 bytes
const std::string kChunks = "1f; ieof\r\n" + kBody + "\r\n0\r\nX-Trailer: yes\r\n\r\n";

std::string respmod(const std::string& icap_headers) {
  return "RESPMOD icap://127.0.0.1:1344/av_scan ICAP/1.0\r\n"
         "Host: 127.0.0.1\r\n" +
         icap_headers +
         "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(kReqHdr.size()) +
         ", res-body=" + std::to_string(kReqHdr.size() + kResHdr.size()) + "\r\n\r\n" + kReqHdr + kResHdr;
}

TEST_F(Icap, RefusedRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string request_line;
    std::string status;
  } cases[] = {
      {"reqmod icap://h/av_scan ICAP/1.0", "ICAP/1.0 501 Method Not Implemented"},
      {"", "ICAP/1.0 501 Method Not Implemented"},
      {"REQMOD icap://h/av_scan ICAP/1.1", "ICAP/1.0 505 ICAP version not supported"},
      {"RESPMOD icap://h/other ICAP/1.0", "ICAP/1.0 404 ICAP Service not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request_line);
    reconnect();
    EXPECT_EQ(feed(k.request_line + "\r\nHost: h\r\nEncapsulated: null-body=0\r\n\r\n"), 1);
    EXPECT_EQ(take_output(),
              k.status + "\r\n" + kTag + "\r\nEncapsulated: null-body=0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ep()->ctl->requests, 1);
    EXPECT_EQ(ep()->ctl->responses, 1);
  }
}

TEST_F(Icap, OptionsAnswerKeepsTheConnectionUnlessAskedToClose) {
  // What the agent can serve at once: 2 processes of 3 workers of 17 slots.
  setup.num_thrd = 3;
  ug_icap_conns_max_count = 17;
  const std::string answer = "ICAP/1.0 200 OK\r\nService: Vemora Shield\r\nService-ID: tolva_icap\r\n" + kTag +
                             "\r\nMethods: REQMOD,RESPMOD\r\nAllow: 204\r\nPreview: 16384\r\nTransfer-Preview: " +
                             ICAP_PREVIEW_TYPES +
                             "\r\nTransfer-Complete: *\r\n"
                             "Encapsulated: null-body=0\r\n"
                             "Max-Connections: 102\r\n\r\n";
  EXPECT_EQ(feed("OPTIONS icap://h/av_scan ICAP/1.0\r\nHost: h\r\nPreview: 0\r\n\r\n"), 0);
  EXPECT_EQ(take_output(), answer);
  EXPECT_EQ(ep()->ctl->responses, ep()->ctl->requests);
  EXPECT_EQ(feed("OPTIONS icap://h/av_scan ICAP/1.0\r\nConnection: Close\r\n\r\n"), 1);
  EXPECT_EQ(take_output(), answer);
}

TEST_F(Icap, NullBodyRequestEchoesItsHeaderWithoutBodyLengths) {
  // The echo is the head as parsed: a length of 0 stays (written as the
  // number it is), one that is not 0 goes.
  const struct {
    std::string in, echoed;
  } cases[] = {
      {"POST http://h/p HTTP/1.1\r\nHost: h\r\ncontent-length:0\r\nX-A: 1\r\n\r\n",
       "POST http://h/p HTTP/1.1\r\nHost: h\r\ncontent-length: 0\r\nX-A: 1\r\n\r\n"},
      {"POST http://h/p HTTP/1.1\r\nHost: h\r\nContent-Length: 12, 12\r\nX-A:1 \r\n\r\n",
       "POST http://h/p HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(feed("REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=" +
                   std::to_string(k.in.size()) + "\r\n\r\n" + k.in),
              0);
    EXPECT_EQ(take_output(), "ICAP/1.0 200 OK\r\n" + kTag + "\r\nEncapsulated: req-hdr=0, null-body=" +
                                 std::to_string(k.echoed.size()) + "\r\n\r\n" + k.echoed);
    EXPECT_EQ(ep()->ctl->responses, ep()->ctl->requests);
  }
  // A HEAD keeps its length: no body follows it anyway.
  const std::string head = "HEAD http://h/p HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
  EXPECT_EQ(feed("REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=1\r\n\r\n" + head), 0);
  EXPECT_NE(take_output().find(head), std::string::npos);
}

TEST_F(Icap, AnUpstreamRequestAsksForTheWholeObject) {
  // The echoed request loses Range and If-Range, and only those.
  const std::string hdr_in =
      "GET http://h/f HTTP/1.1\r\nHost: h\r\nRange: bytes=0-99\r\nIf-Range: \"e1\"\r\nrange:bytes=5-\r\n"
      "X-Range: 1\r\nRanges: x\r\n\r\n";
  const std::string echoed = "GET http://h/f HTTP/1.1\r\nHost: h\r\nX-Range: 1\r\nRanges: x\r\n\r\n";
  EXPECT_EQ(feed("REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=" +
                 std::to_string(hdr_in.size()) + "\r\n\r\n" + hdr_in),
            0);
  EXPECT_EQ(take_output(), "ICAP/1.0 200 OK\r\n" + kTag + "\r\nEncapsulated: req-hdr=0, null-body=" +
                               std::to_string(echoed.size()) + "\r\n\r\n" + echoed);
}

TEST_F(Icap, EncapsulatedHeadsGoBackAsParsed) {
  // A head the reader cannot frame gets the not-scanned page naming why,
  // and the connection closes after it; a framing name written with '_'
  // is dropped; what is kept goes back written as it was parsed.
  const std::string req = "REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=1\r\n\r\n";
  const std::string resp =
      "RESPMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=30, null-body=60\r\n\r\n"
      "GET http://h/f HTTP/1.1\r\n\r\n";
  const struct {
    const char* what;
    std::string bytes;
    const char* refusal;  // null: answered with the echo below
    std::string echoed;
  } cases[] = {
      {"bare CR, request", req + "POST http://h/u HTTP/1.1\r\nX: y\rTransfer-Encoding: chunked\r\n\r\n", "bare CR", ""},
      {"bare CR, response", resp + "HTTP/1.1 200 OK\r\nX: y\rContent-Length: 9\r\n\r\n", "bare CR", ""},
      {"fold", req + "GET http://h/f HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "folded header line", ""},
      {"two lengths", req + "POST http://h/u HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 5\r\n\r\n",
       "bad or differing Content-Length", ""},
      {"no status line", resp + "HTTP/1.1 20 OK\r\n\r\n", "no request or status line", ""},
      {"no request line", req + "\r\nHost: h\r\n\r\n", "no request or status line", ""},
      {"look-alikes", req + "POST http://h/u HTTP/1.1\r\nTransfer_Encoding: chunked\r\nContent_Length: 5\r\nX_A: 1\r\n\r\n",
       nullptr, "POST http://h/u HTTP/1.1\r\nX_A: 1\r\n\r\n"},
      {"written as parsed", resp + "HTTP/1.1 200\r\ncontent-type:text/plain  \r\nX-B :\t2\r\n\r\n", nullptr,
       "HTTP/1.1 200 \r\ncontent-type: text/plain\r\nX-B: 2\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reconnect();
    const int r = feed(k.bytes);
    const std::string out = take_output();
    if (k.refusal) {
      EXPECT_EQ(r, 1);
      EXPECT_NE(out.find("HTTP/1.1 403 Blocked\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("NS[UNREADABLE HTTP HEADER: ") + k.refusal + "]"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(r, 0);
    const std::string kind = k.bytes.rfind("RESPMOD", 0) == 0 ? "res-hdr" : "req-hdr";
    EXPECT_EQ(out, "ICAP/1.0 200 OK\r\n" + kTag + "\r\nEncapsulated: " + kind + "=0, null-body=" +
                       std::to_string(k.echoed.size()) + "\r\n\r\n" + k.echoed);
  }
}

TEST(IcapPieces, OnlyA206OfTheWholeObjectIsWhole) {
  struct Case {
    const char* header;
    bool piece;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Range: bytes 0-9/100\r\n\r\n", false},
      {"HTTP/1.1 2060 X\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\ncontent-range:BYTES  0-99/100 \r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-98/100\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-99/100\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/*\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100, 0-9\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes -0-99/100\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-18446744073709551615/18446744073709551616\r\n\r\n",
       true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n", true},
      {"HTTP/1.1 206\r\n\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(icap_response_is_piece(c.header), c.piece) << c.header;
}

TEST_F(Icap, APieceOfAnObjectGetsTheNotScannedPage) {
  const std::string res = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-30/100\r\n\r\n";
  const std::string icap = "RESPMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=" +
                           std::to_string(kReqHdr.size()) + ", res-body=" +
                           std::to_string(kReqHdr.size() + res.size()) + "\r\n\r\n" + kReqHdr + res;
  EXPECT_EQ(feed(icap + "a\r\n0123456789\r\n"), 0);
  EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), 0);
  EXPECT_NE(take_output().find("NS[PARTIAL CONTENT NOT SCANNED]"), std::string::npos);
  // The rest is read and dropped, and the next response is judged as ever.
  EXPECT_EQ(feed("15\r\nabcdefghijklmnopqrstu\r\n0\r\n\r\n"), 0);
  EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), 0);
  EXPECT_EQ(take_output(), "");
  EXPECT_EQ(ep()->ctl->requests, 1);
  reconnect();
  EXPECT_EQ(feed(respmod("") + kChunks), 0);
  EXPECT_FALSE(ep()->msg_info->piece);
  EXPECT_EQ(ep()->tmpfile->state, TMPF_COMPLETE);
}

TEST_F(Icap, ChunkedBodySplitAtEveryByteSpoolsTheSame) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise);
    reconnect();
    // Two chunks in one piece and a chunk extension.
    std::string body = "5;name=v\r\n01234\r\na\r\n56789abcde\r\n0\r\n\r\n";
    EXPECT_EQ(feed("REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=" +
                       std::to_string(kReqHdr.size()) + "\r\n\r\n" + kReqHdr + body,
                   bytewise),
              0);
    EXPECT_EQ(spool(), "0123456789abcde");
    EXPECT_EQ(ep()->msg_info->body_total, 15);
    EXPECT_EQ(ep()->tmpfile->state, TMPF_COMPLETE);
    EXPECT_EQ(ep()->ctl->phase, ICAP_PHASE_REQUEST);
    EXPECT_EQ(ep()->ctl->requests, 1);
    EXPECT_EQ(ep()->ctl->in_buf->length, 0u);
  }
}

TEST_F(Icap, PreviewIsContinuedAndOnlyTheWholeBodyCompletes) {
  // The preview's end asks for the rest; the body is complete only after it.
  EXPECT_EQ(feed(respmod("Preview: 10\r\nAllow: 204\r\n") + "a\r\n0123456789\r\n0\r\n\r\n"), 0);
  EXPECT_EQ(take_output(), "ICAP/1.0 100 Continue\r\n\r\n");
  EXPECT_EQ(ep()->tmpfile->state, TMPF_RECEIVING);
  EXPECT_EQ(ep()->ctl->requests, 0);
  EXPECT_EQ(feed("15\r\nabcdefghijklmnopqrstu\r\n0\r\n\r\n"), 0);
  EXPECT_EQ(spool(), kBody);
  EXPECT_EQ(ep()->tmpfile->state, TMPF_COMPLETE);
  EXPECT_EQ(ep()->ctl->requests, 1);
  EXPECT_EQ(take_output(), "");

  // A preview that holds the whole body says so with ieof: nothing to continue.
  reconnect();
  EXPECT_EQ(feed(respmod("Preview: 31\r\n") + "1f\r\n" + kBody + "\r\n0; ieof\r\n\r\n"), 0);
  EXPECT_EQ(take_output(), "");
  EXPECT_EQ(spool(), kBody);
  EXPECT_EQ(ep()->tmpfile->state, TMPF_COMPLETE);
}

TEST_F(Icap, CleanResponseIs204OnlyWhenAllowed) {
  EXPECT_EQ(feed(respmod("Allow: 204\r\n") + kChunks), 0);
  EXPECT_EQ(take_output(), "");
  scanning();
  EXPECT_EQ(verdict(hop_reply(HOP_ACTION_ACCEPTED, SCAN_AV_CLEAN, 0)), 0);
  EXPECT_EQ(take_output(), "ICAP/1.0 204 Not modified\r\n" + kTag + "\r\nEncapsulated: null-body=0\r\n\r\n");
  EXPECT_EQ(ep()->ctl->responses, ep()->ctl->requests);

  // Without Allow: 204, and for a cleaned object even with it, the body
  // comes back re-chunked after the echoed response header, without the
  // trailer, which the daemon never saw.
  for (auto [allow, av] : {std::pair<std::string, int>{"", SCAN_AV_CLEAN}, {"Allow: 204\r\n", SCAN_AV_CLEANED}}) {
    SCOPED_TRACE(av);
    EXPECT_EQ(feed(respmod(allow) + kChunks), 0);
    scanning();
    EXPECT_EQ(verdict(hop_reply(HOP_ACTION_ACCEPTED, av, 0)), 0);
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    EXPECT_EQ(take_output(), "ICAP/1.0 200 OK\r\n" + kTag + "\r\nEncapsulated: res-hdr=0, res-body=" +
                                 std::to_string(res.size()) + "\r\n\r\n" + res + "1f\r\n" + kBody +
                                 "\r\n0\r\n\r\n");
    EXPECT_EQ(ep()->tmpfile->send_state, SEND_DONE);
  }
}

TEST_F(Icap, ARequestWhoseEchoDiffersIsNever204) {
  // A 204 sends the request on as it came: one whose echo dropped or
  // rewrote a field goes back as echoed.
  const struct {
    const char* field;
    bool is_204;
  } cases[] = {
      {"", true},
      {"Accept-Encoding: gzip\r\n", true},
      {"Accept-Encoding: br, gzip\r\n", false},
      {"Transfer_Encoding: chunked\r\n", false},
      {"Range: bytes=0-1\r\n", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.field);
    reconnect();
    const std::string hdr = std::string("POST http://h/u HTTP/1.1\r\nHost: h\r\n") + k.field + "\r\n";
    EXPECT_EQ(feed("REQMOD icap://h/av_scan ICAP/1.0\r\nAllow: 204\r\nEncapsulated: req-hdr=0, req-body=" +
                   std::to_string(hdr.size()) + "\r\n\r\n" + hdr + kChunks),
              0);
    scanning();
    EXPECT_EQ(verdict(hop_reply(HOP_ACTION_ACCEPTED, SCAN_AV_CLEAN, 0)), 0);
    EXPECT_EQ(take_output().rfind(k.is_204 ? "ICAP/1.0 204 Not modified\r\n" : "ICAP/1.0 200 OK\r\n", 0), 0u);
  }
}

TEST_F(Icap, LargeBodyGoesOutWholeThroughASocketThatFills) {
  // Several bursts of the spool, each more than the client's socket holds.
  std::string body;
  for (int i = 0; body.size() < 700000; i++) body += std::to_string(i) + ",";
  std::string chunks;
  for (size_t at = 0; at < body.size(); at += 65536) {
    std::string piece = body.substr(at, 65536);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunks += size + piece + "\r\n";
  }
  EXPECT_EQ(feed(respmod("") + chunks + "0\r\n\r\n" + "OPTIONS icap://h/av_scan ICAP/1.0\r\n\r\n"), 0);
  scanning();
  EXPECT_EQ(verdict(hop_reply(HOP_ACTION_ACCEPTED, SCAN_AV_CLEAN, 0)), 0);
  EXPECT_EQ(ep()->tmpfile->send_state, SEND_DONE);
  // The pipelined request is answered only after the body's last chunk.
  EXPECT_EQ(icap_connection_handle_fd(c.ctl, ep()), 0);
  EXPECT_EQ(ep()->ctl->requests, 1);
  EXPECT_EQ(icap_send_client(ep()), 0);
  EXPECT_EQ(icap_connection_handle_fd(c.ctl, ep()), 0);
  std::string out = take_output();
  const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  size_t at = out.find("\r\n\r\n" + res);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
  at += 4 + res.size();
  std::string got;
  for (;;) {
    size_t eol = out.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    size_t n = std::stoul(out.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) break;
    got += out.substr(at, n);
    ASSERT_EQ(out.substr(at + n, 2), "\r\n");
    at += n + 2;
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(out.substr(at, 19), "\r\nICAP/1.0 200 OK\r\n");
  EXPECT_EQ(ep()->ctl->requests, 2);
}

TEST_F(Icap, InfectedBodyIsReplacedByTheBlockPageAndTheIstagFollowsTheDaemon) {
  EXPECT_EQ(feed(respmod("Allow: 204\r\n") + kChunks), 0);
  scanning();
  EXPECT_EQ(verdict(hop_reply(HOP_ACTION_REJECTED, SCAN_AV_INFECTED, 42, {"<obj>", "EICAR", "", ""})), 0);
  const std::string page = "IN[name = \"&lt;obj&gt;\", virus=\"EICAR\", action=\"\", info=\"\"<br>]";
  const std::string http = "HTTP/1.1 403 Blocked\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
  char size[16];
  snprintf(size, sizeof size, "%zx", page.size());
  EXPECT_EQ(take_output(), "ICAP/1.0 200 OK\r\nISTag: \"4-5-11-42\"\r\nConnection: close\r\nEncapsulated: res-hdr=0, "
                           "res-body=" + std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" + page +
                               "\r\n0\r\n\r\n");
  // The agent keeps the connection; the next answer carries the new ISTag.
  EXPECT_EQ(feed("OPTIONS icap://h/av_scan ICAP/1.0\r\n\r\n"), 0);
  EXPECT_NE(take_output().find("ISTag: \"4-5-11-42\"\r\n"), std::string::npos);
}

TEST_F(Icap, BlockedUrlGetsTheCachedUrlPage) {
  ASSERT_EQ(icap_urlb_cache_checkadd("http://www.example.com/x", 1000000 - 120), 0);
  EXPECT_EQ(feed(respmod("") + kChunks), 1);
  std::string out = take_output();
  EXPECT_EQ(out.rfind("ICAP/1.0 200 OK\r\n" + kTag + "\r\nConnection: close\r\nEncapsulated: res-hdr=0, res-body=", 0),
            0u);
  EXPECT_NE(out.find("HTTP/1.1 403 Blocked\r\n"), std::string::npos);
  EXPECT_NE(out.find("  http://http://www.example.com/x<br><br>This URL will be blocked for 3 minutes."),
            std::string::npos);
  EXPECT_NE(out.find("width=\"100%\""), std::string::npos);
}

TEST_F(Icap, RespmodPrefixesComeFromTheResponseAndReplaceEachOther) {
  const std::string req = "POST http://h/ HTTP/1.1\r\nContent-Encoding: deflate\r\n\r\n";
  const std::string res =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Encoding: deflate\r\n\r\n";
  auto request = [&](const std::string& response_header) {
    return "RESPMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=1, res-body=2\r\n\r\n" + req +
           response_header + "3\r\nabc\r\n0\r\n\r\n";
  };
  // The request's encoding says nothing about the response body.
  EXPECT_EQ(feed(request("HTTP/1.1 200 OK\r\n\r\n")), 0);
  EXPECT_EQ(spool(), "abc");
  EXPECT_EQ(ep()->tmpfile->gzip, 0);
  // Both prefixes: the gzip prefix replaces the multipart one whole.
  icap_endpoint_reset(ep());
  EXPECT_EQ(feed(request(res)), 0);
  EXPECT_EQ(spool(), std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xfe\x04\0TK\0\0abc", 19));
  EXPECT_EQ(ep()->tmpfile->prefix_length, 16);
  EXPECT_EQ(ep()->tmpfile->gzip, 1);
}

TEST_F(Icap, OversizedBodyIsRefusedOnceAndNotSpooled) {
  setup.scan_obj_max_size = 10;
  const std::string start =
      "REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=1\r\n\r\n" + kReqHdr + "14\r\n";
  EXPECT_EQ(feed(start + "0123456789abcdefghij\r\n"), 0);
  EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), 0);
  std::string out = take_output();
  EXPECT_NE(out.find("NS[EXCEEDED OBJECT SIZE LIMIT]"), std::string::npos);
  EXPECT_EQ(ep()->ctl->responses, 1);
  // The rest of the body is read and dropped.
  EXPECT_EQ(feed("14\r\n0123456789abcdefghij\r\n0\r\n\r\n"), 0);
  EXPECT_EQ(spool(), "");
  EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), 0);
  EXPECT_EQ(take_output(), "");
  EXPECT_EQ(ep()->ctl->requests, 1);
  EXPECT_EQ(ep()->msg_info->body_total, 40);
}

TEST_F(Icap, OversizedBodyInAcceptedModeStreamsThroughAnEmptiedSpool) {
  setup.scan_obj_max_size = 10;
  setup.scan_obj_max_size_accepted = 1;
  const std::string start =
      "REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=1\r\n\r\n" + kReqHdr;
  std::string body;
  auto pass = [&] {
    EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), 0);
    while (ep()->tmpfile->send_state == SEND_SENDING) {
      ASSERT_EQ(icap_tmpfile_send(ep()), 0);
      drain();
    }
  };
  EXPECT_EQ(feed(start + "14\r\n0123456789abcdefghij\r\n"), 0);
  ug_icap_current_time.store(1000001, std::memory_order_relaxed);  // a second later
  pass();
  EXPECT_EQ(spool(), "");  // sent and truncated away
  EXPECT_EQ(feed("14\r\nABCDEFGHIJKLMNOPQRST\r\n0\r\n\r\n"), 0);
  pass();
  EXPECT_EQ(ep()->tmpfile->send_state, SEND_DONE);
  std::string out = take_output();
  const std::string hdr = "ICAP/1.0 200 OK\r\n" + kTag + "\r\nEncapsulated: req-hdr=0, req-body=" +
                          std::to_string(kReqHdr.size()) + "\r\n\r\n" + kReqHdr;
  ASSERT_EQ(out.rfind(hdr, 0), 0u) << out;
  EXPECT_EQ(out.substr(hdr.size()), "14\r\n0123456789abcdefghij\r\n14\r\nABCDEFGHIJKLMNOPQRST\r\n0\r\n\r\n");
  EXPECT_EQ(ep()->ctl->responses, ep()->ctl->requests);
}

TEST_F(Icap, PipelinedRequestWaitsForTheAnswer) {
  const std::string opt = "OPTIONS icap://h/av_scan ICAP/1.0\r\n\r\n";
  EXPECT_EQ(feed(opt + opt), 0);
  EXPECT_EQ(ep()->ctl->requests, 1);
  EXPECT_EQ(ep()->ctl->in_buf->length, opt.size());
  take_output();
  EXPECT_EQ(icap_connection_handle_fd(c.ctl, ep()), 0);
  EXPECT_EQ(ep()->ctl->requests, 2);
}

TEST_F(Icap, ClientInputBeyondTheBoundsClosesAtOnce) {
  const std::string head = "REQMOD icap://h/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=1\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"line", std::string(ICAP_LINE_MAX + 1, 'a')},
      {"header", head + "GET / HTTP/1.1\r\n"},
      {"chunk size", head + kReqHdr + "1000000000000000\r\n"},
      // Chunk-size lines that are no size: neither a last chunk ("0x44")
      // nor the last size again.
      {"0x44", head + kReqHdr + "0x44\r\n"},
      {"4 abcd", head + kReqHdr + "4 abcd\r\n"},
      {"junk after a chunk", head + kReqHdr + "3\r\nabc\r\nzz\r\n"},
  };
  for (size_t n = 0; n <= ICAP_HEADER_MAX / 1000; n++) cases[1].bytes += "X-Long: " + std::string(990, 'v') + "\r\n";
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    reconnect();
    c.ctl->client_close = 1;  // a close at once stays one
    EXPECT_EQ(feed(k.bytes), 2);
  }
}

// A spool that cannot take the body fails that object alone: the rest of
// the body is read and dropped, and the answer is the not-scanned page, or
// the end of the connection once the answer has begun.
TEST_F(Icap, FailedSpoolWriteAnswersThatObjectAsNotScanned) {
  for (bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "answer begun" : "answer not begun");
    reconnect();
    EXPECT_EQ(feed("REQMOD icap://h/av_scan ICAP/1.0\r\nConnection: close\r\nEncapsulated: req-hdr=0, req-body=1\r\n\r\n" +
                   kReqHdr + "3\r\n"),
              0);
    ep()->tmpfile->header_sent = begun;
    int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    int fd = qvn_file_fileno(ep()->tmpfile->file);
    int saved = dup(fd);
    ASSERT_EQ(dup2(ro, fd), fd);
    EXPECT_EQ(feed("abc\r\n"), 0);
    dup2(saved, fd);
    close(saved);
    close(ro);
    EXPECT_EQ(feed("3\r\nxyz\r\n0\r\n\r\n"), 1);  // the close asked for, after the answer
    EXPECT_EQ(spool(), "");
    EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), begun ? 1 : 0);
    std::string out = take_output();
    EXPECT_EQ(out.find("NS[Cannot write to temporary file: Bad file descriptor: ") != std::string::npos, !begun) << out;
    EXPECT_EQ(ep()->ctl->responses, 1);
    EXPECT_EQ(icap_tmpfile_process(c.ctl, ep()), 0);  // answered once
  }
}

}  // namespace

namespace {

TEST(IcapDeathTest, ProgrammingErrorsAbort) {
  EXPECT_DEATH(icap_send_buffer(1, nullptr), "");
  EXPECT_DEATH(icap_endpoint_process_line(nullptr, nullptr, "x", 0), "");
}

}  // namespace
