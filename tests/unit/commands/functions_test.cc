// The pure decoders behind PACKUR, PACK64 and REQFIELD's occurrence argument.
#include "commands/functions.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

std::string packur(const std::string& in) {
  std::string out(in.size(), '\x7f');
  size_t n = packur_decode(in.data(), in.size(), out.data());
  EXPECT_LE(n, in.size());
  return out.substr(0, n);
}

// The decoded text, or "<empty>" when the decoder refused it.
std::string pack64(const std::string& in) {
  size_t len = pack64_length(in.data(), in.size());
  std::string out(len, '\x7f');
  size_t n = pack64_decode(in.data(), in.size(), out.data());
  EXPECT_TRUE(n == 0 || n == len) << in;
  return n == 0 ? "<empty>" : out.substr(0, n);
}

TEST(Packur, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a%41%4g%", "aA%4g%"},
      {"", ""},
      {"%", "%"},
      {"%4", "%4"},            // an escape cut by the end of the text
      {"ab%4", "ab%4"},
      {"%41", "A"},
      {"%2b+%2B", "+++"},      // "+" is not a blank here
      {"%%41", "%A"},          // a lone "%" stays, the next one starts an escape
      {"%G1%1G", "%G1%1G"},
      {"%e9%FF%80", "\xe9\xff\x80"},
      {std::string("a%00b", 5), std::string("a\0b", 3)},
      {std::string("\0%4\0", 4), std::string("\0%4\0", 4)},  // NUL is no hex digit
      {std::string("x\0y\xff", 4), std::string("x\0y\xff", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(packur(c.in), c.out) << c.in;
}

TEST(Packur, LongTextIsDecodedWhole) {
  std::string in, want;
  for (int i = 0; i < 300; i++) {
    in += "%41b";
    want += "Ab";
  }
  EXPECT_EQ(packur(in), want);
}

TEST(Pack64, LengthFollowsPadding) {
  struct Case {
    std::string in;
    size_t len;
  };
  const Case cases[] = {
      {"", 0},     {"Y", 0},        {"YW", 0},        {"YWJ", 0},  {"YWJjY", 0},
      {"YWJj", 3}, {"YWI=", 2},     {"YQ==", 1},      {"====", 1}, {"YWJjYQ==", 4},
      {"Y=Jj", 3},  // only trailing "=" shorten the output
  };
  for (const Case& c : cases) EXPECT_EQ(pack64_length(c.in.data(), c.in.size()), c.len) << c.in;
}

TEST(Pack64, DecodesValidTexts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJjZA==", "abcd"},
      {"QUJDREVGR0g=", "ABCDEFGH"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"gA==", "\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(pack64(c.in), c.out) << c.in;
}

TEST(Pack64, InvalidTextsGiveNothing) {
  const std::string cases[] = {
      "YWJ",       // not a multiple of four
      "Y!Jj",      // character outside the alphabet
      "!WJj", "YW!j", "YWJ!",
      "YWJjY!Jj",  // in a later group
      "Y=Jj",      // "=" in the middle of a group
      "YW=j",
      "YQ==YWJj",  // "=" in a group that is not the last
      "YWI=YWI=",
      "=WJj",
      "A===",      // a third "=" is not part of the pad area
      "====",
      "YQ!=",      // third position invalid but before the pad area
      "YWJ\n",
      std::string("YW\0j", 4),
      "YWJj\xc3\xa4==",  // length 8, high bytes
  };
  for (const std::string& c : cases) EXPECT_EQ(pack64(c), "<empty>") << c;
}

TEST(Pack64, EveryInvalidPositionIsRefused) {
  // One bad character at each position of a two-group text; the pad-area
  // exception covers "=" only at the end.
  const std::string good = "YWJjZGVm";
  EXPECT_EQ(pack64(good), "abcdef");
  for (size_t at = 0; at < good.size(); at++)
    for (char bad : {'!', '=', '-', '_', ' ', '.'}) {
      std::string t = good;
      t[at] = bad;
      std::string want = "<empty>";
      if (bad == '=' && at == good.size() - 1) want = std::string("abcde", 5);
      EXPECT_EQ(pack64(t), want) << t;
    }
}

TEST(Pack64, LongTextIsDecodedWhole) {
  std::string in, want;
  for (int i = 0; i < 200; i++) {
    in += "YWJj";
    want += "abc";
  }
  EXPECT_EQ(pack64(in), want);
}

TEST(FieldOccurrence, ParsesOneWholeNumber) {
  struct Case {
    std::string in;
    int rc;
  };
  const Case cases[] = {
      {"1", 1},
      {" 2", 2},
      {" 2  ", 2},
      {"+3", 3},
      {"007", 7},
      {"999999999", 999999999},
      {"2 x", -4},
      {"2  x", -4},
      {"0", -5},
      {"-1", -5},
      {"", -5},
      {"   ", -5},
      {"x", -5},
      {"2x", -5},
      {"2\tx", -5},         // a tab is no blank
      {"1234567890", -5},   // ten digits
      {"+", -5},
      {std::string(51, '1'), -3},
      {"2" + std::string(50, ' '), -3},
      {"2" + std::string(49, ' '), 2},             // 50 characters
      {std::string(10, ' ') + "2" + std::string(49, ' '), 2},  // leading blanks skipped first
      {std::string(50, '1'), -5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_field_occurrence(c.in.data(), c.in.size()), c.rc) << "'" << c.in << "'";
}

}  // namespace
}  // namespace kv
