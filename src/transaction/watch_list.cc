// The watch list of running transactions and halting one from outside.
#include "transaction/watch_list.h"

#include <forward_list>
#include <new>

#include "audit/failure.h"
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

struct WatchEntry {
  TRANSDATA* transaction;
  uint32_t number;
  uint64_t progress;
  time_t last_progress;
};

// Taken before the server lock, never after it (base/lock_order.h).
Mutex g_watch_lock ACQUIRED_BEFORE(g_server.lock);
// Newest first, as the Watchdog walks it. The entries are the list's own.
std::forward_list<WatchEntry> g_watch_list GUARDED_BY(g_watch_lock);

}  // namespace

void watch_transaction(TRANSDATA* t, bool add) {
  set_current_transaction(t);
  if (add) {
    watch_new_transaction(t);
    return;
  }
  MutexLock g(g_watch_lock);
  for (auto before = g_watch_list.before_begin(), e = g_watch_list.begin();
       e != g_watch_list.end(); before = e++) {
    if (e->number == t->transaction_number) {
      g_watch_list.erase_after(before);
      return;
    }
  }
}

void watch_new_transaction(TRANSDATA* t) {
  MutexLock g(g_watch_lock);
  time_t now = clock_seconds();
  if (t->watch.request_began == 0) t->watch.request_began = now;
  try {
    g_watch_list.push_front(WatchEntry{t, t->transaction_number,
                                       t->watch.bytes_read + t->watch.bytes_sent, now});
  } catch (const std::bad_alloc&) {
    report_fatal_failure("Unable to allocate storage for Watchdog");
  }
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
  MutexLock g(g_watch_lock);
  for (auto before = g_watch_list.before_begin(), e = g_watch_list.begin();
       e != g_watch_list.end();) {
    const TransactionWatch& w = e->transaction->watch;
    if (!w.awaiting_request && !w.arriving) {
      before = e++;
      continue;
    }
    long waited = long(now - e->last_progress);
    halt_transaction(e->transaction, kRcHaltWaiting, int32_t(waited < 0 ? 0 : waited));
    e = g_watch_list.erase_after(before);
  }
}

int watch_list_scan(time_t now) {
  uint32_t total_limit = g_settings.limittimetotal, inactive_limit = g_settings.limittimeinactive;
  // A kept connection waits for its next request this long.
  const long keep_wait = g_settings.limittimewait > 0 ? long(g_settings.limittimewait) : kKeepWaitDefault;
  int looked = 0;
  {
    MutexLock g(g_watch_lock);
    for (auto before = g_watch_list.before_begin(), e = g_watch_list.begin();
         e != g_watch_list.end();) {
      TRANSDATA* t = e->transaction;
      looked++;
      // The counts are atomics of their own: no lock needed to read them.
      long inactive = 0;
      const uint64_t progress = t->watch.bytes_read + t->watch.bytes_sent;
      if (progress != e->progress) {
        e->progress = progress;
        e->last_progress = now;
      } else {
        inactive = long(now - e->last_progress);
        if (inactive < 0) inactive = 0;
      }
      // Until a byte of a further request has come, a kept connection is
      // waiting: only the keep-alive wait ends it, without a record.
      const time_t since = t->watch.request_since;
      const bool waiting = t->watch.awaiting_request && since == 0;
      int32_t code = 0, amount = 0;
      if (waiting) {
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
        before = e++;
        continue;
      }
      if (g_settings.diag)
        console_printf("%d: Watchdog closing transaction\n", int(e->number));
      halt_transaction(t, code, amount);
      e = g_watch_list.erase_after(before);
    }
  }
  return looked;
}

}  // namespace kv
