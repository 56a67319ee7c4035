// End-to-end tests of connections that wait without a thread: many idle and
// kept connections held by a handful of threads and then all answered, the
// Watchdog's halts of waiting connections with their records, a kept
// connection that waits between requests, and the close with many waiting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// Answers 'nodata' with an empty answer of known length (so an HTTP/1.1
// connection is kept), anything else with its selector.
const char kFilter[] =
    "parse arg , , sel\n"
    "if sel = 'nodata' then return 'NODATA'\n"
    "return 'STRING' sel\n";

const char kKeepRequest[] = "GET /nodata HTTP/1.1\r\nHost: x\r\n\r\n";

// The server's thread count, or -1.
int threads_of(pid_t pid) { return int(status_figure(pid, "Threads:")); }

struct HeldCase {
  const char* name;
  bool kept;  // each connection has had one answer and waits for its next request
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class ParkedHeld : public ::testing::TestWithParam<HeldCase> {};

// Hundreds of connections wait at once, under LIMITCLIENTS 1000, while the
// server keeps to a few threads; then every one sends a request and each is
// answered on its own connection.
TEST_P(ParkedHeld, ManyWaitingConnectionsHoldFewThreadsAndAreAllAnswered) {
  const HeldCase& c = GetParam();
  const int n = connections_allowed(500);
  ASSERT_GE(n, 100) << "open-file limit too low";
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(page_text(exchange(s.port(), "GET /first HTTP/1.0\r\n\r\n")), "first");
  const int base = threads_of(s.pid());
  ASSERT_GT(base, 0);

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < n; i++) {
    held.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(held.back()->connected()) << "connection " << i;
    if (c.kept) {
      ASSERT_TRUE(held.back()->send(kKeepRequest));
      std::string head = held.back()->read_until("\r\n\r\n");
      ASSERT_NE(head.find(" 200 "), std::string::npos) << "connection " << i << ": " << head;
    }
  }
  std::string audit = audit_with(s, "A ", size_t(n) + 1, 10000);
  ASSERT_EQ(records_starting(audit, "A ").size(), size_t(n) + 1) << "not all were accepted";
  // Threads that answered the first requests leave the pool once idle for
  // a while (a few stay); the waiting connections keep none.
  int threads = threads_of(s.pid());
  for (int i = 0; i < 80 && threads > base + 16; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads = threads_of(s.pid());
  }
  EXPECT_LE(threads, base + 16) << n << " waiting connections, " << base << " threads when idle";
  for (int i = 0; i < n; i += 50) EXPECT_FALSE(held[size_t(i)]->closed_by_peer(0)) << i;

  for (int i = 0; i < n; i++)
    ASSERT_TRUE(held[size_t(i)]->send("GET /last" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
  for (int i = 0; i < n; i++)
    EXPECT_EQ(page_text(held[size_t(i)]->read_all(10000)), "last" + std::to_string(i));

  const size_t answers = 1 + size_t(n) * (c.kept ? 2 : 1);
  audit = audit_with(s, "C ", answers, 10000);
  EXPECT_EQ(records_starting(audit, "C ").size(), answers);
  EXPECT_EQ(records_starting(audit, "L ").size(), 0u);
  EXPECT_EQ(records_starting(audit, "N ").size(), 0u);
  EXPECT_EQ(records_starting(audit, "E ").size(), 0u);
  EXPECT_EQ(s.stop(), 1);
}

INSTANTIATE_TEST_SUITE_P(Parking, ParkedHeld,
                         ::testing::Values(HeldCase{"IdleBeforeFirstRequest", false},
                                           HeldCase{"KeptWaitingForNextRequest", true}),
                         [](const ::testing::TestParamInfo<HeldCase>& i) {
                           return std::string(i.param.name);
                         });

// Two hundred connections that never send a request are halted by
// LIMITTIMEINACTIVE while they wait without a thread: every one is closed
// and gets its L record, and the server serves on.
TEST(Parking, WaitingConnectionsHaltedForInactivityGetTheirLimitRecords) {
  const int n = connections_allowed(200);
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1000, 60, 1, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < n; i++) {
    idle.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < n; i++) EXPECT_TRUE(idle[size_t(i)]->closed_by_peer(10000)) << i;
  std::string audit = audit_with(s, "L ", size_t(n), 5000);
  ASSERT_EQ(records_starting(audit, "L ").size(), size_t(n)) << audit;
  for (int t = 1; t <= n; t++) {
    int amount = halt_amount(audit, t, " seconds inactive");
    EXPECT_GT(amount, 1) << "transaction " << t;
    EXPECT_LE(amount, 4) << "transaction " << t;
  }
  EXPECT_EQ(page_text(exchange(s.port(), "GET /after HTTP/1.0\r\n\r\n")), "after");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "C ").size(), 1u);
}

// A kept connection whose client pauses between requests (long enough for
// the connection to be parked each time) is served on each next request as
// the same transaction, and is ended by LIMITTIMEWAIT with the console line
// and no L record.
TEST(Parking, KeptConnectionIsServedAfterEveryPauseAndEndedByTheWaitLimit) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 60, 3, 1);
  setup.args = {"DIAG"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client client(s.port());
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.send(kKeepRequest));
    std::string head = client.read_until("\r\n\r\n");
    ASSERT_NE(head.find(" 200 "), std::string::npos) << "request " << i << ": " << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  }
  EXPECT_TRUE(client.closed_by_peer(10000)) << "the kept connection was never ended";
  ASSERT_TRUE(s.wait_console("seconds waiting for more", 5000)) << s.console();
  std::smatch m;
  std::string console = s.console();
  ASSERT_TRUE(std::regex_search(
      console, m, std::regex("\n1: Transaction halted after ([0-9]+) seconds waiting for more\r?\n")))
      << console;
  // The whole second of the wait, counted from the last answer.
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 2);
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C 1 ").size(), 3u) << audit;
  EXPECT_EQ(records_starting(audit, "A ").size(), 1u) << audit;
  EXPECT_TRUE(records_starting(audit, "L ").empty()) << audit;
}

// A close with many connections waiting: the kept ones, those that have
// sent nothing and those that have sent part of a request (of its line, or
// of its header) all end at once without a record, and the process exits without waiting for
// LIMITTIMEINACTIVE.
TEST(Parking, CloseEndsEveryWaitingConnectionAndExits) {
  const int n = connections_allowed(100);
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1000, 1200, 600, 60);
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<std::unique_ptr<Client>> kept, idle;
  for (int i = 0; i < n; i++) {
    kept.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(kept.back()->send(kKeepRequest));
    ASSERT_NE(kept.back()->read_until("\r\n\r\n").find(" 200 "), std::string::npos) << i;
  }
  for (int i = 0; i < n; i++) {
    idle.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 3 == 1) {
      ASSERT_TRUE(idle.back()->send("GET /half"));
    } else if (i % 3 == 2) {
      ASSERT_TRUE(idle.back()->send("GET /half HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  const std::string last_accept = "A " + std::to_string(2 * n) + " ";
  ASSERT_EQ(records_starting(audit_with(s, last_accept, 1, 5000), last_accept).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.signal(SIGTERM);
  for (int i = 0; i < n; i++) EXPECT_TRUE(kept[size_t(i)]->closed_by_peer(2000)) << "kept " << i;
  // Far sooner than LIMITTIMEINACTIVE's 600 s.
  EXPECT_EQ(s.wait_exit(15000), 1) << "the server did not exit";
  for (int i = 0; i < n; i++) EXPECT_TRUE(idle[size_t(i)]->closed_by_peer(1000)) << "idle " << i;
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C ").size(), size_t(n));
  EXPECT_EQ(records_starting(audit, "L ").size(), 0u) << audit;
  auto recs = audit_records(audit);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "I " + std::to_string(2 * n) + " Close");
}

}  // namespace
}  // namespace kvtest
