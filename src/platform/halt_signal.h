// The halt signal: a signal of our own (SIGUSR1) sent to one thread to make
// it stop the program it runs. Threads that run programs accept it; all
// others keep it blocked. The handler decides, from state of the receiving
// thread, whether there is anything to halt.
#pragma once

#include "platform/thread.h"

namespace kv {

// Installs handler for the halt signal and blocks it in the calling thread
// (threads made afterwards inherit the block). Call in main before any thread.
void install_halt_signal(void (*handler)());

// Lets the halt signal reach the calling thread from now on.
void accept_halt_signal();

// Sends the halt signal to a thread; true when it was sent.
bool send_halt_signal(ThreadId thread);

}  // namespace kv
