// Answers the server gives itself: a request whose framing is broken (400,
// 414, 431) and a connection for which no Response thread could be had (503;
// over Gopher an error line), before any filter runs, and a filter that
// failed (500). Each is written as an
// E record, counted as an answer (its C record, the response time), and the
// connection closes after it.
#pragma once

#include "base/transdata.h"

namespace kv {

// Sends status ("400 Bad Request") to t's client with reason as its E
// record (none when reason is null: a halt records it), and completes the
// response with the close.
void answer_before_filter(TRANSDATA* t, const char* status, const char* reason);

// A filter that ended with an untrapped REXX error (text is its E record):
// before anything was sent, the client gets the server's "500 Internal
// Server Error" (over Gopher an error line) and the close; after that, what
// was sent leaves and the connection closes without the body's end, so the
// client sees the answer cut. Either way only this request ends.
void answer_filter_error(TRANSDATA* t, const char* text);

// The answer to a connection that no thread can serve now, sent without
// waiting: what the connection does not take at once is dropped (an N
// record instead of the C record).
void answer_unavailable(TRANSDATA* t);

}  // namespace kv
