// The service manager's notify protocol (systemd's sd_notify): readiness,
// status lines, the close, a reload and the watchdog's keep-alive. Without
// NOTIFY_SOCKET in the environment every call does nothing, so the server
// behaves the same at a terminal.
#pragma once

#include <cstdint>

namespace kv {

// Whether a service manager listens (NOTIFY_SOCKET is set).
bool service_manager_listens();

// The listener accepts connections: the service is up.
void notify_ready();

// A reload has begun; notify_ready() ends it.
void notify_reloading();

// A close has begun.
void notify_stopping();

// One line for the manager's status display ("serving HTTP on 0.0.0.0:8080,
// 3 clients").
void notify_status(const char* text);

// The keep-alive the manager's watchdog waits for.
void notify_watchdog();

// How often the manager wants the keep-alive, in microseconds (the whole
// watchdog period, WATCHDOG_USEC, when it is meant for this process); 0 when
// it wants none.
uint64_t watchdog_period_usec();

// The listening sockets the service manager handed to this process
// (LISTEN_FDS and LISTEN_PID, socket activation), from descriptor 3 on: their
// count (0 when none were handed, or they were meant for another process),
// or a negative errno value when the handing cannot be read. Called once: it takes the variables
// out of the environment, and marks the descriptors close-on-exec, so the
// filter's child processes neither see nor hold them.
int handed_listener_count();
// The first handed descriptor (3).
int first_handed_listener();

}  // namespace kv
