/*
 * Moves one atomic word between empty, posted and sleeping. Both waits share a loop that announces
 * the sleeper before sleeping and rereads the word after each futex return, so a wake-up or
 * timeout alone proves nothing.
 */
#include "platform/wake_flag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kv {
namespace {

constexpr uint32_t kEmpty = 0, kPosted = 1, kSleeping = 2;

// Sleeps while *word is expected, at most until deadline (CLOCK_MONOTONIC)
// when one is given.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  // The deadline is absolute, so sleeping again after an early wake does not lengthen the wait.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
          deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
          nullptr, 0);
}

bool wait_until(std::atomic<uint32_t>& state, const timespec* deadline) {
  for (;;) {
    uint32_t s = state.load(std::memory_order_acquire);
    if (s == kPosted) {
      state.store(kEmpty, std::memory_order_relaxed);
      return true;
    }
    if (s == kEmpty && !state.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) continue;
    if (deadline != nullptr) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline->tv_sec ||
          (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec)) {
        uint32_t sleeping = kSleeping;
        // Withdraws the sleeping mark, so a later post makes no wake call; failure means a post
        // won the race, and the loop takes it.
        if (state.compare_exchange_strong(sleeping, kEmpty, std::memory_order_acquire)) return false;
        continue;  // posted meanwhile
      }
    }
    futex_wait(&state, kSleeping, deadline);
  }
}

}  // namespace

void WakeFlag::post() {
  // Posts made before a take merge into one.
  if (state_.exchange(kPosted, std::memory_order_release) == kSleeping) futex_wake(&state_);
}

void WakeFlag::wait() { wait_until(state_, nullptr); }

bool WakeFlag::wait_for_ms(unsigned ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += long(ms % 1000) * 1000000;
  // Carries into seconds, as the kernel rejects larger nanoseconds: 1500 ms from 10 s 700000000 ns
  // gives 12 s 200000000 ns.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  return wait_until(state_, &deadline);
}

}  // namespace kv
