// The Response thread: reads each request of a connection, gives the file
// cache its chance, runs the filter and its result command, and either waits
// for the next request on a kept connection or ends the transaction.
//
// Threads come from a pool: a thread that has ended its transaction waits
// for the next connection (at most LIMITCLIENTS wait) instead of ending, so a
// connection does not pay for a thread's creation.
#pragma once

#include "platform/thread.h"
#include "transaction/transdata.h"

namespace kv {

// The stack of a Response thread. The interpreter has no recursion limit and
// a deep filter routine needs far more than a small stack.
inline constexpr size_t kResponseStackBytes = 1024 * 1024;

// Hands t to an idle Response thread, or starts a new one. False when no
// thread could be had. The thread stores its identity in t->response_thread.
bool start_response_thread(TRANSDATA* t);

// Serves one transaction on the calling thread until it ends (exposed so the
// whole request path can be driven directly).
void serve_transaction(TRANSDATA* t);

}  // namespace kv
