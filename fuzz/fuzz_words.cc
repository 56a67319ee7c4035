// Fuzzes the word splitters (next_word, next_long_word) on command texts of
// up to 1000 characters, with keyword_equals and upper_case on each word.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>  // strnlen

#include "base/words.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];  // one bit per call: normal or long word
  data++;
  size--;
  if (size > 1000) size = 1000;  // commands are cut to 1000 characters
  char text[1001];
  std::memcpy(text, data, size);
  text[size] = '\0';

  for (int call = 0; call < 1001; call++) {
    const bool long_word = (mode >> (call % 8)) & 1;
    const size_t limit = long_word ? kLongWordLimit : kWordLimit;
    const size_t before = std::strlen(text);
    const bool was_blank = is_blank(text);
    char word[kLongWordLimit + 1];
    std::memset(word, 'W', sizeof word);
    if (long_word)
      next_long_word(text, word);
    else
      next_word(text, word);
    const size_t wlen = strnlen(word, sizeof word);
    if (wlen > limit) abort();
    if (std::strchr(word, ' ') != nullptr) abort();
    if (std::strlen(text) + wlen > before) abort();
    if ((wlen == 0) != was_blank) abort();
    if (wlen == 0) {
      if (text[0] != '\0') abort();  // only blanks left: the remainder is empty
      break;
    }
    char upper[kLongWordLimit + 1];
    std::memcpy(upper, word, wlen + 1);
    if (!keyword_equals(upper_case(upper), word) || !keyword_equals(word, upper)) abort();
  }
  if (text[0] != '\0') abort();  // 1001 calls take any 1000-character text apart
  return 0;
}
