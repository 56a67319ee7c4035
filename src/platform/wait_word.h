// Waits over the kernel's futex: a waiter goes to sleep at once instead of
// spinning and yielding first.
#pragma once

#include <atomic>
#include <cstdint>

struct timespec;

namespace kv {

// A binary semaphore over a futex: post() lets one wait end (a post with no
// waiter is kept for the next wait). Unlike std::binary_semaphore, whose
// waits spin and yield before they sleep, a wait sleeps at once.
class WakeFlag {
 public:
  WakeFlag() = default;
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  // Touches the flag's memory only in one atomic exchange (the wake-up that
  // may follow is a system call on its address), so the waiter may go on
  // and free the flag as soon as the post is made.
  void post();
  // Takes the post, waiting for it at most ms milliseconds; false when none
  // came in time.
  bool wait_for_ms(unsigned ms);
  // Takes the post, waiting for it as long as it takes.
  void wait();

 private:
  static constexpr uint32_t kEmpty = 0, kPosted = 1, kSleeper = 2;
  // kPosted while a post waits to be taken, kSleeper while the waiter sleeps
  // (or is about to) with none. It publishes what the poster did before
  // post() to the thread that takes it (the exchange's release, the take's
  // acquire).
  std::atomic<uint32_t> state_{kEmpty};
  // One wait: true when the post was taken; false after the sleep (woken,
  // timed out or interrupted: the caller looks again). rel: the longest
  // sleep, or none for no limit.
  bool take_or_sleep(const struct timespec* rel);
};

}  // namespace kv
