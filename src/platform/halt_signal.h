// The halt signal: a real-time signal of our own (SIGRTMIN+3) sent to one thread to make
// it stop the program it runs. Threads that run programs accept it; all
// others keep it blocked. The signal carries a tag (what is to be halted);
// the handler decides, from the tag and state of the receiving thread,
// whether there is anything to halt, so a signal that arrives after the
// thread has moved on to other work stops nothing.
#pragma once

#include <csignal>

#include "platform/thread.h"

namespace kv {

// A flag that a thread sets for its own halt handler to read.
using HaltFlag = volatile std::sig_atomic_t;

// The halt signal's number.
int halt_signal_number();

// Installs handler for the halt signal and blocks it in the calling thread
// (threads made afterwards inherit the block). Call in main before any thread.
void install_halt_signal(void (*handler)(int tag));

// Lets the halt signal reach the calling thread from now on.
void accept_halt_signal();

// Sends the halt signal with tag to a thread; true when it was sent.
bool send_halt_signal(ThreadId thread, int tag);

}  // namespace kv
