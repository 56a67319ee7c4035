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
#include "platform/memory.h"
#include "platform/service_notify.h"
#include "server/run_thread.h"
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
  // What ending threads gave up while another was giving memory back.
  release_wanted_memory();
  int looked = watch_list_scan(now);
  if (g_settings.diag && looked > 0) console_printf("Watchdog checked %d\n", looked);
}

namespace {

// Tells the service manager's watchdog that the server is alive (ping), and
// how it stands, while it serves: from this thread, so a Watchdog stuck in
// its cycle stops telling.
void keep_alive(bool ping) {
  if (!g_listening || g_server.closing) return;
  if (ping) notify_watchdog();
  notify_serving_status();
}

// Sleeps ms, telling the manager every ping_ms (0: not at all) meanwhile.
void sleep_telling(uint32_t ms, uint32_t ping_ms) {
  while (ping_ms != 0 && ms > ping_ms) {
    sleep_ms(ping_ms);
    ms -= ping_ms;
    keep_alive(true);
  }
  sleep_ms(ms);
}

}  // namespace

uint32_t keep_alive_interval_ms(uint64_t watchdog_usec) {
  if (watchdog_usec == 0) return 0;
  // Well inside half the manager's period, however late a sleep wakes.
  uint64_t ms = watchdog_usec * 45 / 100 / 1000;
  return uint32_t(ms < 10 ? 10 : ms > 60000 ? 60000 : ms);
}

void watchdog_thread_main(void*) {
  WatchdogState s;
  s.previous = clock_seconds();
  const uint32_t ping_ms = keep_alive_interval_ms(watchdog_period_usec());
  keep_alive(ping_ms != 0);
  for (;;) {
    int period = watchdog_period();
    sleep_telling(uint32_t(period) * 1000u, ping_ms);
    watchdog_cycle(&s, period);
    keep_alive(ping_ms != 0);
  }
}

}  // namespace kv
