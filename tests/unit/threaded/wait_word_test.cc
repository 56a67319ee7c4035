// The futex waits: a change wakes every sleeper of a WaitWord and none is
// missed when the change comes just before the sleep; a WakeFlag's post ends
// exactly one wait, is kept when no one waits, and a timed wait ends without
// one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/wait_word.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WaitWord, EveryChangeIsSeenByEveryWaiterWithoutALostWakeUp) {
  // Each waiter waits for the word to pass each count in turn, while one
  // thread counts it up as fast as it can: a lost wake-up hangs a waiter.
  constexpr int kWaiters = 8, kChanges = 2000;
  WaitWord word;
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++)
    waiters.emplace_back([&] {
      for (uint32_t want = 1; want <= kChanges;) {
        const uint32_t seen = word.load();
        if (seen >= want) {
          want = seen + 1;
          continue;
        }
        word.wait(seen);
      }
      done++;
    });
  for (int i = 0; i < kChanges; i++) word.change_and_wake_all();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done.load(), kWaiters);
  EXPECT_EQ(word.load(), uint32_t(kChanges));
}

TEST(WakeFlag, APostEndsOneWaitAndIsKeptUntilTaken) {
  WakeFlag flag;
  // Without a post a timed wait ends when its time is up.
  const auto begin = Clock::now();
  EXPECT_FALSE(flag.wait_for_ms(30));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(30));
  // A post before the wait is kept for it, and taken by it.
  flag.post();
  EXPECT_TRUE(flag.wait_for_ms(0));
  EXPECT_FALSE(flag.wait_for_ms(0));
  // Hand-offs back and forth: each post wakes the thread that waits for it,
  // and what was written before the post is seen after the wait.
  constexpr int kRounds = 2000;
  WakeFlag ping, pong;
  int value = 0;  // handed over by the flags alone
  std::thread other([&] {
    for (int i = 0; i < kRounds; i++) {
      ping.wait();
      value++;
      pong.post();
    }
  });
  for (int i = 0; i < kRounds; i++) {
    ping.post();
    ASSERT_TRUE(pong.wait_for_ms(10000));
    ASSERT_EQ(value, i + 1);
  }
  other.join();
}

}  // namespace
}  // namespace kv
