// The proxy core's pure pieces: the accept balance between workers, cutting
// input into pieces, the word tests, the credential-free debug text, the
// dot-stuffing of delivered messages and the queue of commands awaiting
// their replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/proxy.h"
#include "platform/buffer.h"
#include "proxy_slot_fixture.h"

namespace {

struct Balance {
  std::vector<int> counts;
  int worker;
  int slots;
  int expect;
};

TEST(ProxyCore, AcceptBalance) {
  const Balance cases[] = {
      {{0, 9}, 0, 51, 1}, {{2, 0}, 0, 51, 1}, {{5, 0}, 0, 51, 0},  // mean 2: 5 >= 2 + 3
      {{4, 0}, 0, 51, 1},                                          // mean 2: 4 < 5
      {{3, 3, 3}, 1, 3, 0},                                        // the slot count is reached
      {{6, 6}, 0, 25, 1},
  };
  for (const auto& b : cases) {
    std::vector<int> counts = b.counts;
    ug_proxy_conns_count = counts.data();
    proxy_setup.num_thrd = (int)counts.size();
    ug_proxy_conns_max_count = b.slots;
    EXPECT_EQ(proxy_connection_shall_accept(b.worker), b.expect) << counts[0] << "," << counts[1];
  }
  ug_proxy_conns_count = nullptr;
}

std::vector<std::string> seen;
int record(proxy_connection*, const char* piece, size_t n) {
  seen.emplace_back(piece, n);
  return seen.back() == "stop\n" ? 1 : 0;
}

TEST(ProxyCore, PiecesEndAfterEachLineFeed) {
  seen.clear();
  std::string in = "one\r\ntwo\n\nthree";
  int result = -1;
  EXPECT_EQ(proxy_cut_pieces(nullptr, in.data(), in.size(), record, nullptr, &result), in.size());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"one\r\n", "two\n", "\n", "three"}));

  // A hook result of 1 stops at once; what follows is not handed over.
  seen.clear();
  in = "a\nstop\nb\n";
  EXPECT_EQ(proxy_cut_pieces(nullptr, in.data(), in.size(), record, nullptr, &result), 7u);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ProxyCore, WordsAndDotLines) {
  const char* rest = nullptr;
  EXPECT_TRUE(proxy_word_is("  retr 1\r\n", "RETR", &rest));
  EXPECT_STREQ(rest, " 1\r\n");
  EXPECT_TRUE(proxy_word_is("CAPABILITY", "CAPA", nullptr));
  EXPECT_FALSE(proxy_word_is("RET", "RETR", nullptr));
  EXPECT_TRUE(proxy_is_dot_line(".\r\n", 3));
  EXPECT_TRUE(proxy_is_dot_line(".\n", 2));
  EXPECT_FALSE(proxy_is_dot_line("..\r\n", 4));
  EXPECT_FALSE(proxy_is_dot_line(". \r\n", 4));
}

TEST(ProxyCore, RedactedDebugText) {
  struct Case {
    const char* line;
    int words;
    const char* shown;
  } cases[] = {
      {"PASS secret\r\n", 1, "PASS"},
      {"  LOGIN user pw\r\n", 1, "  LOGIN"},
      {"a1 LOGIN user pw\r\n", 2, "a1 LOGIN"},
      {"NOOP\r\n", 1, "NOOP"},
  };
  for (const auto& c : cases) {
    proxy_log_text t;
    size_t len = strlen(c.line);
    EXPECT_STREQ(proxy_redact(&t, c.line, len, proxy_after_word(c.line, len, c.words)), c.shown);
  }
  proxy_log_text t;
  EXPECT_STREQ(proxy_redact(&t, "USER bob\r\n", 10, 10), "USER bob");
  std::string big(2000, 'x');
  EXPECT_EQ(strlen(proxy_redact(&t, big.data(), big.size(), big.size())), sizeof t.text - 1);
}

TEST(ProxyCore, DeliveredMessagesAreDotStuffedWithCrLf) {
  struct Case {
    std::vector<std::string> chunks;
    const char* out;
  } cases[] = {
      {{"a\r\n.b\r\n"}, "a\r\n..b\r\n"},
      {{"x\n.\n", ".\r\nz"}, "x\r\n..\r\n..\r\nz"},  // a line the daemon's rewrite left as "."
      {{"ab\r", "\n.c\r", "\n"}, "ab\r\n..c\r\n"},     // split between CR and LF
      {{"no dot.\r\n", "", "."}, "no dot.\r\n.."},
  };
  for (const auto& k : cases) {
    proxy_dot_state st;
    proxy_dot_reset(&st);
    buffer* out = BufferInit(0);
    for (const auto& ch : k.chunks) proxy_dot_stuff(&st, out, ch.data(), ch.size());
    EXPECT_EQ(std::string(BufferString(out), BufferLen(out)), k.out);
    BufferFree(out);
  }
  const char* line = "..x\r\n";
  size_t n = 5;
  proxy_unstuff(&line, &n, 1);
  EXPECT_EQ(std::string(line, n), ".x\r\n");
  proxy_unstuff(&line, &n, 0);  // not a line start
  EXPECT_EQ(std::string(line, n), ".x\r\n");
}

// A protocol without hooks: the queue alone.
void no_hook(proxy_connection*) {}
const proxy_protocol kQueueOnly = [] {
  proxy_protocol p{};
  p.section = "bare";
  p.spool_prefix = "baretmp";
  p.failure_line = "-ERR\r\n";
  p.on_open = no_hook;
  return p;
}();
using CommandQueue = ProxySlotTest<&kQueueOnly>;

// The delivery reads the spool from the offset it was given up to the end,
// and says so with the last chunk (a spool of a whole number of chunks with
// an empty one after it); a spool released after a delivery is empty when
// the next object is written, whatever size the last one had.
using Spool = ProxySlotTest<&kQueueOnly>;
TEST_F(Spool, DeliveryFromItsOffsetToTheEndAndReleaseBeforeTheNextObject) {
  struct Case {
    size_t size;
    int64_t from;
    int reads;  // the delivery steps up to the one that says the end came
  } cases[] = {
      {0, 0, 1}, {5, 0, 1}, {5, 2, 1}, {PROXY_READ_SIZE, 0, 2}, {PROXY_READ_SIZE + 3, 1, 2}, {3 * PROXY_READ_SIZE, 0, 4},
  };
  for (const auto& k : cases) {
    std::string object(k.size, 0);
    for (size_t i = 0; i < k.size; i++) object[i] = (char)('a' + i % 23);
    ASSERT_EQ(proxy_spool_write(&c, object.data(), object.size()), 0);
    proxy_spool_rewind(&c, k.from);
    std::string got;
    int steps = 0, r = 0;
    while (r == 0 && steps < 10) {
      r = proxy_sendfile(&c, c.c_out);
      got += take(c.c_out);
      steps++;
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(steps, k.reads) << k.size;
    EXPECT_EQ(got, object.substr((size_t)k.from)) << k.size;
    proxy_spool_release(&c);
  }
  ASSERT_EQ(proxy_spool_write(&c, "next\n", 5), 0);
  EXPECT_EQ(spool(), "next\n");
  // A message's end goes with its last chunk, dot-stuffed.
  proxy_spool_release(&c);
  ASSERT_EQ(proxy_spool_write(&c, ".a\nb", 4), 0);
  proxy_spool_rewind(&c);
  proxy_dot_state st;
  proxy_dot_reset(&st);
  EXPECT_EQ(proxy_deliver_message(&c, c.c_out, &st), 1);
  EXPECT_EQ(take(c.c_out), "..a\r\nb\r\n.\r\n");
}

// Which reply answers which command: a server's reply takes the oldest
// command the server answers, past the ones the agent answers itself; the
// ring keeps its order through wrap-around and growth.
TEST_F(CommandQueue, RepliesPairWithTheOldestCommandTheServerAnswers) {
  proxy_command got{};
  EXPECT_FALSE(proxy_cmd_answer(&c, &got));
  EXPECT_FALSE(proxy_cmd_take(&c, &got));
  EXPECT_FALSE(proxy_cmd_owed(&c));
  int next = 0, expect = 0;
  // Rounds that leave the ring's head anywhere, then more than it holds.
  for (int round = 0; round < 5; round++) {
    for (int k = 0; k < 3 + round * 7; k++) proxy_cmd_push(&c, {next++, false, PROXY_TO_CLIENT, false});
    while (proxy_cmd_due(&c) > 2) {
      ASSERT_TRUE(proxy_cmd_answer(&c, &got));
      EXPECT_EQ(got.kind, expect++);
    }
  }
  EXPECT_EQ(proxy_cmd_at(&c, 0)->kind, expect);
  EXPECT_EQ(proxy_cmd_at(&c, 1)->kind, expect + 1);
  EXPECT_EQ(proxy_cmd_at(&c, 2), nullptr);
  proxy_cmd_clear(&c);
  EXPECT_EQ(proxy_cmd_due(&c), 0u);

  // An agent's own answer waits its turn; the server's reply passes it by.
  proxy_cmd_push(&c, {1, true, PROXY_TO_CLIENT, false});
  EXPECT_FALSE(proxy_cmd_owed(&c));  // the agent owes it, not the server
  proxy_cmd_push(&c, {2, false, PROXY_TO_AGENT, false});
  EXPECT_FALSE(proxy_cmd_owed(&c));  // nobody beyond the agent waits
  EXPECT_FALSE(proxy_cmd_holding(&c));
  proxy_cmd_push(&c, {3, false, PROXY_TO_SPOOL, true});
  EXPECT_TRUE(proxy_cmd_owed(&c));
  EXPECT_TRUE(proxy_cmd_holding(&c));
  ASSERT_TRUE(proxy_cmd_answer(&c, &got));
  EXPECT_EQ(got.kind, 2);
  ASSERT_TRUE(proxy_cmd_take_last(&c, &got));
  EXPECT_EQ(got.kind, 3);
  EXPECT_FALSE(proxy_cmd_holding(&c));
  EXPECT_FALSE(proxy_cmd_answer(&c, &got));  // only the agent's is left
  ASSERT_TRUE(proxy_cmd_take(&c, &got));
  EXPECT_TRUE(got.by_agent);
  EXPECT_EQ(proxy_cmd_due(&c), 0u);

  // A command taken from among others keeps the rest in their order: an
  // agent's own command the server is now to answer goes anew behind them.
  for (int k = 1; k <= 4; k++) proxy_cmd_push(&c, {k, k == 2, PROXY_TO_CLIENT, false});
  EXPECT_FALSE(proxy_cmd_take_at(&c, 4, &got));
  ASSERT_TRUE(proxy_cmd_take_at(&c, 1, &got));
  EXPECT_EQ(got.kind, 2);
  got.by_agent = false;
  proxy_cmd_push(&c, got);
  for (int kind : {1, 3, 4, 2}) {
    ASSERT_TRUE(proxy_cmd_answer(&c, &got));
    EXPECT_EQ(got.kind, kind);
  }
  EXPECT_EQ(proxy_cmd_due(&c), 0u);
}

}  // namespace
