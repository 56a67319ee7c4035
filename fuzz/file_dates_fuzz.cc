// Fuzzes the If-Modified-Since date parsers and the month rule: any text
// (truncated, malformed, asctime-style, far in the future) gives either a
// time above 0 or one of the refusal codes, and a time the RFC 1123 parser
// accepts comes back unchanged through the server's own date format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string.h>  // strnlen

#include "commands/file_dates.h"
#include "transaction/response_header.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 600) size = 600;  // a header value is at most 500 characters
  // A heap copy exactly as long as the value (it ends at its first NUL), so
  // that reads past its end are caught.
  const size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> copy(new char[len + 1]);
  std::memcpy(copy.get(), data, len);
  copy[len] = '\0';
  const std::string text(copy.get());

  for (auto parse : {parse_date_rfc1123, parse_date_rfc850}) {
    const int64_t v = parse(copy.get());
    if (v <= 0 && (v < -11 || v > -1)) abort();
  }
  const int64_t t = parse_date_rfc1123(copy.get());
  if (t > 0) {
    char buf[30];
    http_date(time_t(t), buf);
    if (buf[0] != '\0' && parse_date_rfc1123(buf) != t) abort();
  }
  if (text.size() >= 3) {
    const int m = month_from_name(copy.get());
    if (m != -11 && (m < 1 || m > 12)) abort();
  }
  return 0;
}
