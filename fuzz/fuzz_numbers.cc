// Fuzzes the two number parsers: every result is NOT_A_NUMBER or in range,
// and a whole number of up to six digits reads the same in thousandths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/words.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();  // an embedded NUL ends the text, as in C

  const int32_t i = parse_integer(s);
  if (i != NOT_A_NUMBER && (i < -999999999 || i > 999999999)) abort();
  const int32_t m = parse_thousandths(s);
  if (m != NOT_A_NUMBER && (m < -999999999 || m > 999999999)) abort();

  if (i != NOT_A_NUMBER) {
    size_t digits = std::strlen(s) - ((s[0] == '+' || s[0] == '-') ? 1 : 0);
    if (digits <= 6 && m != i * 1000) abort();
    if (digits > 6 && m != NOT_A_NUMBER) abort();
  }
  return 0;
}
