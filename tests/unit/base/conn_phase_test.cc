// The steps a connection's phase may take, as a table, and the one place
// that takes them.
#include <gtest/gtest.h>

#include "base/transdata.h"

namespace kv {
namespace {

using P = ConnPhase;

TEST(ConnPhaseSteps, TheTableAllowsTheRoadAndNothingElse) {
  struct Step {
    P from, to;
    bool allowed;
  } steps[] = {
      // A request arrives, waits for a place or is served, or is lost.
      {P::kArriving, P::kInFilter, true},
      {P::kArriving, P::kWaitingForPlace, true},
      {P::kArriving, P::kClosing, true},
      {P::kArriving, P::kKeptWaiting, false},  // only an answer keeps it
      {P::kArriving, P::kSending, false},
      // A kept connection's next request begins, or comes whole at once
      // (pipelined), or the wait ends it.
      {P::kKeptWaiting, P::kArriving, true},
      {P::kKeptWaiting, P::kInFilter, true},
      {P::kKeptWaiting, P::kWaitingForPlace, true},
      {P::kKeptWaiting, P::kClosing, true},
      {P::kKeptWaiting, P::kSending, false},
      // A place comes, or the halt while it waited ends it.
      {P::kWaitingForPlace, P::kInFilter, true},
      {P::kWaitingForPlace, P::kClosing, true},
      {P::kWaitingForPlace, P::kArriving, false},
      {P::kWaitingForPlace, P::kKeptWaiting, false},
      // An answer keeps the connection, or closes it after its last bytes.
      {P::kInFilter, P::kKeptWaiting, true},
      {P::kInFilter, P::kSending, true},
      {P::kInFilter, P::kClosing, true},
      {P::kInFilter, P::kArriving, false},
      {P::kInFilter, P::kWaitingForPlace, false},
      {P::kSending, P::kClosing, true},
      {P::kSending, P::kKeptWaiting, false},
      {P::kSending, P::kInFilter, false},
      // Nothing follows the end.
      {P::kClosing, P::kArriving, false},
      {P::kClosing, P::kKeptWaiting, false},
      {P::kClosing, P::kInFilter, false},
  };
  for (const Step& s : steps)
    EXPECT_EQ(phase_step_allowed(s.from, s.to), s.allowed)
        << phase_name(s.from) << " -> " << phase_name(s.to);
  // Staying is no step; a value outside the enum is none either.
  for (int p = 0; p < kConnPhaseCount; p++) EXPECT_TRUE(phase_step_allowed(P(p), P(p)));
  EXPECT_FALSE(phase_step_allowed(P(kConnPhaseCount), P::kClosing));
}

TEST(ConnPhaseSteps, EnterPhaseKeepsTheTrail) {
  TRANSDATA t;
  EXPECT_EQ(t.watch.phase, P::kArriving);
  const uint32_t strays = phase_strays();
  for (P p : {P::kInFilter, P::kInFilter, P::kKeptWaiting, P::kInFilter, P::kSending, P::kClosing})
    enter_phase(&t, p);
  EXPECT_EQ(t.watch.phase, P::kClosing);
  // Each phase one more than its value, the latest lowest; staying is no step.
  EXPECT_EQ(t.phase_trail, 0x142456u);
  EXPECT_EQ(phase_strays(), strays);
#ifdef NDEBUG
  // A release build records a step the table does not allow and goes on.
  TRANSDATA u;
  enter_phase(&u, P::kSending);
  EXPECT_EQ(phase_strays(), strays + 1);
  EXPECT_EQ(u.watch.phase, P::kSending);
#endif
}

}  // namespace
}  // namespace kv
