// Process-wide server state set up at start-up: identity, protocol and port,
// time zone, the server lock, the close event and the failure state. The
// failure report that sets that state is in audit/failure.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/address_list.h"
#include "base/lock_order.h"
#include "platform/mutex.h"
#include "platform/published.h"
#include "platform/relaxed.h"
#include "platform/socket.h"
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
  // The listening address (ADDRESS): IPv4 0.0.0.0, any IPv4 address, unless
  // given; :: is one dual-stack listener for IPv4 and IPv6 clients.
  NetAddress address;
  // PROXY: peers whose connections begin with a PROXY header; REALIP: peers
  // whose X-Forwarded-For names the client. Fixed before any thread starts.
  AddressList proxy_peers;
  AddressList realip_peers;
  // HEALTH: the path (over Gopher the selector) the server answers itself,
  // empty when none; DRAIN: how long a close first drains, in seconds. Both
  // fixed before any thread starts.
  std::string health_path;
  uint32_t drain_seconds = 0;

  // Time zone: GMT is available only when TZ is set. The Watchdog sets both
  // again after a clock jump; each is read on its own, so Relaxed.
  Relaxed<uint8_t> gmt_available{0};
  Relaxed<long> gmt_offset{0};  // local time minus GMT, seconds
  time_t start_time = 0;
  char start_stamp[15] = "";  // local start time, 14 digits

  Relaxed<int> file_budget{20};  // a count; nothing else hangs on it

  // The server lock: guards the settings texts and changes of the other
  // settings, the statistics counters, the filter list and the halt fields
  // that the Watchdog writes into a transaction. Where it stands among the
  // other locks is in base/lock_order.h.
  Mutex lock;
  // Set at the end of every close; the main thread then ends the process.
  Event close_event;
  // The main thread's wake-up: set by a fatal failure, on which the main
  // thread carries out the close itself, and at the end of every close.
  Event main_wake;

  // Failure and close state. fatal is taken once by exchange: the thread that
  // takes it owns failure_text, writes it and is its only reader, so the flag
  // publishes nothing and is a plain switch for every other reader.
  Relaxed<uint8_t> fatal{0};
  char failure_text[356] = "";
  // The accept loop and the close poll closing; set last by the failure
  // report, it publishes failure_text. exit_code is read after close_event,
  // whose lock orders it.
  Published<uint8_t> closing{0};
  // A close's drain is under way (DRAIN): the health answer is 503 and every
  // answer ends its connection. A switch of its own, read on its word alone.
  Relaxed<uint8_t> draining{0};
  Relaxed<int> exit_code{0};

  // Settings strings formed before and after loading the saved settings.
  char default_settings[200] = "";
  char initial_settings[200] = "";
};

extern ServerState g_server;

// Sets the GMT-available flag and the GMT offset from TZ; returns the current
// time in seconds.
time_t setup_time_zone();

}  // namespace kv
