// Threads over pthreads.
#include "platform/thread.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace kv {
namespace {

// Starts detached pthreads, counts them against an optional limit, and implements a latching
// event. start_thread passes fn and arg to trampoline in a heap-allocated Start, which the new
// thread owns and frees once pthread_create has succeeded. g_running is raised before creation;
// each failure path lowers it again, and otherwise trampoline does when fn returns. The Event
// methods share set_ under mu_.
struct Start {
  void (*fn)(void*);
  void* arg;
};

// For tests: KELVANE_TEST_THREADS=n lets at most n threads started here run
// at once, as a task limit would, without needing a user of its own. The
// count publishes nothing; it is only compared.
std::atomic<long> g_running{0};
long thread_limit() {
  static const long limit = [] {
    const char* v = std::getenv("KELVANE_TEST_THREADS");
    return v != nullptr ? std::atol(v) : 0L;
  }();
  return limit;
}

void* trampoline(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  s->fn(s->arg);
  g_running.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

}  // namespace

bool start_thread(size_t stack_bytes, void (*fn)(void*), void* arg, ThreadId* id) {
  const long limit = thread_limit();
  // The count before the add is compared: with a limit of 2, earlier counts of 0 and 1 pass and 2
  // is refused. A limit of 0 or less means none.
  if (g_running.fetch_add(1, std::memory_order_relaxed) >= limit && limit > 0) {
    g_running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    g_running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (stack_bytes < size_t(PTHREAD_STACK_MIN)) stack_bytes = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* s = new (std::nothrow) Start{fn, arg};
  if (s == nullptr) {
    pthread_attr_destroy(&attr);
    g_running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    g_running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // The new thread may already be running, or have ended, before this store, so fn cannot rely on
  // *id.
  if (id != nullptr) *id = t;
  return true;
}

ThreadId current_thread() { return pthread_self(); }

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? unsigned(n) : 1;
}

ProcessId process_id() { return getpid(); }

void Event::set() {
  MutexLock g(mu_);
  set_ = true;
  cv_.notify_all();
}

void Event::wait() {
  MutexLock g(mu_);
  while (!set_) cv_.wait(mu_);
}

bool Event::wait_for_ms(unsigned ms) {
  // Fixed once, so spurious wakeups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock g(mu_);
  while (!set_)
    if (!cv_.wait_until(mu_, deadline)) break;
  // Returns the flag, not the timeout, so a set that lands right at the deadline still counts.
  return set_;
}

bool Event::is_set() {
  MutexLock g(mu_);
  return set_;
}

}  // namespace kv
