// Fuzzes the HTTP request-line parser with its %-decoding, and the Gopher
// request-line parser, on arbitrary request lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "transaction/request.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receiver hands over a NUL-terminated line: NULs became blanks there.
  std::string line(reinterpret_cast<const char*>(data), size);
  for (char& c : line)
    if (c == '\0') c = ' ';
  const size_t len = line.size();

  {
    auto t = std::make_unique<TRANSDATA>();
    // Exactly the documented room, on the heap, so an overrun trips ASan.
    auto decoded = std::make_unique<char[]>(len + 1);
    parse_http_request_line(t.get(), line.c_str(), decoded.get());
    if (t->request.selector != decoded.get()) abort();
    if (std::strlen(t->request.selector) > len) abort();
    if (std::strlen(t->request.method_text) > 25 || std::strlen(t->request.protocol_text) > 11)
      abort();
    if (!t->request.full_request && std::strcmp(t->request.protocol_text, "HTTP/0.9") != 0) abort();
    if (t->request.http11 && !t->request.full_request) abort();
    if (t->request.is_get != (std::strcmp(t->request.method_text, "GET") == 0)) abort();
    if (t->request.is_head != (std::strcmp(t->request.method_text, "HEAD") == 0)) abort();
    if (t->request.no_body != t->request.is_head) abort();
  }
  {
    auto t = std::make_unique<TRANSDATA>();
    auto copy = std::make_unique<char[]>(len + 1);
    std::memcpy(copy.get(), line.c_str(), len + 1);
    parse_gopher_request_line(t.get(), copy.get());
    if (t->request.selector != copy.get() || std::strcmp(t->request.protocol_text, "GOPHER") != 0)
      abort();
  }
  return 0;
}
