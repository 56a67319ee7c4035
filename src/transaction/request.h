// Reading a request: the request-line parsers for HTTP and Gopher, the
// %-decoding of the selector, and the request header, taken whole with its
// request line before any filter runs and looked up by field name.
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

// Whether a request line names HTTP/1.1 or later (its third word), as
// parse_http_request_line reads it: for an answer given before the line is
// parsed.
bool request_line_is_http11(const std::string& line);

// A Gopher line: the selector and the cache key are the whole line; method
// GET, protocol GOPHER.
void parse_gopher_request_line(TRANSDATA* t, char* line);

// Collects the current request from what the connection has received
// (transaction/request_reader.h), writing its S record once its line is
// whole. With wait it returns only when the request is whole or judged;
// without it, it takes what has arrived. 0 with the verdict in
// t->request.arrival (kMore only without wait), the failed receive's result
// (its record written), the halt code, or -5 when memory ran out. Once the
// verdict is in it reads nothing more: what follows the request (a body, a
// next request, the client's close of its side) is not the request's.
int gather_request(TRANSDATA* t, bool wait);
// As gather_request without wait, from what is buffered only: no receive.
int gather_buffered_request(TRANSDATA* t);

// A request line taken for a health check that turns out a request after all
// (its header is broken, or it came with a PROXY refusal): the A record owed,
// the count and the S record, as for any request line.
void count_request_line(TRANSDATA* t);

// Takes the arrived header lines as the request's header, noting whether a
// body was announced.
void take_arrived_header(TRANSDATA* t);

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
