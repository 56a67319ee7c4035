// The chunked request body decoder and the choice of coding: every case of the
// table is fed whole, cut in two at every point, and byte by byte with room
// for one byte, and must give the same body, result and bytes left behind.
#include "transaction/request_body_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

using namespace std::string_literals;

// Runs the chunked body decoder over a table of inputs and gathers what it gives back into one
// value that can be compared. The decode helper feeds the pieces and adds up over the calls: body
// joins the output and taken sums the input bytes used, while result keeps the answer of the
// latest call only. The table test takes the outcome of the unsplit input as its measure for the
// split ones, so nothing may depend on where a piece ended. Other tests call the decoder by hand
// with little room and after a failure, and the last checks how header lines select the body
// coding.
struct Outcome {
  std::string body;
  ChunkResult result = ChunkResult::kNeedInput;
  size_t taken = 0;
};

// Feeds pieces in order with at most room bytes of output per call, until
// each piece is taken or the body has ended or failed.
Outcome decode(uint64_t limit, const std::vector<std::string>& pieces, size_t room,
               uint64_t trailer_limit = UINT64_MAX) {
  // One decoder serves all the pieces, since its place in the body, even halfway through a size
  // line, has to carry over from one feed to the next.
  RequestBodyDecoder d(limit, trailer_limit);
  Outcome o;
  std::string out(room, '\0');
  for (const std::string& piece : pieces) {
    size_t at = 0;
    for (;;) {
      ChunkStep s = d.feed(piece.data() + at, piece.size() - at, out.data(), room);
      EXPECT_LE(s.taken, piece.size() - at);
      EXPECT_LE(s.produced, room);
      at += s.taken;
      o.taken += s.taken;
      o.body.append(out.data(), s.produced);
      o.result = s.result;
      // A full buffer means this piece is not finished, so the loop feeds again from the first
      // byte not taken. The room must be at least 1 here: with 0 the decoder would answer
      // kOutputFull at the first data byte each time and the loop would not end.
      if (s.result != ChunkResult::kOutputFull) break;
    }
    // Only kNeedInput leads on to the next piece. After an end or a failure the remaining pieces
    // are not offered, which keeps taken at the byte where the decoder stopped.
    if (o.result != ChunkResult::kNeedInput) break;
  }
  // The decoder counts body bytes as it delivers them, not as the size line announces them:
  // "5\r\nhel" counts 3, not 5.
  EXPECT_EQ(d.body_bytes(), o.body.size());
  return o;
}

// The last three fields are filled by position, so a row that sets trailer_limit must also spell
// out left and limit. A row's left is checked only when the result is kEnd; for a failure the
// bytes taken are compared between splits but not with a fixed number.
struct Case {
  const char* name;
  std::string input;
  std::string body;
  ChunkResult result;
  size_t left = 0;  // bytes after the end, not taken
  uint64_t limit = 1000000;
  uint64_t trailer_limit = UINT64_MAX;
};

// Must stand before kCases, whose rows copy it while they are initialized in order of definition.
// Its length is the longest line allowed, line end not counted: "1;" plus all but two of its
// characters still passes, one character more than the whole fails as a trailer line.
const std::string kLongLine(kChunkLineMax, 'x');

// The limit is applied when a size line is read, before any of that chunk's data is delivered:
// with a limit of 10, size b (11) gives an empty body, while 6 and then 5 give the first six bytes
// and fail at the second size. The size past 64 bits has a limit of UINT64_MAX, so it is caught as
// an overflow and must not wrap to a small number. The row with a NUL in its data needs the s
// suffix, or the string would end there.
const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ChunkResult::kEnd},
    {"several chunks, hex in both cases", "3\r\nabc\r\nA\r\n0123456789\r\na\r\n9876543210\r\n0\r\n\r\n",
     "abc01234567899876543210", ChunkResult::kEnd},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", ChunkResult::kEnd},
    {"empty body", "0\r\n\r\n", "", ChunkResult::kEnd},
    {"the next request stays", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "hi",
     ChunkResult::kEnd, 18},
    {"extensions dropped", "5;name=value;x=\"a;b\"\r\nhello\r\n0;last\r\n\r\n", "hello",
     ChunkResult::kEnd},
    {"blanks before an extension or the line end", "5 \t;a=b\r\nhello\r\n3\t\r\nabc\r\n0 \r\n\r\n",
     "helloabc", ChunkResult::kEnd},
    {"trailer fields dropped", "1\r\nz\r\n0\r\nX-Sum: 12\r\nY: 2\r\n\r\nnext", "z",
     ChunkResult::kEnd, 4},
    {"framing inside the data is data", "7\r\n\r\n0\r\n\r\n\r\n1\r\n\0\r\n0\r\n\r\n"s,
     "\r\n0\r\n\r\n\0"s, ChunkResult::kEnd},
    {"a longest size line", "1;" + kLongLine.substr(2) + "\r\nq\r\n0\r\n\r\n", "q",
     ChunkResult::kEnd},
    {"a body at its limit", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789", ChunkResult::kEnd, 0,
     10},
    {"unfinished chunk", "5\r\nhel", "hel", ChunkResult::kNeedInput},
    {"unfinished trailer", "0\r\nX: 1\r\n", "", ChunkResult::kNeedInput},

    {"size not hex", "x\r\n", "", ChunkResult::kBadSize},
    {"no size at all", "\r\n", "", ChunkResult::kBadSize},
    {"sign before the size", "-5\r\nhello\r\n", "", ChunkResult::kBadSize},
    {"junk after the size", "5x\r\nhello\r\n", "", ChunkResult::kBadSize},
    {"two numbers", "5 6\r\nhello\r\n", "", ChunkResult::kBadSize},
    {"size line ended by LF alone", "5\nhello\r\n", "", ChunkResult::kBadLineEnd},
    {"extension ended by LF alone", "5;a\nhello\r\n", "", ChunkResult::kBadLineEnd},
    {"CR without LF after the size", "5\rhello\r\n", "", ChunkResult::kBadLineEnd},
    {"data too long for its size", "5\r\nhello!\r\n0\r\n\r\n", "hello",
     ChunkResult::kNoCrlfAfterData},
    {"data followed by LF alone", "5\r\nhello\n0\r\n\r\n", "hello", ChunkResult::kNoCrlfAfterData},
    {"data followed by CR alone", "5\r\nhello\r0\r\n\r\n", "hello", ChunkResult::kNoCrlfAfterData},
    {"trailer line ended by LF alone", "0\r\nX: 1\nmore", "", ChunkResult::kBadLineEnd},
    {"final line ended by LF alone", "0\r\n\nnext", "", ChunkResult::kBadLineEnd},
    {"a chunk above the limit", "b\r\n0123456789a\r\n0\r\n\r\n", "", ChunkResult::kTooLarge, 0, 10},
    {"chunks that together pass the limit", "6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n", "abcdef",
     ChunkResult::kTooLarge, 0, 10},
    {"a size past 64 bits", "1ffffffffffffffff\r\n", "", ChunkResult::kTooLarge, 0, UINT64_MAX},
    {"a size line above the limit", "1;" + kLongLine + "\r\nq\r\n", "", ChunkResult::kLineTooLong},
    {"a trailer line above the limit", "0\r\n" + kLongLine + "x\r\n\r\n", "",
     ChunkResult::kLineTooLong},
    // Trailer lines, CR LF counted, the final empty line not: 8 + 6 bytes.
    {"trailer lines at their limit", "1\r\nz\r\n0\r\nX-A: 1\r\nY: 2\r\n\r\nGET", "z",
     ChunkResult::kEnd, 3, 1000000, 14},
    {"trailer lines one byte over", "1\r\nz\r\n0\r\nX-A: 12\r\nY: 2\r\n\r\n", "z",
     ChunkResult::kTrailerTooLarge, 0, 1000000, 14},
    {"endless trailer lines", [] {
       std::string in = "0\r\n";
       for (int i = 0; i < 200; i++) in += "X-Pad: " + std::to_string(i) + "\r\n";
       return in;
     }(),
     "", ChunkResult::kTrailerTooLarge, 0, 1000000, 1000},
    {"no room at all for a trailer", "0\r\nX\r\n\r\n", "", ChunkResult::kTrailerTooLarge, 0,
     1000000, 0},
    {"no trailer needs no room", "0\r\n\r\n", "", ChunkResult::kEnd, 0, 1000000, 0},
};

TEST(RequestBodyDecoder, SameOutcomeAtEverySplit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t want_taken = c.input.size() - c.left;
    Outcome whole = decode(c.limit, {c.input}, 4096, c.trailer_limit);
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(whole.result, c.result);
    if (c.result == ChunkResult::kEnd) {
      EXPECT_EQ(whole.taken, want_taken);
    }
    // Both ends are included, so an empty piece comes first once, and comes last for a body still
    // unfinished. An empty feed must change nothing.
    for (size_t cut = 0; cut <= c.input.size(); cut++) {
      Outcome o =
          decode(c.limit, {c.input.substr(0, cut), c.input.substr(cut)}, 4096, c.trailer_limit);
      EXPECT_EQ(o.body, c.body) << "cut at " << cut;
      EXPECT_EQ(o.result, c.result) << "cut at " << cut;
      // The taken count must agree for failures too: the decoder has to stop at the same byte
      // however the input was cut.
      EXPECT_EQ(o.taken, whole.taken) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // The count constructor makes a piece of exactly one byte even when that byte is NUL.
    for (char ch : c.input) bytes.emplace_back(1, ch);
    Outcome one = decode(c.limit, bytes, 1, c.trailer_limit);
    EXPECT_EQ(one.body, c.body);
    EXPECT_EQ(one.result, c.result);
    EXPECT_EQ(one.taken, whole.taken);
  }
}

// Follows one body of two chunks, 5 and 3 bytes, through output rooms of 0, 2 and 8 to show that a
// call resumes at the exact byte where the previous one ran out of room.
TEST(RequestBodyDecoder, StopsWhereTheRoomEndsAndGoesOnFromThere) {
  RequestBodyDecoder d(100);
  const std::string in = "5\r\nhello\r\n3;x\r\nabc\r\n0\r\n\r\nGET";
  char out[8];
  // Room for none: the size line is taken, the data is not.
  ChunkStep s = d.feed(in.data(), in.size(), out, 0);
  EXPECT_EQ(s.result, ChunkResult::kOutputFull);
  EXPECT_EQ(s.taken, 3u);
  EXPECT_EQ(s.produced, 0u);
  // The offset moves by what was taken, not by what was produced; here that is 3 against 0, as the
  // size line yields no output.
  size_t at = s.taken;
  s = d.feed(in.data() + at, in.size() - at, out, 2);
  EXPECT_EQ(s.result, ChunkResult::kOutputFull);
  EXPECT_EQ(std::string(out, s.produced), "he");
  at += s.taken;
  s = d.feed(in.data() + at, in.size() - at, out, 8);
  EXPECT_EQ(s.result, ChunkResult::kEnd);
  // One call crosses the chunk border: the 3 bytes left of hello, then the next size line with its
  // extension, then abc.
  EXPECT_EQ(std::string(out, s.produced), "lloabc");
  at += s.taken;
  EXPECT_EQ(in.substr(at), "GET");
  EXPECT_EQ(d.state(), ChunkState::kEnd);
  EXPECT_EQ(d.body_bytes(), 8u);
  // An ended body takes nothing more.
  s = d.feed(in.data() + at, in.size() - at, out, 8);
  EXPECT_EQ(s.result, ChunkResult::kEnd);
  EXPECT_EQ(s.taken, 0u);
}

// The second input is a complete empty body that a fresh decoder would accept. The failed one
// repeats its first error and takes nothing, so a caller cannot resume on the same decoder.
TEST(RequestBodyDecoder, AFailureStays) {
  RequestBodyDecoder d(100);
  char out[4];
  ChunkStep s = d.feed("z\r\n", 3, out, 4);
  EXPECT_EQ(s.result, ChunkResult::kBadSize);
  EXPECT_TRUE(chunk_failed(s.result));
  s = d.feed("0\r\n\r\n", 5, out, 4);
  EXPECT_EQ(s.result, ChunkResult::kBadSize);
  EXPECT_EQ(s.taken, 0u);
  EXPECT_EQ(d.state(), ChunkState::kFailed);
  EXPECT_FALSE(chunk_failed(ChunkResult::kEnd));
  EXPECT_FALSE(chunk_failed(ChunkResult::kOutputFull));
  EXPECT_FALSE(chunk_failed(ChunkResult::kNeedInput));
}

// The coding is kChunked only when chunked is the sole element of the list, in any letter case,
// with blanks and empty elements around it ignored. Values of repeated lines are joined with a
// comma and a blank first, so chunked named twice is kOther.
TEST(RequestBodyCoding, NamedCodings) {
  struct CodingCase {
    std::vector<HEADERLINE> lines;
    BodyCoding coding;
    const char* named;
  };
  const CodingCase cases[] = {
      {{}, BodyCoding::kNone, ""},
      {{"Content-Length: 5", "Host: x"}, BodyCoding::kNone, ""},
      {{"Transfer-Encoding: chunked"}, BodyCoding::kChunked, "chunked"},
      {{"transfer-encoding:  Chunked "}, BodyCoding::kChunked, "Chunked "},
      {{"Transfer-Encoding: , chunked,"}, BodyCoding::kChunked, ", chunked,"},
      {{"Transfer-Encoding: gzip"}, BodyCoding::kOther, "gzip"},
      {{"Transfer-Encoding: gzip, chunked"}, BodyCoding::kOther, "gzip, chunked"},
      {{"Transfer-Encoding: chunked", "X: 1", "Transfer-Encoding: chunked"}, BodyCoding::kOther,
       "chunked, chunked"},
      {{"Transfer-Encoding: chunked;q=1"}, BodyCoding::kOther, "chunked;q=1"},
      {{"Transfer-Encoding: chunkedx"}, BodyCoding::kOther, "chunkedx"},
      {{"Transfer-Encoding:"}, BodyCoding::kOther, ""},
  };
  for (const CodingCase& c : cases) {
    // Starting from other text shows that the name is overwritten even when no field is present.
    // An absent field and an empty one both leave it empty, and only the coding tells them apart:
    // kNone against kOther.
    std::string named = "stale";
    EXPECT_EQ(request_body_coding(c.lines, &named), c.coding) << c.named;
    EXPECT_EQ(named, c.named);
  }
}

}  // namespace
}  // namespace kv
