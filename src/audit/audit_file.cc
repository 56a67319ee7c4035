// The audit file: formatting, the pending queue and the write-through file.
#include "audit/audit_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "audit/statistics.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "server/server.h"

namespace kv {
namespace {

struct AuditState {
  std::recursive_mutex lock;
  Relaxed<uint8_t> open{0};
  File file;
  std::deque<std::string> pending;
  bool pending_flag = false;
  char last_date_key[12] = "";
  char name[16] = "";
};

AuditState& audit() {
  static AuditState s;
  return s;
}

// Lines reach the file only here. `line` may be empty (flush or close).
int queue_line(const char* line, size_t len, bool force, bool close) {
  AuditState& a = audit();
  bool alloc_failed = false, write_failed = false;
  if (len > 0) {
    if (g_settings.trace) console_printf("=> %s\n", len > 7 ? line + 7 : "");
    try {
      std::string entry(line, len);
      entry += "\r\n";
      std::lock_guard<std::recursive_mutex> g(a.lock);
      if (a.open) {
        a.pending.push_back(std::move(entry));
        a.pending_flag = true;
      }
    } catch (const std::bad_alloc&) {
      alloc_failed = true;
    }
  }
  if (!force && !close && !alloc_failed) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(a.lock);
    if (a.pending.size() >= 2) {
      try {
        size_t total = 0;
        for (auto& e : a.pending) total += e.size();
        std::string all;
        all.reserve(total);
        for (auto& e : a.pending) all += e;
        a.pending.clear();
        a.pending.push_back(std::move(all));
      } catch (const std::bad_alloc&) {
        // Written one by one below.
      }
    }
    for (auto& e : a.pending) {
      if (write_failed || !a.file.valid()) continue;
      if (file_write_all(a.file, e.data(), e.size()) != 0) write_failed = true;
    }
    a.pending.clear();
    a.pending_flag = false;
    if (close) {
      a.file.reset();
      a.open = 0;
    }
  }
  if (!alloc_failed && !write_failed) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(a.lock);
    a.file.reset();
    a.open = 0;
  }
  if (alloc_failed)
    report_fatal_failure("Unable to allocate memory for auditing to '%s'", a.name);
  else
    report_fatal_failure("Unable to write audit file '%s' [rc=%d]", a.name, -1);
  return -1;
}

Relaxed<uint8_t>* audit_setting(const char* s) {
  struct Entry {
    const char* name;
    Relaxed<uint8_t>* flag;
  };
  static const Entry table[] = {
      {"AUDITACCEPT", &g_settings.auditaccept}, {"AUDITCOMPLETE", &g_settings.auditcomplete},
      {"AUDITERROR", &g_settings.auditerror},   {"AUDITFAIL", &g_settings.auditfail},
      {"AUDITGMT", &g_settings.auditgmt},       {"AUDITINFO", &g_settings.auditinfo},
      {"AUDITLAZY", &g_settings.auditlazy},     {"AUDITLIMIT", &g_settings.auditlimit},
      {"AUDITSELECT", &g_settings.auditselect}, {"AUDITUSER", &g_settings.audituser},
  };
  for (auto& e : table)
    if (std::strcmp(e.name, s) == 0) return e.flag;
  return nullptr;
}

}  // namespace

const char* audit_file_name() {
  AuditState& a = audit();
  if (a.name[0] == '\0') std::snprintf(a.name, sizeof a.name, "kvaudit.%u", g_server.port);
  return a.name;
}

bool auditing_on() {
  const Settings& s = g_settings;
  return s.auditaccept || s.auditselect || s.auditcomplete || s.auditinfo || s.auditerror ||
         s.auditlimit || s.auditfail || s.audituser;
}

size_t audit_clean_line(char* line, size_t len) {
  if (len > kAuditLineMax) len = kAuditLineMax;
  line[len] = '\0';
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  for (size_t i = 7; i < len; i++) {
    if (line[i] == '\n')
      line[i] = ']';
    else if (line[i] == '\r')
      line[i] = '[';
    else if (line[i] == 26)
      line[i] = '#';
  }
  return len;
}

void audit_date_line(const struct tm& tm, int transactions, bool gmt, const char* last_key,
                     char* out, char* date_key) {
  char head[96];
  int n = std::snprintf(head, sizeof head, "%02d%02d%02d D %d %04d%02d%02d", tm.tm_hour, tm.tm_min,
                        tm.tm_sec, transactions, int(tm.tm_year + 1900L), tm.tm_mon + 1,
                        tm.tm_mday);
  if (n > int(sizeof head) - 1) n = int(sizeof head) - 1;
  if (n < 8) n = 8;
  std::snprintf(date_key, 9, "%s", head + n - 8);
  const char* suffix;
  char banner[40];
  switch (last_key[0]) {
    case '\0':
      std::snprintf(banner, sizeof banner, " ----- %s %s -----", kProgramWord, kVersion);
      suffix = banner;
      break;
    case '?': suffix = " New audit"; break;
    case '-': suffix = " Local time"; break;
    case '+': suffix = ""; break;
    default: suffix = " New day"; break;
  }
  // Real dates keep the line short; the bound only guards out-of-range fields.
  std::snprintf(out, 100, "%.50s%s%s", head, gmt ? " GMT" : "", suffix);
}

int audit_write(const char* fmt, ...) {
  AuditState& a = audit();
  if (!a.open) return 0;
  time_t now = clock_seconds();
  bool gmt = g_settings.auditgmt && g_server.gmt_available;
  struct tm tm = gmt ? clock_gmt(now) : clock_local(now);
  char line[kAuditLineMax + 64];
  int head = std::snprintf(line, sizeof line, "%02d%02d%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  {
    char date[9];
    char date_line[100];
    std::lock_guard<std::recursive_mutex> g(a.lock);
    char key[24];
    std::snprintf(key, sizeof key, "%04d%02d%02d", int(tm.tm_year + 1900L), tm.tm_mon + 1,
                  tm.tm_mday);
    if (std::strcmp(a.last_date_key, key) != 0) {
      audit_date_line(tm, g_stats.transactions, gmt, a.last_date_key, date_line, date);
      int rc = queue_line(date_line, std::strlen(date_line), false, false);
      if (rc != 0) return rc;
      std::snprintf(a.last_date_key, sizeof a.last_date_key, "%s", date);
    }
  }
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line + head, sizeof line - size_t(head), fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  size_t len = size_t(head) + size_t(n);
  if (len > sizeof line - 1) len = sizeof line - 1;
  len = audit_clean_line(line, len);
  char letter = line[head];
  bool force = g_settings.auditlazy ? (letter == 'D' || letter == 'E' || letter == 'F')
                                    : !(letter == 'A' || letter == 'S' || letter == 'I');
  return queue_line(line, len, force, false);
}

int audit_open() {
  AuditState& a = audit();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  if (a.open) return 0;
  const char* name = audit_file_name();
  File f;
  int err = file_open_exclusive_append(name, &f);
  if (err == 0) {
    a.file = std::move(f);
    a.open = 1;
    return 0;
  }
  if (err == EWOULDBLOCK)
    report_fatal_failure("Audit file '%s' is already in use", name);
  else
    report_fatal_failure("Unable to open audit file '%s' [rc=%d]", name, err);
  return 1;
}

int audit_flush() {
  AuditState& a = audit();
  {
    std::lock_guard<std::recursive_mutex> g(a.lock);
    if (!a.pending_flag) return 0;
  }
  return queue_line("", 0, true, false);
}

int audit_close() {
  AuditState& a = audit();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  if (!a.open) return 0;
  return queue_line("", 0, true, true);
}

int audit_archive() {
  if (g_server.closing) return -3;
  char archive_name[24];
  std::snprintf(archive_name, sizeof archive_name, "kvarch.%u", g_server.port);
  File archive;
  if (file_open_exclusive_append(archive_name, &archive) != 0) return -1;
  AuditState& a = audit();
  if (a.open) audit_flush();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  bool was_open = a.open;
  a.file.reset();
  a.open = 0;
  bool copy_failed = false;
  {
    File in;
    if (file_open_read(audit_file_name(), &in) != 0) {
      copy_failed = true;
    } else {
      char chunk[2048];
      for (;;) {
        long n = file_read(in, chunk, sizeof chunk);
        if (n < 0) {
          copy_failed = true;
          break;
        }
        if (n == 0) break;
        if (file_write_all(archive, chunk, size_t(n)) != 0) {
          copy_failed = true;
          break;
        }
        if (n < long(sizeof chunk)) break;
      }
    }
  }
  if (!copy_failed) file_delete(audit_file_name());
  archive.reset();
  if (was_open) audit_open();
  std::snprintf(a.last_date_key, sizeof a.last_date_key, "?");
  return copy_failed ? -2 : 0;
}

void audit_set_flag(const char* setting, int value) {
  Relaxed<uint8_t>* flag = audit_setting(setting);
  if (flag == nullptr) return;
  bool was_on, now_on;
  uint8_t gmt_before, gmt_after;
  {
    std::lock_guard<std::mutex> g(g_server.lock);
    was_on = auditing_on();
    gmt_before = g_settings.auditgmt;
    *flag = uint8_t(value ? 1 : 0);
    now_on = auditing_on();
    gmt_after = g_settings.auditgmt;
  }
  if (was_on != now_on) {
    if (now_on)
      audit_open();
    else
      audit_close();
  }
  if (gmt_before != gmt_after) {
    AuditState& a = audit();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    // Before the first date line of the run the opening banner says enough.
    if (a.last_date_key[0] != '\0') a.last_date_key[0] = gmt_after ? '+' : '-';
  }
}

}  // namespace kv
