// The Range field parser.
#include "commands/byte_range.h"

#include <cstddef>

namespace kv {
namespace {

constexpr int64_t kMaxPosition = INT64_MAX;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The decimal number that is all of s; a number too large for int64_t is
// taken as the largest one (it lies past the end of any file either way).
// false when s is empty or holds anything but digits.
bool read_position(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    const int d = c - '0';
    v = v > (kMaxPosition - d) / 10 ? kMaxPosition : v * 10 + d;
  }
  *out = v;
  return true;
}

bool unit_is_bytes(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  if (unit.size() != kBytes.size()) return false;
  for (size_t i = 0; i < unit.size(); i++) {
    char c = unit[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kBytes[i]) return false;
  }
  return true;
}

}  // namespace

ByteRange parse_byte_range(std::string_view value, int64_t length) {
  const ByteRange whole;
  value = trim(value);
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos || !unit_is_bytes(value.substr(0, equals))) return whole;
  // The list may hold empty elements ("bytes=0-9,"); more than one range
  // is answered whole.
  std::string_view one;
  int ranges = 0;
  std::string_view list = value.substr(equals + 1);
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view element = trim(list.substr(0, comma));
    if (!element.empty()) {
      one = element;
      ranges++;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (ranges != 1) return whole;

  const size_t dash = one.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = one.substr(0, dash);
  const std::string_view last_text = one.substr(dash + 1);
  ByteRange r;
  if (first_text.empty()) {  // the last n bytes
    int64_t n = 0;
    if (!read_position(last_text, &n)) return whole;
    if (n == 0) {
      r.answer = RangeAnswer::kUnsatisfiable;
      return r;
    }
    if (length == 0) return whole;
    r.answer = RangeAnswer::kPart;
    r.first = n >= length ? 0 : length - n;
    r.last = length - 1;
    return r;
  }
  int64_t first = 0;
  if (!read_position(first_text, &first)) return whole;
  int64_t last = kMaxPosition;
  if (!last_text.empty() && !read_position(last_text, &last)) return whole;
  if (last < first) return whole;  // not a range at all
  if (first >= length) {
    r.answer = RangeAnswer::kUnsatisfiable;
    return r;
  }
  r.answer = RangeAnswer::kPart;
  r.first = first;
  r.last = last >= length ? length - 1 : last;
  return r;
}

}  // namespace kv
