// Word splitting, keyword comparison, the number parsers and the
// default-extension rule of the command toolkit.
#include "base/words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kv {
namespace {

// text is the input, word the part split off, and rest what must remain in the input buffer after
// the call.
struct WordCase {
  const char* text;
  const char* word;
  const char* rest;
};

// next_word shortens its input in place. From "  AB  CD" it skips the two leading blanks, takes
// "AB" and removes one of the two blanks behind it, which leaves " CD". A tab does not separate
// words, so "a\tb" stays one word.
TEST(NextWord, SplitsOneWordAndOneBlank) {
  const WordCase cases[] = {
      {"  AB  CD", "AB", " CD"}, {"AB", "AB", ""}, {"", "", ""},
      {"   ", "", ""},           {"a\tb c", "a\tb", "c"},
  };
  for (const auto& c : cases) {
    // word has room for 50 characters and the final NUL, the longest word next_word delivers.
    char text[200], word[51];
    std::strcpy(text, c.text);
    next_word(text, word);
    EXPECT_STREQ(word, c.word) << c.text;
    EXPECT_STREQ(text, c.rest) << c.text;
  }
}

// Sixty characters come out as 50 and then 10. The cut loses nothing, but a caller sees the tail
// as a word of its own.
TEST(NextWord, OverLongWordContinuesAsNextWord) {
  std::string sixty(60, 'x');
  char text[200], word[51];
  std::strcpy(text, sixty.c_str());
  next_word(text, word);
  EXPECT_EQ(std::strlen(word), 50u);
  next_word(text, word);
  EXPECT_EQ(std::string(word), std::string(10, 'x'));
}

// Nine digits at most keep every accepted value within int32_t, as 999999999 is below 2147483647.
// One sign is allowed, and blanks on either side are refused, so callers must pass a word that is
// already split off.
TEST(ParseInteger, AcceptsSignAndUpToNineDigits) {
  const std::pair<const char*, int32_t> cases[] = {
      {"123456789", 123456789}, {"-0", 0},   {"+80", 80},       {"0080", 80},
      {"1234567890", NOT_A_NUMBER}, {"12a", NOT_A_NUMBER}, {"", NOT_A_NUMBER},
      {"-", NOT_A_NUMBER},      {" 1", NOT_A_NUMBER}, {"-5", -5},
      {"-999999999", -999999999}, {"000000001", 1},
      {"0000000001", NOT_A_NUMBER},  // a tenth digit is refused even as a leading zero
      {"+-1", NOT_A_NUMBER},    {"1 ", NOT_A_NUMBER},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_integer(text), value) << text;
}

// Up to six digits may stand before the point and three after it: "999999.999" gives 999999999,
// which still fits int32_t. Leading zeros count as digits, so "0000001.5" has seven and is
// refused. A lone "." counts as 0, while an empty text or a lone sign is no number.
TEST(ParseThousandths, ReadsDecimalsInThousandths) {
  const std::pair<const char*, int32_t> cases[] = {
      {"1.5", 1500},         {"5.", 5000},     {".25", 250},  {".", 0},
      {"-2", -2000},         {"999999.999", 999999999},      {"1000000", NOT_A_NUMBER},
      {"1.2345", NOT_A_NUMBER}, {"1.2.3", NOT_A_NUMBER},     {"", NOT_A_NUMBER},
      {"+", NOT_A_NUMBER},   {"1e3", NOT_A_NUMBER},
      {"-999999.999", -999999999}, {"+0.001", 1},   {"1234567", NOT_A_NUMBER},
      {"0000001.5", NOT_A_NUMBER}, {".0001", NOT_A_NUMBER}, {"1,5", NOT_A_NUMBER},
      {"..", NOT_A_NUMBER},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_thousandths(text), value) << text;
}

// The 130 characters are split into 120 and 10. The first call ends inside the word and removes no
// blank, so "yyyyyyyyyy z" remains; the second ends at the blank, removes it and leaves "z".
TEST(NextLongWord, CutsAt120AndContinues) {
  std::string long_word(130, 'y');
  char text[300], word[121];
  std::strcpy(text, (long_word + " z").c_str());
  next_long_word(text, word);
  EXPECT_EQ(std::string(word), std::string(120, 'y'));
  EXPECT_STREQ(text, "yyyyyyyyyy z");
  next_long_word(text, word);
  EXPECT_STREQ(word, "yyyyyyyyyy");
  EXPECT_STREQ(text, "z");

  // A long word of 60 characters is taken whole where next_word would cut it.
  std::strcpy(text, (std::string(60, 't') + "  rest").c_str());
  next_long_word(text, word);
  EXPECT_EQ(std::strlen(word), 60u);
  EXPECT_STREQ(text, " rest");
}

// An empty text counts as blank, and a tab between blanks makes the text not blank.
TEST(IsBlank, OnlyCharacter32CountsAsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("    "));
  EXPECT_FALSE(is_blank(" \t "));
  EXPECT_FALSE(is_blank("  x"));
  EXPECT_FALSE(is_blank("x  "));
}

// Both sides are folded, so either may be in lower case. The bytes \xC9 and \xE9 also differ by 32
// but lie outside ASCII and must stay different. A keyword matches neither its own beginning nor a
// longer word.
TEST(KeywordEquals, FoldsOnlyAsciiLettersAndNeedsSameLength) {
  struct Case {
    const char* word;
    const char* keyword;
    bool equal;
  };
  const Case cases[] = {
      {"close", "CLOSE", true},   {"CloSe", "close", true},  {"", "", true},
      {"CLOS", "CLOSE", false},   {"CLOSEX", "CLOSE", false}, {"", "PORT", false},
      {"PORT", "", false},        {"diag2", "DIAG2", true},  {"DIAG2", "DIAG", false},
      // '@' and '`' are 32 apart like letters but are not folded; nor are [ and {.
      {"@", "`", false},          {"[", "{", false},         {"A\tB", "a\tb", true},
      {"\xC9", "\xE9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyword_equals(c.word, c.keyword), c.equal) << c.word << " / " << c.keyword;
}

// The characters { and } and the byte \xE9 would change if 32 were taken off every code from 'a'
// upwards, so they guard the upper end of the letter range.
TEST(UpperCase, ChangesOnlyAsciiLetters) {
  char s[] = "get /a-z{}\xE9";
  EXPECT_STREQ(upper_case(s), "GET /A-Z{}\xE9");
}

// The result is 1 when the extension was added and 0 when a dot was found and the name stayed as
// it was. An empty name has no dot and becomes ".80".
TEST(AddDefaultExtension, AddsPortExtensionOnlyWithoutAnyDot) {
  struct Case {
    const char* name;
    int rc;
    const char* after;
  };
  const Case cases[] = {
      {"KvFilter", 1, "KvFilter.80"},
      {"myfilter", 1, "myfilter.80"},
      {"my.filter", 0, "my.filter"},
      {"dir.d/filter", 0, "dir.d/filter"},  // a dot anywhere counts, even in a directory
      {"x.", 0, "x."},
      {"", 1, ".80"},
  };
  for (const auto& c : cases) {
    char name[256];
    std::strcpy(name, c.name);
    EXPECT_EQ(add_default_extension(name, "80"), c.rc) << c.name;
    EXPECT_STREQ(name, c.after) << c.name;
  }
}

// The limit is the 256 bytes of name, one of them for the NUL. With 253 characters the result
// would be 256 long and need 257 bytes, so the call returns -1 and must leave the name untouched.
TEST(AddDefaultExtension, ResultMayReach255CharactersButNotMore) {
  char name[256];
  std::string fits(252, 'n');  // 252 + "." + "80" = 255
  std::strcpy(name, fits.c_str());
  EXPECT_EQ(add_default_extension(name, "80"), 1);
  EXPECT_EQ(std::strlen(name), 255u);
  EXPECT_EQ(std::string(name), fits + ".80");

  std::string too_long(253, 'n');
  std::strcpy(name, too_long.c_str());
  EXPECT_EQ(add_default_extension(name, "80"), -1);
  EXPECT_EQ(std::string(name), too_long);
}

}  // namespace
}  // namespace kv
