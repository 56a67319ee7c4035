// The watch list of running transactions and halting one from outside.
#include "transaction/watch_list.h"

#include "base/result_codes.h"
#include "base/server_state.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/mutex.h"
#include "rexx/variables.h"

namespace kv {
namespace {

// Taken before the server lock, never after it (base/lock_order.h).
Mutex g_watch_lock ACQUIRED_BEFORE(g_server.lock);
// Newest first, as the Watchdog walks it, linked through each transaction's
// watch.link: a transaction is added and removed in constant time, with no
// storage of its own.
TRANSDATA* g_newest GUARDED_BY(g_watch_lock) = nullptr;

void link_newest(TRANSDATA* t, time_t now) REQUIRES(g_watch_lock) {
  TransactionWatch::WatchLink& l = t->watch.link;
  if (l.listed) return;
  l.listed = true;
  l.newer = nullptr;
  l.older = g_newest;
  if (g_newest != nullptr) g_newest->watch.link.newer = t;
  g_newest = t;
  l.progress = t->watch.bytes_read + t->watch.bytes_sent;
  l.last_progress = now;
}

// Takes t off the list (nothing when it is not on it); returns the next
// older transaction, where a walk goes on.
TRANSDATA* unlink(TRANSDATA* t) REQUIRES(g_watch_lock) {
  TransactionWatch::WatchLink& l = t->watch.link;
  TRANSDATA* older = l.older;
  if (!l.listed) return older;
  if (l.newer != nullptr)
    l.newer->watch.link.older = older;
  else
    g_newest = older;
  if (older != nullptr) older->watch.link.newer = l.newer;
  l.newer = l.older = nullptr;
  l.listed = false;
  return older;
}

// Milliseconds since t began waiting for its next request at now_ms; 0 for a
// wait that began after now_ms was read.
uint32_t waited_ms(const TRANSDATA* t, uint32_t now_ms) {
  const int32_t waited = int32_t(now_ms - t->watch.wait_began_ms);
  return waited < 0 ? 0 : uint32_t(waited);
}

}  // namespace

void watch_transaction(TRANSDATA* t, bool add) {
  set_current_transaction(t);
  if (add) {
    watch_new_transaction(t);
    return;
  }
  MutexLock g(g_watch_lock);
  unlink(t);
}

void watch_new_transaction(TRANSDATA* t) {
  MutexLock g(g_watch_lock);
  time_t now = clock_seconds();
  if (t->watch.request_began == 0) t->watch.request_began = now;
  link_newest(t, now);
}

int32_t halt_transaction(TRANSDATA* t, int32_t code, int32_t amount) {
  {
    MutexLock g(g_server.lock);
    // The first halt's code and amount stand: once halted is set the owner
    // may be reading them (a transaction that halted itself at a read limit
    // can still be halted by the Watchdog).
    if (!t->watch.halted) {
      t->watch.halt_code = code;
      t->watch.halt_amount = amount;
      t->watch.halted = 1;  // the release that publishes the two above
    }
  }
  net_abort(t);
  // response_thread serves t only while thread_known is set; the thread
  // clears it under the server lock before it parks t or serves another
  // connection, so the signal never reaches a thread that has moved on.
  MutexLock g(g_server.lock);
  if (t->watch.thread_known)
    halt_filter(t->watch.response_thread, t->transaction_number);
  return code;
}

void end_waiting_transactions() {
  time_t now = clock_seconds();
  const uint32_t now_ms = clock_ms();
  MutexLock g(g_watch_lock);
  for (TRANSDATA* t = g_newest; t != nullptr;) {
    const TransactionWatch& w = t->watch;
    const ConnPhase phase = w.phase;
    if (phase != ConnPhase::kArriving && phase != ConnPhase::kKeptWaiting) {
      t = w.link.older;
      continue;
    }
    // A kept connection counts its wait from its answer's end, also once
    // its next request has begun to arrive.
    const bool waiting = w.awaiting_request;
    long waited = waiting ? long(waited_ms(t, now_ms) / 1000) : long(now - w.link.last_progress);
    halt_transaction(t, kRcHaltWaiting, int32_t(waited < 0 ? 0 : waited));
    t = unlink(t);
  }
}

void end_kept_connections() {
  const uint32_t now_ms = clock_ms();
  MutexLock g(g_watch_lock);
  for (TRANSDATA* t = g_newest; t != nullptr;) {
    const TransactionWatch& w = t->watch;
    if (w.phase != ConnPhase::kKeptWaiting) {
      t = w.link.older;
      continue;
    }
    const long waited = long(waited_ms(t, now_ms) / 1000);
    halt_transaction(t, kRcHaltWaiting, int32_t(waited < 0 ? 0 : waited));
    t = unlink(t);
  }
}

int watch_list_scan(time_t now, uint32_t* wait_due_ms) {
  uint32_t total_limit = g_settings.limittimetotal, inactive_limit = g_settings.limittimeinactive;
  // A kept connection waits for its next request this long.
  const long keep_wait = g_settings.limittimewait > 0 ? long(g_settings.limittimewait) : kKeepWaitDefault;
  const bool wait_in_ms = keep_wait <= kWaitCountedInMsMax;
  const uint32_t keep_wait_ms = wait_in_ms ? uint32_t(keep_wait) * 1000u : UINT32_MAX - 1;
  // One clock read for the scan; a wait that begins after it ends no sooner
  // than a whole keep-alive wait from now.
  const uint32_t now_ms = clock_ms();
  uint32_t due_ms = keep_wait_ms;
  int looked = 0;
  {
    MutexLock g(g_watch_lock);
    for (TRANSDATA* t = g_newest; t != nullptr;) {
      TransactionWatch::WatchLink& e = t->watch.link;
      looked++;
      // The counts are atomics of their own: no lock needed to read them.
      long inactive = 0;
      const uint64_t progress = t->watch.bytes_read + t->watch.bytes_sent;
      if (progress != e.progress) {
        e.progress = progress;
        e.last_progress = now;
      } else {
        inactive = long(now - e.last_progress);
        if (inactive < 0) inactive = 0;
      }
      // Until a byte of a further request has come, a kept connection is
      // waiting: only the keep-alive wait ends it, without a record.
      const time_t since = t->watch.request_since;
      const bool waiting = t->watch.phase == ConnPhase::kKeptWaiting;
      int32_t code = 0, amount = 0;
      if (waiting && wait_in_ms) {
        // Past the wait by a whole millisecond of the clock: never before
        // it, however the two clock reads fell within their milliseconds.
        const uint32_t waited = waited_ms(t, now_ms);
        if (waited > keep_wait_ms)
          code = kRcHaltWaiting, amount = int32_t(waited / 1000);
        else if (keep_wait_ms - waited + 1 < due_ms)
          due_ms = keep_wait_ms - waited + 1;
      } else if (waiting) {
        if (inactive > keep_wait) code = kRcHaltWaiting, amount = int32_t(inactive);
      } else {
        // A request must arrive whole within LIMITTIMEINACTIVE, however it
        // trickles in; its total time counts from its own beginning.
        if (inactive_limit != 0 && since != 0 && long(now - since) > inactive)
          inactive = long(now - since);
        long total = long(now - t->watch.request_began);
        if (total < 0) total = 0;
        if (inactive_limit != 0 && inactive > long(inactive_limit))
          code = kRcHaltInactive, amount = int32_t(inactive);
        else if (total_limit != 0 && total > long(total_limit))
          code = kRcHaltTotal, amount = int32_t(total);
      }
      if (code == 0) {
        t = e.older;
        continue;
      }
      if (g_settings.diag)
        console_printf("%d: Watchdog closing transaction\n", int(t->transaction_number));
      halt_transaction(t, code, amount);
      t = unlink(t);
    }
  }
  if (wait_due_ms != nullptr) *wait_due_ms = due_ms;
  return looked;
}

}  // namespace kv
