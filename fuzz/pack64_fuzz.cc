// Fuzzes the Base64 decoder: the output is empty or exactly the announced
// length, never more, and the length is at most three quarters of the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/functions.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* in = reinterpret_cast<const char*>(data);
  const size_t len = pack64_length(in, size);
  if (len > size * 3 / 4) abort();
  if (size % 4 != 0 && len != 0) abort();
  // Exactly len bytes, so that writing past the announced length is caught.
  std::vector<char> out(len);
  const size_t n = pack64_decode(in, size, out.data());
  if (n != 0 && n != len) abort();
  return 0;
}
