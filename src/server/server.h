// Process-wide server state set up at start-up: identity, protocol and port,
// time zone, the server lock, the close event and the failure state. Also the
// two operations every subsystem may call: report_fatal_failure and the
// file-handle budget (new_files_per).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "platform/relaxed.h"
#include "platform/thread.h"

namespace kv {

inline constexpr const char kProgramWord[] = "KelvaneW";
inline constexpr const char kVersion[] = "3.00";
inline constexpr const char kLongName[] = "Kelvane for Win32";

struct ServerState {
  // Protocol and port, fixed once the command line has been read.
  bool http = false;
  bool protocol_given = false;
  unsigned port = 70;
  char port_text[8] = "70";
  char software[32] = "KelvaneW/3.00";  // "%s/%s" of program word and version
  bool reuse = false;

  // Time zone: GMT is available only when TZ is set.
  Relaxed<uint8_t> gmt_available{0};
  Relaxed<long> gmt_offset{0};  // local time minus GMT, seconds
  time_t start_time = 0;
  char start_stamp[15] = "";  // local start time, 14 digits

  pid_t pid = 0;
  Relaxed<int> file_budget{20};

  // Guards settings, statistics counters, the filter list and halt fields.
  std::mutex lock;
  Event close_event;

  // Failure and close state.
  Relaxed<uint8_t> fatal{0};
  char failure_text[356] = "";
  Relaxed<uint8_t> closing{0};
  Relaxed<int> exit_code{0};

  // Settings strings formed before and after loading the saved settings.
  char default_settings[200] = "";
  char initial_settings[200] = "";
};

extern ServerState g_server;

// Reports a failure after which the server cannot go on serving and starts
// the close (the closing flag). Only the first failure of a run is reported.
// Callable from any thread.
void report_fatal_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes sure the process may hold the file handles that LIMITCLIENTS clients
// with n files each need. 0 on success; -1 (after a fatal report) when n is
// outside 1 to 100.
int new_files_per(int n);

// Sets the GMT-available flag and the GMT offset from TZ; returns the current
// time in seconds.
time_t setup_time_zone();

}  // namespace kv
