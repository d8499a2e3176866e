// The HTTP/1 head reader on a table of heads, each read whole, split in two
// at every byte and one byte at a time: every way must give the same
// result, the same parsed head and the same place where the body starts.
// Then the limits, a pipelined second head on the same reader, the body
// framing and the list helpers the agents read their values with.
#include "agent/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The parsed head as one line of text: start line, fields, framing.
std::string dump(const http1_head& h) {
  // A request dumps as "GET / HTTP/1.1 1.1|Host:a", an answer as "HTTP/1.1 200
  // [OK]|Content-Length:4|cl=4". The expected strings in the table are compared with this text as
  // a whole, so a change of format here means rewriting every expected dump there.
  std::string s;
  if (h.kind == HTTP1_REQUEST) {
    // An empty request line is accepted and flagged, so it gets a mark of its own instead of three
    // empty words. The version appears twice, as written and as the two numbers read from it,
    // which checks the numbers too.
    s = h.start_empty ? "(empty)"
                      : std::string(http1_str(h, h.method)) + " " + std::string(http1_str(h, h.target)) + " " +
                            std::string(http1_str(h, h.version)) + " " + std::to_string(h.major) + "." +
                            std::to_string(h.minor);
  } else {
    // The brackets make an empty reason visible: "HTTP/1.1 204" and "HTTP/1.1 304 " both end in
    // "[]".
    s = std::string(http1_str(h, h.version)) + " " + std::to_string(h.status) + " [" +
        std::string(http1_str(h, h.reason)) + "]";
  }
  // Fields come in the order the head holds them and keep their spelling, as in "hOST:a". The
  // white space around a value is already gone, so "X:  a b \t" shows as "X:a b".
  for (const http1_field& f : h.fields)
    s += "|" + std::string(http1_field_name(h, f)) + ":" + std::string(http1_field_value(h, f));
  // A negative length means the head gave none. A length of 0 is a real one and would print
  // "cl=0".
  if (h.content_length >= 0) s += "|cl=" + std::to_string(h.content_length);
  if (!h.codings.empty()) {
    // The codings print without their parameters, so gzip;q="a,b" , chunked becomes
    // "te=gzip,chunked*".
    s += "|te=";
    for (size_t i = 0; i < h.codings.size(); i++) s += (i ? "," : "") + std::string(http1_str(h, h.codings[i]));
    // The star shows the reader's chunked flag, not the mere presence of the word: "chunked, gzip"
    // in an answer prints "te=chunked,gzip" without it.
    if (h.chunked) s += "*";
  }
  // Fields left out because their names imitate framing names with '_' are counted. They are
  // missing from the list above, so this number is their one trace in the dump.
  if (h.dropped) s += "|dropped=" + std::to_string(h.dropped);
  return s;
}

// One row of the table: what to read, with which kind and protocol, and what must come of it.
struct Case {
  const char* name;
  http1_kind kind;
  // A std::string and not a char pointer, so that a head can hold a NUL byte.
  std::string head;  // the body "BODY" follows it
  http1_result result;
  // Left empty for a head that is refused, where the test does not compare it with the dump.
  const char* parsed;  // the dump, for a head read whole
  // Rows that leave this out expect HTTP in the start line. The ICAP row sets it, and the same
  // kind of line without it is a bad start line.
  const char* protocol = "HTTP";
};

// What one way of reading gave. Two ways agree when all three members are equal.
struct Outcome {
  http1_result result;
  std::string parsed;
  size_t rest;  // bytes left after the head
};

// Reads the bytes in the pieces the cut points give.
Outcome read_pieces(const Case& c, const std::string& bytes, const std::vector<size_t>& cuts) {
  // A fresh reader for each call, so no state passes from one way of cutting to the next.
  http1_reader r;
  http1_reader_init(&r, c.kind, c.protocol);
  size_t at = 0;
  http1_result res = HTTP1_MORE;
  // The cut points are offsets from the start of the bytes, in rising order. The total size closes
  // the list, so no cuts at all means one call with everything, and {3} on 10 bytes means pieces
  // of 3 and 7.
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    // A piece must not start behind the bytes already taken, or the subtraction below would wrap
    // around.
    if (end < at) continue;
    size_t used = 0;
    const size_t piece = end - at;
    res = http1_read(&r, bytes.data() + at, piece, &used);
    at += used;
    // Done or refused, the reader gets no further piece. Whatever it left, in this piece or in the
    // later ones, counts as rest.
    if (res != HTTP1_MORE) break;
    // If the reader held bytes back while asking for more, a caller that drops its input after
    // each call would lose them.
    EXPECT_EQ(used, piece) << c.name << ": a head that goes on takes every byte";
  }
  // The head is dumped when it is complete and not otherwise, so refused and unfinished heads
  // compare as an empty text.
  return {res, res == HTTP1_DONE ? dump(r.head) : "", bytes.size() - at};
}

// Several rows come in pairs, because requests are held to stricter rules than answers. White
// space before a colon is refused in a request but removed in an answer, and codings that do not
// end in chunked are refused in a request but accepted in an answer.
std::vector<Case> cases() {
  constexpr auto Q = HTTP1_REQUEST;
  constexpr auto A = HTTP1_RESPONSE;
  // Where a head breaks two rules, the row also fixes which one is reported. A Transfer-Encoding
  // folded right after its colon is a bad coding, as its own line has an empty value. "GET /
  // HTTP/1.1" in the place of a field is white space before the colon, as the blank after GET
  // decides although no colon follows.
  return {
      // Start lines.
      {"request line", Q, "GET /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n", HTTP1_DONE, "GET /x?y=1 HTTP/1.1 1.1|Host:a"},
      {"absolute form", Q, "GET http://h:81/p HTTP/1.0\r\n\r\n", HTTP1_DONE, "GET http://h:81/p HTTP/1.0 1.0"},
      {"lines ended by LF alone", Q, "POST /u HTTP/1.1\nContent-Length: 4\n\n", HTTP1_DONE,
       "POST /u HTTP/1.1 1.1|Content-Length:4|cl=4"},
      {"other version numbers are the caller's", Q, "GET / HTTP/2.0\r\n\r\n", HTTP1_DONE, "GET / HTTP/2.0 2.0"},
      {"bytes beyond ASCII in a target", Q, "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", HTTP1_DONE,
       "GET /caf\xc3\xa9 HTTP/1.1 1.1"},
      {"an ICAP request line", Q, "REQMOD icap://127.0.0.1/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0\r\n\r\n",
       HTTP1_DONE, "REQMOD icap://127.0.0.1/av_scan ICAP/1.0 1.0|Encapsulated:req-hdr=0", "ICAP"},
      {"an ICAP version where HTTP is due", Q, "REQMOD icap://h/av_scan ICAP/1.0\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"an empty request line", Q, "\r\nHost: a\r\n\r\n", HTTP1_DONE, "(empty)|Host:a"},
      {"an empty request line ended by LF", Q, "\n\n", HTTP1_DONE, "(empty)"},
      {"no version", Q, "GET /\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"two blanks", Q, "GET  / HTTP/1.1\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"a tab for a blank", Q, "GET\t/ HTTP/1.1\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"a word after the version", Q, "GET / HTTP/1.1 x\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"version in lower case", Q, "GET / http/1.1\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"version of two digits", Q, "GET / HTTP/1.10\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"method that is no token", Q, "G(T / HTTP/1.1\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"control byte in a target", Q, std::string("GET /a\x01z HTTP/1.1\r\n\r\n"), HTTP1_BAD_START_LINE, ""},
      {"bare CR after the request line", Q, "GET / HTTP/1.1\rHost: a\r\n\r\n", HTTP1_BARE_CR, ""},
      {"status line", A, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", HTTP1_DONE,
       "HTTP/1.1 200 [OK]|Content-Length:4|cl=4"},
      {"reason with blanks", A, "HTTP/1.0 404 Not Found Here\r\n\r\n", HTTP1_DONE, "HTTP/1.0 404 [Not Found Here]"},
      {"status without reason", A, "HTTP/1.1 204\r\n\r\n", HTTP1_DONE, "HTTP/1.1 204 []"},
      {"status with empty reason", A, "HTTP/1.1 304 \r\n\r\n", HTTP1_DONE, "HTTP/1.1 304 []"},
      {"an answer without status line", A, "<html>X5O!P%@AP</html>\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"an answer of another protocol", A, "ICY 200 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"an answer of version 2", A, "HTTP/2.0 200 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"an answer of version 2 without minor", A, "HTTP/2 200 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"a status of two digits", A, "HTTP/1.1 20 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"a status of four digits", A, "HTTP/1.1 2000 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"an answer version in lower case", A, "http/1.1 200 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"an empty line for a status line", A, "\r\nHTTP/1.1 200 OK\r\n\r\n", HTTP1_BAD_START_LINE, ""},
      {"bare CR in the reason", A, "HTTP/1.1 200 OK\rTransfer-Encoding: chunked\r\n\r\n", HTTP1_BARE_CR, ""},
      {"NUL in the reason", A, std::string("HTTP/1.1 200 O\0K\r\n\r\n", 19), HTTP1_BAD_VALUE, ""},
      // Fields.
      {"names in any case", Q, "GET / HTTP/1.1\r\nhOST: a\r\ncontent-length: 3\r\nTRANSFER-ENCODING: Chunked\r\n\r\n",
       HTTP1_DONE, "GET / HTTP/1.1 1.1|hOST:a|content-length:3|TRANSFER-ENCODING:Chunked|cl=3|te=Chunked*"},
      {"white space around a value", Q, "GET / HTTP/1.1\r\nX:  a b \t\r\nY:\t\r\nZ:\r\n\r\n", HTTP1_DONE,
       "GET / HTTP/1.1 1.1|X:a b|Y:|Z:"},
      {"a colon in a value", A, "HTTP/1.1 200 OK\r\nLocation: http://h:1/\r\n\r\n", HTTP1_DONE,
       "HTTP/1.1 200 [OK]|Location:http://h:1/"},
      {"bare CR in a request field", Q, "POST / HTTP/1.1\r\nX: y\rTransfer-Encoding: chunked\r\n\r\n", HTTP1_BARE_CR,
       ""},
      {"bare CR in an answer field", A, "HTTP/1.1 200 OK\r\nX: y\rTransfer-Encoding: chunked\r\n\r\n", HTTP1_BARE_CR,
       ""},
      {"CR CR LF", Q, "GET / HTTP/1.1\r\nX: y\r\r\n\r\n", HTTP1_BARE_CR, ""},
      {"bare CR for the empty line", Q, "GET / HTTP/1.1\r\n\r\r\n", HTTP1_BARE_CR, ""},
      {"a folded line", Q, "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", HTTP1_FOLD, ""},
      {"a folded framing line", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n", HTTP1_BAD_CODING,
       ""},
      {"white space before the first field", A, "HTTP/1.1 200 OK\r\n Content-Length: 5\r\n\r\n", HTTP1_FOLD, ""},
      {"white space before a request field's colon", Q, "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
       HTTP1_SPACE_BEFORE_COLON, ""},
      {"white space before an answer field's colon", A, "HTTP/1.1 200 OK\r\nContent-Length \t: 3\r\n\r\n", HTTP1_DONE,
       "HTTP/1.1 200 [OK]|Content-Length:3|cl=3"},
      {"blank inside an answer's name", A, "HTTP/1.1 200 OK\r\nContent Length: 3\r\n\r\n", HTTP1_BAD_NAME, ""},
      {"a line without colon", Q, "GET / HTTP/1.1\r\nHello\r\n\r\n", HTTP1_BAD_NAME, ""},
      {"a request line where a field is due", Q, "\r\nGET / HTTP/1.1\r\n\r\n", HTTP1_SPACE_BEFORE_COLON, ""},
      {"an empty name", Q, "GET / HTTP/1.1\r\n: v\r\n\r\n", HTTP1_BAD_NAME, ""},
      {"a name that is no token", Q, "GET / HTTP/1.1\r\n(x): y\r\n\r\n", HTTP1_BAD_NAME, ""},
      {"a name with a control byte", Q, "GET / HTTP/1.1\r\nX\x7fY: z\r\n\r\n", HTTP1_BAD_NAME, ""},
      {"NUL in a value", Q, std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), HTTP1_BAD_VALUE, ""},
      {"framing names with '_' are dropped", Q,
       "POST / HTTP/1.1\r\nTransfer_Encoding: chunked\r\ncontent_LENGTH: 9\r\nX_Custom: 1\r\nContent-Length: 2\r\n\r\n",
       HTTP1_DONE, "POST / HTTP/1.1 1.1|X_Custom:1|Content-Length:2|cl=2|dropped=2"},
      {"an answer's look-alike is dropped too", A, "HTTP/1.1 200 OK\r\nTransfer_Encoding: chunked\r\n\r\n", HTTP1_DONE,
       "HTTP/1.1 200 [OK]|dropped=1"},
      // Content-Length.
      {"a list of equal lengths", A, "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", HTTP1_DONE,
       "HTTP/1.1 200 [OK]|Content-Length:5, 5|Content-Length:5|cl=5"},
      {"lengths that differ in one field", A, "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", HTTP1_BAD_LENGTH, ""},
      {"lengths that differ in two fields", Q, "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 50\r\n\r\n",
       HTTP1_BAD_LENGTH, ""},
      {"a signed length", Q, "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HTTP1_BAD_LENGTH, ""},
      {"a length in hex", Q, "POST / HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n", HTTP1_BAD_LENGTH, ""},
      {"an empty length", Q, "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HTTP1_BAD_LENGTH, ""},
      {"a length beyond 18 digits", A, "HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n",
       HTTP1_BAD_LENGTH, ""},
      {"a length with a blank inside", Q, "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", HTTP1_BAD_LENGTH, ""},
      {"leading zeros", Q, "POST / HTTP/1.1\r\nContent-Length: 007\r\n\r\n", HTTP1_DONE,
       "POST / HTTP/1.1 1.1|Content-Length:007|cl=7"},
      // Transfer-Encoding.
      {"codings in two fields", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       HTTP1_DONE, "HTTP/1.1 200 [OK]|Transfer-Encoding:gzip|Transfer-Encoding:chunked|te=gzip,chunked*"},
      {"a coding with parameters", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;q=\"a,b\" , chunked\r\n\r\n",
       HTTP1_DONE, "HTTP/1.1 200 [OK]|Transfer-Encoding:gzip;q=\"a,b\" , chunked|te=gzip,chunked*"},
      {"an answer's codings without chunked", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", HTTP1_DONE,
       "HTTP/1.1 200 [OK]|Transfer-Encoding:gzip|te=gzip"},
      {"an answer with chunked before gzip", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HTTP1_DONE, "HTTP/1.1 200 [OK]|Transfer-Encoding:chunked, gzip|te=chunked,gzip"},
      {"a request's codings without chunked", Q, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       HTTP1_BAD_CODING, ""},
      {"a request with chunked before gzip", Q, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HTTP1_BAD_CODING, ""},
      {"chunked twice", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HTTP1_BAD_CODING, ""},
      {"an empty coding field", A, "HTTP/1.1 200 OK\r\nTransfer-Encoding: , \r\n\r\n", HTTP1_BAD_CODING, ""},
      {"a coding that is no token", Q, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\x0b\r\n\r\n", HTTP1_BAD_CODING,
       ""},
      {"a coding with a blank inside", Q, "POST / HTTP/1.1\r\nTransfer-Encoding: chun ked\r\n\r\n", HTTP1_BAD_CODING,
       ""},
      {"a broken parameter", Q, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked;\r\n\r\n", HTTP1_BAD_CODING, ""},
      {"both length and chunked", Q, "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       HTTP1_DONE, "POST / HTTP/1.1 1.1|Content-Length:3|Transfer-Encoding:chunked|cl=3|te=chunked*"},
  };
}

TEST(Http1Reader, EveryHeadReadsAlikeWholeSplitAnywhereAndByteByByte) {
  for (const Case& c : cases()) {
    // The four bytes after the head show that the reader stops exactly at its end. They belong to
    // the body and must be left untouched.
    const std::string bytes = c.head + "BODY";
    // Reading in one call is the yardstick, checked against the table first. The cut readings
    // below are compared with it and not with the table.
    Outcome whole = read_pieces(c, bytes, {});
    EXPECT_EQ(whole.result, c.result) << c.name << ": " << http1_result_text(whole.result);
    // The table gives no stopping place for a refused head. The rest is still compared between the
    // ways of reading, so a refusal must come at the same byte however the input was cut.
    if (c.result == HTTP1_DONE) {
      EXPECT_EQ(whole.parsed, c.parsed) << c.name;
      EXPECT_EQ(whole.rest, 4u) << c.name;
    }
    std::vector<size_t> every;
    // Cuts at 0 and at the full size are left out, as they would split nothing. Cuts inside "BODY"
    // are kept: the first piece then holds the whole head and some of the body.
    for (size_t k = 1; k < bytes.size(); k++) {
      Outcome split = read_pieces(c, bytes, {k});
      EXPECT_EQ(split.result, whole.result) << c.name << " split at " << k;
      EXPECT_EQ(split.parsed, whole.parsed) << c.name << " split at " << k;
      EXPECT_EQ(split.rest, whole.rest) << c.name << " split at " << k;
      // Once the loop is through, this holds each inner offset. For "\n\n" with its body that is 1
      // to 5, six pieces of one byte, of which the reader takes two and leaves four.
      every.push_back(k);
    }
    // Here every state of the reader has to survive the end of a call, including one between CR
    // and LF.
    Outcome bytewise = read_pieces(c, bytes, every);
    EXPECT_EQ(bytewise.result, whole.result) << c.name << " byte by byte";
    EXPECT_EQ(bytewise.parsed, whole.parsed) << c.name << " byte by byte";
    EXPECT_EQ(bytewise.rest, whole.rest) << c.name << " byte by byte";
  }
}

TEST(Http1Reader, NamesCarryTheirIdsInAnyCase) {
  http1_reader r;
  http1_reader_init(&r, HTTP1_REQUEST);
  // The names are written in mixed case on purpose, and the ids expected below stand in the same
  // order as these fields.
  const std::string head =
      "GET / HTTP/1.1\r\ncontent-LENGTH: 0\r\ntransfer-encoding: chunked\r\nHOST: h\r\nexpect: 100-continue\r\n"
      "Accept-Encoding: gzip\r\nX-Forwarded-For: 1.2.3.4\r\nX-Other: 1\r\n\r\n";
  size_t used;
  ASSERT_EQ(http1_read(&r, head.data(), head.size(), &used), HTTP1_DONE);
  const http1_name ids[] = {HTTP1_CONTENT_LENGTH, HTTP1_TRANSFER_ENCODING, HTTP1_HOST, HTTP1_EXPECT,
                            HTTP1_ACCEPT_ENCODING, HTTP1_X_FORWARDED_FOR, HTTP1_OTHER};
  // An assertion that ends the test, since the loop below indexes the fields by the number of ids.
  ASSERT_EQ(r.head.fields.size(), std::size(ids));
  // X-Other has no id of its own and comes back as HTTP1_OTHER, so it stays in the list and is
  // told apart by its name.
  for (size_t i = 0; i < std::size(ids); i++) EXPECT_EQ(r.head.fields[i].id, ids[i]) << i;
  // A name the head lacks gives null, as the lookup of HTTP1_UPGRADE below shows, so the result is
  // tested before it is dereferenced.
  ASSERT_NE(http1_find(r.head, HTTP1_HOST), nullptr);
  EXPECT_EQ(http1_field_value(r.head, *http1_find(r.head, HTTP1_HOST)), "h");
  EXPECT_EQ(http1_find(r.head, HTTP1_UPGRADE), nullptr);
}

TEST(Http1Reader, LimitsBoundALineAndTheHead) {
  // Both limits are inclusive and count the line ends. "X: " with 27 letters and CR LF is 32 bytes
  // and passes, while 28 letters make 33 and fail. The head of 36 is 16 for the request line,
  // three fields of 6 and 2 for the empty line; one more digit makes it 37.
  struct Limit {
    size_t line_max, head_max;
    std::string head;
    http1_result result;
  } limits[] = {
      {32, 1000, "GET / HTTP/1.1\r\nX: " + std::string(27, 'a') + "\r\n\r\n", HTTP1_DONE},  // 32 with CR LF
      {32, 1000, "GET / HTTP/1.1\r\nX: " + std::string(28, 'a') + "\r\n\r\n", HTTP1_LINE_TOO_LONG},
      {32, 1000, "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n", HTTP1_LINE_TOO_LONG},
      {1000, 36, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", HTTP1_DONE},  // 36 bytes
      {1000, 36, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 34\r\n\r\n", HTTP1_HEAD_TOO_LARGE},
  };
  for (const Limit& l : limits) {
    http1_reader r;
    http1_reader_init(&r, HTTP1_REQUEST, "HTTP", l.line_max, l.head_max);
    size_t used;
    // The message after << is evaluated on failure alone. Its read of zero bytes takes no input
    // and asks the reader for the result it stands at.
    EXPECT_EQ(http1_read(&r, l.head.data(), l.head.size(), &used), l.result)
        << l.head << http1_result_text(http1_read(&r, "", 0, &used));
    // A refused reader stays refused.
    if (l.result != HTTP1_DONE) {
      // The bytes are an empty line, which could otherwise end a head. The reader must repeat its
      // first refusal, so a caller that reads on cannot turn a refused head into an accepted one.
      EXPECT_EQ(http1_read(&r, "\r\n", 2, &used), l.result);
    }
  }
}

TEST(Http1Reader, PipelinedHeadsReadOneAfterTheOtherOnOneReader) {
  // Two heads and the first chunk's size line in one buffer: 25 bytes, 47 bytes and 3 bytes.
  const std::string stream =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n";
  http1_reader* heap = http1_reader_new(HTTP1_RESPONSE);
  http1_reader& r = *heap;
  size_t used;
  ASSERT_EQ(http1_read(&r, stream.data(), stream.size(), &used), HTTP1_DONE);
  EXPECT_EQ(r.head.status, 100);
  // The offset is computed from the old value of used before the call, which then sets it to 0. A
  // reader that is done keeps its head and repeats HTTP1_DONE until it is reset.
  EXPECT_EQ(http1_read(&r, stream.data() + used, stream.size() - used, &used), HTTP1_DONE) << "done takes nothing";
  EXPECT_EQ(used, 0u);
  // The length of the first head is worked out afresh, because the call above has overwritten
  // used.
  size_t first = std::string("HTTP/1.1 100 Continue\r\n\r\n").size();
  // Without the reset the next read would report the 100 again and take nothing. The kind survives
  // it, as the second head is read as an answer without a new init.
  http1_reader_reset(&r);
  ASSERT_EQ(http1_read(&r, stream.data() + first, stream.size() - first, &used), HTTP1_DONE);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_TRUE(r.head.chunked);
  // Used counts from the start of the second read, so both lengths are needed to find the body in
  // the stream.
  EXPECT_EQ(stream.substr(first + used), "5\r\n");
  // The size covers the second head alone, 47 bytes and not 72, so the reset cleared the count of
  // the first.
  EXPECT_EQ(r.head.size, used);
  // Pairs with http1_reader_new. The reference r is dead from here on.
  http1_reader_free(heap);
}

TEST(Http1Reader, BodyFramingByTheHeadAlone) {
  // Chunked wins over a length. With neither, a request has no body and an answer runs until the
  // connection closes. An answer whose codings lack chunked also runs to the close, even beside
  // Content-Length: 9. A length of 0 still counts as framing by length, not as no body.
  struct Row {
    http1_kind kind;
    std::string head;
    http1_body body;
  } rows[] = {
      {HTTP1_REQUEST, "GET / HTTP/1.1\r\n\r\n", HTTP1_BODY_NONE},
      {HTTP1_REQUEST, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HTTP1_BODY_LENGTH},
      {HTTP1_REQUEST, "POST / HTTP/1.1\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n",
       HTTP1_BODY_CHUNKED},
      {HTTP1_RESPONSE, "HTTP/1.1 200 OK\r\n\r\n", HTTP1_BODY_CLOSE},
      {HTTP1_RESPONSE, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", HTTP1_BODY_LENGTH},
      {HTTP1_RESPONSE, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: gzip\r\n\r\n", HTTP1_BODY_CLOSE},
      {HTTP1_RESPONSE, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HTTP1_BODY_CHUNKED},
  };
  for (const Row& row : rows) {
    http1_reader r;
    http1_reader_init(&r, row.kind);
    size_t used;
    ASSERT_EQ(http1_read(&r, row.head.data(), row.head.size(), &used), HTTP1_DONE) << row.head;
    // The function is given nothing but the head, so for an answer it cannot take into account
    // which request was asked.
    EXPECT_EQ(http1_framing(r.head), row.body) << row.head;
  }
}

TEST(Http1Lists, ElementsNamesAndTokens) {
  // Empty elements vanish, so " , a ,, b;q=0.5 ," has two. A comma inside quotes does not
  // separate, so x; p="1,2" stays in one piece, and parameters remain part of their element.
  struct Row {
    std::string value;
    std::vector<std::string> elements;
  } rows[] = {
      {"gzip, deflate, br", {"gzip", "deflate", "br"}},
      {" , a ,, b;q=0.5 ,", {"a", "b;q=0.5"}},
      {"x; p=\"1,2\", y", {"x; p=\"1,2\"", "y"}},
      {"", {}},
  };
  for (const Row& row : rows) {
    // Each call moves rest past the element it returns, until none is left. Rest is a view of
    // row.value, which must outlive the loop.
    std::string_view rest = row.value, e;
    std::vector<std::string> got;
    while (http1_list_next(&rest, &e)) got.emplace_back(e);
    EXPECT_EQ(got, row.elements) << row.value;
  }
  // The name is what stands before the first parameter, without the white space around it.
  EXPECT_EQ(http1_element_name(" gzip ; q=1"), "gzip");
  // Elements are compared without regard to case but as a whole: "keep-alive-ish" in the next line
  // does not count as "keep-alive".
  EXPECT_TRUE(http1_list_has("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(http1_list_has("keep-alive-ish", "keep-alive"));
  EXPECT_TRUE(http1_is_token("x-y_z.1~"));
  EXPECT_FALSE(http1_is_token("a b"));
  // An empty string is no token, so a caller needs no separate test for an empty name.
  EXPECT_FALSE(http1_is_token(""));
  buffer* out = BufferInit(0);
  http1_append_field(out, "Host", "h:1");
  // An empty value still gets the colon, the blank and the line end.
  http1_append_field(out, "X", "");
  // The bytes are taken from the buffer's offset and by its length, with no reliance on a NUL at
  // the end.
  EXPECT_EQ(std::string(out->data + out->offset, out->length), "Host: h:1\r\nX: \r\n");
  BufferFree(out);
}

}  // namespace
