// Fuzzes REQFIELD's occurrence parser: every result is a number of at least
// 1 or one of the three refusals.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/functions.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes: the argument is counted, not terminated.
  std::vector<char> in(data, data + size);
  const int n = parse_field_occurrence(in.data(), size);
  if (n == 0 || n < -5 || n == -1 || n == -2 || n > 999999999) abort();
  size_t lead = 0;
  while (lead < size && in[lead] == ' ') lead++;
  if ((n == -3) != (size - lead > 50)) abort();
  return 0;
}
