// Places under LIMITCLIENTS and the requests that wait for one.
#include "transaction/admission.h"

#include <atomic>
#include <deque>
#include <new>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/run_state.h"
#include "base/server_state.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "transaction/completion.h"
#include "transaction/early_answer.h"
#include "transaction/request.h"

namespace kv {

namespace {
// Who serves a request once its place has come: the serving layer, installed
// at start-up. Published (release) before any request waits.
std::atomic<PlacedHook> g_placed_hook{nullptr};
}  // namespace

void set_placed_hook(PlacedHook serve) { g_placed_hook.store(serve, std::memory_order_release); }

namespace {

// The waiting requests, in the order they came whole, and with CLIENTS (under
// the server lock, taken after this one) the decision of who holds a place.
Mutex g_place_lock ACQUIRED_BEFORE(g_server.lock);
std::deque<std::unique_ptr<TRANSDATA>> g_waiting GUARDED_BY(g_place_lock);
// The L record of the limit is written once until a place is taken while
// none is held. Read and written under the place lock.
bool g_limit_reported GUARDED_BY(g_place_lock) = false;

// t takes a free place (the caller has seen one).
void place(TRANSDATA* t) REQUIRES(g_place_lock, g_server.lock) {
  const uint32_t before = g_stats.clients;
  g_stats.clients = before + 1;
  if (g_stats.counts.peak_clients < g_stats.clients) g_stats.counts.peak_clients = g_stats.clients;
  t->holds_place = 1;
}

bool place_free() REQUIRES(g_server.lock) { return g_stats.clients < g_settings.limitclients; }

// t's place is given back.
void release(TRANSDATA* t) EXCLUDES(g_server.lock) {
  t->holds_place = 0;
  MutexLock g(g_server.lock);
  g_stats.clients = g_stats.clients - 1;
  if (g_stats.clients == 0) g_stats.counts.last_idle = clock_seconds();
}

// Ends a transaction that holds no place, on whichever thread gives one
// back; that thread may be serving a kept connection of its own, which stays
// its current transaction.
void end_unplaced(std::unique_ptr<TRANSDATA> t) {
  TRANSDATA* const serving = current_transaction();
  end_transaction(std::move(t));
  set_current_transaction(serving);
}

// The client gets the server's 503 and its transaction ends: no thread (or
// no memory) could take it up.
void refuse(std::unique_ptr<TRANSDATA> t) {
  take_arrived_header(t.get());
  answer_unavailable(t.get());
  end_unplaced(std::move(t));
}

}  // namespace

void admit_waiting_requests() {
  for (;;) {
    std::unique_ptr<TRANSDATA> next;
    {
      MutexLock p(g_place_lock);
      MutexLock g(g_server.lock);
      if (g_waiting.empty() || !place_free()) return;
      next = std::move(g_waiting.front());
      g_waiting.pop_front();
      // Halted while it waited: ended here, and the place goes on.
      if (!next->watch.halted) place(next.get());
    }
    if (!next->holds_place) {
      next->halt_noticed = 1;
      end_unplaced(std::move(next));
      continue;
    }
    if (PlacedHook serve = g_placed_hook.load(std::memory_order_acquire);
        serve != nullptr && serve(std::move(next)))
      continue;
    release(next.get());
    refuse(std::move(next));
  }
}

Admission take_place(TRANSDATA* t) {
  bool report = false;
  uint32_t limit = 0;
  {
    MutexLock p(g_place_lock);
    MutexLock g(g_server.lock);
    // A halt is written under the server lock: a request halted by the
    // close's sweep never takes a place after the close has counted them.
    if (t->watch.halted) return Admission::kRefused;
    // Whole: a close lets it finish instead of ending it (its phase is
    // stored under the locks a halt takes).
    if (g_waiting.empty() && place_free()) {
      enter_phase(t, ConnPhase::kInFilter);
      if (g_stats.clients == 0) g_limit_reported = false;
      place(t);
      return Admission::kPlaced;
    }
    enter_phase(t, ConnPhase::kWaitingForPlace);
    limit = g_settings.limitclients;
    report = !g_limit_reported;
    g_limit_reported = true;
  }
  if (report) {
    count_limit();
    if (g_settings.auditlimit) audit_write("L 0 Maximum clients (%d) exceeded", int(limit));
  }
  return Admission::kWait;
}

bool wait_for_place(std::unique_ptr<TRANSDATA>& t) {
  {
    MutexLock p(g_place_lock);
    MutexLock g(g_server.lock);
    // A place given back since take_place looked, with nobody before it.
    if (g_waiting.empty() && place_free()) {
      place(t.get());
      return true;
    }
    try {
      g_waiting.push_back(std::move(t));  // leaves t as it was when it throws
      return false;
    } catch (const std::bad_alloc&) {
    }
  }
  refuse(std::move(t));
  return false;
}

void give_place(TRANSDATA* t) {
  if (!t->holds_place) return;
  release(t);
  admit_waiting_requests();
  client_slot_freed();
}

uint32_t requests_waiting_for_place() {
  MutexLock p(g_place_lock);
  return uint32_t(g_waiting.size());
}

}  // namespace kv
