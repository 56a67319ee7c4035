// The CONTROL command: the statistics report, resets, moving the audit file
// to its archive, and SAY; the text is sent as the server response page or
// stored in a REXX variable.
#pragma once

#include <string>

#include "base/transdata.h"

namespace kv {

// "CONTROL [NOWAIT] [VAR name] keyword [options]": 0, 22, 23, 24, 40, 41, or
// the result of sending or completing the response.
int control_command(TRANSDATA* t, char* rest);

// The statistics report as seen from transaction t (lines joined by CR LF).
std::string statistics_report(TRANSDATA* t);

}  // namespace kv
