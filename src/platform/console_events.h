// Console control events: Ctrl-C (0), Ctrl-Break (1), close (2), shutdown (6),
// taken from SIGINT, SIGQUIT, SIGHUP and SIGTERM on a thread of our own.
#pragma once

namespace kv {

enum ConsoleEvent { kCtrlC = 0, kCtrlBreak = 1, kConsoleClose = 2, kShutdown = 6 };

// Blocks the four signals in the calling thread, so that every thread made
// afterwards inherits the mask, and ignores SIGPIPE. Call first in main.
void block_console_signals();

// Starts the thread that waits for the signals; each event runs handler(e)
// on a thread of its own, so a second Ctrl-C is seen while a close waits (on
// the waiting thread itself when no thread can be started). Returns 0, or an
// errno value.
int install_console_handler(void (*handler)(int event));

// Stops delivering events to the handler.
void remove_console_handler();

}  // namespace kv
