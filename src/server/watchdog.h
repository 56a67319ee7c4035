// The watch list of running transactions, the calling thread's current
// transaction, and halting a transaction from outside.
#pragma once

#include <cstdint>
#include <ctime>

#include "transaction/transdata.h"

namespace kv {

// Makes t the calling thread's current transaction, then adds it to the watch
// list (add) or removes its entry (!add).
void watch_transaction(TRANSDATA* t, bool add);

// The calling thread's current transaction, or null.
TRANSDATA* current_transaction();
// Forgets the calling thread's current transaction (between connections).
void clear_current_transaction();

// The Watchdog thread's entry point (its argument is unused).
void watchdog_thread_main(void*);

// One Watchdog cycle after sleeping period seconds (exposed for tests, which
// shift the platform clock to make it see a jump).
struct WatchdogState {
  time_t previous = 0;
  int32_t seen = 0;
  int cycles = 0;
};
int watchdog_period();
void watchdog_cycle(WatchdogState* s, int period);

// Ends t from outside: the halt fields under the server lock, the socket shut
// down, the filter asked to halt. Returns code.
int32_t halt_transaction(TRANSDATA* t, int32_t code, int32_t amount);

}  // namespace kv
