// The two date forms a client may send in If-Modified-Since and If-Range: the RFC 1123
// form 'Sun, 06 Nov 1994 08:49:37 GMT' and the RFC 850 form
// 'Sunday, 06-Nov-94 08:49:37 GMT', each optionally followed by ';' and more
// (such as '; length=123'). Pure functions on their argument.
#pragma once

#include <cstdint>

namespace kv {

// Seconds since 1970 (GMT, the scale of file modification times), above 0;
// or a negative DateResult (base/result_codes.h) naming what was wrong.
int64_t parse_date_rfc1123(const char* text);
int64_t parse_date_rfc850(const char* text);

// Either form: the RFC 1123 parser's time, else the RFC 850 parser's, else
// the RFC 1123 parser's code (the form every client sends today).
int64_t parse_http_date(const char* text);

// The month (1 to 12) named by the three characters at m, judged by the
// first letter (taken in upper case) and one more letter; kDateBadMonth when
// the first letter names no month. m must hold at least three characters.
int month_from_name(const char* m);

}  // namespace kv
