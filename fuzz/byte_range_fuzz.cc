// Fuzzes the Range parser: the first eight bytes give the file's length (a
// small one, or anything up to 2^62), the rest is the field's value. A part
// lies inside the file and is not empty; a part comes back unchanged from its
// own "bytes=first-last" form; the unit's case and blanks around the value
// change nothing.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/byte_range.h"

using namespace kv;

namespace {

bool same(const ByteRange& a, const ByteRange& b) {
  if (a.answer != b.answer) return false;
  return a.answer != RangeAnswer::kPart || (a.first == b.first && a.last == b.last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Half the inputs on files of up to 64 kB, where the edges are met often.
  const int64_t length = (raw & 1) ? int64_t((raw >> 1) % 65537) : int64_t(raw >> 2);
  const std::string value(reinterpret_cast<const char*>(data) + 8, size - 8);

  const ByteRange r = parse_byte_range(value, length);
  if (r.answer == RangeAnswer::kPart) {
    if (r.first < 0 || r.first > r.last || r.last >= length || r.count() < 1) abort();
    const std::string own = "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last);
    if (!same(parse_byte_range(own, length), r)) abort();
  }
  if (!same(parse_byte_range(" \t" + value + "\t ", length), r)) abort();
  std::string upper = value;
  const size_t equals = upper.find('=');
  for (size_t i = 0; i < upper.size() && i < equals; i++)
    upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
  if (!same(parse_byte_range(upper, length), r)) abort();
  return 0;
}
