// The audit file: formatting, the pending queue and the write-through file.
//
// Group commit: lines join the pending queue under the queue lock, which no
// write ever holds. A line that must reach storage before its caller goes on
// makes its thread wait while another thread writes; when that write ends,
// the line is either in it (nothing more to do) or one of the waiting
// threads takes the writer's turn and writes the whole pending queue as one
// block. Under load one write-through write so carries the lines of many
// threads, and queueing never waits for the device.
#include "audit/audit_file.h"

#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audit/failure.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "base/settings_table.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "base/server_state.h"

namespace kv {
namespace {

struct AuditState {
  // The writer lock: guards the handle and the writer's block, and is held
  // across every write and every change of the handle (open, close,
  // archive), so blocks reach the file in the order they were taken from the
  // queue. Re-entrant: the archive reopens the file under it, and a failure
  // there reaches audit_close through report_fatal_failure. Taken before the
  // queue lock, and before the server lock that such a report takes to count;
  // a thread holding it never waits for the writer's turn.
  RecursiveMutex writer_lock ACQUIRED_BEFORE(queue_lock, g_server.lock);
  File file GUARDED_BY(writer_lock);
  std::string block GUARDED_BY(writer_lock);

  // The queue lock: guards the pending lines with their counts, the lines
  // lost to a failed write, the last date key and every change of the open
  // flag. Held only while lines are added, taken or counted: never across a
  // write, so threads go on queueing while a write is in flight.
  Mutex queue_lock ACQUIRED_BEFORE(g_server.lock);
  std::string pending GUARDED_BY(queue_lock);  // whole lines, CR LF each, in queue order
  // Lines queued so far; a line's number is the count with it.
  uint64_t queued GUARDED_BY(queue_lock) = 0;
  uint64_t taken GUARDED_BY(queue_lock) = 0;  // lines taken by a writer, or dropped
  // The lines of the last failed write.
  uint64_t lost_first GUARDED_BY(queue_lock) = 1;
  uint64_t lost_last GUARDED_BY(queue_lock) = 0;
  char last_date_key[12] GUARDED_BY(queue_lock) = "";

  // The writer's turn, without a lock, so that the threads a write carried
  // wake and return without queueing for a lock: `writing` is taken by
  // compare-and-swap; a thread that waits for the turn or for its line waits
  // on `turn_ended`, which counts up (and wakes every waiter) each time a
  // write ends or the turn is given back.
  std::atomic<uint64_t> written{0};  // lines whose write has ended
  std::atomic<bool> writing{false};
  std::atomic<uint32_t> turn_ended{0};
  std::atomic<bool> lines_lost{false};  // some write failed: check lost_first..lost_last

  // Lines are accepted while set. Changed under both locks; read without one
  // only as a first look (a line is queued only if it is set under the queue
  // lock), so Relaxed.
  Relaxed<uint8_t> open{0};
  char name[16] = "";
  std::atomic<AuditWriteHook> write_hook{nullptr};
};

AuditState& audit() {
  static AuditState s;
  return s;
}

// A block the writer keeps for the next write up to this size; a larger one
// (after a burst) goes back to the allocator.
constexpr size_t kBlockKeep = 1 << 20;

// The longest torn line: a whole line and its line end.
constexpr size_t kTornMax = kAuditLineMax + 2;

void echo(const char* line, size_t len) {
  if (g_settings.trace) console_printf("=> %s\n", len > 7 ? line + 7 : "");
}

// With the queue lock held: adds a line (text without its CR LF) to the
// pending queue while the file is open. Returns the line's number, 0 when it
// is dropped; throws bad_alloc, leaving the queue as it was.
uint64_t enqueue_locked(AuditState& a, const char* line, size_t len) REQUIRES(a.queue_lock) {
  if (!a.open) return 0;
  a.pending.reserve(a.pending.size() + len + 2);
  a.pending.append(line, len);
  a.pending.append("\r\n", 2);
  return ++a.queued;
}

// Cuts a last line that has no line end (left by a failed write or a killed
// process) so that later records never continue it. Only a tail as short as
// a line is cut: a file without a line end near its end is not ours to cut.
void cut_torn_tail(const File& f) {
  int64_t size = 0;
  if (file_stat(f, &size, nullptr) != 0 || size <= 0) return;
  char buf[kTornMax + 1];
  int64_t from = size > int64_t(sizeof buf) ? size - int64_t(sizeof buf) : 0;
  long n = file_read_at(f, buf, size_t(size - from), from);
  if (n != long(size - from) || buf[n - 1] == '\n') return;
  for (long i = n - 1; i >= 0; i--)
    if (buf[i] == '\n') {
      file_truncate(f, from + i + 1);
      return;
    }
  if (from == 0) file_truncate(f, 0);
}

// With the queue lock held, after a failed write or reopen: the file takes
// no more lines, and lines `first` to the last queued are lost (their
// waiting threads return kAuditFailed).
void lose_queued_locked(AuditState& a, uint64_t first) REQUIRES(a.queue_lock) {
  a.open = 0;
  a.pending.clear();
  a.lost_first = first;
  a.lost_last = a.queued;
  a.taken = a.queued;
  a.lines_lost = true;
}

// Wakes every thread waiting for the writer's turn or for its line.
void end_turn_notify(AuditState& a) {
  a.turn_ended.fetch_add(1, std::memory_order_release);
  a.turn_ended.notify_all();
}

// With the writer lock held: takes every pending line and writes them as one
// block. `stop` clears the open flag as the lines are taken, so later lines
// are dropped; `new_audit` sets the last date key to "?" at the same moment,
// so the next line is the date line of a new file; `end_turn` gives up the
// writer's turn when the write has ended. Returns 0, or the errno of the
// failed write (-1 when none); then the file is cut back to its last whole
// line and closed, and the lines taken or queued meanwhile are lost.
int write_pending(AuditState& a, bool stop, bool new_audit, bool end_turn = false)
    REQUIRES(a.writer_lock) EXCLUDES(a.queue_lock) {
  uint64_t first, last;
  {
    MutexLock q(a.queue_lock);
    a.block.swap(a.pending);
    first = a.taken + 1;
    last = a.queued;
    a.taken = last;
    if (stop) a.open = 0;
    if (new_audit) std::snprintf(a.last_date_key, sizeof a.last_date_key, "?");
  }
  int err = 0;
  if (!a.block.empty() && a.file.valid()) {
    if (AuditWriteHook hook = a.write_hook.load()) hook(size_t(last - first + 1));
    err = file_write_all_err(a.file, a.block.data(), a.block.size());
    if (err != 0) cut_torn_tail(a.file);
  }
  a.block.clear();
  if (a.block.capacity() > kBlockKeep) a.block.shrink_to_fit();
  if (err != 0) a.file.reset();
  uint64_t done;
  {
    MutexLock q(a.queue_lock);
    if (err != 0) lose_queued_locked(a, first);
    done = a.taken;
  }
  a.written.store(done, std::memory_order_release);
  if (end_turn) a.writing.store(false, std::memory_order_release);
  end_turn_notify(a);
  return err;
}

void report_write_failure(AuditState& a, int err) {
  std::string why = err > 0 ? error_text(err) : std::string("nothing written");
  report_fatal_failure("Unable to write audit file '%s' [rc=%d]: %s", a.name, int(kAuditFailed),
                       why.c_str());
}

void report_open_failure(const char* name, int err) {
  std::string dir;
  const std::string path =
      "audit file " + (current_directory(&dir) ? dir : std::string(".")) + "/" + name;
  if (file_error_is_held(err)) {
    report_fatal_failure("Audit file '%s' is already in use", name);
    explain_failure(path, "held by another server running in this directory on this port");
  } else {
    report_fatal_failure("Unable to open audit file '%s' [rc=%d]", name, err);
    explain_failure(path, error_text(err));
  }
}

// What a forced line whose write has ended returns: kAuditFailed when a
// failed write lost it.
int line_result(AuditState& a, uint64_t line) EXCLUDES(a.queue_lock) {
  if (!a.lines_lost.load(std::memory_order_acquire)) return kAuditDone;
  MutexLock q(a.queue_lock);
  return line >= a.lost_first && line <= a.lost_last ? kAuditFailed : kAuditDone;
}

// Makes sure that line number `upto` has reached the file. While another
// thread writes, waits: its block may carry the line, and then this thread
// returns without a write of its own; else it takes the writer's turn and
// writes everything pending. With `close`, or after a line could not be
// stored (`alloc_failed`), writes what is pending and closes the file.
// 0, or -1 after report_fatal_failure.
int commit(uint64_t upto, bool close, bool alloc_failed) {
  AuditState& a = audit();
  int err;
  if (close || alloc_failed) {
    RecursiveMutexLock w(a.writer_lock);
    err = write_pending(a, true, false);
    a.file.reset();
  } else {
    for (;;) {
      uint32_t turn = a.turn_ended.load(std::memory_order_acquire);
      if (a.written.load(std::memory_order_acquire) >= upto) return line_result(a, upto);
      bool idle = false;
      if (a.writing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) break;
      a.turn_ended.wait(turn, std::memory_order_acquire);
    }
    RecursiveMutexLock w(a.writer_lock);
    err = write_pending(a, false, false, true);
  }
  if (alloc_failed) {
    report_fatal_failure("Unable to allocate memory for auditing to '%s'", a.name);
    return kAuditFailed;
  }
  if (err != 0) {
    report_write_failure(a, err);
    return kAuditFailed;
  }
  return kAuditDone;
}

// The queue operation for one line (text without CR LF, NUL after it).
int queue_line(const char* line, size_t len, bool force) {
  AuditState& a = audit();
  echo(line, len);
  uint64_t number = 0;
  bool alloc_failed = false;
  {
    MutexLock q(a.queue_lock);
    try {
      number = enqueue_locked(a, line, len);
    } catch (const std::bad_alloc&) {
      alloc_failed = true;
    }
  }
  if (alloc_failed) return commit(0, false, true);
  if (!force || number == 0) return 0;
  return commit(number, false, false);
}

bool is_audit_setting(const SettingDef& s) {
  return s.kind == SettingKind::kFlag && s.flag != nullptr &&
         (s.role == SettingRole::kAuditSelection || s.role == SettingRole::kAuditMode);
}

}  // namespace

const char* audit_file_name() {
  AuditState& a = audit();
  if (a.name[0] == '\0') std::snprintf(a.name, sizeof a.name, "kvaudit.%u", g_server.port);
  return a.name;
}

void audit_set_write_hook(AuditWriteHook hook) { audit().write_hook = hook; }

size_t audit_pending_lines() {
  AuditState& a = audit();
  MutexLock q(a.queue_lock);
  return size_t(a.queued - a.taken);
}

bool auditing_on() {
  for (const SettingDef& s : kSettingTable)
    if (s.role == SettingRole::kAuditSelection && g_settings.*s.flag) return true;
  return false;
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
  bool alloc_failed = false;
  time_t now = clock_seconds();
  bool gmt = g_settings.auditgmt && g_server.gmt_available;
  struct tm tm = gmt ? clock_gmt(now) : clock_local(now);
  char line[kAuditLineMax + 64];
  int head = std::snprintf(line, sizeof line, "%02d%02d%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  char date_line[100] = "";
  char key[24];
  std::snprintf(key, sizeof key, "%04d%02d%02d", int(tm.tm_year + 1900L), tm.tm_mon + 1,
                tm.tm_mday);
  {
    MutexLock q(a.queue_lock);
    if (std::strcmp(a.last_date_key, key) != 0) {
      char date[9];
      audit_date_line(tm, g_stats.transactions, gmt, a.last_date_key, date_line, date);
      try {
        if (enqueue_locked(a, date_line, std::strlen(date_line)) != 0)
          std::snprintf(a.last_date_key, sizeof a.last_date_key, "%s", date);
        else
          date_line[0] = '\0';
      } catch (const std::bad_alloc&) {
        alloc_failed = true;
      }
    }
  }
  if (alloc_failed) return commit(0, false, true);
  if (date_line[0] != '\0') echo(date_line, std::strlen(date_line));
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
  return queue_line(line, len, force);
}

int audit_open() {
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  if (a.open) return 0;
  const char* name = audit_file_name();
  File f;
  int err = file_open_exclusive_append(name, FileSync::kWriteThrough, &f);
  if (err != 0) {
    report_open_failure(name, err);
    return kAuditNotOpened;
  }
  cut_torn_tail(f);
  a.file = std::move(f);
  MutexLock q(a.queue_lock);
  a.open = 1;
  return 0;
}

int audit_flush() {
  AuditState& a = audit();
  uint64_t upto;
  {
    MutexLock q(a.queue_lock);
    if (a.taken == a.queued) return 0;
    upto = a.queued;
  }
  return commit(upto, false, false);
}

int audit_close() {
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  if (!a.open) return 0;
  return commit(0, true, false);
}

int audit_archive() {
  if (g_server.closing) return kArchiveClosing;
  char archive_name[24];
  std::snprintf(archive_name, sizeof archive_name, "kvarch.%u", g_server.port);
  // The copy is written at file speed and brought to the device once, before
  // the audit file goes.
  File archive;
  if (file_open_exclusive_append(archive_name, FileSync::kOnRequest, &archive) != 0)
    return kArchiveNotOpened;
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  // What is pending goes to the old file; lines queued from here on wait for
  // the new one, behind its " New audit" date line.
  bool was_open = a.open;
  if (was_open) {
    int err = write_pending(a, false, true);
    if (err != 0) {
      report_write_failure(a, err);
      was_open = false;
    }
  } else {
    MutexLock q(a.queue_lock);
    std::snprintf(a.last_date_key, sizeof a.last_date_key, "?");
  }
  a.file.reset();
  bool copy_failed = false;
  {
    File in;
    std::string chunk;
    if (file_open_read(audit_file_name(), &in) != 0) {
      copy_failed = true;
    } else {
      chunk.resize(1 << 16);
      for (;;) {
        long n = file_read(in, chunk.data(), chunk.size());
        if (n < 0) {
          copy_failed = true;
          break;
        }
        if (n == 0) break;
        if (file_write_all(archive, chunk.data(), size_t(n)) != 0) {
          copy_failed = true;
          break;
        }
      }
    }
  }
  if (!copy_failed && file_sync_data(archive) != 0) copy_failed = true;
  if (!copy_failed) file_delete(audit_file_name());
  archive.reset();
  if (was_open) {
    File f;
    int err = file_open_exclusive_append(audit_file_name(), FileSync::kWriteThrough, &f);
    if (err == 0) {
      cut_torn_tail(f);
      a.file = std::move(f);
    } else {
      {
        MutexLock q(a.queue_lock);
        lose_queued_locked(a, a.taken + 1);
        a.written.store(a.queued, std::memory_order_release);
      }
      end_turn_notify(a);
      report_open_failure(audit_file_name(), err);
    }
  }
  return copy_failed ? kArchiveCopyFailed : kArchiveDone;
}

void audit_set_flag(const SettingDef& setting, int value) {
  if (!is_audit_setting(setting)) return;
  Relaxed<uint8_t>* flag = &(g_settings.*setting.flag);
  bool was_on, now_on;
  uint8_t gmt_before, gmt_after;
  {
    MutexLock g(g_server.lock);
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
    MutexLock q(a.queue_lock);
    // Before the first date line of the run the opening banner says enough.
    if (a.last_date_key[0] != '\0') a.last_date_key[0] = gmt_after ? '+' : '-';
  }
}

}  // namespace kv
