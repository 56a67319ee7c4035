// The command dispatcher: every filter command, whatever its source, enters
// through run_command (the lower layers reach it through the command hook
// that start-up installs), and the four short commands TEST, NODATA, WAIT,
// AUDIT.
#pragma once

#include <cstddef>
#include <string>

#include "audit/error_report.h"
#include "base/command_hook.h"
#include "base/transdata.h"

namespace kv {


// Carries out one command (at most 1000 characters) and returns its result
// code: 0 done, positive refused, negative a resource or connection failure.
int run_command(TRANSDATA* t, const char* command);

// Installs run_command as the command hook and the filter functions in the
// filter host; start-up calls it before any thread registers with Regina.
void install_commands();

int test_command(TRANSDATA* t, char* rest);
int nodata_command(TRANSDATA* t, char* rest);
int wait_command(TRANSDATA* t, char* rest);
int audit_command(TRANSDATA* t, char* rest);

}  // namespace kv
