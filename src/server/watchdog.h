// The Watchdog thread, which wakes every one to five seconds to flush the
// audit file, save changed settings, notice clock jumps and halt the
// transactions on the watch list that are over their time limits.
#pragma once

#include <cstdint>
#include <ctime>

namespace kv {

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
// How often the Watchdog tells the service manager it is alive, for the
// manager's watchdog period (WATCHDOG_USEC); 0 for none.
uint32_t keep_alive_interval_ms(uint64_t watchdog_usec);
void watchdog_cycle(WatchdogState* s, int period);

}  // namespace kv
