// Trusted-peer lists (PROXY, REALIP) and the client chosen from
// X-Forwarded-For.
#include "base/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// EXPECT does not end the helper, so a literal that fails to parse is reported and the test goes
// on with a default NetAddress.
NetAddress address(const char* text) {
  NetAddress a;
  EXPECT_TRUE(parse_address(text, &a)) << text;
  return a;
}

AddressList list(const char* text) {
  AddressList l;
  std::string why;
  EXPECT_TRUE(parse_address_list(text, &l, &why)) << text << ": " << why;
  return l;
}

TEST(AddressList, ParsesAddressesAndBlocksOrSaysWhyNot) {
  struct Case {
    const char* text;
    // A fragment of the message, found by search below, so the parser is free to put other text
    // around it.
    const char* why;  // nullptr: valid
  };
  const Case cases[] = {
      {"10.0.0.0/8,::1", nullptr},
      {"127.0.0.1", nullptr},
      {"0.0.0.0/0", nullptr},
      {"::/0", nullptr},
      {"2001:db8::/32,192.168.1.7,172.16.0.0/12", nullptr},
      {"::ffff:10.0.0.0/8", nullptr},  // an IPv4-mapped literal is IPv4
      {"", "an empty list"},
      {"10.0.0.1,", "an empty item"},
      {",10.0.0.1", "an empty item"},
      {"10.0.0.1,,::1", "an empty item"},
      {"10.0.0.1 ", "is not an IPv4 or IPv6 address"},
      {"localhost", "is not an IPv4 or IPv6 address"},
      {"10.0.0/8", "is not an IPv4 or IPv6 address"},
      {"10.0.0.0/33", "the prefix length is over 32"},
      {"::/129", "the prefix length is over 128"},
      {"10.0.0.0/", "the prefix length is not a number"},
      {"10.0.0.0/08", "the prefix length is not a number"},
      {"10.0.0.0/x", "the prefix length is not a number"},
      {"10.0.0.0/-1", "the prefix length is not a number"},
      {"10.1.0.0/8", "has address bits set past its prefix length"},
      {"2001:db8::1/64", "has address bits set past its prefix length"},
      {"fe80::1%lo", "is not an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    AddressList l;
    std::string why;
    const bool ok = parse_address_list(c.text, &l, &why);
    EXPECT_EQ(ok, c.why == nullptr) << c.text;
    if (c.why != nullptr) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(AddressList, HoldsWhatItsBlocksCover) {
  // The /12 block ends inside a byte: its last four prefix bits fix the upper half of the second
  // number, so 16 to 31 belong to it and 32 does not.
  const AddressList l = list("10.0.0.0/8,192.168.1.7,2001:db8::/32,172.16.0.0/12");
  struct Case {
    const char* address;
    bool held;
  };
  const Case cases[] = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},
      {"9.255.255.255", false}, {"192.168.1.7", true},    {"192.168.1.8", false},
      {"2001:db8::1", true},    {"2001:db9::", false},    {"172.31.255.255", true},
      {"172.32.0.0", false},    {"::ffff:10.1.1.1", true},  // read as IPv4
      {"::a00:1", false},  // an IPv6 address with 10.0.0.1's bytes is not in an IPv4 block
  };
  for (const Case& c : cases) EXPECT_EQ(l.contains(address(c.address)), c.held) << c.address;
  EXPECT_TRUE(list("0.0.0.0/0").contains(address("203.0.113.9")));
  EXPECT_FALSE(list("0.0.0.0/0").contains(address("::1")));
  EXPECT_TRUE(list("::/0").contains(address("2001:db8::9")));
  // With /25 the top bit of the last number decides: 200 has it set as 128 does, 127 does not.
  EXPECT_TRUE(list("10.0.0.128/25").contains(address("10.0.0.200")));
  EXPECT_FALSE(list("10.0.0.128/25").contains(address("10.0.0.127")));
  EXPECT_FALSE(AddressList{}.contains(address("127.0.0.1")));
}

TEST(ForwardedAddress, TakesALiteralWithOrWithoutItsPort) {
  struct Case {
    const char* item;
    const char* address;  // nullptr: not an address
  };
  // Blanks around the item are dropped, and a port is checked before it is ignored: an empty or
  // named one spoils the whole item. Brackets are for IPv6 only, and without them the colons of
  // 2001:db8::1 all belong to the address.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9\t", "203.0.113.9"},
      {"203.0.113.9:4711", "203.0.113.9"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"unknown", nullptr},
      {"_hidden", nullptr},
      {"203.0.113.9:", nullptr},
      {"203.0.113.9:http", nullptr},
      {"[203.0.113.9]", nullptr},
      {"[2001:db8::1", nullptr},
      {"[2001:db8::1]x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    NetAddress a;
    const bool ok = parse_forwarded_address(c.item, &a);
    EXPECT_EQ(ok, c.address != nullptr) << c.item;
    // The second condition keeps a null pointer out of address() when the parser accepts an item
    // it should refuse, as the EXPECT above does not stop the test.
    if (ok && c.address != nullptr) {
      EXPECT_EQ(a, address(c.address)) << c.item;
    }
  }
}

TEST(ForwardedClient, RightmostUntrustedElseLeftmost) {
  const AddressList trusted = list("10.0.0.0/8,::1");
  struct Case {
    std::vector<std::string_view> values;  // the X-Forwarded-For fields in order
    const char* client;                    // nullptr: no choice, the peer stays
  };
  const Case cases[] = {
      {{"203.0.113.9"}, "203.0.113.9"},
      {{"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},  // the rightmost untrusted
      {{"198.51.100.1, 203.0.113.9, 10.0.0.5"}, "203.0.113.9"},  // trusted hops passed
      {{"198.51.100.1", "203.0.113.9, 10.0.0.5"}, "203.0.113.9"},  // one list over the fields
      {{"198.51.100.1", "10.0.0.5", "::1"}, "198.51.100.1"},
      {{"10.0.0.7, 10.0.0.5"}, "10.0.0.7"},  // all trusted: the leftmost
      {{"::1"}, "::1"},
      {{"[2001:db8::7]:443, 10.0.0.5"}, "2001:db8::7"},
      {{"unknown, 10.0.0.5"}, nullptr},  // what is chosen is no address
      {{"203.0.113.9, garbage"}, nullptr},  // garbage right of a trusted hop stops the walk
      {{"garbage, 203.0.113.9"}, "203.0.113.9"},  // left of the choice: never looked at
      {{""}, nullptr},
      {{" , ,"}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    NetAddress a;
    const bool chosen = forwarded_client(trusted, c.values, &a);
    // The cases have no names, so a failure shows the fields instead, with a bar after each to
    // tell several fields from one field holding a comma list.
    std::string shown;
    for (std::string_view v : c.values) shown += std::string(v) + " | ";
    EXPECT_EQ(chosen, c.client != nullptr) << shown;
    if (chosen && c.client != nullptr) {
      EXPECT_EQ(a, address(c.client)) << shown;
    }
  }
}

}  // namespace
}  // namespace kv
