// The stack guard: a tripwire page a reserve above the end of a thread's
// stack. A program that recurses without limit (a filter, inside the
// interpreter, which has no depth limit of its own) touches the tripwire
// before the stack ends; the fault is taken on a signal stack of the
// thread's own, the page is opened again so the program can go on, and a
// callback asks the program to stop. The reserve below the tripwire is what
// the program then has left to stop in.
#pragma once

#include <cstddef>

namespace kv {

// What is left below the tripwire.
inline constexpr size_t kStackReserveBytes = 256u << 10;

// Installs the fault handler; on_trip runs on the thread that touched its
// tripwire, inside the signal handler (it may only do what a signal handler
// may). Call in main before any thread starts.
void install_stack_guard(void (*on_trip)());

// Lays the calling thread's tripwire (once per thread; the thread's end
// takes it up again). False when it could not be laid (no handler
// installed, the main thread, no memory): the thread runs without one.
bool arm_stack_guard();

// True when the calling thread's tripwire was touched since it was laid.
bool stack_guard_tripped();
// Lays a touched tripwire again; call once the deep calls have returned.
void rearm_stack_guard();

}  // namespace kv
