// Trusted-peer lists and the X-Forwarded-For choice.
#include "base/address_list.h"

#include <cstring>

namespace kv {
namespace {

// Compares the leading prefix bits byte by byte, after the address family. A prefix of 20 checks
// two whole bytes and then the third under mask 0xf0. A prefix of 0 checks no byte and so matches
// every address of the same family.
bool in_block(const AddressBlock& b, const NetAddress& a) {
  if (b.base.v6 != a.v6) return false;
  unsigned bits = b.prefix;
  for (unsigned i = 0; bits > 0; i++) {
    const unsigned take = bits < 8 ? bits : 8;
    const uint8_t mask = uint8_t(0xff00u >> take);
    if ((a.bytes[i] & mask) != (b.base.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

bool all_digits(std::string_view v) {
  if (v.empty() || v.size() > 5) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool AddressList::contains(const NetAddress& a) const {
  for (const AddressBlock& b : blocks)
    if (in_block(b, a)) return true;
  return false;
}

bool parse_address_list(std::string_view text, AddressList* out, std::string* why) {
  // Blocks are gathered here and moved to the caller at the end, so a refused list leaves *out as
  // it was.
  AddressList list;
  if (text.empty()) {
    *why = "an empty list; give addresses or blocks such as 10.0.0.0/8,::1";
    return false;
  }
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::string quoted = "'" + std::string(item) + "'";
    if (item.empty()) {
      *why = "an empty item in the list (two commas, or one at an end)";
      return false;
    }
    const size_t slash = item.find('/');
    AddressBlock b;
    if (!parse_address_literal(item.substr(0, slash), &b.base)) {
      *why = quoted + " is not an IPv4 or IPv6 address (nor a block such as 10.0.0.0/8)";
      return false;
    }
    const unsigned width = b.base.v6 ? 128 : 32;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view bits = item.substr(slash + 1);
      // At most three digits, with no leading zero: "8" and "0" pass, "08" does not. The length
      // limit also keeps the sum below from overflowing.
      if (!all_digits(bits) || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) {
        *why = quoted + ": the prefix length is not a number";
        return false;
      }
      prefix = 0;
      for (char c : bits) prefix = prefix * 10 + unsigned(c - '0');
      if (prefix > width) {
        *why = quoted + ": the prefix length is over " + std::to_string(width);
        return false;
      }
    }
    b.prefix = uint8_t(prefix);
    // The block's own address must be its first: bits past the prefix say
    // the list is not what its writer meant.
    AddressBlock masked{};
    masked.base.v6 = b.base.v6;
    for (unsigned i = 0; i < width / 8; i++) {
      const unsigned from = i * 8;
      const unsigned keep = prefix <= from ? 0 : (prefix - from >= 8 ? 8 : prefix - from);
      masked.base.bytes[i] = uint8_t(b.base.bytes[i] & uint8_t(0xff00u >> keep));
    }
    if (!(masked.base == b.base)) {
      *why = quoted + " has address bits set past its prefix length";
      return false;
    }
    list.blocks.push_back(b);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is now empty, and the next round refuses it as an empty
    // item.
    text.remove_prefix(comma + 1);
  }
  *out = std::move(list);
  return true;
}

// Accepts a bare address, an IPv4 address with a port, or a bracketed IPv6 address with or without
// one; the port is checked for digits and dropped. Use *out only when the result is true, since
// the family is tested after the parse has filled it.
bool parse_forwarded_address(std::string_view item, NetAddress* out) {
  item = trimmed(item);
  if (!item.empty() && item.front() == '[') {
    const size_t close = item.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = item.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
    // Brackets belong to IPv6 alone, so an IPv4 address inside them is refused.
    return parse_address_literal(item.substr(1, close - 1), out) && out->v6;
  }
  // One colon: an IPv4 address with its port; more: an IPv6 literal.
  const size_t colon = item.find(':');
  if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
    if (!all_digits(item.substr(colon + 1))) return false;
    return parse_address_literal(item.substr(0, colon), out) && !out->v6;
  }
  return parse_address_literal(item, out);
}

bool forwarded_client(const AddressList& trusted, const std::vector<std::string_view>& values,
                      NetAddress* out) {
  // The values are joined in their order into one list, as if they were a single header. The items
  // are views into the caller's text, so nothing is copied.
  std::vector<std::string_view> items;
  for (std::string_view v : values) {
    for (;;) {
      const size_t comma = v.find(',');
      const std::string_view item = trimmed(v.substr(0, comma));
      // Empty items are skipped here, unlike in parse_address_list, where they refuse the whole
      // list.
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (items.empty()) return false;
  // Goes from the last item, added by the nearest proxy, towards the first, passing over trusted
  // addresses. With items A, B, C and only C trusted, the result is B and A is not even parsed,
  // since whatever stands left of an untrusted address is just that sender's claim.
  for (size_t i = items.size(); i-- > 0;) {
    NetAddress a;
    // What is left of an item that is not an address cannot be trusted
    // either: the peer stays the client.
    if (!parse_forwarded_address(items[i], &a)) return false;
    // When every item is trusted, the leftmost one is taken as the client.
    if (!trusted.contains(a) || i == 0) {
      *out = a;
      return true;
    }
  }
  return false;
}

}  // namespace kv
