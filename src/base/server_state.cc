// Process-wide server state and the time-zone set-up.
#include "base/server_state.h"

#include "base/words.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kv {

// Holds the one server record and works out its GMT offset from TZ.
ServerState g_server;

time_t setup_time_zone() {
  const char* tz = environment_value("TZ");
  if (tz == nullptr || is_blank(tz)) {
    g_server.gmt_available = 0;
    g_server.gmt_offset = 0;
    return clock_seconds();
  }
  g_server.gmt_available = 1;
  clock_reload_zone();
  time_t now = clock_seconds();
  // Taking GMT's fields as local time shifts now by the zone: two hours ahead of GMT gives now -
  // (now - 7200) = 7200.
  g_server.gmt_offset = long(now - clock_from_local(clock_gmt(now)));
  return now;
}

}  // namespace kv
