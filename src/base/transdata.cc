// The transaction record's clock and per-request reset.
#include "base/transdata.h"

#include <cassert>
#include <new>

#include "base/server_state.h"
#include "platform/clock.h"

namespace kv {
namespace {
thread_local TRANSDATA* t_current = nullptr;
AnswerDecider g_decider = nullptr;  // written once at start-up, before any thread

using P = ConnPhase;
// Row: the phase left; column: the phase entered (the enum's order).
constexpr bool kSteps[kConnPhaseCount][kConnPhaseCount] = {
    //            arriving kept   place  filter sending closing
    /* arriving */ {false, false, true, true, false, true},
    /* kept     */ {true, false, true, true, false, true},
    /* place    */ {false, false, false, true, false, true},
    /* filter   */ {false, true, false, false, true, true},
    /* sending  */ {false, false, false, false, false, true},
    /* closing  */ {false, false, false, false, false, false},
};
// A count of its own: Relaxed.
Relaxed<uint32_t> g_phase_strays{0};
}  // namespace

// Values outside the enum, as a cast could produce, are refused before they can index kSteps.
// Staying put passes without the table, so kClosing to kClosing is allowed although its row is all
// false, while kKeptWaiting to kSending is refused.
bool phase_step_allowed(ConnPhase from, ConnPhase to) {
  const int f = int(from), n = int(to);
  if (f < 0 || f >= kConnPhaseCount || n < 0 || n >= kConnPhaseCount) return false;
  return from == to || kSteps[f][n];
}

const char* phase_name(ConnPhase phase) {
  switch (phase) {
    case P::kArriving: return "arriving";
    case P::kKeptWaiting: return "kept-waiting";
    case P::kWaitingForPlace: return "waiting-for-place";
    case P::kInFilter: return "in-filter";
    case P::kSending: return "sending";
    case P::kClosing: return "closing";
  }
  return "?";
}

uint32_t phase_strays() { return g_phase_strays; }

void enter_phase(TRANSDATA* t, ConnPhase to) {
  const ConnPhase from = t->watch.phase.get();
  // Re-entering the current phase leaves no second entry in the trail.
  if (from == to) return;
  // Where assert is compiled out, a step outside the table is counted and then taken all the same,
  // so the phase and the trail show where the connection really went.
  if (!phase_step_allowed(from, to)) {
    g_phase_strays.add(1);
    assert(!"a connection's phase took a step the table does not allow");
  }
  // From the initial trail 0x1 (kArriving), entering kInFilter gives 0x14 and then kKeptWaiting
  // gives 0x142.
  t->phase_trail = (t->phase_trail << 4) | (uint32_t(to) + 1);
  t->watch.phase = to;
}

void install_answer_decider(AnswerDecider decide) { g_decider = decide; }

Framing answer_framing(TRANSDATA* t) {
  RequestState& r = t->request;
  // The decider returns nothing; the return below reads what it stored in the request. Once
  // decided, the framing stays for later calls until reset_for_next_request replaces the request.
  if (r.framing == Framing::kUndecided) {
    if (g_decider != nullptr)
      g_decider(t);
    else
      r.framing = framing_without_header(g_server.http, r.text_mode);
  }
  return r.framing;
}

std::unique_ptr<TRANSDATA> make_transaction() {
  try {
    return std::make_unique<TRANSDATA>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

TRANSDATA* current_transaction() { return t_current; }
void set_current_transaction(TRANSDATA* t) { t_current = t; }

int32_t elapsed_ms(TRANSDATA* t) {
  // The unsigned difference survives a wrap of the 32-bit clock: accepted at 0xFFFFFF00 and read
  // at 0x100, it gives 512.
  int32_t d = int32_t(clock_ms() - t->accept_ms);
  // A reading below the last one returned is replaced by it: after 500, a reading of 480 gives 500
  // again.
  if (t->elapsed_ms_last > d) d = t->elapsed_ms_last;
  t->elapsed_ms_last = d;
  return d;
}

const char* close_reason_text(CloseReason reason) {
  switch (reason) {
    case CloseReason::kNone: return "none";
    case CloseReason::kCloseCommand: return "CLOSE";
    case CloseReason::kNowait: return "NOWAIT";
    case CloseReason::kSendFailed: return "a send failed";
    case CloseReason::kFileShort: return "the file came short";
    case CloseReason::kServerClosing: return "the server closes";
    case CloseReason::kDraining: return "the server drains";
    case CloseReason::kBodyUnread: return "the request body was left unread";
    case CloseReason::kBodyRefused: return "the request body was refused";
    case CloseReason::kBodyFraming: return "the request body was framed two ways";
    case CloseReason::kHalt: return "the transaction halted";
    case CloseReason::kEarlyAnswer: return "the server answered before the filter";
    case CloseReason::kRefused: return "the request was refused";
    case CloseReason::kHealthAnswer: return "a health answer";
    case CloseReason::kNotCompleted: return "nothing completed the answer";
    case CloseReason::kCut: return "the answer was cut";
  }
  return "none";
}

void next_request_begun(TRANSDATA* t) {
  t->watch.request_since = clock_seconds();
  // Copied from the stored value instead of a second clock read, so both limits start from the
  // same second. Both are set before enter_phase stores the phase.
  t->watch.request_began = t->watch.request_since.get();
  enter_phase(t, ConnPhase::kArriving);
}

void reset_for_next_request(TRANSDATA* t) {
  const int32_t start = elapsed_ms(t);
  // The request's clock read marks the start of the wait too: a kept
  // answer's path takes no other.
  t->watch.wait_began_ms = t->accept_ms + uint32_t(start);
  // Must follow the store of wait_began_ms, which this flag publishes to the threads that read it.
  t->watch.awaiting_request = 1;
  enter_phase(t, ConnPhase::kKeptWaiting);  // publishes wait_began_ms too
  // Frees the last request's body decoder and texts and makes framing and fate undecided again.
  // The start time is therefore held in a local and stored afterwards.
  t->request = RequestState{};
  t->request.request_start_ms = start;
}

}  // namespace kv
