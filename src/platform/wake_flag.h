// A wake-up for one waiting thread over a futex: the waiter sleeps at once
// (no spin), and a post costs a system call only when the waiter sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv {

class WakeFlag {
 public:
  WakeFlag() = default;
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  // Sets the flag (a release: what was written before it is seen by the
  // wait that takes it) and wakes the waiter if it sleeps. The flag may be
  // freed as soon as the waiter has taken it: the wake then reaches no one,
  // or a later waiter at the same address, which takes it for a spurious
  // wake-up.
  void post();
  // Waits until the flag is set and clears it.
  void wait();
  // As wait, at most ms milliseconds; false when they passed first.
  bool wait_for_ms(unsigned ms);

 private:
  // kEmpty, kPosted, or kSleeping (the waiter sleeps, or is about to).
  std::atomic<uint32_t> state_{0};
};

}  // namespace kv
