// The Watchdog end to end: filters that loop or wait, silent and trickling
// clients and kept connections are ended by the time limits, the limit
// records are written, and the Response threads that were halted go on
// serving later requests correctly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// Loops without a command, waits, answers without a body, reports LIMITS,
// or does some work and echoes its selector.
const char kFilter[] =
    "parse arg src, req, sel\n"
    "select\n"
    "  when sel = 'loop' then do forever; nop; end\n"
    "  when sel = 'wait' then 'WAIT SECONDS 30'\n"
    "  when sel = 'nodata' then return 'NODATA'\n"
  "  when sel = 'slow' then do; 'WAIT SECONDS 3'; return 'NODATA'; end\n"
    "  when sel = 'limits' then do; 'EXTRACT LIMITS'; return 'STRING limits' limits; end\n"
    "  otherwise do i = 1 to 3000; end\n"
    "end\n"
    "return 'STRING' sel\n";

std::string ask(int port, const std::string& selector) {
  return page_text(kvtest::exchange(port, "GET /" + selector + " HTTP/1.0\r\n\r\n", 8000));
}

// Sequential and then concurrent requests, enough to reuse every pooled
// Response thread, the halted ones included: a stale halt would stop one of
// these filters and its answer would be missing.
void expect_serves_correctly(int port) {
  for (int i = 0; i < 30; i++) EXPECT_EQ(ask(port, "seq" + std::to_string(i)), "seq" + std::to_string(i));
  std::vector<std::string> got(30);
  std::vector<std::thread> workers;
  for (int i = 0; i < 30; i++)
    workers.emplace_back([&, i] { got[size_t(i)] = ask(port, "par" + std::to_string(i)); });
  for (auto& w : workers) w.join();
  for (int i = 0; i < 30; i++) EXPECT_EQ(got[size_t(i)], "par" + std::to_string(i));
}

enum class Peer { kRequest, kSilent, kTrickle, kKept };

struct HaltCase {
  const char* name;
  int total, inactive;  // the limits in force
  Peer peer;
  const char* selector;  // for kRequest
  const char* suffix;    // text of the L record after the amount
  int limit;             // the limit that is passed
  int wait = 0;          // LIMITTIMEWAIT
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const HaltCase& c, std::ostream* os) { *os << c.name; }

class WatchdogHalt : public ::testing::TestWithParam<HaltCase> {};

TEST_P(WatchdogHalt, EndsTransactionWritesLimitRecordAndServesOn) {
  const HaltCase& c = GetParam();
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(100, c.total, c.inactive, c.wait);
  Server s(setup);
  ASSERT_TRUE(s.start());

  Client client(s.port());
  ASSERT_TRUE(client.connected());
  std::string got;
  if (c.peer == Peer::kRequest) {
    ASSERT_TRUE(client.send("GET /" + std::string(c.selector) + " HTTP/1.0\r\n\r\n"));
    got = client.read_all(c.limit * 1000 + 10000);
  } else if (c.peer == Peer::kKept) {
    ASSERT_TRUE(client.send("GET /" + std::string(c.selector) + " HTTP/1.1\r\n\r\n"));
    std::string head = client.read_until("\r\n\r\n", 5000);
    ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
    got = client.read_all(c.limit * 1000 + 10000);
  } else if (c.peer == Peer::kSilent) {
    got = client.read_all(c.limit * 1000 + 10000);
  } else {
    // Two bytes a second, so that every one-second Watchdog cycle sees
    // progress.
    const std::string line = "GET /slowly-but-never-finishing HTTP/1.0\r\n";
    for (size_t i = 0; i < line.size(); i++) {
      if (!client.send(line.substr(i, 1)) || client.closed_by_peer(500)) break;
    }
  }
  EXPECT_EQ(got, "");
  EXPECT_TRUE(client.closed_by_peer(0)) << "the connection was not closed";

  // The L record is written when the Response thread ends the transaction,
  // so it shows that the filter itself stopped (a WAIT of 30 s returned
  // early, a loop was halted).
  ASSERT_TRUE(s.wait_audit(" Transaction halted after", 8000)) << s.audit();
  std::string audit = s.audit();
  int amount = halt_amount(audit, 1, c.suffix);
  EXPECT_GT(amount, c.limit) << audit;
  EXPECT_LE(amount, c.limit + 3) << audit;
  EXPECT_EQ(records_starting(audit, "C 1 ").size(), c.peer == Peer::kKept ? 1u : 0u) << audit;

  expect_serves_correctly(s.port());
  // Inactivity halts are not counted in LIMITS, the others are.
  EXPECT_EQ(ask(s.port(), "limits"), std::string("limits ") + (c.limit == c.inactive ? "0" : "1"));
  EXPECT_EQ(s.stop(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, WatchdogHalt,
    ::testing::Values(
        HaltCase{"LoopingFilterInactive", 60, 1, Peer::kRequest, "loop", " seconds inactive", 1},
        HaltCase{"LoopingFilterTotal", 2, 0, Peer::kRequest, "loop", " seconds total", 2},
        HaltCase{"WaitingFilterInactive", 60, 1, Peer::kRequest, "wait", " seconds inactive", 1},
        HaltCase{"WaitingFilterTotal", 2, 0, Peer::kRequest, "wait", " seconds total", 2},
        HaltCase{"SilentClient", 60, 1, Peer::kSilent, "", " seconds inactive", 1},
        // A request line must arrive whole within LIMITTIMEINACTIVE, whatever
        // trickles in meanwhile.
        HaltCase{"TricklingClient", 60, 1, Peer::kTrickle, "", " seconds inactive", 1}),
    [](const ::testing::TestParamInfo<HaltCase>& i) { return std::string(i.param.name); });

struct KeptCase {
  const char* name;
  const char* request;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class WatchdogKept : public ::testing::TestWithParam<KeptCase> {};

// A kept connection is ended once LIMITTIMEWAIT 1 has passed since its
// answer, well before LIMITTIMEINACTIVE 3 (with a two-second cycle).
TEST_P(WatchdogKept, WaitForNextRequestEndsWithConsoleLineOnly) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 60, 3, 1);
  setup.args = {"DIAG"};
  Server s(setup);
  ASSERT_TRUE(s.start());

  Client client(s.port());
  ASSERT_TRUE(client.send(GetParam().request));
  std::string head = client.read_until("\r\n\r\n", 5000);
  ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  EXPECT_FALSE(client.closed_by_peer(300)) << "the connection was not kept";
  EXPECT_TRUE(client.closed_by_peer(10000)) << "the kept connection was never ended";

  const std::regex line("\n1: Transaction halted after ([0-9]+) seconds waiting for more\r?\n");
  ASSERT_TRUE(s.wait_console("seconds waiting for more", 5000)) << s.console();
  std::string console = s.console();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(console, m, line)) << console;
  int waited = std::stoi(m[1]);
  EXPECT_NE(console.find("\n1: Watchdog closing transaction\n"), std::string::npos) << console;
  EXPECT_GE(waited, 1);
  EXPECT_LE(waited, 2);

  EXPECT_EQ(ask(s.port(), "limits"), "limits 0");
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "L ").size(), 0u) << audit;
  EXPECT_EQ(records_starting(audit, "C 1 ").size(), 1u) << audit;
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, WatchdogKept,
    ::testing::Values(KeptCase{"Http11NoData", "GET /nodata HTTP/1.1\r\nHost: x\r\n\r\n"},
                      KeptCase{"Http10KeepAlive",
                               "GET /nodata HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}),
    [](const ::testing::TestParamInfo<KeptCase>& i) { return std::string(i.param.name); });

// The keep-alive wait counts from the end of each answer and ends within a
// quarter second of it (as the Watchdog scans again when a wait is due, not
// only every cycle); a connection whose next request has begun is held to
// LIMITTIMEINACTIVE instead. Connections begin 0.7 s apart, so their waits
// end at different points of the Watchdog's two-second cycle. The bounds
// allow three seconds for a loaded machine.
TEST(Watchdog, KeptConnectionsWaitFromTheirAnswerThenCloseWithinAQuarterSecond) {
  constexpr int kWaitMs = 2000, kInactiveMs = 4000, kSlackMs = 3000, kMarginMs = 250;
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 60, kInactiveMs / 1000, kWaitMs / 1000);
  Server s(setup);
  ASSERT_TRUE(s.start());

  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point from) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
  };
  const struct {
    const char* selector;
    int answer_ms;       // the filter's time before its answer
    bool next_begun;     // a further request begun after the answer
  } cases[] = {{"nodata", 0, false}, {"slow", 3000, false}, {"nodata", 0, false},
               {"nodata", 0, false}, {"nodata", 0, true}};
  constexpr int n = int(sizeof cases / sizeof cases[0]);
  struct Seen {
    int answered_ms = -1;  // from the request to the end of its answer
    int closed_ms = -1;    // from the request to the close
    bool open_at_inactive = false;
  } seen[n];
  std::vector<std::thread> clients;
  for (int i = 0; i < n; i++) {
    clients.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700 * i));
      Client c(s.port());
      const auto sent = Clock::now();
      if (!c.send(std::string("GET /") + cases[i].selector + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
      if (c.read_until("\r\n\r\n", 10000).find(" 200 ") == std::string::npos) return;
      seen[i].answered_ms = ms_since(sent);
      if (cases[i].next_begun) {
        if (!c.send("GET /next")) return;
        // Well past the keep-alive wait, short of LIMITTIMEINACTIVE.
        seen[i].open_at_inactive = !c.closed_by_peer(kInactiveMs - 500);
      }
      if (c.closed_by_peer(kInactiveMs + 2 * kInactiveMs / 2 + kSlackMs + 2000))
        seen[i].closed_ms = ms_since(sent);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < n; i++) {
    const auto& c = cases[i];
    const Seen& got = seen[size_t(i)];
    SCOPED_TRACE("connection " + std::to_string(i + 1) + " (" + c.selector + ")");
    ASSERT_GE(got.answered_ms, c.answer_ms);
    ASSERT_GE(got.closed_ms, 0) << "never closed";
    const int after_answer = got.closed_ms - got.answered_ms;
    if (c.next_begun) {
      EXPECT_TRUE(got.open_at_inactive) << "a begun request ended by the keep-alive wait";
      // LIMITTIMEINACTIVE from the first byte of the request, seen within
      // two cycles.
      EXPECT_GE(after_answer, kInactiveMs);
      EXPECT_LE(after_answer, kInactiveMs + 2 * kInactiveMs / 2 + kSlackMs);
      continue;
    }
    // Never before the wait, counted from the answer's end (which the
    // server saw before the client did).
    EXPECT_GE(got.closed_ms, c.answer_ms + kWaitMs) << "answered after " << got.answered_ms << " ms";
    EXPECT_LE(after_answer, kWaitMs + kMarginMs + kSlackMs);
  }
  EXPECT_EQ(s.stop(), 1);
  // The waits end without a record; the begun request with its limit's.
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "L ").size(), 1u) << audit;
  EXPECT_GT(halt_amount(audit, n, " seconds inactive"), kInactiveMs / 1000) << audit;
}

// Twenty connections that send nothing hold every place of LIMITCLIENTS 20;
// LIMITTIMEINACTIVE ends them all, and a client that queued meanwhile is
// served.
TEST(Watchdog, IdleConnectionsHoldingEveryPlaceAreEnded) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 60, 1, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());

  // Each has begun a request, so none gives way to the late client.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; i++) {
    idle.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send("G"));
  }
  ASSERT_TRUE(s.wait_audit("A 20 ", 5000)) << s.audit();
  Client late(s.port());
  ASSERT_TRUE(late.send("GET /late HTTP/1.0\r\n\r\n"));

  for (int i = 0; i < 20; i++)
    EXPECT_TRUE(idle[size_t(i)]->closed_by_peer(10000)) << "idle client " << i + 1;
  EXPECT_EQ(page_text(late.read_all(8000)), "late");

  // A halted client sees its connection close before the Response thread
  // writes the L record. Twenty of them, besides the client limit's L 0.
  std::string audit;
  for (int i = 0; i < 250; i++) {
    audit = s.audit();
    if (records_starting(audit, "L ").size() >= 21) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int n = 1; n <= 20; n++) {
    int amount = halt_amount(audit, n, " seconds inactive");
    EXPECT_GT(amount, 1) << "transaction " << n << "\n" << audit;
    EXPECT_LE(amount, 4) << "transaction " << n << "\n" << audit;
  }
  EXPECT_EQ(records_starting(audit, "L 21 ").size(), 0u) << audit;
  EXPECT_EQ(ask(s.port(), "now"), "now");
  expect_serves_correctly(s.port());
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
