// The futex calls behind WaitWord.
#include "platform/wait_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace kv {

namespace {
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

uint32_t* futex_word(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }
}  // namespace

void WaitWord::wait(uint32_t seen) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // The kernel compares the word again as it puts the thread to sleep, so a
  // change between this look and the sleep is not missed.
  if (word_.load(std::memory_order_seq_cst) == seen)
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void WaitWord::change_and_wake_all() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0)
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WakeFlag::post() {
  if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeper)
    ::syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WakeFlag::take_or_sleep(const timespec* rel) {
  uint32_t v = state_.load(std::memory_order_acquire);
  if (v == kPosted)
    return state_.compare_exchange_strong(v, kEmpty, std::memory_order_acquire);
  if (v == kEmpty && !state_.compare_exchange_strong(v, kSleeper, std::memory_order_acquire))
    return false;  // changed meanwhile: look again
  // The kernel sleeps only while the state still says kSleeper.
  ::syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, kSleeper, rel, nullptr, 0);
  return false;
}

namespace {
long long monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}
}  // namespace

bool WakeFlag::wait_for_ms(unsigned ms) {
  const long long end = monotonic_ns() + (long long)ms * 1000000LL;
  for (;;) {
    const long long left = end - monotonic_ns();
    if (left <= 0) {
      uint32_t v = kPosted;
      return state_.compare_exchange_strong(v, kEmpty, std::memory_order_acquire);
    }
    const timespec rel{time_t(left / 1000000000LL), long(left % 1000000000LL)};
    if (take_or_sleep(&rel)) return true;
  }
}

void WakeFlag::wait() {
  while (!take_or_sleep(nullptr)) {
  }
}

}  // namespace kv
