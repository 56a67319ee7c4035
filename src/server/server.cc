// Process-wide server state, the fatal failure report, the file-handle budget
// and the time-zone set-up.
#include "server/server.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace kv {

// Holds the one state object the server's threads share. A fatal report records the first failure,
// closes the audit file and raises the closing flag; the handle budget check uses that same path
// for a bad count. The time-zone set-up can run again later, when the Watchdog sees the clock
// jump.
ServerState g_server;

void report_fatal_failure(const char* fmt, ...) {
  // The exchange lets one caller through, so failure_text has a single writer even when threads
  // fail together.
  if (g_server.fatal.exchange(1) != 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Cuts the message to 355 characters, so that with its terminator it fits the 356 bytes of
  // failure_text.
  text[355] = '\0';
  size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
  std::memcpy(g_server.failure_text, text, len + 1);
  // Off the console, but a person at a terminal should see why nothing serves.
  console_error("%s: %s\n", kProgramWord, g_server.failure_text);
  if (g_settings.auditfail)
    audit_write("F %d %s", int(g_stats.transactions), g_server.failure_text);
  if (g_settings.auditinfo) reset_statistics("bytes");
  audit_close();
  g_server.closing = 1;
}

int new_files_per(int n) {
  if (n < 1 || n > 100) {
    report_fatal_failure("Bad value to NewFilesPer: %d", n);
    return -1;
  }
  // With n = 3 and 100 clients this asks for 4 * 100 + 5 = 405 handles.
  long needed = long(n + 1) * long(g_settings.limitclients) + 5;
  if (needed > g_server.file_budget) {
    int want = needed > 0x7fffffffL ? 0x7fffffff : int(needed);
    g_server.file_budget = raise_open_file_limit(want);
  }
  return 0;
}

time_t setup_time_zone() {
  const char* tz = std::getenv("TZ");
  bool blank = true;
  for (const char* p = tz; p != nullptr && *p; p++) blank = blank && *p == ' ';
  if (tz == nullptr || blank) {
    g_server.gmt_available = 0;
    g_server.gmt_offset = 0;
    return clock_seconds();
  }
  g_server.gmt_available = 1;
  clock_reload_zone();
  time_t now = clock_seconds();
  // Reading the GMT fields as local time shifts them by the zone: one hour ahead of GMT gives
  // 3600.
  g_server.gmt_offset = long(now - clock_from_local(clock_gmt(now)));
  return now;
}

}  // namespace kv
