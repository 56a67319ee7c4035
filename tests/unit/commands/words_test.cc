// Word splitting and the number parsers of the command toolkit.
#include "commands/words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kv {
namespace {

// Runs tables of texts through next_word, which takes the first word off a string in place, and
// through the two number parsers, which answer NOT_A_NUMBER for text they refuse. Each row pairs
// an input with the exact result expected.
struct WordCase {
  const char* text;
  const char* word;
  const char* rest;
};

TEST(NextWord, SplitsOneWordAndOneBlank) {
  const WordCase cases[] = {
      {"  AB  CD", "AB", " CD"}, {"AB", "AB", ""}, {"", "", ""},
      {"   ", "", ""},           {"a\tb c", "a\tb", "c"},
  };
  for (const auto& c : cases) {
    // next_word shortens its argument, so each literal is first copied to a writable array; word
    // has room for 50 characters and the terminating null.
    char text[200], word[51];
    std::strcpy(text, c.text);
    next_word(text, word);
    EXPECT_STREQ(word, c.word) << c.text;
    EXPECT_STREQ(text, c.rest) << c.text;
  }
}

TEST(NextWord, OverLongWordContinuesAsNextWord) {
  std::string sixty(60, 'x');
  char text[200], word[51];
  std::strcpy(text, sixty.c_str());
  next_word(text, word);
  EXPECT_EQ(std::strlen(word), 50u);
  // The cut drops no character: 60 - 50 leaves 10 for this call.
  next_word(text, word);
  EXPECT_EQ(std::string(word), std::string(10, 'x'));
}

// Ten digits are refused even where the value would fit, as 1234567890 does in int32_t.
TEST(ParseInteger, AcceptsSignAndUpToNineDigits) {
  const std::pair<const char*, int32_t> cases[] = {
      {"123456789", 123456789}, {"-0", 0},   {"+80", 80},       {"0080", 80},
      {"1234567890", NOT_A_NUMBER}, {"12a", NOT_A_NUMBER}, {"", NOT_A_NUMBER},
      {"-", NOT_A_NUMBER},      {" 1", NOT_A_NUMBER}, {"-5", -5},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_integer(text), value) << text;
}

// 1.5 becomes 1 * 1000 + 500; a fourth decimal is refused, not rounded.
TEST(ParseThousandths, ReadsDecimalsInThousandths) {
  const std::pair<const char*, int32_t> cases[] = {
      {"1.5", 1500},         {"5.", 5000},     {".25", 250},  {".", 0},
      {"-2", -2000},         {"999999.999", 999999999},      {"1000000", NOT_A_NUMBER},
      {"1.2345", NOT_A_NUMBER}, {"1.2.3", NOT_A_NUMBER},     {"", NOT_A_NUMBER},
      {"+", NOT_A_NUMBER},   {"1e3", NOT_A_NUMBER},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_thousandths(text), value) << text;
}

}  // namespace
}  // namespace kv
