// Lists of trusted peers given on the command line (PROXY, REALIP): IPv4 and
// IPv6 addresses and CIDR blocks, comma-separated ("10.0.0.0/8,::1"), and
// the choice of a request's client from its X-Forwarded-For fields. Pure:
// no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace kv {

// One address, or a block of them: the first prefix bits of base. An IPv4
// block holds IPv4 addresses only, an IPv6 block IPv6 ones (an IPv4 client
// of a dual-stack listener is IPv4 by then).
struct AddressBlock {
  NetAddress base;
  uint8_t prefix = 0;
};

struct AddressList {
  std::vector<AddressBlock> blocks;
  bool empty() const { return blocks.empty(); }
  bool contains(const NetAddress& a) const;
};

// Reads a list such as "10.0.0.0/8,::1,192.168.1.7". False, with why, for an
// empty list or item, an address that is not one, a prefix past the
// family's width, or a block whose address has bits set past its prefix
// (10.1.0.0/8: meant as 10.0.0.0/8, or as 10.1.0.0/16?).
bool parse_address_list(std::string_view text, AddressList* out, std::string* why);

// One address of an X-Forwarded-For list: a literal, optionally with a port
// ("10.0.0.1:4711", "[2001:db8::1]:80", "[::1]"), blanks around it ignored.
bool parse_forwarded_address(std::string_view item, NetAddress* out);

// The client of a request that came from a trusted peer, from the values of
// its X-Forwarded-For fields in arrival order (one list across them): the
// rightmost address that is not trusted; when all are trusted, the leftmost.
// False (no choice: the peer stays the client) when there is no address, or
// the item chosen is not an address.
bool forwarded_client(const AddressList& trusted, const std::vector<std::string_view>& values,
                      NetAddress* out);

}  // namespace kv
