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

// How long a kept connection waits for its next request when LIMITTIMEWAIT
// is 0, in seconds.
inline constexpr long kKeepWaitDefault = 15;

// Between its cycles the Watchdog scans again when a kept connection's wait
// is due, but at most this often: a wait ends at most this long after it has
// passed (besides the machine's own delays), and many connections whose
// waits end at different times cost at most four scans a second.
inline constexpr uint32_t kWaitScanGapMs = 250;

// Waits up to this many seconds are counted in milliseconds from their start
// (the millisecond clock's differences hold 24 days); a longer one in whole
// seconds from the scan that last saw the connection's traffic, as requests
// are, which may be one cycle late on a wait of weeks.
inline constexpr long kWaitCountedInMsMax = 2000000;

// Ends every connection whose request has not arrived whole and every kept
// connection that waits for a further request, as a wait past the keep-alive
// wait is ended, without a record (for the close, which reads no more
// requests).
void end_waiting_transactions();

// Ends the kept connections that wait for a further request and have not
// sent a byte of it (the drain before a close), without a record: a
// request on its way, and a new connection's first, go on.
void end_kept_connections();

// Halts, and takes off the list, every transaction over LIMITTIMEINACTIVE
// or LIMITTIMETOTAL (both counted from the start of its current request)
// at now, and every kept connection that has waited for its next request
// the keep-alive wait (LIMITTIMEWAIT, or kKeepWaitDefault when it is 0),
// counted from the end of its answer. Returns the number of entries looked
// at; with wait_due_ms, also stores in how many milliseconds the next wait
// ends: the earliest of those that go on, or the whole keep-alive wait (one
// that begins after this scan ends no sooner).
int watch_list_scan(time_t now, uint32_t* wait_due_ms = nullptr);

}  // namespace kv
