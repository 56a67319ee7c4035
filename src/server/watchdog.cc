// The watch list and halting. The Watchdog thread that scans the list is
// started by the main thread.
#include "server/watchdog.h"

#include <mutex>
#include <new>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "control/settings.h"
#include "net/connection.h"
#include "platform/console.h"
#include "rexx/variables.h"
#include "server/run_thread.h"
#include "server/saved_settings.h"
#include "platform/clock.h"
#include "server/server.h"

namespace kv {
namespace {

struct WatchEntry {
  WatchEntry* next;
  TRANSDATA* transaction;
  uint32_t number;
  uint32_t progress;
  time_t start;
  time_t last_progress;
};

std::mutex g_watch_lock;  // taken before the server lock, never after it
WatchEntry* g_watch_list = nullptr;
thread_local TRANSDATA* t_current = nullptr;

}  // namespace

TRANSDATA* current_transaction() { return t_current; }

void clear_current_transaction() { t_current = nullptr; }

void watch_transaction(TRANSDATA* t, bool add) {
  t_current = t;
  std::lock_guard<std::mutex> g(g_watch_lock);
  if (add) {
    time_t now = clock_seconds();
    auto* e = new (std::nothrow)
        WatchEntry{g_watch_list, t, t->transaction_number, t->bytes_read + t->bytes_sent, now, now};
    if (e == nullptr) {
      report_fatal_failure("Unable to allocate storage for Watchdog");
      return;
    }
    g_watch_list = e;
    return;
  }
  for (WatchEntry** p = &g_watch_list; *p != nullptr; p = &(*p)->next) {
    if ((*p)->number == t->transaction_number) {
      WatchEntry* e = *p;
      *p = e->next;
      delete e;
      return;
    }
  }
}

int32_t halt_transaction(TRANSDATA* t, int32_t code, int32_t amount) {
  {
    std::lock_guard<std::mutex> g(g_server.lock);
    t->halt_code = code;
    t->halt_amount = amount;
    t->halted = 1;
  }
  net_abort(t);
  if (t->thread_known) halt_filter(g_server.pid, t->response_thread);
  return code;
}

int watchdog_period() {
  uint32_t inactive = g_settings.limittimeinactive;
  uint32_t period = inactive != 0 ? inactive : g_settings.limittimetotal.get();
  period = uint32_t((uint64_t(period) + 1) / 2);
  if (period == 0 || period > 5) period = 5;
  return int(period);
}

void watchdog_cycle(WatchdogState* s, int period) {
  time_t now = clock_seconds();
  long drift = long(now - s->previous - period);
  if (drift > 10 || drift < -10) {
    now = setup_time_zone();
    if (auditing_on()) audit_write("D 0 Clock adjustment detected [%lds]", drift);
  }
  s->previous = now;
  if (++s->cycles >= 9 && g_settings.changed) {
    g_settings.changed = 0;
    s->cycles = 0;
    save_settings();
  }
  {
    std::lock_guard<std::mutex> g(g_server.lock);
    int32_t transactions = g_stats.transactions;
    if (g_stats.clients == 0 && transactions == s->seen) g_filter_check = 1;
    s->seen = transactions;
  }
  audit_flush();
  uint32_t total_limit = g_settings.limittimetotal, inactive_limit = g_settings.limittimeinactive,
           wait_limit = g_settings.limittimewait;
  if (total_limit == 0 && inactive_limit == 0 && wait_limit == 0) return;
  int looked = 0;
  {
    std::lock_guard<std::mutex> g(g_watch_lock);
    for (WatchEntry** p = &g_watch_list; *p != nullptr;) {
      WatchEntry* e = *p;
      TRANSDATA* t = e->transaction;
      looked++;
      long inactive = 0;
      if (inactive_limit != 0) {
        uint32_t progress;
        {
          std::lock_guard<std::mutex> sg(g_server.lock);
          progress = t->bytes_read + t->bytes_sent;
        }
        if (progress != e->progress) {
          e->progress = progress;
          e->last_progress = now;
        } else {
          inactive = long(now - e->last_progress);
          if (inactive < 0) inactive = 0;
        }
      }
      long total = 0;
      if (total_limit != 0) {
        total = long(now - e->start);
        if (total < 0) total = 0;
      }
      bool waiting = t->awaiting_request;
      bool over = (total_limit != 0 && total > long(total_limit)) ||
                  (inactive_limit != 0 && inactive > long(inactive_limit)) ||
                  (inactive_limit != 0 && waiting && inactive > long(wait_limit));
      if (!over) {
        p = &e->next;
        continue;
      }
      if (g_settings.diag)
        console_printf("%d: Watchdog closing transaction\n", int(e->number));
      if (inactive_limit != 0 && inactive > long(inactive_limit))
        halt_transaction(t, -1, int32_t(inactive));
      else if (inactive_limit != 0 && waiting && inactive > long(wait_limit))
        halt_transaction(t, -97, int32_t(inactive));
      else
        halt_transaction(t, -2, int32_t(total));
      *p = e->next;
      delete e;
    }
  }
  if (g_settings.diag && looked > 0) console_printf("Watchdog checked %d\n", looked);
}

void watchdog_thread_main(void*) {
  WatchdogState s;
  s.previous = clock_seconds();
  for (;;) {
    int period = watchdog_period();
    sleep_ms(uint32_t(period) * 1000u);
    watchdog_cycle(&s, period);
  }
}

}  // namespace kv
