// The audit file "kvaudit.<port>": one time-stamped line per record, headed by
// a date line for each new day. Lines wait in a pending queue and reach the
// write-through file in one block when a record forces a write, when the
// Watchdog flushes, or at the close. A forced record is on storage when
// audit_write returns; one writer's block carries the records that other
// threads queued meanwhile.
#pragma once

#include <cstddef>
#include <ctime>

#include "base/server_state.h"
#include "base/settings_table.h"

namespace kv {

inline constexpr size_t kAuditLineMax = 2107;

// Every call that can write takes the audit locks, and none of them may be
// taken under the server lock (base/lock_order.h).

// Formats a record ("L nnn text...") and queues or writes it. 0 when queued,
// written, or dropped (file closed, bad format); -1 when the line could not be
// stored (after report_fatal_failure). Callers test their own selection
// setting first. Callable from any thread.
int audit_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)))
    EXCLUDES(g_server.lock);

// 0 when the file is open (also when it already was); kAuditNotOpened when it
// could not be opened (after report_fatal_failure).
int audit_open() EXCLUDES(g_server.lock);
// Writes the pending queue when anything waits; 0 or -1.
int audit_flush() EXCLUDES(g_server.lock);
// Writes the pending queue and closes the file; 0 or -1.
int audit_close() EXCLUDES(g_server.lock);

// Appends the audit file to the archive "kvarch.<port>", deletes it and
// starts a new one whose first record follows a " New audit" date line.
// An ArchiveResult: done, the archive cannot be opened, copying failed (the
// audit file stays), or the server is closing.
int audit_archive() EXCLUDES(g_server.lock);

// Stores a new value into an audit setting (a flag of kSettingTable whose
// role is kAuditSelection or kAuditMode; any other is left alone) and opens or
// closes the file when auditing on changes.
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

}  // namespace kv
