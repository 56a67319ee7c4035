// Fuzzes the chunked request body decoder (RequestBodyDecoder). The first four bytes
// seed the cutting and the limit; the rest is taken two ways:
//   - as framing: decoded whole, then in pieces of varying size with varying
//     room, which must give the same body, result and bytes taken; the body
//     never passes the limit (nor the trailer its own), nothing is taken
//     after the end or a failure;
//   - as a body: framed in chunks of varying size with extensions and a
//     trailer, with a next request behind it, which must decode to the same
//     bytes and stop exactly where the next request begins;
//   - as header lines (split at LF) for request_body_coding: chunked only
//     when the Transfer-Encoding values, blanks and commas left out, are
//     the one word "chunked".
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transaction/request_body_decoder.h"
#include "transaction/request.h"

using namespace kv;

namespace {

struct Outcome {
  std::string body;
  ChunkResult result = ChunkResult::kNeedInput;
  size_t taken = 0;
};

struct Random {
  uint32_t state;
  uint32_t next(uint32_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  }
};

Outcome decode(uint64_t limit, const std::string& in, Random* cut,
               uint64_t trailer_limit = UINT64_MAX) {
  RequestBodyDecoder d(limit, trailer_limit);
  Outcome o;
  char out[64];
  size_t at = 0;
  for (;;) {
    const size_t left = in.size() - at;
    const size_t piece = cut == nullptr ? left : std::min<size_t>(left, cut->next(17));
    const size_t room = cut == nullptr ? sizeof out : cut->next(sizeof out + 1);
    ChunkStep s = d.feed(in.data() + at, piece, out, room);
    if (s.taken > piece || s.produced > room) abort();
    at += s.taken;
    o.taken += s.taken;
    o.body.append(out, s.produced);
    o.result = s.result;
    if (s.result == ChunkResult::kEnd || chunk_failed(s.result)) break;
    if (at == in.size() && s.result == ChunkResult::kNeedInput) break;
  }
  if (d.body_bytes() != o.body.size() || o.body.size() > limit) abort();
  // Nothing more is taken once the body ended or failed.
  if (o.result != ChunkResult::kNeedInput) {
    ChunkStep s = d.feed(in.data(), in.size(), out, sizeof out);
    if (s.taken != 0 || s.produced != 0 || s.result != o.result) abort();
  }
  return o;
}

std::string hex(size_t n) {
  char b[20];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed;
  std::memcpy(&seed, data, 4);
  const std::string in(reinterpret_cast<const char*>(data) + 4, size - 4);
  const uint64_t limit = seed % 5 == 0 ? UINT64_MAX : seed % 300;
  const uint64_t trailer_limit = seed % 7 == 0 ? UINT64_MAX : (seed >> 8) % 100;

  // As framing.
  const Outcome whole = decode(limit, in, nullptr, trailer_limit);
  Random cut{seed};
  const Outcome pieces = decode(limit, in, &cut, trailer_limit);
  if (pieces.body != whole.body || pieces.result != whole.result || pieces.taken != whole.taken)
    abort();

  // As a body.
  std::string framed;
  Random r{seed ^ 0x5a5a5a5au};
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min<size_t>(in.size() - at, 1 + r.next(40));
    framed += (r.next(2) ? "0" : "") + hex(n);
    if (r.next(3) == 0) framed += " ;ext=\"v\"";
    framed += "\r\n" + in.substr(at, n) + "\r\n";
    at += n;
  }
  framed += "0\r\n";
  if (r.next(2)) framed += "Trailer-Field: x\r\n";
  framed += "\r\n";
  const std::string next = "GET / HTTP/1.1\r\n";
  Random cut2{seed + 1};
  const Outcome body = decode(UINT64_MAX, framed + next, &cut2);
  if (body.result != ChunkResult::kEnd || body.body != in || body.taken != framed.size()) abort();

  // As header lines.
  std::vector<HEADERLINE> lines;
  for (size_t at = 0; at <= in.size();) {
    size_t end = std::min(in.find('\n', at), in.size());
    lines.emplace_back(in.substr(at, end - at).c_str());
    at = end + 1;
  }
  std::string named;
  const BodyCoding coding = request_body_coding(lines, &named);
  std::string word;
  for (char c : named)
    if (c != ' ' && c != '\t' && c != ',') word += char(std::tolower(static_cast<unsigned char>(c)));
  const bool named_any = find_field(lines, "Transfer-Encoding", 1) != nullptr;
  if ((coding == BodyCoding::kNone) == named_any) abort();
  if (coding == BodyCoding::kChunked && word != "chunked") abort();
  if (coding == BodyCoding::kOther && word == "chunked" && named.find(',') == std::string::npos &&
      named.find_first_of(" \t") == std::string::npos)
    abort();
  return 0;
}
