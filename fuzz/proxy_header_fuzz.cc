// Fuzzes the PROXY header reader and the peer lists: arbitrary bytes, fed
// whole and in pieces of a size taken from the input, must give the same
// verdict, source and bytes taken; a whole header never holds more than its
// fixed part and addresses; a malformed one always says why. The rest of the
// input is read as a peer list and as X-Forwarded-For values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/address_list.h"
#include "base/proxy_header.h"

using namespace kv;

namespace {

struct Result {
  ProxyHeaderReader r;
  size_t used = 0;
};

Result feed(const char* data, size_t size, size_t step) {
  Result out;
  for (size_t at = 0; at < size && out.r.verdict == ProxyVerdict::kMore; at += step) {
    const size_t n = size - at < step ? size - at : step;
    const size_t took = take_proxy_bytes(out.r, data + at, n);
    if (took > n) abort();
    if (took < n && out.r.verdict == ProxyVerdict::kMore) abort();
    out.used += took;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 31;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size -= 1;
  const Result whole = feed(bytes, size, size + 1);
  const Result split = feed(bytes, size, step);
  if (whole.r.verdict != split.r.verdict || whole.r.fault != split.r.fault ||
      whole.used != split.used || !(whole.r.source == split.r.source) ||
      whole.r.source_port != split.r.source_port)
    abort();
  const ProxyVerdict v = whole.r.verdict;
  if (whole.r.held.size() > 16 + 36 && whole.r.held.size() > kProxyV1Max) abort();
  if (v == ProxyVerdict::kMalformed && whole.r.fault == ProxyFault::kNone) abort();
  if (v != ProxyVerdict::kMalformed && whole.r.fault != ProxyFault::kNone) abort();
  if (whole.r.source_port > 65535) abort();
  // What is not a header is told within the signature's length.
  if (v == ProxyVerdict::kNotProxy && whole.used > kProxyV2SignatureSize) abort();

  const std::string_view text(bytes, size);
  AddressList list;
  std::string why;
  if (parse_address_list(text, &list, &why)) {
    if (list.empty()) abort();
    for (const AddressBlock& b : list.blocks)
      if (!list.contains(b.base) || b.prefix > (b.base.v6 ? 128 : 32)) abort();
  } else if (why.empty()) {
    abort();
  }
  NetAddress chosen;
  const std::vector<std::string_view> values{text.substr(0, size / 2), text.substr(size / 2)};
  (void)forwarded_client(list, values, &chosen);
  return 0;
}
