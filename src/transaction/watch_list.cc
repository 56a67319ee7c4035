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
  time_t start;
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
  try {
    g_watch_list.push_front(WatchEntry{t, t->transaction_number,
                                       t->watch.bytes_read + t->watch.bytes_sent, now, now});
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
    if (!e->transaction->watch.awaiting_request) {
      before = e++;
      continue;
    }
    long waited = long(now - e->last_progress);
    halt_transaction(e->transaction, kRcHaltWaiting, int32_t(waited < 0 ? 0 : waited));
    e = g_watch_list.erase_after(before);
  }
}

int watch_list_scan(time_t now) {
  uint32_t total_limit = g_settings.limittimetotal, inactive_limit = g_settings.limittimeinactive,
           wait_limit = g_settings.limittimewait;
  if (total_limit == 0 && inactive_limit == 0 && wait_limit == 0) return 0;
  int looked = 0;
  {
    MutexLock g(g_watch_lock);
    for (auto before = g_watch_list.before_begin(), e = g_watch_list.begin();
         e != g_watch_list.end();) {
      TRANSDATA* t = e->transaction;
      looked++;
      long inactive = 0;
      if (inactive_limit != 0) {
        // The counts are atomics of their own: no lock needed to read them.
        const uint64_t progress = t->watch.bytes_read + t->watch.bytes_sent;
        if (progress != e->progress) {
          e->progress = progress;
          e->last_progress = now;
        } else {
          inactive = long(now - e->last_progress);
          if (inactive < 0) inactive = 0;
        }
      }
      // A request must arrive whole within LIMITTIMEINACTIVE, however it
      // trickles in; until a byte of a further request has come, a kept
      // connection is waiting (LIMITTIMEWAIT).
      const time_t since = t->watch.request_since;
      if (inactive_limit != 0 && since != 0 && long(now - since) > inactive)
        inactive = long(now - since);
      long total = 0;
      if (total_limit != 0) {
        total = long(now - e->start);
        if (total < 0) total = 0;
      }
      bool waiting = t->watch.awaiting_request && since == 0;
      bool over = (total_limit != 0 && total > long(total_limit)) ||
                  (inactive_limit != 0 && inactive > long(inactive_limit)) ||
                  (inactive_limit != 0 && waiting && inactive > long(wait_limit));
      if (!over) {
        before = e++;
        continue;
      }
      if (g_settings.diag)
        console_printf("%d: Watchdog closing transaction\n", int(e->number));
      if (inactive_limit != 0 && inactive > long(inactive_limit))
        halt_transaction(t, kRcHaltInactive, int32_t(inactive));
      else if (inactive_limit != 0 && waiting && inactive > long(wait_limit))
        halt_transaction(t, kRcHaltWaiting, int32_t(inactive));
      else
        halt_transaction(t, kRcHaltTotal, int32_t(total));
      e = g_watch_list.erase_after(before);
    }
  }
  return looked;
}

}  // namespace kv
