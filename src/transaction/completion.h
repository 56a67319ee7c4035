// Completion of a response, connection maintenance and the end of a
// transaction: the C record, the response-time rings, the keep-alive and
// close tests, and the L record of a halted transaction.
#pragma once

#include <memory>

#include "base/transdata.h"

namespace kv {

// Completes the response: the Gopher terminator for text, the keep-alive
// decision, the close when the connection is not kept, and (with a
// description) the response time and the C record. 0, or the failed send of
// the terminator.
int complete_response(TRANSDATA* t, const char* description, const char* detail,
                      const char* suffix);

// Decides whether an HTTP/1.0 client asked for the connection to be kept.
void test_keep_alive(TRANSDATA* t);

// Decides whether an HTTP/1.1 client asked for the connection to be closed.
void test_client_close(TRANSDATA* t);

// Whether the completion of an HTTP/1.1 answer of known length will keep
// the connection, as far as can be told when its header is composed (reads
// the request header).
bool http11_connection_kept(TRANSDATA* t);

// Ends the transaction for good: completes the response if needed, closes the
// connection, takes it off the watch list and CLIENTS, reports a halt and
// frees the record, whose owner it takes.
void end_transaction(std::unique_ptr<TRANSDATA> t);

}  // namespace kv
