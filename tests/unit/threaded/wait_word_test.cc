// The futex wait: a WakeFlag's post ends exactly one wait, is kept when no
// one waits, and a timed wait ends without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/wait_word.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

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
