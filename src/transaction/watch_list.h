// The watch list: every transaction from its start (the Run thread's hand-over)
// to its end, parked or served, with the progress count and times the Watchdog
// judges it by. The watch-list lock is always taken before the server lock.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/server_state.h"
#include "base/transdata.h"

namespace kv {

// Makes t the calling thread's current transaction, then adds it to the watch
// list (add) or removes its entry (!add).
void watch_transaction(TRANSDATA* t, bool add);

// Adds t to the watch list without making it the calling thread's current
// transaction (the Run thread, for a connection it parks).
void watch_new_transaction(TRANSDATA* t);

// Ends t from outside (or, at a read limit, from its own thread): the halt
// fields under the server lock (the first halt's stay), the socket shut down,
// the filter asked to halt. Returns code.
int32_t halt_transaction(TRANSDATA* t, int32_t code, int32_t amount) EXCLUDES(g_server.lock);

// Ends every kept connection that waits for a further request, as a wait
// past LIMITTIMEWAIT is ended (for the close, which reads no more requests).
void end_waiting_transactions();

// Halts, and takes off the list, every transaction over LIMITTIMETOTAL,
// LIMITTIMEINACTIVE or (waiting for a further request) LIMITTIMEWAIT at now.
// Returns the number of entries looked at.
int watch_list_scan(time_t now);

}  // namespace kv
