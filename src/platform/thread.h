// Threads with a chosen stack size, a manual-reset event and the process id.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/mutex.h"

namespace kv {

using ThreadId = pthread_t;
using ProcessId = pid_t;

// The stack of a thread that runs the interpreter (filters, or the filter's
// tokenising). The interpreter recurses on the C stack for every level of a
// REXX call and has no depth limit of its own; the stack guard stops a
// filter a reserve before this ends. Deeper is no better: the interpreter's
// error traceback overruns its buffer when it is some 100 kB long (about
// 3000 levels of a short clause), so the stack holds about 2500 levels.
// Only the pages a thread has touched take memory.
inline constexpr size_t kInterpreterStackBytes = size_t(1280) << 10;

// Starts a detached thread running fn(arg) on a stack of at least stack_bytes.
// Returns false when the thread could not be made; *id gets its identity.
bool start_thread(size_t stack_bytes, void (*fn)(void*), void* arg, ThreadId* id);

ThreadId current_thread();

ProcessId process_id();

// The cores this process may run on (its affinity mask; at least 1).
unsigned usable_cores();

// A manual-reset event: once set it stays set and releases every waiter.
class Event {
 public:
  void set() EXCLUDES(mu_);
  void wait() EXCLUDES(mu_);
  // Waits at most ms milliseconds; true when the event is set.
  bool wait_for_ms(unsigned ms) EXCLUDES(mu_);
  bool is_set() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace kv
