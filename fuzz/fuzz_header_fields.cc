// Fuzzes the header-line list and the field lookup: the first input line is
// the field name to look for, the rest are received header lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transaction/request.h"

using namespace kv;

namespace {

bool folded_equal(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int occurrence = data[0] % 5;  // 0 (the last) to 4
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Split the way the receiver does: LF ends a line, CR is dropped, NUL
  // becomes a blank, and a line longer than 500 characters goes on as the next.
  std::vector<std::string> raw;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      raw.push_back(cur);
      cur.clear();
      continue;
    }
    if (c == '\r') continue;
    cur += c == '\0' ? ' ' : c;
    if (cur.size() == kHeaderLineMax) {
      raw.push_back(cur);
      cur.clear();
    }
  }
  raw.push_back(cur);

  const std::string name = raw[0];
  std::vector<HEADERLINE> lines;
  for (size_t i = 1; i < raw.size(); i++) {
    if (raw[i].empty()) break;  // the empty line ends the header
    add_header_line(&lines, raw[i].c_str());
  }

  const char* v = find_field(lines, name.c_str(), occurrence);
  if (v == nullptr) return 0;
  // The value lies inside one line that begins with the name and a ':'.
  size_t n = name.size();
  if (n > 0 && name[n - 1] == ':') n--;
  for (const HEADERLINE& l : lines) {
    const char* b = l.c_str();
    if (v >= b && v <= b + l.size()) {
      if (l.size() <= n || l[n] != ':' || !folded_equal(b, name.c_str(), n)) abort();
      if (*v == ' ' || *v == '\t') abort();  // blanks after the ':' are skipped
      return 0;
    }
  }
  abort();  // the result points outside every line
}
