// The HTTP response header composed by the server, the HTTP date format, the
// line sender and the NETBUFFER switch.
#pragma once

#include <ctime>

#include "base/transdata.h"

namespace kv {

// The length of a response whose body length is not known beforehand.
inline constexpr long kLengthOpen = -1;

// The status code of a status ("404 Not Found") or a status line
// ("HTTP/1.1 404 Not Found"); 200 when it names none (a RESPONSE line
// without a code still answers).
uint16_t status_code_of(const char* status);

// A header is due over HTTP for a request with a version when the filter
// named a type or added lines of its own; otherwise the filter may be
// writing its own header into the data.
bool response_header_due(const TRANSDATA* t, bool type_given);

// Sends the header once before the first byte of a body: the status line, the
// server's own lines (unless HEADER NOAUTO), the filter's added lines and the
// empty line. length kLengthOpen means the length is open. Nothing is sent for a
// request without a protocol token. 0, kRcNoMemory, or the send's RC
// (net_result_code).
int send_response_header(TRANSDATA* t, const char* content_type, long length);

// "Sun, 06 Nov 1994 08:49:37 GMT" into buf (30 bytes); empty when it does not fit.
char* http_date(time_t t, char* buf);

// The http_date of `now`, formatted again only when the second changes; the
// text is the calling thread's own and stays valid until its next call.
const char* current_http_date(time_t now);

// Sends text, then CR LF unless it already ends with CR LF. 0, or the failed
// send's RC (net_result_code).
int send_line(TRANSDATA* t, const char* text);
int send_line(TRANSDATA* t, const char* text, size_t len);

// Changes the connection's NETBUFFER state, at most once per connection.
int set_net_buffering(TRANSDATA* t, int state);

}  // namespace kv
