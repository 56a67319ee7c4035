// The PROXY header reader: versions 1 and 2, whole and in pieces of every
// size, with what it leaves for the request after it.
#include "base/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// The size is passed because the signature contains a NUL byte, at which a construction from the
// pointer alone would stop.
const std::string kV2Signature(kProxyV2Signature, kProxyV2SignatureSize);

// A version 2 header: signature, version/command, family, length, body.
std::string v2(uint8_t version_command, uint8_t family, const std::string& body,
               int length = -1) {
  // A negative length stands for the body's real size.
  const unsigned n = length < 0 ? unsigned(body.size()) : unsigned(length);
  std::string h = kV2Signature;
  h += char(version_command);
  h += char(family);
  // The length goes out high byte first. A body of 12 address bytes and 300 TLV bytes is 312 long,
  // written as 0x01 0x38.
  h += char(n >> 8);
  h += char(n & 0xff);
  return h + body;
}

// Takes ints because values above 127, such as 192, would be a narrowing error in a braced list of
// signed chars. Zero bytes are appended like the others, so the string may hold NULs.
std::string bytes(std::vector<int> v) {
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

// 192.0.2.1:56324 -> 198.51.100.2:443
const std::string kV4Body = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x01, 0xbb});
// 2001:db8::7 port 1025 -> 2001:db8::8 port 80
const std::string kV6Body = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
                                   0x04, 0x01, 0x00, 0x50});

// The reader's final state together with the sum of the bytes it reported as taken, over all
// pieces.
struct Read {
  ProxyHeaderReader r;
  size_t used = 0;
};

// Feeds data in pieces of step bytes until the verdict is in.
Read feed(const std::string& data, size_t step) {
  Read out;
  // Step must not be 0, or the loop would not advance. Empty data never reaches the reader, so the
  // result is then the verdict of a fresh one.
  for (size_t at = 0; at < data.size() && out.r.verdict == ProxyVerdict::kMore; at += step) {
    // The last piece may be shorter: 17 bytes in steps of 7 go in as 7, 7 and 3.
    const size_t n = std::min(step, data.size() - at);
    // The position moves on by step, not by the count returned, so this relies on the reader
    // taking a whole piece as long as it answers kMore. Only the piece that brings the verdict may
    // be taken in part.
    out.used += take_proxy_bytes(out.r, data.data() + at, n);
  }
  return out;
}

std::string text_of(const NetAddress& a) {
  char t[kAddressTextSize];
  format_address(a, t);
  return t;
}

// The defaults let kLocal and kNotProxy rows end at the verdict. A malformed row has to spell out
// the empty source and port 0 to reach its fault.
struct Case {
  const char* name;
  std::string header;
  ProxyVerdict verdict;
  const char* source = "";  // kProxied only
  unsigned port = 0;
  ProxyFault fault = ProxyFault::kNone;
};

TEST(ProxyHeader, VerdictSourceAndBytesTakenHoweverSplit) {
  // Follows every header, so the reader always has bytes beyond the header's end that it must not
  // count. In the "plain HTTP" row, whose header is empty, it is the whole input.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Ten bytes after the twelve of the IPv4 body make the declared length 22. The reader has to
  // consume them too, for 16 + 22 = 38 bytes in all.
  const std::string tlvs = bytes({0x04, 0x00, 0x03, 'a', 'b', 'c', 0x20, 0x00, 0x01, 0x00});
  // The version 1 limit is tried from both sides: "PROXY UNKNOWN " is 14 bytes, so with 91 filler
  // bytes and CR LF the line has 107 and passes, while 92 filler bytes make 108 and give
  // kV1TooLong.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", ProxyVerdict::kProxied,
       "192.0.2.1", 56324},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::8 1025 80\r\n", ProxyVerdict::kProxied,
       "2001:db8::7", 1025},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.9 ::ffff:192.0.2.1 7 8\r\n",
       ProxyVerdict::kProxied, "192.0.2.9", 7},
      {"v1 ports at their bounds", "PROXY TCP4 192.0.2.1 192.0.2.2 0 65535\r\n",
       ProxyVerdict::kProxied, "192.0.2.1", 0},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyVerdict::kLocal},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n",
       ProxyVerdict::kLocal},
      {"v1 longest",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:"
       "ffff 65535 65535\r\n",
       ProxyVerdict::kProxied, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 UNKNOWN at 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n",
       ProxyVerdict::kLocal},
      {"v1 too long", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
       ProxyVerdict::kMalformed, "", 0, ProxyFault::kV1TooLong},
      {"v1 no CR", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n", ProxyVerdict::kMalformed, "", 0,
       ProxyFault::kV1LineEnd},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n",
       ProxyVerdict::kMalformed, "", 0, ProxyFault::kV1Syntax},
      {"v1 a field short", "PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n", ProxyVerdict::kMalformed,
       "", 0, ProxyFault::kV1Syntax},
      {"v1 a field over", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n",
       ProxyVerdict::kMalformed, "", 0, ProxyFault::kV1Syntax},
      {"v1 lower case", "PROXY tcp4 192.0.2.1 198.51.100.2 1 2\r\n", ProxyVerdict::kMalformed,
       "", 0, ProxyFault::kV1Syntax},
      {"v1 two blanks", "PROXY TCP4  192.0.2.1 198.51.100.2 1 2\r\n", ProxyVerdict::kMalformed,
       "", 0, ProxyFault::kV1Syntax},
      {"v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::7 2001:db8::8 1 2\r\n",
       ProxyVerdict::kMalformed, "", 0, ProxyFault::kV1Address},
      {"v1 TCP6 with IPv4", "PROXY TCP6 192.0.2.1 198.51.100.2 1 2\r\n",
       ProxyVerdict::kMalformed, "", 0, ProxyFault::kV1Address},
      {"v1 bad address", "PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n", ProxyVerdict::kMalformed,
       "", 0, ProxyFault::kV1Address},
      {"v1 port over", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 2\r\n", ProxyVerdict::kMalformed,
       "", 0, ProxyFault::kV1Port},
      {"v1 port not a number", "PROXY TCP4 192.0.2.1 198.51.100.2 -1 2\r\n",
       ProxyVerdict::kMalformed, "", 0, ProxyFault::kV1Port},
      {"v2 TCP4", v2(0x21, 0x11, kV4Body), ProxyVerdict::kProxied, "192.0.2.1", 56324},
      {"v2 TCP6", v2(0x21, 0x21, kV6Body), ProxyVerdict::kProxied, "2001:db8::7", 1025},
      {"v2 TCP4 with TLVs", v2(0x21, 0x11, kV4Body + tlvs), ProxyVerdict::kProxied, "192.0.2.1",
       56324},
      {"v2 LOCAL", v2(0x20, 0x00, ""), ProxyVerdict::kLocal},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, kV4Body), ProxyVerdict::kLocal},
      {"v2 UNSPEC", v2(0x21, 0x00, tlvs), ProxyVerdict::kLocal},
      {"v2 UNIX", v2(0x21, 0x31, std::string(216, 'u')), ProxyVerdict::kLocal},
      {"v2 version 1", v2(0x11, 0x11, kV4Body), ProxyVerdict::kMalformed, "", 0,
       ProxyFault::kV2Version},
      {"v2 command 2", v2(0x22, 0x11, kV4Body), ProxyVerdict::kMalformed, "", 0,
       ProxyFault::kV2Command},
      {"v2 UDP", v2(0x21, 0x12, kV4Body), ProxyVerdict::kMalformed, "", 0,
       ProxyFault::kV2Family},
      {"v2 family 4", v2(0x21, 0x41, kV4Body), ProxyVerdict::kMalformed, "", 0,
       ProxyFault::kV2Family},
      {"v2 TCP4 too short", v2(0x21, 0x11, kV4Body.substr(0, 11)), ProxyVerdict::kMalformed,
       "", 0, ProxyFault::kV2Length},
      {"v2 TCP6 too short", v2(0x21, 0x21, kV4Body), ProxyVerdict::kMalformed, "", 0,
       ProxyFault::kV2Length},
      {"plain HTTP", "", ProxyVerdict::kNotProxy},
      {"PROXY without its blank", "PROXYTCP4", ProxyVerdict::kNotProxy},
      {"a TLS hello", bytes({0x16, 0x03, 0x01}), ProxyVerdict::kNotProxy},
      {"half a v2 signature", kV2Signature.substr(0, 5) + "X", ProxyVerdict::kNotProxy},
  };
  for (const Case& c : cases) {
    const std::string data = c.header + request;
    // The sizes put the breaks at awkward places in version 2's 16 fixed bytes, 12 of them
    // signature: steps of 7 break inside the signature and again at 14, just before the length,
    // and 13 ends one byte past the signature. The first size hands over everything at once.
    for (size_t step : {data.size(), size_t(1), size_t(2), size_t(7), size_t(13)}) {
      const Read got = feed(data, step);
      const std::string what = std::string(c.name) + " in pieces of " + std::to_string(step);
      EXPECT_EQ(got.r.verdict, c.verdict) << what;
      // Checked for every row, so a header that is accepted, or input that is no header, must
      // leave the fault at kNone.
      EXPECT_EQ(got.r.fault, c.fault) << what;
      if (c.verdict == ProxyVerdict::kProxied) {
        EXPECT_EQ(text_of(got.r.source), c.source) << what;
        EXPECT_EQ(got.r.source_port, c.port) << what;
      }
      // A whole header leaves the request after it untouched.
      if (c.verdict == ProxyVerdict::kProxied || c.verdict == ProxyVerdict::kLocal) {
        // A larger count would swallow the start of the request, a smaller one would leave header
        // bytes in front of it. "PROXY UNKNOWN\r\n" must count exactly 15, also when one piece
        // holds header and request.
        EXPECT_EQ(got.used, c.header.size()) << what;
      }
    }
  }
}

TEST(ProxyHeader, TruncatedHeadersWaitForMore) {
  const std::string headers[] = {
      "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n",
      "PROXY UNKNOWN\r\n",
      v2(0x21, 0x11, kV4Body),
      v2(0x21, 0x21, kV6Body),
      v2(0x21, 0x11, kV4Body + std::string(300, 't')),  // TLVs past any buffer's size
      v2(0x20, 0x00, std::string(40, 'x')),
  };
  for (const std::string& h : headers) {
    // The cut stays below the full size, since the last byte completes the header and ends kMore.
    // Cut 0 checks the verdict a reader starts with.
    for (size_t cut = 0; cut < h.size(); cut++) {
      const Read got = feed(h.substr(0, cut), 1);
      EXPECT_EQ(got.r.verdict, ProxyVerdict::kMore) << h.substr(0, 12) << " cut at " << cut;
      // Bytes of an incomplete header are all taken, including those inside the TLVs, so the
      // caller has nothing to offer again.
      EXPECT_EQ(got.used, cut);
    }
  }
  // Only the header and its TLVs are held, whatever the TLVs' length.
  const Read big = feed(v2(0x21, 0x11, kV4Body + std::string(60000, 't')), 4096);
  EXPECT_EQ(big.r.verdict, ProxyVerdict::kProxied);
  // The bound of 28 is the 16 fixed bytes plus 12 for two IPv4 addresses and two ports. The TLV
  // bytes are consumed but must not pile up in held.
  EXPECT_LE(big.r.held.size(), 16u + 12u);
}

TEST(ProxyHeader, NotAHeaderKeepsTheBytesThatTellSo) {
  const Read got = feed("GET / HTTP/1.1\r\n", 1);
  EXPECT_EQ(got.r.verdict, ProxyVerdict::kNotProxy);
  EXPECT_EQ(got.r.held, "G");
  // "P" could still begin "PROXY ", and "O" rules it out. The "S" of the same three-byte piece is
  // not added to held, so the result does not depend on how the input was split.
  EXPECT_EQ(feed("POST / HTTP/1.1\r\n", 3).r.held, "PO");
}

TEST(ProxySignature, TellsPrefixesFromWholeSignatures) {
  // Empty input is a prefix of both signatures, so it is undecided and not a mismatch.
  EXPECT_EQ(proxy_signature(""), ProxySignature::kPartial);
  EXPECT_EQ(proxy_signature("PROX"), ProxySignature::kPartial);
  // The blank belongs to the version 1 signature: "PROXY" followed by any other byte is no header.
  EXPECT_EQ(proxy_signature("PROXY "), ProxySignature::kV1);
  EXPECT_EQ(proxy_signature("PROXY TCP4"), ProxySignature::kV1);
  EXPECT_EQ(proxy_signature("\r\n\r"), ProxySignature::kPartial);
  EXPECT_EQ(proxy_signature(kV2Signature), ProxySignature::kV2);
  EXPECT_EQ(proxy_signature("GET"), ProxySignature::kNone);
  // CR LF alone could begin version 2, but its third byte is CR, so the "G" settles it.
  EXPECT_EQ(proxy_signature("\r\nGET"), ProxySignature::kNone);
}

}  // namespace
}  // namespace kv
