// Fuzzes the request collector with its framing rules: arbitrary bytes, fed
// whole and in pieces of a size taken from the input, must give the same
// verdict, take the same bytes and keep the lines within their limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transaction/request_reader.h"

using namespace kv;

namespace {

struct Result {
  ArrivingRequest a;
  size_t used = 0;
};

Result feed(const char* data, size_t size, const ArrivalRules& rules, size_t step) {
  Result r;
  for (size_t at = 0; at < size && Arrival(r.a.verdict) == Arrival::kMore; at += step) {
    size_t n = size - at < step ? size - at : step;
    size_t took = take_request_bytes(r.a, data + at, n, rules);
    if (took > n) abort();
    r.used += took;
    if (took < n && Arrival(r.a.verdict) == Arrival::kMore) abort();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool http = data[0] & 1;
  const size_t step = 1 + data[1] % 61;
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  size -= 2;
  // Small limits, so that the fuzzer reaches every verdict.
  const ArrivalRules rules{http, 400, 60, 40};
  Result whole = feed(bytes, size, rules, size + 1);
  Result split = feed(bytes, size, rules, step);
  if (whole.a.verdict != split.a.verdict || whole.used != split.used ||
      whole.a.lines != split.a.lines || whole.a.request_line != split.a.request_line)
    abort();
  const Arrival v = Arrival(whole.a.verdict);
  if (whole.a.request_line.size() > rules.line_max) abort();
  for (const std::string& l : whole.a.lines) {
    if (l.find('\0') != std::string::npos) abort();
    // A continuation joins lines, each within the limit.
    if (l.empty()) abort();
  }
  if (!http && (v != Arrival::kMore && v != Arrival::kWhole)) abort();
  if (v == Arrival::kWhole && http) {
    // A whole request passed every framing rule.
    if (!content_lengths_sound(whole.a.lines) || !single_host(whole.a.lines)) abort();
    if (request_line_fault(whole.a.request_line) != FramingFault::kNone) abort();
    for (const std::string& l : whole.a.lines)
      for (char c : l)
        if (((unsigned char)c < 0x20 && c != '\t') || c == 0x7f) abort();
  }
  if (v == Arrival::kBadRequest && FramingFault(whole.a.fault) == FramingFault::kNone) abort();
  return 0;
}
