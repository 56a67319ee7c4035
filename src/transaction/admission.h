// Admission: where a request takes its place under LIMITCLIENTS.
//
// A connection holds no place while its request arrives (the file-handle
// budget and LIMITTIMEINACTIVE bound those instead), nor while a kept
// connection waits between requests. A request takes its place once it is
// whole or judged, on the Response thread that took it up (take_place), and
// gives it back when its answer is complete or its transaction ends
// (give_place). CLIENTS counts the places held, PEAKCLIENTS the most held
// at once: never more than LIMITCLIENTS, whatever the acceptors do and
// whenever SET changes the limit (a lowered limit lets no request in until
// the places held are below it; a raised one lets waiting requests in at
// once).
//
// A request that finds every place taken waits for one, holding no thread,
// in the order the requests came whole; the first to wait in a busy spell
// (from a place taken while none was held to the next such) writes the
// "L 0 Maximum clients (%d) exceeded" record and counts in LIMITS. A place
// given back goes to the request that has waited longest. A waiting request
// stays on the watch list under its time limits (LIMITTIMEINACTIVE counted
// from its first byte, LIMITTIMETOTAL): one halted meanwhile is ended, with
// its L record, when its turn comes. A close lets the waiting requests
// finish, as those in flight.
#pragma once

#include <cstdint>
#include <memory>

#include "base/transdata.h"

namespace kv {

enum class Admission : uint8_t {
  kPlaced,   // the request holds a place: serve it
  kWait,     // every place is taken: let the connection go to wait_for_place
  kRefused,  // halted before it took a place (the close, a time limit): end it
};

// The one point where a whole or judged request takes its place (or, later,
// where a request that needs none is told so). Never waits.
Admission take_place(TRANSDATA* t);

// t, let go by its thread (thread_known clear), waits for a place. True when
// a place came free meanwhile: t holds it and stays with the caller. False
// when t has been taken into the wait (t is moved from; a Response thread
// takes it up when its place comes) or, with no memory to wait, refused with
// a 503 and ended.
bool wait_for_place(std::unique_ptr<TRANSDATA>& t);

// Gives back t's place, if it holds one (its answer is complete, or its
// transaction ends); the requests that wait get the places free then.
void give_place(TRANSDATA* t);

// Hands the places free now to the requests that have waited longest: after
// a raised LIMITCLIENTS (give_place does it for a place given back).
void admit_waiting_requests();

// Serves a request whose place has come (a thread of the serving layer's
// pool takes it up); false, with t left to the caller, when none can.
using PlacedHook = bool (*)(std::unique_ptr<TRANSDATA>&& t);
// Installed by the serving layer before the first request waits.
void set_placed_hook(PlacedHook serve);

// Whole requests waiting for a place now.
uint32_t requests_waiting_for_place();

}  // namespace kv
