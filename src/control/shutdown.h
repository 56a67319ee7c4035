// The close of the server, from a console event or a filter's CLOSE.
#pragma once

namespace kv {

// Stops new work, ends the kept connections that wait for a further request,
// waits while a transaction is active (from_filter: any but the caller's
// own), writes the closing records once per run, saves the settings and
// releases the main thread. Callable from any thread; returns when the close
// is done.
void close_server(bool from_filter);

// The console control handler (event numbers as in console_events.h).
void console_control_handler(int event);

}  // namespace kv
