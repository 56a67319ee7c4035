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
  waiting.watch.awaiting_request = 1;
  for (TRANSDATA* t : {&busy, &idle, &waiting}) watch_transaction(t, true);
  clock_shift_for_test(3);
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
  waiting.watch.awaiting_request = 1;
  for (TRANSDATA* t : {&old_connection, &waiting}) watch_transaction(t, true);
  // The connection is older than LIMITTIMETOTAL, but its request began now.
  clock_shift_for_test(9);
  old_connection.watch.request_began = clock_seconds();
  old_connection.watch.bytes_read = 1;
  watchdog_cycle(&state_, 9);
  EXPECT_FALSE(old_connection.watch.halted);
  EXPECT_FALSE(waiting.watch.halted) << "a wait is not inactivity";
  clock_shift_for_test(7);  // 16 s of waiting; the request 7 s old, without progress
  watchdog_cycle(&state_, 7);
  clock_shift_for_test(-16);
  EXPECT_FALSE(old_connection.watch.halted);
  EXPECT_TRUE(waiting.watch.halted);
  EXPECT_EQ(waiting.watch.halt_code, -97);
  EXPECT_EQ(waiting.watch.halt_amount, 16);
  watch_transaction(&old_connection, false);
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
