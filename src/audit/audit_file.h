// The audit file "kvaudit.<port>": one time-stamped line per record, headed by
// a date line for each new day. Lines wait in a pending queue and reach the
// write-through file in one block when a record forces a write, when the
// Watchdog flushes, or at the close.
#pragma once

#include <cstddef>
#include <ctime>

namespace kv {

inline constexpr size_t kAuditLineMax = 2107;

// Formats a record ("L nnn text...") and queues or writes it. 0 when queued,
// written, or dropped (file closed, bad format); -1 when the line could not be
// stored (after report_fatal_failure). Callers test their own selection
// setting first. Callable from any thread.
int audit_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// 0 when the file is open (also when it already was); 1 when it could not be
// opened (after report_fatal_failure).
int audit_open();
// Writes the pending queue when anything waits; 0 or -1.
int audit_flush();
// Writes the pending queue and closes the file; 0 or -1.
int audit_close();

// Appends the audit file to the archive "kvarch.<port>", deletes it and
// starts a new one whose first record follows a " New audit" date line.
// 0 done; -1 the archive cannot be opened; -2 copying failed (the audit file
// stays); -3 the server is closing.
int audit_archive();

// Stores a new value into one of the ten AUDIT settings (named by its
// keyword) and opens or closes the file when auditing on changes.
void audit_set_flag(const char* setting, int value);

// At least one of the eight selection settings is ON.
bool auditing_on();

// The file name, "kvaudit.%d" with the port.
const char* audit_file_name();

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
