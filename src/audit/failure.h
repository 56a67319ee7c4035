// The fatal failure report, and the file-handle budget whose check can end
// in one.
#pragma once

#include "base/server_state.h"

namespace kv {

// Reports a failure after which the server cannot go on serving and starts
// the close (the closing flag). Only the first failure of a run is reported.
// Callable from any thread.
void report_fatal_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)))
    EXCLUDES(g_server.lock);

// Makes sure the process may hold the file handles that LIMITCLIENTS clients
// with n files each need. 0 on success; -1 (after a fatal report) when n is
// outside 1 to 100.
int new_files_per(int n);

}  // namespace kv
