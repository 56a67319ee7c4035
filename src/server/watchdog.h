// The Watchdog thread, which wakes every one to five seconds to flush the
// audit file, save changed settings, notice clock jumps and halt the
// transactions on the watch list that are over their time limits.
#pragma once

#include <cstdint>
#include <ctime>

namespace kv {

// The Watchdog thread's entry point (its argument is unused).
void watchdog_thread_main(void*);

// Asks the Watchdog for a reload (SIGUSR1): it wakes at once, reads the
// filter in force again whether it changed or not, and empties the file
// cache; a console line says what came of it. Transactions that run keep
// the filter they began with. Any thread; returns at once.
void request_reload();

// Called on the Watchdog thread around every reload that request_reload
// asked for: kBegins before the filter is read, kEnds after, whatever came
// of it (the service manager is told RELOADING=1 and READY=1 there). Set it
// before the Watchdog starts.
enum class ReloadStage { kBegins, kEnds };
using ReloadHook = void (*)(ReloadStage);
void set_reload_hook(ReloadHook hook);

// The reload itself and the filter check of every cycle (exposed for tests).
void reload_filter();
void check_filter();

// One Watchdog cycle after sleeping period seconds (exposed for tests, which
// shift the platform clock to make it see a jump).
struct WatchdogState {
  time_t previous = 0;
  int cycles = 0;
  // In how many milliseconds after the cycle's scan a kept connection's wait
  // is due (the scan's answer); the sleep scans again then. The first sleep
  // scans at once, to learn it.
  uint32_t wait_due_ms = 0;
};
int watchdog_period();
// How often the Watchdog tells the service manager it is alive, for the
// manager's watchdog period (WATCHDOG_USEC); 0 for none.
uint32_t keep_alive_interval_ms(uint64_t watchdog_usec);
void watchdog_cycle(WatchdogState* s, int period);

}  // namespace kv
