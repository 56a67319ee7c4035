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
  posted_.store(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0)
    ::syscall(SYS_futex, futex_word(posted_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {
timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
}  // namespace

bool WakeFlag::wait_for_ms(unsigned ms) {
  const timespec start = monotonic_now();
  const long long limit_ns = (long long)ms * 1000000LL;
  for (;;) {
    if (posted_.exchange(0, std::memory_order_seq_cst) == 1) return true;
    const timespec now = monotonic_now();
    const long long spent =
        (long long)(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    if (spent >= limit_ns) return false;
    const long long left = limit_ns - spent;
    timespec rel{time_t(left / 1000000000LL), long(left % 1000000000LL)};
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (posted_.load(std::memory_order_seq_cst) == 0)
      ::syscall(SYS_futex, futex_word(posted_), FUTEX_WAIT_PRIVATE, 0, &rel, nullptr, 0);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void WakeFlag::wait() {
  for (;;) {
    if (posted_.exchange(0, std::memory_order_seq_cst) == 1) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (posted_.load(std::memory_order_seq_cst) == 0)
      ::syscall(SYS_futex, futex_word(posted_), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace kv
