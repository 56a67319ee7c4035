// Answers the server gives itself, before any filter runs: a request whose
// framing is broken (400, 414, 431) and a connection for which no Response
// thread could be had (503; over Gopher an error line). Each is written as an
// E record, counted as an answer (its C record, the response time), and the
// connection closes after it.
#pragma once

#include "base/transdata.h"

namespace kv {

// Sends status ("400 Bad Request") to t's client with reason as its E
// record (none when reason is null: a halt records it), and completes the
// response with the close.
void answer_before_filter(TRANSDATA* t, const char* status, const char* reason);

// The answer to a connection that no thread can serve now, sent without
// waiting: what the connection does not take at once is dropped (an N
// record instead of the C record).
void answer_unavailable(TRANSDATA* t);

}  // namespace kv
