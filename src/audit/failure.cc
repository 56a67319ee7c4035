// The fatal failure report and the file-handle budget.
#include "audit/failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "base/server_state.h"
#include "base/settings.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/service_notify.h"

namespace kv {

void report_fatal_failure(const char* fmt, ...) {
  if (g_server.fatal.exchange(1) != 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  text[355] = '\0';
  size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
  std::memcpy(g_server.failure_text, text, len + 1);
  // Off the console, but a person at a terminal should see why nothing serves.
  console_error("%s: %s\n", kProgramWord, g_server.failure_text);
  if (g_settings.auditfail)
    audit_write("F %d %s", int(g_stats.transactions), g_server.failure_text);
  if (g_settings.auditinfo) reset_statistics("bytes");
  std::string status = std::string("stopped by a fatal failure: ") + g_server.failure_text;
  notify_status(status.c_str());
  g_server.main_wake.set();
  // Last: a thread that sees the flag sees the report whole.
  g_server.closing = 1;
}

void explain_failure(const std::string& what, const std::string& why) {
  console_error("kelvane: %s: %s (kelvane --help shows the command line)\n", what.c_str(),
                why.c_str());
}

int new_files_per(int n) {
  if (n < 1 || n > 100) {
    report_fatal_failure("Bad value to NewFilesPer: %d", n);
    return kOpFailed;
  }
  // With n = 2 and limitclients = 100 this is 3 * 100 + 5 = 305 handles.
  long needed = long(n + 1) * long(g_settings.limitclients) + 5;
  if (needed > g_server.file_budget) {
    int want = needed > 0x7fffffffL ? 0x7fffffff : int(needed);
    g_server.file_budget = raise_open_file_limit(want);
  }
  return 0;
}

}  // namespace kv
