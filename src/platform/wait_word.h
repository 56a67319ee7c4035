// A word that threads sleep on until it changes: the kernel's futex, so a
// waiter goes to sleep at once instead of spinning and yielding first, and a
// change wakes the sleepers with one call (none when nobody sleeps).
#pragma once

#include <atomic>
#include <cstdint>

struct timespec;

namespace kv {

class WaitWord {
 public:
  WaitWord() = default;
  WaitWord(const WaitWord&) = delete;
  WaitWord& operator=(const WaitWord&) = delete;

  // The word's value; acquire, so what the changer did before its change is
  // seen by a thread that sees the change.
  uint32_t load() const { return word_.load(std::memory_order_acquire); }
  // Sleeps while the word still holds `seen`; returns at once when it no
  // longer does, and may return early: callers wait in a loop over their
  // own condition.
  void wait(uint32_t seen);
  // Changes the word (counts it up) and wakes every thread asleep on it.
  void change_and_wake_all();

 private:
  // The counter the sleepers watch; it publishes what the changer did
  // before each change (release by the change, acquire by load()).
  std::atomic<uint32_t> word_{0};
  // Threads in wait(), so a change with none makes no system call. Both
  // sides use sequentially consistent order: a sleeper counts itself before
  // it looks at the word, a changer changes the word before it looks at the
  // count, so one of them always sees the other.
  std::atomic<uint32_t> sleepers_{0};
};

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
