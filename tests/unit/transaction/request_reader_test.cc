// The request collector: the verdict on a request's bytes, whatever their
// split, with the framing rules and the line and header limits.
#include "transaction/request_reader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kv {
namespace {

// Feeds request bytes to the collector in pieces of chosen sizes and checks the verdict, the bytes
// it took and the lines it kept. The feed helper drives take_request_bytes on one ArrivingRequest,
// which holds all state between calls, until the verdict leaves kMore or bytes are left over. A
// shared table of HTTP requests serves both the split test and the test of status and reason
// texts. These rules allow 10000 bytes of header in all, 1000 characters in the request line and
// 500 in a header line; the Gopher rules differ only in the first flag.
const ArrivalRules kHttp{true, 10000, 1000, 500};
const ArrivalRules kGopher{false, 10000, 1000, 500};

// The record is kept whole beside the verdict, so that a test can also look at the fault, the
// lines and the byte count.
struct Fed {
  Arrival verdict;
  size_t used;  // bytes taken in all
  ArrivingRequest a;
};

// Feeds bytes in pieces of step (0: all at once).
Fed feed(const std::string& bytes, const ArrivalRules& rules, size_t step = 0) {
  Fed f{Arrival::kMore, 0, {}};
  // One more than the length puts everything in a single piece and keeps the step above zero even
  // for no bytes.
  if (step == 0) step = bytes.size() + 1;
  for (size_t at = 0; at < bytes.size() && Arrival(f.a.verdict) == Arrival::kMore; at += step) {
    // The last piece may be shorter than step.
    size_t n = std::min(step, bytes.size() - at);
    size_t took = take_request_bytes(f.a, bytes.data() + at, n, rules);
    f.used += took;
    // Bytes left in a piece belong to whatever follows the request. Going on would move at by a
    // full step and skip them unseen.
    if (took < n) break;
  }
  f.verdict = Arrival(f.a.verdict);
  return f;
}

// The fault is compared only for kBadRequest; for the other verdicts the field keeps its default
// and is not looked at.
struct Case {
  const char* name;
  std::string bytes;
  Arrival verdict;
  FramingFault fault = FramingFault::kNone;
};

// "X-Pad: " is 7 characters, and 7 + 493 = 500, the longest header line the rules allow. One more
// p gives kFieldsTooLarge.
const std::string kPad500 = "X-Pad: " + std::string(493, 'p');  // exactly 500 characters

// The table is built on the first call and then shared by the tests. Rows with a NUL byte pass an
// explicit length, since a plain literal would end at the NUL: "GET /a", the NUL, " HTTP/1.0" and
// two line ends make 6 + 1 + 9 + 4 = 20. Rows that look alike often mark the two sides of a rule,
// such as lengths 5 and 6, which conflict, against 5 and 005, which are equal because the numbers
// are compared and not their text.
const std::vector<Case>& http_cases() {
  static const std::vector<Case> cases = {
      {"whole request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Arrival::kWhole},
      {"bare line feeds", "GET / HTTP/1.0\nHost: x\n\n", Arrival::kWhole},
      {"no version: no header", "GET /x\r\n", Arrival::kWhole},
      {"header not ended", "GET / HTTP/1.1\r\nHost: x\r\n", Arrival::kMore},
      {"line not ended", "GET / HTT", Arrival::kMore},
      {"empty lines first", "\r\n\n\r\nGET / HTTP/1.0\r\n\r\n", Arrival::kWhole},
      {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kBlankBeforeColon},
      {"tab before the colon", "GET / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kBlankBeforeColon},
      {"folded line with a colon", "GET / HTTP/1.1\r\nX: a\r\n b : c\r\n\r\n", Arrival::kWhole},
      {"two numbers", "POST / HTTP/1.1\r\nContent-Length: 5 6\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kContentLength},
      {"not a number", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kContentLength},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kContentLength},
      {"a list of lengths", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kContentLength},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kContentLength},
      {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nCONTENT-LENGTH: 005 \r\n\r\n",
       Arrival::kWhole},
      {"a length too long to hold", "POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kContentLength},
      {"NUL in a length", std::string("POST / HTTP/1.1\r\nContent-Length: 5\0x\r\n\r\n", 39),
       Arrival::kBadRequest, FramingFault::kControlCharacter},
      {"NUL in the request line", std::string("GET /a\0 HTTP/1.0\r\n\r\n", 20),
       Arrival::kBadRequest, FramingFault::kControlCharacter},
      {"bare CR in the request line", "GET /a\rb HTTP/1.0\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlCharacter},
      {"bare CR in a header line", "GET / HTTP/1.0\r\nX: a\rb\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlCharacter},
      {"CR CR LF", "GET / HTTP/1.0\r\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlCharacter},
      {"request line of 1000", "GET /" + std::string(995, 'a') + "\r\n", Arrival::kWhole},
      {"over-long line without a version", "GET /" + std::string(1500, 'a') + "\r\n",
       Arrival::kWhole},
      {"over-long line, version at its end",
       "GET /" + std::string(1500, 'a') + " HTTP/1.1\r\n\r\n", Arrival::kUriTooLong},
      {"over-long line, version within the limit",
       "GET /x HTTP/1.1 " + std::string(1500, 'z') + "\r\n\r\n", Arrival::kUriTooLong},
      {"header line of 500", "GET / HTTP/1.0\r\n" + kPad500 + "\r\n\r\n", Arrival::kWhole},
      {"header line of 501", "GET / HTTP/1.0\r\n" + kPad500 + "p\r\n\r\n",
       Arrival::kFieldsTooLarge},
      // Refused before any filter sees them.
      {"control byte in the method", "G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlInMethod},
      {"DEL in the method", "GE\x7f / HTTP/1.1\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlInMethod},
      {"control byte in the method of a line without a version", "G\x1bT /x\r\n",
       Arrival::kBadRequest, FramingFault::kControlInMethod},
      {"%00 in the target", "GET /index.html%00.png HTTP/1.1\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kNulInTarget},
      {"%00 in the query", "GET /a?b=%00 HTTP/1.0\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kNulInTarget},
      {"%00 without a version", "GET /x%00y\r\n", Arrival::kBadRequest, FramingFault::kNulInTarget},
      {"blank inside a field name", "GET / HTTP/1.1\r\nFoo Bar: 1\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kBlankInName},
      {"tab inside a field name", "GET / HTTP/1.1\r\nFoo\tBar: 1\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kBlankInName},
      {"blank in a line without a colon", "GET / HTTP/1.1\r\nFoo Bar\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kBlankInName},
      {"empty field name", "GET / HTTP/1.1\r\n: 1\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kEmptyName},
      {"control byte in a field value", "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kControlInField},
      {"escape in a field value", "GET / HTTP/1.1\r\nX: \x1b[31m\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlInField},
      {"DEL in a field value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kControlInField},
      {"control byte in a field name", "GET / HTTP/1.1\r\nX\x02Y: 1\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kControlInField},
      {"control byte in a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\x0c\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kControlInField},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nhost: b\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kTwoHosts},
      {"two equal Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       Arrival::kBadRequest, FramingFault::kTwoHosts},
      {"folded Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\nabcde",
       Arrival::kBadRequest, FramingFault::kFoldedFraming},
      {"folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kFoldedFraming},
      {"folded Host", "GET / HTTP/1.1\r\nhost: a\r\n b\r\n\r\n", Arrival::kBadRequest,
       FramingFault::kFoldedFraming},
      // Still taken as they are.
      {"TAB in a field value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", Arrival::kWhole},
      {"one Host line", "GET / HTTP/1.1\r\nHost: a\r\nX-Host: b\r\nHosts: c\r\n\r\n",
       Arrival::kWhole},
      {"other folded fields", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\tthree\r\n\r\n",
       Arrival::kWhole},
      {"a fold after Host's neighbour", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n",
       Arrival::kWhole},
      {"lowercase method", "get / HTTP/1.1\r\n\r\n", Arrival::kWhole},
      {"lowercase version", "GET / http/1.1\r\nHost: x\r\n\r\n", Arrival::kWhole},
      {"other escapes in the target", "GET /a%01%0a%2500 HTTP/1.1\r\n\r\n", Arrival::kWhole},
      {"%00 in the version word", "GET / HTTP/%00\r\n\r\n", Arrival::kWhole},
      {"8-bit bytes in a value and the target", "GET /\xc3\xa9 HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n",
       Arrival::kWhole},
      {"a line without a colon", "GET / HTTP/1.1\r\nFoo\r\n\r\n", Arrival::kWhole},
      {"colon inside a value", "GET / HTTP/1.1\r\nX: a b: c\r\n\r\n", Arrival::kWhole},
      {"header over LIMITHEADER",
       [] {
         std::string r = "GET / HTTP/1.0\r\n";
         // Each line is 5 + 395 = 400 characters, below the limit of 500, so no single line is at
         // fault. With its line end it takes 402 bytes, and 25 of them make 10050, so the total
         // passes 10000 well before the thirtieth.
         for (int i = 0; i < 30; i++) r += "X-F: " + std::string(395, 'v') + "\r\n";
         return r + "\r\n";
       }(),
       Arrival::kHeaderLimit},
  };
  return cases;
}

// A verdict must not hang on how the network cut the bytes. The unsplit run is checked against the
// table, and each split run is then checked against the unsplit one.
TEST(RequestReader, HttpVerdictsAreTheSameForEverySplit) {
  for (const Case& c : http_cases()) {
    SCOPED_TRACE(c.name);
    const Fed whole = feed(c.bytes, kHttp);
    EXPECT_EQ(whole.verdict, c.verdict);
    if (c.verdict == Arrival::kBadRequest) {
      EXPECT_EQ(FramingFault(whole.a.fault), c.fault);
    }
    // Pieces of 1 part every CR from its LF and break up each %00 and field name, so a rule that
    // looked only inside the current piece would show here. The larger steps put the cuts at other
    // places.
    for (size_t step : {1u, 2u, 7u, 64u}) {
      const Fed split = feed(c.bytes, kHttp, step);
      EXPECT_EQ(split.verdict, whole.verdict) << "pieces of " << step;
      // Holds for refused requests as well: the collector must stop at the same byte, not at the
      // end of the piece in which it found the fault.
      EXPECT_EQ(split.used, whole.used) << "pieces of " << step;
      EXPECT_EQ(split.a.lines, whole.a.lines) << "pieces of " << step;
    }
  }
}

// What a whole request leaves behind is the next request or its body: the
// collector stops at the empty line.
TEST(RequestReader, StopsAfterTheHeaderAndKeepsItsLines) {
  const std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nX: one\r\n\ttwo\r\nContent-Length: 3\r\n\r\n";
  const std::string rest = "abcGET /b HTTP/1.1\r\n\r\n";
  Fed f = feed(first + rest, kHttp);
  ASSERT_EQ(f.verdict, Arrival::kWhole);
  // The body is not the collector's to take, although Content-Length: 3 is among the lines.
  // Whoever reads on has to deal with those bytes first.
  EXPECT_EQ(f.used, first.size());
  EXPECT_EQ(f.a.request_line, "POST /a HTTP/1.1");
  // A folded line is joined to the one before it with a single blank in place of its line end and
  // leading tab.
  EXPECT_EQ(f.a.lines, (std::vector<std::string>{"Host: h", "X: one two", "Content-Length: 3"}));
  // The count is of bytes as received, request line and line ends included: 60 of the 62 here.
  // Joining the folded line does not reduce it.
  EXPECT_EQ(f.a.header_bytes, first.size() - 2);  // the empty line is not counted
  // The bytes of the next request are judged as a request of their own.
  ArrivingRequest next;
  // Skips the three body bytes abc and starts with a fresh record, because the first one already
  // holds a final verdict.
  size_t used = take_request_bytes(next, rest.data() + 3, rest.size() - 3, kHttp);
  EXPECT_EQ(used, rest.size() - 3);
  EXPECT_EQ(Arrival(next.verdict), Arrival::kWhole);
  EXPECT_EQ(next.request_line, "GET /b HTTP/1.1");
}

// Gopher keeps its old line rules: one line, CRs dropped, NULs shown as
// blanks, an empty line a request of its own, nothing refused.
TEST(RequestReader, GopherTakesOneLineAsItAlwaysDid) {
  // Pairs of strings and not of plain literals, so that the NUL in the third row survives; its 6
  // bytes are a, NUL, b, CR, c and LF. The last row is cut to 1000 characters where HTTP rules
  // might answer kUriTooLong.
  const std::pair<std::string, std::string> cases[] = {
      {"\r\n", ""},
      {"dir\tsearch words\r\n", "dir\tsearch words"},
      {std::string("a\0b\rc\n", 6), "a bc"},
      {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", "GET / HTTP/1.0"},
      {std::string(1500, 'g') + "\r\n", std::string(1000, 'g')},
  };
  for (const auto& [bytes, line] : cases) {
    // Pieces of 3 make the line arrive over several calls, so dropping CRs and cutting the length
    // must work across calls too.
    Fed f = feed(bytes, kGopher, 3);
    EXPECT_EQ(f.verdict, Arrival::kWhole) << bytes;
    EXPECT_EQ(f.a.request_line, line);
  }
}

// Under the HTTP rules empty lines ahead of a request are consumed without starting one. A single
// byte of the request line is enough, with no line end needed.
TEST(RequestReader, BegunOnlyOnceARequestByteHasCome) {
  ArrivingRequest a;
  EXPECT_FALSE(request_begun(a));
  take_request_bytes(a, "\r\n\r\n", 4, kHttp);
  EXPECT_FALSE(request_begun(a)) << "empty lines before a request are not a request";
  take_request_bytes(a, "G", 1, kHttp);
  EXPECT_TRUE(request_begun(a));
}

// Two verdicts share status 431: one header line too long and the whole header too large. The
// reason text is what can tell more than the status does.
TEST(RequestReader, StatusAndReasonForEachVerdict) {
  EXPECT_STREQ(arrival_status(Arrival::kBadRequest), "400 Bad Request");
  EXPECT_STREQ(arrival_status(Arrival::kUriTooLong), "414 URI Too Long");
  EXPECT_STREQ(arrival_status(Arrival::kFieldsTooLarge), "431 Request Header Fields Too Large");
  EXPECT_STREQ(arrival_status(Arrival::kHeaderLimit), "431 Request Header Fields Too Large");
  // Requests that are whole or still arriving have nothing to explain, so only refused ones must
  // give a reason that is not empty.
  for (const Case& c : http_cases()) {
    if (c.verdict == Arrival::kWhole || c.verdict == Arrival::kMore) continue;
    Fed f = feed(c.bytes, kHttp);
    EXPECT_NE(std::string(arrival_reason(f.a)), "") << c.name;
  }
  // Each fault has a text of its own.
  std::set<std::string> texts;
  // Walks the numeric values from the first fault named to the last, so a fault numbered outside
  // this range would not be tested. Inside it, each number needs a text.
  for (uint8_t fault = uint8_t(FramingFault::kControlCharacter);
       fault <= uint8_t(FramingFault::kFoldedFraming); fault++) {
    ArrivingRequest a;
    // No bytes are fed: setting the verdict and the fault by hand is enough to choose the text.
    a.verdict = uint8_t(Arrival::kBadRequest);
    a.fault = fault;
    // The set refuses a text it already holds, so second is false when two faults share one.
    EXPECT_TRUE(texts.insert(arrival_reason(a)).second) << arrival_reason(a);
  }
}

// Gopher has no framing rules: the bytes that HTTP refuses are a selector.
TEST(RequestReader, GopherKeepsBytesHttpRefuses) {
  // Under the HTTP rules, bytes like these bring a control character or %00 fault. The loop
  // variable is a string because the check below needs its length.
  for (const std::string bytes : {"G\x01T /x\r\n", "/index.html%00.png\r\n", "a\x1b\x7f\tb\r\n"}) {
    Fed f = feed(bytes, kGopher);
    EXPECT_EQ(f.verdict, Arrival::kWhole) << bytes;
    // Only the CR LF, two bytes, is gone from the line. The %00 stays as three characters, since
    // the collector does not decode it.
    EXPECT_EQ(f.a.request_line, bytes.substr(0, bytes.size() - 2));
  }
}

}  // namespace
}  // namespace kv
