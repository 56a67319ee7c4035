// The watch list and halting. The Watchdog thread that scans the list is
// started by the main thread.
#include "server/watchdog.h"

#include <mutex>
#include <new>

#include "net/connection.h"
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
  return code;
}

}  // namespace kv
