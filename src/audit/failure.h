// The fatal failure report, and the file-handle budget whose check can end
// in one.
#pragma once

#include <string>

#include "base/server_state.h"

namespace kv {

// Reports a failure after which the server cannot go on serving: the
// message on standard error, the F record, the closing flag, the service
// manager's status line, and the main thread woken to carry out the close
// (which writes the closing records and closes the audit file) and end the
// process with 8. Only the first failure of a run is reported. Callable from
// any thread.
void report_fatal_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)))
    EXCLUDES(g_server.lock);

// The line on standard error that names what a failure is about and why:
// "kelvane: <what>: <why> (kelvane --help shows the command line)".
void explain_failure(const std::string& what, const std::string& why);

// Makes sure the process may hold the file handles that LIMITCLIENTS clients
// with n files each need. 0 on success; -1 (after a fatal report) when n is
// outside 1 to 100.
int new_files_per(int n);

}  // namespace kv
