// The serving loops, one per usable core. Each accepts from the shared
// listener, keeps the connections whose request has not arrived whole (the
// first, or the next on a kept connection: parked, holding no thread), waits
// for their input with one poller and collects what arrives of each request
// (transaction/request_reader.h) without waiting, and serves each request
// that has come whole on its own thread, the filter included. Before the
// thread would wait on one client it gives the loop to another thread of the
// pool (base/blocking_hook.h). A connection that ends before its request is
// whole (the client's close, a hang-up, an error, or a halt, which shuts the
// socket down) is ended on its loop with its records.
//
// A parked transaction stays on the watch list and holds no place under
// LIMITCLIENTS (its request takes one once whole); while parked it is owned
// by its loop's table (or by the loop's thread while it reads it) and no
// thread names it (thread_known is clear).
#pragma once

#include <memory>

#include "base/transdata.h"

namespace kv {

// Parks t (its NETDATA made, nothing buffered, thread_known clear). True
// when the table took it; false, with t left to the caller, when there is no
// poller or no memory for it.
bool park_transaction(std::unique_ptr<TRANSDATA>& t);

// Ends the parked connection that has waited longest with nothing of a
// request sent (for its first request or its next), without a record, to
// make room for a new client at the file-handle budget. False when there is
// none.
bool parking_give_way();

// Holds loop index on the calling thread (a thread of the pool): waits for
// its parked connections' input, collects what arrives, and serves each
// request that has come whole on this thread, its filter included; the
// turn's C records go to the audit file in one write before the turn's
// answers end. Returns when the thread has given the loop to another thread
// (before it waits on one client: base/blocking_hook.h).
void hold_loop(int index);

// Starts the loops, one per usable core, each on a thread of the pool (once;
// the first park starts them too). False when none could be started: a
// connection is then served by one thread from its accept to its end.
bool start_serving_loops();

// The loops started (0 when none could be).
unsigned serving_loop_count();

// Serves t, a new connection whose request has come whole, on the calling
// loop's thread, as a request that came whole on its loop is served.
void serve_on_this_loop(std::unique_ptr<TRANSDATA> t);

// What one try to accept a connection came to.
enum class AcceptStep : uint8_t {
  kTaken,  // a connection was taken (*taken, or refused alone): try again
  kNone,   // none waits
  kHold,   // none may be taken now (the file-handle budget, an accept
           // pause): the loop stops watching the listener until
           // loops_resume_listener
  kStop,   // the listener is to close
};
// Takes one connection from the listener without waiting: its transaction
// numbered, its A record written, not yet started.
using AcceptHook = AcceptStep (*)(std::unique_ptr<TRANSDATA>* taken);

// The loops accept from the listener fd (non-blocking) from now on, through
// accept, each connection on the loop that took it; a whole request is
// served there at once. False when no loop watches it.
bool loops_watch_listener(int fd, AcceptHook accept);
// Waits at most ms for a loop to let the listener go (kHold); true when one
// did.
bool loops_wait_for_hold(unsigned ms);
// The loops that let the listener go watch it again.
void loops_resume_listener();
// No loop accepts from the listener once this returns (it may be closed).
void loops_forget_listener();

}  // namespace kv
