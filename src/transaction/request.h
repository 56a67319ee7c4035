// Reading a request: the request-line parsers for HTTP and Gopher, the
// %-decoding of the selector, and the request header, read on demand and
// looked up by field name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/transdata.h"

namespace kv {

inline constexpr size_t kRequestLineMax = 1000;
inline constexpr size_t kHeaderLineMax = 500;

// 0-9 for "0"-"9", 10-15 for "A"-"F" and "a"-"f", else 255.
unsigned hex_digit_value(char c);

// Parses an HTTP request line into method_text, is_get, is_head, no_body,
// protocol_text, full_request and http11; the %-decoded path goes to decoded
// (room for strlen(line) + 1 bytes) and selector and cache_key point at it.
void parse_http_request_line(TRANSDATA* t, const char* line, char* decoded);

// A Gopher line: the selector and the cache key are the whole line; method
// GET, protocol GOPHER.
void parse_gopher_request_line(TRANSDATA* t, char* line);

// Reads the request header once (later calls return 0). A line is kept up
// to kHeaderLineMax characters; the rest of a longer one is read and
// dropped. With discard the lines are counted but not kept. 0, the negative
// result of a failed receive, the halt result when LIMITHEADER is exceeded,
// or -5 when memory ran out. Either way it notes whether a body was
// announced.
int read_request_header(TRANSDATA* t, bool discard);

// The header announced a body that READ has not taken whole (a body of
// unknown length is whole only when READ decoded it as chunked to its end):
// the rest of the connection's input is not a request, so the connection
// cannot be kept.
bool body_left_unread(const TRANSDATA* t);

// The value of a field in lines: occurrence 0 the last, n >= 1 the n-th;
// null when absent. The name may end with ":".
const char* find_field(const std::vector<HEADERLINE>& lines, const char* name, int occurrence);

// find_field on the request's lines; null until the header has been read.
const char* find_request_field(TRANSDATA* t, const char* name, int occurrence);

// Adds one received header line to lines, joining a continuation line (one
// that begins with a blank or a TAB) to the line before it.
void add_header_line(std::vector<HEADERLINE>* lines, const char* line);

}  // namespace kv
