// The close of the server, from a console event, a filter's CLOSE or a fatal
// failure.
#pragma once

namespace kv {

// Stops new work, ends the kept connections that wait for a further request,
// waits while a transaction is active (but for those whose filter is itself
// inside a CLOSE, the caller's own among them when from_filter), writes the
// closing records once per run, saves the settings and releases the main
// thread. Callable from any thread; returns when the close is done.
// With drained, a drain comes first (DRAIN seconds, none when 0): see
// drain() in shutdown.cc; a close that comes during a drain ends it.
void close_server(bool from_filter, bool drained = true);

// The close after a fatal failure, run by the main thread: the same, but it
// waits only for the answers in flight, and for them at most
// kFailureGraceSeconds.
void close_after_failure();
inline constexpr int kFailureGraceSeconds = 5;

// The console control handler (event numbers as in console_events.h).
void console_control_handler(int event);

}  // namespace kv
