// The stack guard on a thread of the interpreter's stack size: a recursion
// that goes on until told to stop is told so by the tripwire, well before
// the stack ends, and the tripwire is laid again for the next one.
#include "platform/stack_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "platform/thread.h"

namespace kv {
namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_trip() { g_stop = 1; }

// Each level holds a little stack of its own, read again after the call
// returns, so the call cannot become a jump.
int descend(int depth) {
  volatile char frame[256];
  frame[depth & 255] = 1;
  if (g_stop) return depth;
  const int deepest = descend(depth + 1);
  return deepest + frame[depth & 255] - 1;
}

struct Descent {
  bool armed = false;
  int first = 0, second = 0;
  bool tripped_first = false, tripped_after_rearm = false;
  Event done;
};

void guarded_thread(void* p) {
  auto* r = static_cast<Descent*>(p);
  r->armed = arm_stack_guard();
  if (r->armed) {
    g_stop = 0;
    r->first = descend(0);
    r->tripped_first = stack_guard_tripped();
    rearm_stack_guard();
    g_stop = 0;
    r->second = descend(0);
    r->tripped_after_rearm = stack_guard_tripped();
    rearm_stack_guard();
  }
  r->done.set();
}

TEST(StackGuard, StopsARecursionBeforeTheStackEndsAndIsLaidAgain) {
  install_stack_guard(on_trip);
  Descent r;
  ThreadId id;
  ASSERT_TRUE(start_thread(kInterpreterStackBytes, guarded_thread, &r, &id));
  r.done.wait();
  ASSERT_TRUE(r.armed);
  EXPECT_TRUE(r.tripped_first);
  EXPECT_TRUE(r.tripped_after_rearm);
  // Each level takes at least its 256 bytes: the trip comes within the
  // stack less the reserve, and at the same place again.
  EXPECT_GT(r.first, 100);
  EXPECT_LT(size_t(r.first) * 256, kInterpreterStackBytes - kStackReserveBytes);
  EXPECT_EQ(r.second, r.first);
  // The main thread's stack is not guarded.
  EXPECT_FALSE(arm_stack_guard());
}

}  // namespace
}  // namespace kv
