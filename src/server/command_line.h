// The command line: keywords PORT, HTTP, GOPHER, DATADIR, FILTER, QUIETFAIL,
// DIAG, DIAG2, REUSE, TRACE, DIAGMSG and TEST, matched without regard to case.
#pragma once

#include <string>

namespace kv {

struct CommandLine {
  bool valid = true;
  bool http = false;
  bool gopher = false;
  int port = 0;  // 0 when no valid PORT was given
  std::string datadir;
  std::string filter;
  bool quietfail = false, diag = false, diag2 = false, reuse = false, trace = false,
       diagmsg = false, test = false;
};

// Reads argv[1..argc-1]. While DIAG is on, the console echo of each argument
// is appended to echo, exactly as the server prints it.
CommandLine parse_command_line(int argc, const char* const* argv, std::string* echo);

}  // namespace kv
