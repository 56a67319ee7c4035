// Threads with a chosen stack size, a manual-reset event and the process id.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kv {

using ThreadId = pthread_t;

// Starts a detached thread running fn(arg) on a stack of at least stack_bytes.
// Returns false when the thread could not be made; *id gets its identity.
bool start_thread(size_t stack_bytes, void (*fn)(void*), void* arg, ThreadId* id);

ThreadId current_thread();

pid_t process_id();

// A manual-reset event: once set it stays set and releases every waiter.
class Event {
 public:
  void set();
  void wait();
  // Waits at most ms milliseconds; true when the event is set.
  bool wait_for_ms(unsigned ms);
  bool is_set();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace kv
