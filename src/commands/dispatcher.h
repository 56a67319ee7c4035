// The command dispatcher: every filter command, whatever its source, enters
// through run_command. Also the error reporter that turns a refused command
// into an E record, and the four short commands TEST, NODATA, WAIT, AUDIT.
#pragma once

#include <cstddef>

#include "transaction/transdata.h"

namespace kv {

inline constexpr size_t kCommandMax = 1000;
inline constexpr size_t kErrorTextMax = 1355;

// Carries out one command (at most 1000 characters) and returns its result
// code: 0 done, positive refused, negative a resource or connection failure.
int run_command(TRANSDATA* t, const char* command);

// Counts an error of t and writes "E %d %s" when AUDITERROR is on. 0 when
// nothing was written, -1 when formatting failed, else the audit result.
int report_transaction_error(TRANSDATA* t, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

int test_command(TRANSDATA* t, char* rest);
int nodata_command(TRANSDATA* t, char* rest);
int wait_command(TRANSDATA* t, char* rest);
int audit_command(TRANSDATA* t, char* rest);

}  // namespace kv
