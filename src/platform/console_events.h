// Console control events: Ctrl-C (0), Ctrl-Break (1), close (2), shutdown (6),
// taken from SIGINT, SIGQUIT, SIGHUP and SIGTERM on a thread of our own; and
// the reload asked for by SIGUSR1, taken on the same thread.
#pragma once

namespace kv {

enum ConsoleEvent { kCtrlC = 0, kCtrlBreak = 1, kConsoleClose = 2, kShutdown = 6 };

// Blocks the five signals in the calling thread, so that every thread made
// afterwards inherits the mask, and ignores SIGPIPE and SIGXFSZ (a write
// then fails with EPIPE or EFBIG instead). Call first in main.
void block_console_signals();

// Starts the thread that waits for the signals; each event runs handler(e)
// on a thread of its own, so a second Ctrl-C is seen while a close waits (on
// the waiting thread itself when no thread can be started). Returns 0, or an
// errno value.
int install_console_handler(void (*handler)(int event));

// Stops delivering events (and reloads) to the handlers.
void remove_console_handler();

// SIGUSR1 calls handler on the waiting thread; it must only ask for the
// reload and return. Without a handler the signal is taken and ignored.
void set_reload_handler(void (*handler)());

}  // namespace kv
