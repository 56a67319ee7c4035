// The halt signal: a signal of our own (SIGUSR1) sent to one thread to make
// it stop the program it runs. It is blocked everywhere except while a thread
// has opened its halt window, so a halt can only reach a thread that is
// running a program, never one that is between programs.
#pragma once

#include "platform/thread.h"

namespace kv {

// Installs handler for the halt signal and blocks it in the calling thread
// (threads made afterwards inherit the block). Call in main before any thread.
void install_halt_signal(void (*handler)());

// Unblocks the halt signal in the calling thread.
void open_halt_window();
// Blocks it again and throws away one that arrived too late.
void close_halt_window();

// Sends the halt signal to a thread; true when it was sent.
bool send_halt_signal(ThreadId thread);

}  // namespace kv
