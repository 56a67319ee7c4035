// The PROXY protocol header reader.
#include "base/proxy_header.h"

#include <cstring>

namespace kv {
namespace {

constexpr size_t kV2FixedSize = 16;

bool port_number(std::string_view v, unsigned* out) {
  if (v.empty() || v.size() > 5) return false;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n > 65535) return false;
  *out = n;
  return true;
}

void judge(ProxyHeaderReader& r, ProxyVerdict verdict, ProxyFault fault = ProxyFault::kNone) {
  r.verdict = verdict;
  r.fault = fault;
}

// The whole v1 line, its CR LF included.
void judge_v1(ProxyHeaderReader& r) {
  std::string_view line(r.held);
  if (line.size() < 2 || line[line.size() - 2] != '\r')
    return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV1LineEnd);
  line.remove_suffix(2);
  std::string_view field[7];
  size_t fields = 0;
  for (;;) {
    const size_t blank = line.find(' ');
    if (fields == 7) return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV1Syntax);
    field[fields++] = line.substr(0, blank);
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  // UNKNOWN: what follows it does not count; the peer stays the client.
  if (fields >= 2 && field[1] == "UNKNOWN") return judge(r, ProxyVerdict::kLocal);
  const bool v4 = fields >= 2 && field[1] == "TCP4";
  const bool v6 = fields >= 2 && field[1] == "TCP6";
  if (fields != 6 || !(v4 || v6))
    return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV1Syntax);
  NetAddress source, destination;
  // A TCP6 address is an IPv6 literal (one with a colon); an IPv4-mapped
  // one reads as the IPv4 address it carries.
  auto colon = [](std::string_view v) { return v.find(':') != std::string_view::npos; };
  const bool family_fits = v6 ? colon(field[2]) && colon(field[3]) : !colon(field[2]) && !colon(field[3]);
  if (!family_fits || !parse_address_literal(field[2], &source) || !parse_address_literal(field[3], &destination))
    return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV1Address);
  unsigned source_port = 0, destination_port = 0;
  if (!port_number(field[4], &source_port) || !port_number(field[5], &destination_port))
    return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV1Port);
  r.source = source;
  r.source_port = source_port;
  judge(r, ProxyVerdict::kProxied);
}

// The bytes of an IPv6 address, unwrapped when it is IPv4-mapped, as the
// platform unwraps such a peer.
NetAddress v6_address(const uint8_t* b) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  NetAddress a;
  if (std::memcmp(b, kMapped, 12) == 0) {
    std::memcpy(a.bytes, b + 12, 4);
    return a;
  }
  a.v6 = true;
  std::memcpy(a.bytes, b, 16);
  return a;
}

uint32_t v2_length(const std::string& held) {
  return (uint32_t(uint8_t(held[14])) << 8) | uint8_t(held[15]);
}

// Bytes of addresses the family carries in front of the TLVs; 0 for a
// family whose addresses are passed over.
size_t v2_address_size(uint8_t family) {
  return family == 0x11 ? 12 : family == 0x21 ? 36 : 0;
}

// Passes over n bytes, then the verdict is v.
void then_skip(ProxyHeaderReader& r, uint32_t n, ProxyVerdict v) {
  if (n == 0) return judge(r, v);
  r.skip = n;
  r.after_skip = v;
}

// The fixed part of a v2 header is whole: its version, command, family, length.
void judge_v2_fixed(ProxyHeaderReader& r) {
  const uint8_t version_command = uint8_t(r.held[12]), family = uint8_t(r.held[13]);
  const uint32_t length = v2_length(r.held);
  if ((version_command >> 4) != 2) return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV2Version);
  const uint8_t command = version_command & 0x0f;
  if (command > 1) return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV2Command);
  // LOCAL: the balancer's own connection (a health check): whatever it
  // carries is passed over.
  if (command == 0) return then_skip(r, length, ProxyVerdict::kLocal);
  // UNSPEC and the UNIX families name no address of ours to use.
  if (family == 0x00 || family == 0x31 || family == 0x32)
    return then_skip(r, length, ProxyVerdict::kLocal);
  const size_t need = v2_address_size(family);
  if (need == 0) return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV2Family);
  if (length < need) return judge(r, ProxyVerdict::kMalformed, ProxyFault::kV2Length);
}

// The addresses of a v2 PROXY header are whole.
void judge_v2_addresses(ProxyHeaderReader& r) {
  const uint8_t family = uint8_t(r.held[13]);
  const auto* b = reinterpret_cast<const uint8_t*>(r.held.data()) + kV2FixedSize;
  if (family == 0x11) {
    std::memcpy(r.source.bytes, b, 4);
    r.source.v6 = false;
    r.source_port = (unsigned(b[8]) << 8) | b[9];
  } else {
    r.source = v6_address(b);
    r.source_port = (unsigned(b[32]) << 8) | b[33];
  }
  then_skip(r, uint32_t(v2_length(r.held) - v2_address_size(family)), ProxyVerdict::kProxied);
}

}  // namespace

ProxySignature proxy_signature(std::string_view start) {
  const std::string_view v1(kProxyV1Signature, sizeof kProxyV1Signature - 1);
  const std::string_view v2(kProxyV2Signature, kProxyV2SignatureSize);
  for (const std::string_view& sig : {v1, v2}) {
    const size_t n = start.size() < sig.size() ? start.size() : sig.size();
    if (start.substr(0, n) != sig.substr(0, n)) continue;
    if (n < sig.size()) return ProxySignature::kPartial;
    return sig.size() == v1.size() ? ProxySignature::kV1 : ProxySignature::kV2;
  }
  return ProxySignature::kNone;
}

size_t take_proxy_bytes(ProxyHeaderReader& r, const char* data, size_t length) {
  size_t i = 0;
  while (i < length && r.verdict == ProxyVerdict::kMore) {
    if (r.skip > 0) {
      const size_t take = length - i < r.skip ? length - i : r.skip;
      i += take;
      r.skip -= uint32_t(take);
      if (r.skip == 0) judge(r, r.after_skip);
      continue;
    }
    r.held += data[i++];
    if (r.version == 0) {
      switch (proxy_signature(r.held)) {
        case ProxySignature::kNone:
          judge(r, ProxyVerdict::kNotProxy);
          break;
        case ProxySignature::kV1:
          r.version = 1;
          break;
        case ProxySignature::kV2:
          r.version = 2;
          break;
        case ProxySignature::kPartial:
          break;
      }
      continue;
    }
    if (r.version == 1) {
      if (r.held.back() == '\n')
        judge_v1(r);
      else if (r.held.size() >= kProxyV1Max)
        judge(r, ProxyVerdict::kMalformed, ProxyFault::kV1TooLong);
      continue;
    }
    if (r.held.size() == kV2FixedSize) {
      judge_v2_fixed(r);
    } else if (r.held.size() == kV2FixedSize + v2_address_size(uint8_t(r.held[13]))) {
      judge_v2_addresses(r);
    }
  }
  return i;
}

const char* proxy_fault_text(ProxyFault fault) {
  switch (fault) {
    case ProxyFault::kV1TooLong:
      return "no line end within 107 bytes";
    case ProxyFault::kV1LineEnd:
      return "a line feed without its CR";
    case ProxyFault::kV1Syntax:
      return "not PROXY TCP4, TCP6 or UNKNOWN with two addresses and two ports";
    case ProxyFault::kV1Address:
      return "an address that is not one of its protocol";
    case ProxyFault::kV1Port:
      return "a port that is not a number from 0 to 65535";
    case ProxyFault::kV2Version:
      return "a version other than 2";
    case ProxyFault::kV2Command:
      return "a command other than LOCAL and PROXY";
    case ProxyFault::kV2Family:
      return "an address family other than TCP over IPv4 or IPv6";
    case ProxyFault::kV2Length:
      return "a length too short for its addresses";
    case ProxyFault::kNone:
      break;
  }
  return "malformed";
}

}  // namespace kv
