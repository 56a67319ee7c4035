// The Response thread: reads each request of a connection, gives the file
// cache its chance, runs the filter and its result command, and either waits
// for the next request on a kept connection or ends the transaction.
//
// Threads come from a pool: a thread that has ended its transaction waits
// for the next connection (at most LIMITCLIENTS wait) instead of ending, so a
// connection does not pay for a thread's creation. A connection that waits
// for a request with no input in sight holds no thread: it is parked
// (serve/loops.h) and comes back to a thread of the pool when input
// arrives.
//
// A request takes its place under LIMITCLIENTS on its Response thread once
// it is whole (transaction/admission.h); with none free the thread lets it
// wait for one and serves someone else.
//
// Who owns a transaction: the Run thread from accept until start_transaction
// takes it; then a Response thread while it serves a request, the parked
// table while the connection waits for input, or the admission queue while
// a whole request waits for a place; end_transaction takes it last.
#pragma once

#include <memory>

#include "platform/thread.h"
#include "base/transdata.h"

namespace kv {

// The stack of a Response thread: deep enough for deep filter routines.
inline constexpr size_t kResponseStackBytes = kInterpreterStackBytes;

// Takes a newly accepted connection from the Run thread: makes its NETDATA,
// puts it on the watch list, and parks it until its request has arrived
// (else hands it to a Response thread, which reads it itself). When no
// thread can be had the client gets a 503 and the server goes on. False only
// when its NETDATA could not be made and no thread could be had to end it:
// t is then left with the caller.
bool start_transaction(std::unique_ptr<TRANSDATA>&& t);

// Hands t to an idle Response thread, or starts a new one. False when no
// thread could be had: t is then left with the caller. The thread stores its
// identity in t->response_thread while it serves t.
bool start_response_thread(std::unique_ptr<TRANSDATA>&& t);

// Has admission (transaction/admission.h) hand a request whose place has come
// to start_response_thread. At start-up, before any thread serves.
void install_serving();

// Serves t on the calling thread until it ends or is parked.
void serve_transaction(std::unique_ptr<TRANSDATA> t);

// What becomes of a connection that a loop's thread served in its turn, once
// the turn's records are written.
enum class AfterTurn : uint8_t { kPark, kEnd };
struct TurnResult {
  std::unique_ptr<TRANSDATA> t;  // nullptr: nothing is left to do
  AfterTurn after = AfterTurn::kPark;
};

// Serves t on the calling loop's thread: the requests of it that are here.
// Gives t back when its connection is to be parked or ended at the turn's
// end; nothing when it went to wait for a place, or when the thread gave its
// loop away meanwhile (it has then finished t as any thread would).
TurnResult serve_in_turn(std::unique_ptr<TRANSDATA> t);

// The end of a served connection's turn: what waits in its send buffer
// leaves, then it is parked in its loop or ended. On a loop's thread the
// send does not wait: a client that does not take it goes, with what is left
// to do, to a thread of the pool.
void finish_served(TurnResult r);

// Has a thread of the pool hold loop (serve/loops.h). False when no
// thread could be had.
bool start_loop_thread(int loop);

// True when a thread of the pool is there to take a loop over should the
// request a loop's thread serves wait on its client (one idle, or one just
// started to be). False when none can be had: the request is refused with
// a 503, as a request is for which no thread can be had.
bool pool_spare_ready();

}  // namespace kv
