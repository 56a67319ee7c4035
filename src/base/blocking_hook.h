// A thread that serves a loop of connections must never wait on one client
// while the others wait behind it. Code about to wait for something outside
// the process (a receive or a send that cannot go on at once, a WAIT, a name
// lookup) calls before_blocking() first: on a loop's thread that gives the
// loop to another thread, and the caller goes on waiting as any thread
// would. On every other thread it does nothing.
#pragma once

namespace kv {

using BlockingHook = void (*)();

// The calling thread's hook, or nullptr. Set by a loop for the thread that
// holds it; the hook clears it when it gives the loop away.
inline thread_local BlockingHook t_blocking_hook = nullptr;

inline void set_blocking_hook(BlockingHook hook) { t_blocking_hook = hook; }

// True on a thread that holds a loop: it tries a send without waiting
// first, and leaves an answer's last bytes for its turn's end.
inline bool on_loop_thread() { return t_blocking_hook != nullptr; }

inline void before_blocking() {
  if (BlockingHook hook = t_blocking_hook) hook();
}

}  // namespace kv
