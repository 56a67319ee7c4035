// Word splitting and number parsing for filter commands and the command line.
#include "base/words.h"

#include <cstring>

#include "base/result_codes.h"

namespace kv {
namespace {

// Splits words and parses numbers in the caller's own buffers, keeping nothing between calls.
// take_word copies one word out and shifts the remainder to the front of text, so a caller loops
// until the word comes back empty. Both number parsers share digits_value, which moves their
// pointer past the digits and counts them, leaving the caller to judge what follows.
void take_word(char* text, char* word, size_t limit) {
  word[0] = '\0';
  if (text[0] == '\0') return;
  char* p = text;
  while (*p == ' ') p++;
  // No blank is skipped at the limit, so with a limit of 50 a 60-character word comes out as 50
  // characters, then 10.
  size_t n = 0;
  while (*p != '\0' && *p != ' ' && n < limit) word[n++] = *p++;
  word[n] = '\0';
  if (*p == ' ') p++;  // exactly one separating blank is consumed
  std::memmove(text, p, std::strlen(p) + 1);
}

int32_t digits_value(const char*& p, int max_digits, int* count) {
  int32_t v = 0;
  *count = 0;
  while (*p >= '0' && *p <= '9') {
    // Tested before the multiplication: with at most nine digits v cannot pass 999999999, which
    // fits an int32_t.
    if (*count == max_digits) return NOT_A_NUMBER;
    v = v * 10 + (*p - '0');
    ++*count;
    ++p;
  }
  return v;
}

}  // namespace

void next_word(char* text, char* word) { take_word(text, word, kWordLimit); }

void next_long_word(char* text, char* word) { take_word(text, word, kLongWordLimit); }

bool is_blank(const char* text) {
  for (; *text; ++text)
    if (*text != ' ') return false;
  return true;
}

static char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool keyword_equals(const char* word, const char* keyword) {
  for (; *word && *keyword; ++word, ++keyword)
    if (fold(*word) != fold(*keyword)) return false;
  return *word == '\0' && *keyword == '\0';
}

char* upper_case(char* s) {
  for (char* p = s; *p; ++p) *p = fold(*p);
  return s;
}

int32_t parse_integer(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int count;
  int32_t v = digits_value(p, 9, &count);
  // The count refuses an empty text and a lone sign, which would otherwise read as 0.
  if (v == NOT_A_NUMBER || count == 0 || *p != '\0') return NOT_A_NUMBER;
  return negative ? -v : v;
}

int32_t parse_thousandths(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int whole_digits, frac_digits = 0;
  int32_t whole = digits_value(p, 6, &whole_digits);
  if (whole == NOT_A_NUMBER) return NOT_A_NUMBER;
  int32_t frac = 0;
  bool point = false;
  if (*p == '.') {
    point = true;
    ++p;
    frac = digits_value(p, 3, &frac_digits);
    if (frac == NOT_A_NUMBER) return NOT_A_NUMBER;
    // Scales by the digits given: "1.05" reads 5 from two digits, becomes 50, and gives 1050.
    for (int i = frac_digits; i < 3; i++) frac *= 10;
  }
  if (*p != '\0' || (whole_digits == 0 && !point)) return NOT_A_NUMBER;
  int32_t v = whole * 1000 + frac;
  return negative ? -v : v;
}

int add_default_extension(char* name, const char* ext) {
  if (std::strchr(name, '.') != nullptr) return kExtensionPresent;
  size_t n = std::strlen(name), e = std::strlen(ext);
  // The 255 leaves room for the terminator in the 256-byte buffer.
  if (n + e + 1 > 255) return kExtensionTooLong;
  name[n] = '.';
  std::memcpy(name + n + 1, ext, e + 1);
  return kExtensionAdded;
}

}  // namespace kv
