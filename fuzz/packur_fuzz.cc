// Fuzzes the %-escape decoder: the output never grows, and decoding text
// without "%" changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/functions.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* in = reinterpret_cast<const char*>(data);
  // Exactly size bytes, so that an overrun shows under the address sanitizer.
  std::vector<char> out(size);
  const size_t n = packur_decode(in, size, out.data());
  if (n > size) abort();
  if (size > 0 && std::memchr(in, '%', size) == nullptr &&
      (n != size || std::memcmp(in, out.data(), n) != 0))
    abort();
  // Each escape removes exactly two bytes.
  if ((size - n) % 2 != 0) abort();
  return 0;
}
