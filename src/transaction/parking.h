// Parked connections: those that wait for a request (the first, or the next
// on a kept connection) with nothing buffered. A parked connection holds no
// thread: one thread, the poller, waits for input on all of them and hands a
// connection back to a Response thread when input, the client's close, a
// hang-up or an error arrives. A halt shuts the socket down, which the poller
// reports as well, so a parked transaction's end is carried out, with its
// records, on a Response thread.
//
// A parked transaction stays on the watch list and in CLIENTS; while parked
// it is owned by the parked table and no thread names it (thread_known is
// clear).
#pragma once

#include <memory>

#include "base/transdata.h"

namespace kv {

// Parks t (its NETDATA made, nothing buffered, thread_known clear). True
// when the table took it; false, with t left to the caller, when there is no
// poller or no memory for it.
bool park_transaction(std::unique_ptr<TRANSDATA>& t);

}  // namespace kv
