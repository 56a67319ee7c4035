// The pool's wake-up flag: a post before the wait is kept, a wait without a
// post times out, and a value handed over before each post is seen whole by
// the waiter, round after round (ThreadSanitizer checks the publication).
#include "platform/wake_flag.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv {
namespace {

TEST(WakeFlag, APostIsKeptUntilTakenAndTakenOnce) {
  WakeFlag f;
  EXPECT_FALSE(f.wait_for_ms(1));
  f.post();
  EXPECT_TRUE(f.wait_for_ms(0));
  EXPECT_FALSE(f.wait_for_ms(5)) << "a post wakes one wait only";
  f.post();
  f.wait();  // returns at once
}

TEST(WakeFlag, HandsValuesOverBetweenThreads) {
  constexpr int kRounds = 20000;
  WakeFlag to_worker, to_main;
  int box = 0;  // written before each post, read after the wait that takes it
  std::thread worker([&] {
    for (int i = 0; i < kRounds; i++) {
      // Half the rounds with a time limit, so both waits meet posts while
      // they sleep and before they sleep.
      if (i % 2 == 0)
        to_worker.wait();
      else
        while (!to_worker.wait_for_ms(1000)) {
        }
      box = box * 2 + 1;
      to_main.post();
    }
  });
  long long mismatches = 0;
  for (int i = 0; i < kRounds; i++) {
    box = i;
    to_worker.post();
    to_main.wait();
    if (box != i * 2 + 1) mismatches++;
  }
  worker.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kv
