// Reaching into the running interpreter: the filter's variables, and the
// request to halt the filter that a transaction's thread runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/thread.h"

namespace kv {

// Fetches a variable of the program running on the calling thread (simple or
// compound name, resolved as the filter would). 0 with the value; 1 when it
// has no value (value is then what the interpreter gives, its name in upper
// case); -1 invalid name; -2 no program running on this thread; -3 other.
int fetch_variable(const char* name, std::string* value);

// Sets a variable to len bytes of value. 0 set; -1 invalid name; -2 no
// program running on this thread; -3 other failure.
int set_variable(const char* name, const char* value, size_t len);

// Asks the interpreter to halt the program that thread runs for the given
// transaction (nothing is halted once the thread runs another's). 0 when the
// request was sent, -1 otherwise. The program then ends within moments and
// its interpreter call returns -4.
int halt_filter(ThreadId thread, uint32_t transaction);

// Installs the halt mechanism: the halt signal, and the stack guard that
// halts a filter recursing towards the end of its thread's stack. Call in
// main before any thread starts.
void install_filter_halt();

// Marks the calling thread as running the filter of transaction (between
// the two calls a halt request for it stops it); a halt that comes at any
// other time is ignored here, as the halted transaction ends at its next
// receive or send.
void filter_run_begins(uint32_t transaction);
void filter_run_ends();

}  // namespace kv
