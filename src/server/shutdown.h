// The close of the server, from a console event or a filter's CLOSE.
#pragma once

namespace kv {

// Stops new work, waits while more than one transaction is active, writes the
// closing records once per run, saves the settings and releases the main
// thread. Callable from any thread; returns when the close is done.
void close_server();

// The console control handler (event numbers as in console_events.h).
void console_control_handler(int event);

}  // namespace kv
