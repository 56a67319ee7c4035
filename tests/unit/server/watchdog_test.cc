// The Watchdog cycle against a shifted platform clock: clock jumps, time
// limits and the idle mark, without touching the system clock.
#include "server/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "audit/audit_file.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "base/run_state.h"
#include "base/server_state.h"
#include "transaction/watch_list.h"
#include "support/scratch_dir.h"

namespace kv {
namespace {

// Has t wait for its next request as if its answer had ended ago_ms ago
// (the wait is counted on the millisecond clock, which no test shifts).
void begin_wait(TRANSDATA* t, uint32_t ago_ms) {
  enter_phase(t, ConnPhase::kInFilter);  // its answer, now whole
  t->watch.wait_began_ms = clock_ms() - ago_ms;
  t->watch.awaiting_request = 1;
  enter_phase(t, ConnPhase::kKeptWaiting);
}

// Runs each test in a fresh directory with an open audit file.
class WatchdogCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    g_server.port = 47001;
    ASSERT_EQ(audit_open(), 0);
    state_.previous = clock_seconds();
  }
  void TearDown() override {
    audit_close();
    g_settings.limittimetotal = 1200;
    g_settings.limittimeinactive = 60;
    g_settings.limittimewait = 0;
  }
  std::string audit_text() {
    audit_flush();
    std::ifstream in(dir_ + "/" + audit_file_name());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path().string();
  WatchdogState state_;
};

TEST_F(WatchdogCycle, JumpForwardIsReportedOnceAndLimitsUseTheNewClock) {
  g_settings.limittimeinactive = 0;  // else inactivity, tested first, would win
  TRANSDATA t;
  t.transaction_number = 7;
  watch_transaction(&t, true);
  clock_shift_for_test(3600);
  watchdog_cycle(&state_, 5);
  clock_shift_for_test(-3600);
  EXPECT_NE(audit_text().find("D 0 Clock adjustment detected [3595s]"), std::string::npos)
      << audit_text();
  // The transaction began an hour ago by the new clock: over LIMITTIMETOTAL.
  EXPECT_TRUE(t.watch.halted);
  EXPECT_EQ(t.watch.halt_code, -2);
  EXPECT_GE(t.watch.halt_amount, 3600);
  watch_transaction(&t, false);
}

TEST_F(WatchdogCycle, SmallDriftIsNotAJump) {
  watchdog_cycle(&state_, 0);
  watchdog_cycle(&state_, 0);
  EXPECT_EQ(audit_text().find("Clock adjustment"), std::string::npos);
}

TEST_F(WatchdogCycle, InactiveAndWaitingTransactionsGetTheirOwnCodes) {
  g_settings.limittimeinactive = 4;
  g_settings.limittimewait = 2;
  TRANSDATA busy, idle, waiting;
  busy.transaction_number = 1;
  idle.transaction_number = 2;
  waiting.transaction_number = 3;
  for (TRANSDATA* t : {&busy, &idle, &waiting}) watch_transaction(t, true);
  clock_shift_for_test(3);
  begin_wait(&waiting, 3000);
  watchdog_cycle(&state_, 3);
  EXPECT_FALSE(idle.watch.halted);
  EXPECT_TRUE(waiting.watch.halted);
  EXPECT_EQ(waiting.watch.halt_code, -97);
  busy.watch.bytes_read = 10;  // progress resets the inactivity clock
  clock_shift_for_test(2);
  watchdog_cycle(&state_, 2);
  clock_shift_for_test(-5);
  EXPECT_TRUE(idle.watch.halted);
  EXPECT_EQ(idle.watch.halt_code, -1);
  EXPECT_EQ(idle.watch.halt_amount, 5);
  EXPECT_FALSE(busy.watch.halted);
  watch_transaction(&busy, false);
}

// LIMITTIMETOTAL counts from the start of the current request, and a kept
// connection waiting between requests is ended only by the keep-alive wait
// (15 s with LIMITTIMEWAIT 0), never as inactive or over its total.
TEST_F(WatchdogCycle, TotalCountsPerRequestAndWaitingMeetsOnlyTheKeepAliveWait) {
  g_settings.limittimetotal = 10;
  g_settings.limittimeinactive = 8;
  g_settings.limittimewait = 0;
  TRANSDATA old_connection, waiting;
  old_connection.transaction_number = 1;
  waiting.transaction_number = 2;
  for (TRANSDATA* t : {&old_connection, &waiting}) watch_transaction(t, true);
  // The connection is older than LIMITTIMETOTAL, but its request began now.
  clock_shift_for_test(9);
  begin_wait(&waiting, 9000);
  old_connection.watch.request_began = clock_seconds();
  old_connection.watch.bytes_read = 1;
  watchdog_cycle(&state_, 9);
  EXPECT_FALSE(old_connection.watch.halted);
  EXPECT_FALSE(waiting.watch.halted) << "a wait is not inactivity";
  clock_shift_for_test(7);  // 16 s of waiting; the request 7 s old, without progress
  begin_wait(&waiting, 16000);
  watchdog_cycle(&state_, 7);
  clock_shift_for_test(-16);
  EXPECT_FALSE(old_connection.watch.halted);
  EXPECT_TRUE(waiting.watch.halted);
  EXPECT_EQ(waiting.watch.halt_code, -97);
  EXPECT_EQ(waiting.watch.halt_amount, 16);
  watch_transaction(&old_connection, false);
}

// A kept connection's wait counts from the end of its answer, whatever
// traffic the Watchdog saw before: it ends only once the whole wait has
// passed, and the scan tells when the next wait is due (the earliest, or a
// whole wait when none goes on, since one that begins later ends no sooner).
TEST_F(WatchdogCycle, AWaitEndsOnlyWhenPassedAndTheScanSaysWhenTheNextIsDue) {
  g_settings.limittimewait = 2;
  const struct {
    uint32_t ago_ms;  // when the answer ended
    bool ended;
  } cases[] = {{0, false}, {1500, false}, {1990, false}, {2050, true}, {60000, true}};
  for (const auto& c : cases) {
    TRANSDATA t;
    t.transaction_number = 5;
    t.watch.bytes_sent = 100;  // the answer: traffic the scan has not seen
    watch_transaction(&t, true);
    begin_wait(&t, c.ago_ms);
    uint32_t due = 0;
    watch_list_scan(clock_seconds(), &due);
    EXPECT_EQ(bool(t.watch.halted), c.ended) << c.ago_ms;
    if (c.ended) {
      EXPECT_EQ(t.watch.halt_code, -97);
      EXPECT_EQ(t.watch.halt_amount, int32_t(c.ago_ms / 1000)) << c.ago_ms;
      EXPECT_EQ(due, 2000u) << "none goes on: a whole wait";
    } else {
      // Due when the rest of the wait has passed, give or take the scan's
      // own time.
      EXPECT_LE(due, 2001 - c.ago_ms) << c.ago_ms;
      EXPECT_GE(due + 100, 2001 - c.ago_ms) << c.ago_ms;
    }
    watch_transaction(&t, false);
  }
  // The earliest of several waits is the one due; one whose request has
  // begun (its first byte in) is no longer waiting.
  TRANSDATA soon, late, begun;
  for (TRANSDATA* t : {&soon, &late, &begun}) watch_transaction(t, true);
  begin_wait(&late, 200);
  begin_wait(&soon, 1800);
  begin_wait(&begun, 1900);
  next_request_begun(&begun);
  uint32_t due = 0;
  EXPECT_EQ(watch_list_scan(clock_seconds(), &due), 3);
  EXPECT_LE(due, 201u);
  EXPECT_GE(due, 100u);
  for (TRANSDATA* t : {&soon, &late, &begun}) {
    EXPECT_FALSE(t->watch.halted);
    watch_transaction(t, false);
  }
}

// A wait longer than the millisecond clock's differences hold (24 days) is
// counted in seconds from the traffic the Watchdog last saw, and asks for no
// scan between cycles.
TEST_F(WatchdogCycle, AWaitOfWeeksIsCountedInSeconds) {
  g_settings.limittimewait = 3000000;
  TRANSDATA t;
  t.transaction_number = 6;
  watch_transaction(&t, true);
  begin_wait(&t, 60000);
  uint32_t due = 0;
  watch_list_scan(clock_seconds(), &due);
  EXPECT_FALSE(t.watch.halted);
  EXPECT_GT(due, 5000u);
  clock_shift_for_test(2999999);
  watch_list_scan(clock_seconds());
  EXPECT_FALSE(t.watch.halted);
  clock_shift_for_test(2);
  watch_list_scan(clock_seconds());
  clock_shift_for_test(-3000001);
  EXPECT_TRUE(t.watch.halted);
  EXPECT_EQ(t.watch.halt_code, -97);
  watch_transaction(&t, false);
}

// A transaction that halted itself at its header limit may still be on the
// watch list when the Watchdog finds it over a time limit: its owner is
// reading the first halt's code and amount by then, and they stay as they were.
TEST_F(WatchdogCycle, AWatchdogHaltKeepsTheCodeAndAmountOfAnEarlierHalt) {
  g_settings.limittimeinactive = 0;
  TRANSDATA t;
  t.transaction_number = 9;
  watch_transaction(&t, true);
  EXPECT_EQ(halt_transaction(&t, -3, 8), -3);
  clock_shift_for_test(3600);
  watchdog_cycle(&state_, 5);
  clock_shift_for_test(-3600);
  EXPECT_TRUE(t.watch.halted);
  EXPECT_EQ(t.watch.halt_code, -3);
  EXPECT_EQ(t.watch.halt_amount, 8);
  watch_transaction(&t, false);
}

// Entries come off the list from its head, its middle and its end, a second
// removal is harmless, and the scan still finds every one left (newest
// first, each once).
TEST_F(WatchdogCycle, RemovalFromAnyPlaceLeavesTheOthersWatched) {
  g_settings.limittimeinactive = 4;
  TRANSDATA t[5];
  for (int i = 0; i < 5; i++) {
    t[i].transaction_number = uint32_t(i + 1);
    watch_transaction(&t[i], true);
  }
  EXPECT_EQ(watch_list_scan(clock_seconds()), 5);
  watch_transaction(&t[4], false);  // the newest: the head
  watch_transaction(&t[2], false);  // the middle
  watch_transaction(&t[0], false);  // the oldest: the end
  watch_transaction(&t[2], false);  // not on the list any more
  EXPECT_EQ(watch_list_scan(clock_seconds()), 2);
  clock_shift_for_test(5);
  EXPECT_EQ(watch_list_scan(clock_seconds()), 2);  // both halted and taken off
  clock_shift_for_test(-5);
  EXPECT_TRUE(t[1].watch.halted);
  EXPECT_TRUE(t[3].watch.halted);
  EXPECT_FALSE(t[2].watch.halted);
  EXPECT_EQ(watch_list_scan(clock_seconds()), 0);
  watch_transaction(&t[3], false);  // the owner's own removal after a halt
  watch_transaction(&t[1], true);   // and a transaction may be watched again
  EXPECT_EQ(watch_list_scan(clock_seconds()), 1);
  watch_transaction(&t[1], false);
  EXPECT_EQ(watch_list_scan(clock_seconds()), 0);
}

TEST(WatchdogPeriod, HalfTheInactivityLimitBetweenOneAndFiveSeconds) {
  const struct {
    uint32_t inactive, total;
    int period;
  } cases[] = {{60, 1200, 5}, {4, 10, 2}, {1, 10, 1}, {0, 0, 5}, {0, 6, 3}, {2, 2, 1}};
  for (const auto& c : cases) {
    g_settings.limittimeinactive = c.inactive;
    g_settings.limittimetotal = c.total;
    EXPECT_EQ(watchdog_period(), c.period) << c.inactive << " " << c.total;
  }
  g_settings.limittimeinactive = 60;
  g_settings.limittimetotal = 1200;
}

}  // namespace
}  // namespace kv
