// The Range field of a request for one file (RFC 9110, section 14): which
// bytes of a file of a known length the client asks for. A pure function of
// its arguments.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

enum class RangeAnswer {
  kWhole,          // no usable range: another unit, a malformed value, several ranges
  kPart,           // bytes first to last (both included) of the file
  kUnsatisfiable,  // the range starts at or past the end: 416, no body
};

struct ByteRange {
  RangeAnswer answer = RangeAnswer::kWhole;
  int64_t first = 0;
  int64_t last = -1;
  int64_t count() const { return last - first + 1; }
};

// Reads value, the text of a Range field, for a file of length bytes
// (length >= 0). A single "bytes=a-b", "bytes=a-" or "bytes=-n" (the unit
// in any case, blanks around the range allowed) gives kPart, with an end
// past the file clipped and a suffix longer than the file taken as the whole
// file; a first byte at or past the end, or a suffix of 0, gives
// kUnsatisfiable. Anything else gives kWhole, as does a suffix of an empty
// file (there is no byte to name).
ByteRange parse_byte_range(std::string_view value, int64_t length);

}  // namespace kv
