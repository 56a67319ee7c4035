// The PROXY protocol header a load balancer sends at the start of a
// connection to tell the server its client's address: version 1, the text
// line "PROXY TCP4|TCP6|UNKNOWN src dst sport dport\r\n" of at most 107
// bytes, and version 2, a 12-byte signature, a version and command byte, a
// family byte, a length and the addresses (with TLVs, which are passed
// over). Read incrementally, as its bytes arrive in whatever pieces. Pure:
// no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace kv {

inline constexpr size_t kProxyV1Max = 107;
inline constexpr char kProxyV1Signature[] = "PROXY ";
inline constexpr char kProxyV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";
inline constexpr size_t kProxyV2SignatureSize = 12;

enum class ProxyVerdict : uint8_t {
  kMore = 0,   // not whole yet
  kProxied,    // whole: source and source_port are the client's
  kLocal,      // whole, naming no client (v2 LOCAL, v1 UNKNOWN, v2 UNSPEC or
               // UNIX): the peer stays the client
  kNotProxy,   // the bytes are no PROXY header at all (held has them)
  kMalformed,  // a PROXY header that breaks its rules (fault says how)
};

enum class ProxyFault : uint8_t {
  kNone = 0,
  kV1TooLong,     // no line end within 107 bytes
  kV1LineEnd,     // a line feed without its CR
  kV1Syntax,      // not "PROXY TCP4|TCP6|UNKNOWN" and four fields, one blank apart
  kV1Address,     // an address that is not one of the protocol named
  kV1Port,        // a port that is not a number from 0 to 65535
  kV2Version,     // a version other than 2
  kV2Command,     // a command other than LOCAL and PROXY
  kV2Family,      // an address family or transport this server cannot take
  kV2Length,      // a length too short for the addresses of its family
};

// Where a connection's first bytes stand against the two signatures.
enum class ProxySignature : uint8_t { kNone, kPartial, kV1, kV2 };
ProxySignature proxy_signature(std::string_view start);

struct ProxyHeaderReader {
  ProxyVerdict verdict = ProxyVerdict::kMore;
  ProxyFault fault = ProxyFault::kNone;
  uint8_t version = 0;     // 1 or 2 once the signature is whole
  std::string held;        // the header's bytes so far, TLVs aside
  uint32_t skip = 0;       // v2: bytes still to pass over (TLVs, LOCAL's addresses)
  ProxyVerdict after_skip = ProxyVerdict::kMore;
  NetAddress source;
  unsigned source_port = 0;
};

// Takes bytes into r until the header is whole or judged; returns how many
// it took (what follows the header, the request, is left). The verdict is
// r.verdict; the result is the same however the bytes are split. Throws
// std::bad_alloc when memory runs out.
size_t take_proxy_bytes(ProxyHeaderReader& r, const char* data, size_t length);

// The E record's text for kMalformed.
const char* proxy_fault_text(ProxyFault fault);

}  // namespace kv
