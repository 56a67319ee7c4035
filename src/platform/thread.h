// Threads with a chosen stack size, a manual-reset event and the process id.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"

namespace kv {

using ThreadId = pthread_t;
using ProcessId = pid_t;

// Starts a detached thread running fn(arg) on a stack of at least stack_bytes.
// Returns false when the thread could not be made; *id gets its identity.
bool start_thread(size_t stack_bytes, void (*fn)(void*), void* arg, ThreadId* id);

ThreadId current_thread();

ProcessId process_id();

// The cores this process may run on (its affinity mask; at least 1).
unsigned usable_cores();

// Sleeps while `word` holds `expected` (checked by the kernel as it goes to
// sleep), without spinning or yielding first; may return early, so callers
// wait in a loop over their condition.
void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t expected);
// Wakes every thread sleeping in wait_while_equal on `word`.
void wake_all_waiting(const std::atomic<uint32_t>& word);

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
