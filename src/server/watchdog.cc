// The Watchdog thread: its cycle flushes the audit file, saves changed
// settings, notices clock jumps, checks the filter file and has the watch
// list scanned for transactions over their limits; a reload wakes it.
#include "server/watchdog.h"

#include <atomic>
#include <chrono>
#include <string>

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
#include "server/tls_setup.h"
#include "base/server_state.h"
#include "platform/mutex.h"
#include "rexx/filter_host.h"
#include "transaction/file_cache.h"
#include "transaction/watch_list.h"

namespace kv {
namespace {

// The Watchdog's sleep, which a reload ends early. A leaf lock.
Mutex g_wake_lock;
CondVar g_wake;
bool g_reload_asked GUARDED_BY(g_wake_lock) = false;

// Set by the service layer before the Watchdog starts; a plain pointer the
// Watchdog reads, publishing nothing else.
std::atomic<ReloadHook> g_reload_hook{nullptr};

// Sleeps until deadline, or until a reload is asked for: true then.
bool watchdog_sleep(std::chrono::steady_clock::time_point deadline) {
  MutexLock g(g_wake_lock);
  while (!g_reload_asked)
    if (!g_wake.wait_until(g_wake_lock, deadline)) break;
  const bool asked = g_reload_asked;
  g_reload_asked = false;
  return asked;
}

}  // namespace

void request_reload() {
  MutexLock g(g_wake_lock);
  g_reload_asked = true;
  g_wake.notify_one();
}

void set_reload_hook(ReloadHook hook) { g_reload_hook.store(hook); }

void check_filter() {
  FilterCheck c = check_filter_cache(filter_head_path());
  // Answers kept for the old filter no longer hold.
  if (c.outcome == FilterCheck::kLoaded) file_cache_clear();
  report_filter_check(c);
}

void reload_filter() {
  ReloadHook hook = g_reload_hook.load();
  if (hook != nullptr) hook(ReloadStage::kBegins);
  const std::string path = filter_head_path();
  FilterCheck c = check_filter_cache(path, true);
  file_cache_clear();
  tls_reload();
  if (c.outcome == FilterCheck::kRefused || c.outcome == FilterCheck::kUnreadable) {
    report_filter_check(c);
  } else {
    const char* name = filter_file_name(path);
    const bool loaded = c.outcome == FilterCheck::kLoaded;
    console_printf("Reload: filter '%s' %s, file cache emptied\n", name,
                   loaded ? "read again" : "could not be read whole (read again at the next check)");
    if (g_settings.auditinfo)
      audit_write("I 0 Reload: filter '%s' %s, file cache emptied", name,
                  loaded ? "read again" : "not read");
  }
  if (hook != nullptr) hook(ReloadStage::kEnds);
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
  // Taken in one step: a mark set while the save runs stays for the next one.
  if (++s->cycles >= 9 && g_settings.changed.exchange(0) != 0) {
    s->cycles = 0;
    save_settings();
  }
  // Every cycle, busy or not: a transaction holds the filter it began with,
  // so a new one never frees what a running filter uses.
  check_filter();
  tls_rotate_keys();
  audit_flush();
  // What ending threads gave up while another was giving memory back.
  release_wanted_memory();
  int looked = watch_list_scan(now, &s->wait_due_ms);
  if (g_settings.diag && looked > 0) console_printf("Watchdog checked %d\n", looked);
}

namespace {

// Tells the service manager's watchdog that the server is alive (ping), and
// how it stands, while it serves: from this thread, so a Watchdog stuck in
// its cycle stops telling.
void keep_alive(bool ping) {
  if (!g_listening || g_server.closing) return;
  if (ping) notify_watchdog();
  // A drain tells the manager its own status line.
  if (!g_server.draining) notify_serving_status();
}

// Sleeps ms, telling the manager every ping_ms (0: not at all) meanwhile;
// a reload asked for meanwhile is done at once, the watch list is scanned
// again whenever a kept connection's wait is due (in wait_due_ms, then as
// each scan says, never sooner than kWaitScanGapMs after the last), and the
// cycle's own work waits for the rest of its period.
void sleep_telling(uint32_t ms, uint32_t ping_ms, uint32_t wait_due_ms) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto deadline = Clock::now() + milliseconds(ms);
  auto ping_at = Clock::now() + milliseconds(ping_ms);
  // Past the deadline the cycle's own scan comes first.
  auto scan_at = wait_due_ms < ms ? Clock::now() + milliseconds(wait_due_ms) : deadline;
  for (;;) {
    auto wake = ping_ms != 0 && ping_at < deadline ? ping_at : deadline;
    if (scan_at < wake) wake = scan_at;
    if (watchdog_sleep(wake)) {
      reload_filter();
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) return;
    if (now >= scan_at) {
      uint32_t due = 0;
      watch_list_scan(clock_seconds(), &due);
      scan_at = Clock::now() + milliseconds(due > kWaitScanGapMs ? due : kWaitScanGapMs);
    }
    if (ping_ms != 0 && now >= ping_at) {
      keep_alive(true);
      ping_at = Clock::now() + milliseconds(ping_ms);
    }
  }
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
    sleep_telling(uint32_t(period) * 1000u, ping_ms, s.wait_due_ms);
    watchdog_cycle(&s, period);
    keep_alive(ping_ms != 0);
  }
}

}  // namespace kv
