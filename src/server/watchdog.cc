// The Watchdog thread: its cycle flushes the audit file, saves changed
// settings, notices clock jumps and has the watch list scanned for
// transactions over their limits.
#include "server/watchdog.h"

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/run_state.h"
#include "base/settings.h"
#include "platform/console.h"
#include "control/saved_settings.h"
#include "platform/clock.h"
#include "base/server_state.h"
#include "transaction/watch_list.h"

namespace kv {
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
  // Taken in one step: a mark set while the save runs stays for the next one.
  if (++s->cycles >= 9 && g_settings.changed.exchange(0) != 0) {
    s->cycles = 0;
    save_settings();
  }
  {
    MutexLock g(g_server.lock);
    int32_t transactions = g_stats.transactions;
    if (g_stats.clients == 0 && transactions == s->seen) g_filter_check = 1;
    s->seen = transactions;
  }
  audit_flush();
  int looked = watch_list_scan(now);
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
