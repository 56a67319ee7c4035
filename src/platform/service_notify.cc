// The notify protocol over libsystemd.
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kv {

bool service_manager_listens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

// The environment is kept (unset_environment 0): every later message needs
// NOTIFY_SOCKET again. A manager that is gone is no reason to stop serving,
// so failures are not reported.
void notify_ready() { sd_notify(0, "READY=1"); }

void notify_reloading() {
  // Newer managers match the reload to its READY=1 by this time stamp.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
             (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000);
}

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

void notify_status(const char* text) {
  // One line: the protocol's messages are separated by line ends.
  char line[400];
  std::snprintf(line, sizeof line, "%s", text);
  for (char* p = line; *p != '\0'; p++)
    if (*p == '\n' || *p == '\r') *p = ' ';
  sd_notifyf(0, "STATUS=%s", line);
}

void notify_watchdog() { sd_notify(0, "WATCHDOG=1"); }

uint64_t watchdog_period_usec() {
  uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}

int handed_listener_count() { return sd_listen_fds(1); }

int first_handed_listener() { return SD_LISTEN_FDS_START; }

}  // namespace kv
