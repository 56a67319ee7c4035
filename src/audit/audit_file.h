// The audit file "kvaudit.<port>": one time-stamped line per record, headed by
// a date line for each new day. Lines wait in a pending queue and reach the
// file in one block when a record forces a write, when the Watchdog flushes,
// or at the close. A forced record is in the file when audit_write returns
// (a killed server does not lose it), or, on a thread holding its forced
// records (AuditHold), when audit_write_pending returns; one writer's block carries the records that
// other threads queued meanwhile. One syncing thread brings what was written
// to the storage device, a sync every 5 ms at most, so a record is there at
// most 5 ms and a sync after its write (two syncs when a sync takes longer);
// a close returns when all of it is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/server_state.h"
#include "base/settings_table.h"

namespace kv {

inline constexpr size_t kAuditLineMax = 2107;
// A sync of the audit file begins at least this long after the one before it
// began, unless a thread waits for it.
inline constexpr int kAuditSyncPaceMs = 5;

// Every call that can write takes the audit locks, and none of them may be
// taken under the server lock (base/lock_order.h).

// Formats a record ("L nnn text...") and queues or writes it. 0 when queued,
// written, or dropped (file closed, bad format); -1 when the line could not be
// stored (after report_fatal_failure). Callers test their own selection
// setting first. Callable from any thread.
int audit_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)))
    EXCLUDES(g_server.lock);
// The same for a record already composed (len characters of text, "L nnn
// text...", no stamp): for the records of every answer, which need no format.
int audit_write_text(const char* text, size_t len) EXCLUDES(g_server.lock);

// 0 when the file is open (also when it already was); kAuditNotOpened when it
// could not be opened (after report_fatal_failure).
int audit_open() EXCLUDES(g_server.lock);
// Writes the pending queue when anything waits; 0 or -1.
int audit_flush() EXCLUDES(g_server.lock);

// Makes sure every line queued so far, by any thread, is in the file: one
// write of everything pending, or none when another thread's write carries
// them (this waits for it, asleep). 0, or -1 after report_fatal_failure
// (also when a line of it was lost to a failed write). A thread that answers
// several requests in one turn calls it once, before the turn's answers
// leave, with its forced records held (AuditHold).
int audit_write_pending() EXCLUDES(g_server.lock);

// While one lives on a thread, that thread's forced records are queued and
// not written: audit_write_pending() writes them, and the hold's end writes
// what is still owed, so a forced record is never left queued past it.
// Holds nest; only the outermost one's end writes.
class AuditHold {
 public:
  AuditHold();
  ~AuditHold();
  AuditHold(const AuditHold&) = delete;
  AuditHold& operator=(const AuditHold&) = delete;

 private:
  bool outer_;  // a hold was already on when this one began
};

// The hold of a loop's turn, which can end before its scope does (the turn
// ends when the loop goes to another thread): begins holding this thread's
// forced records, and ends it, writing what is owed.
void audit_hold_begin();
void audit_hold_end() EXCLUDES(g_server.lock);

namespace audit_detail {
extern thread_local uint64_t t_owed;
}  // namespace audit_detail

// Writes this thread's held forced records, if any (with everything else
// pending): what a send does before an answer leaves, so no answer reaches
// its client before its C record is in the file. Cheap when none is held.
inline int audit_write_held() EXCLUDES(g_server.lock) {
  return audit_detail::t_owed != 0 ? audit_write_pending() : 0;
}
// Writes the pending queue, waits until the device has all of the file, and
// closes it; 0 or -1.
int audit_close() EXCLUDES(g_server.lock);
// Waits until every line written so far is on the device (the process's end
// waits for it); the syncing thread then syncs without waiting for its pace.
// 0, or -1 when a sync failed.
int audit_wait_synced();

// Appends the audit file to the archive "kvarch.<port>", deletes it and
// starts a new one whose first record follows a " New audit" date line. The
// new archive is made as "kvarch.<port>.tmp" and renamed, so a failed copy
// leaves the archive as it was. An ArchiveResult: done, the archive cannot be
// opened, copying failed (the audit file and the archive stay), or the server
// is closing.
int audit_archive() EXCLUDES(g_server.lock);

// Stores a new value into an audit setting (a flag of kSettingTable whose
// role is kAuditSelection or kAuditMode; any other is left alone) and opens or
// closes the file when auditing on changes, under the writer lock from the
// decision to the open or close.
void audit_set_flag(const SettingDef& setting, int value) EXCLUDES(g_server.lock);

// At least one of the selection settings (role kAuditSelection) is ON.
bool auditing_on();

// The file name, "kvaudit.%d" with the port.
const char* audit_file_name();

// Watching the writer, for tests and the benchmark: the hook runs before each
// block is written, with the number of lines in it, outside the queue lock.
using AuditWriteHook = void (*)(size_t lines);
void audit_set_write_hook(AuditWriteHook hook);
// Lines queued and not yet taken by a writer.
size_t audit_pending_lines();
// Watching the syncing thread: the hook runs on it after each completed sync,
// with the bytes it covered (a run total of the bytes written, over every
// audit file: compare with audit_sync_counts().written).
using AuditSyncHook = void (*)(uint64_t synced);
void audit_set_sync_hook(AuditSyncHook hook);
struct AuditSyncCounts {
  uint64_t written;  // bytes written to the audit file in this run
  uint64_t synced;   // of those, the ones a completed sync covers
};
AuditSyncCounts audit_sync_counts();

// Pure helpers, exposed for tests.
// Cleans a formatted line in place (len characters, stamp and record text):
// cut to 2107 characters, one trailing line feed dropped, then LF, CR and
// Ctrl-Z in the record text (after the first 7 characters) made ']', '[' and
// '#'. Returns the new length.
size_t audit_clean_line(char* line, size_t len);
// The date line for tm, the transaction count and the last date key; out
// holds at least 100 bytes. Returns the eight-digit date in date_key (9 bytes).
void audit_date_line(const struct tm& tm, int transactions, bool gmt, const char* last_key,
                     char* out, char* date_key);
// A record's time of `now`: its fields, its "hhmmss " stamp and its eight-digit
// date key, made again only when the second or the zone (gmt) changes. The
// result is the calling thread's own and stays valid until its next call.
struct AuditStamp {
  time_t second = -1;
  bool gmt = false;
  struct tm tm {};
  char stamp[8] = "";  // "hhmmss "
  char key[9] = "";    // "yyyymmdd"
};
const AuditStamp& audit_stamp(time_t now, bool gmt);

}  // namespace kv
