// End-to-end tests of accepting on several threads: many clients connecting
// at once get unique transaction numbers that rise in the audit file, each
// transaction's A record comes before its other records, and the client
// limit holds however many acceptors wait in accept at once; and every
// acceptor runs by the time the server says it waits for clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// Answers "<CLIENTS> <PEAKCLIENTS> <TRANSACTION>"; the selector "slow" holds
// the connection a little longer so that the client limit is reached.
const char* kCountsFilter =
    "parse arg , , sel\n"
    "if sel = 'slow' then do i = 1 to 20000; end\n"
    "return 'STRING' EXTRACT('CLIENTS') EXTRACT('PEAKCLIENTS') EXTRACT('TRANSACTION')\n";

struct Counts {
  int clients = -1;
  int peak = -1;
  int transaction = -1;
};

bool parse_counts(const std::string& response, Counts* out) {
  std::istringstream in(page_text(response));
  return bool(in >> out->clients >> out->peak >> out->transaction);
}

// Runs threads x per_thread connections at once, each one request for
// selector; every answer's counts, and how many requests got none.
std::vector<Counts> run_clients(int port, int threads, int per_thread, const std::string& selector,
                                int* failures) {
  std::mutex mu;
  std::vector<Counts> all;
  *failures = 0;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) {
    pool.emplace_back([&] {
      for (int k = 0; k < per_thread; k++) {
        Counts c;
        bool ok = parse_counts(exchange(port, "GET /" + selector + " HTTP/1.0\r\n\r\n", 20000), &c);
        std::lock_guard<std::mutex> g(mu);
        if (ok)
          all.push_back(c);
        else
          ++*failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  return all;
}

// The transaction number of an audit record ("X <n> ..."), or -1.
int number_of(const std::string& record) {
  if (record.size() < 3 || record[1] != ' ') return -1;
  return std::atoi(record.c_str() + 2);
}

// Once the server says it waits for clients, every thread it accepts with
// is there: no client, and no count of its threads taken then, races the
// start of the others.
TEST(Acceptors, AllRunByTheTimeTheServerSaysItWaits) {
  ServerSetup setup;
  setup.filter_source = kCountsFilter;
  setup.args = {"DIAG2"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  const long ready = status_figure(s.pid(), "Threads:");
  const std::string console = s.console();
  const size_t told = console.find("Accepting on ");
  ASSERT_NE(told, std::string::npos) << console;
  EXPECT_LT(told, console.find("Waiting for clients")) << console;
  const int acceptors = std::atoi(console.c_str() + told + std::strlen("Accepting on "));
  EXPECT_GE(acceptors, 1);
  EXPECT_GT(ready, acceptors);  // and main
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status_figure(s.pid(), "Threads:"), ready) << "threads started after the server said it waits";
  EXPECT_EQ(s.stop(), 1);
}

TEST(Acceptors, NumbersUniqueAndRisingWithEachARecordFirst) {
  ServerSetup setup;
  setup.filter_source = kCountsFilter;
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  const int threads = 24, per_thread = 25, total = threads * per_thread;
  int failures = 0;
  std::vector<Counts> answers = run_clients(s.port(), threads, per_thread, "fast", &failures);
  EXPECT_EQ(failures, 0);
  std::set<int> numbers;
  for (const Counts& c : answers) numbers.insert(c.transaction);
  EXPECT_EQ(numbers.size(), answers.size()) << "a transaction number was given twice";
  ASSERT_EQ(s.stop(), 1);

  int last_a = 0, a_records = 0;
  std::set<int> accepted;
  for (const std::string& r : audit_records(s.audit())) {
    int n = number_of(r);
    if (n <= 0) continue;  // server records (P, I, L 0, ...) and date lines
    if (r[0] == 'A') {
      EXPECT_GT(n, last_a) << "A records out of order at: " << r;
      last_a = n;
      a_records++;
      accepted.insert(n);
    } else {
      EXPECT_TRUE(accepted.count(n)) << "record before its A record: " << r;
    }
  }
  EXPECT_EQ(a_records, total);
  EXPECT_EQ(accepted.size(), size_t(total));
  for (int n : numbers) EXPECT_TRUE(accepted.count(n)) << "no A record for transaction " << n;
}

TEST(Acceptors, ClientLimitNeverExceeded) {
  const int limit = 3;
  ServerSetup setup;
  setup.filter_source = kCountsFilter;
  setup.store["Settings"] = limit_settings(limit, 1200, 60, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  int failures = 0;
  std::vector<Counts> answers = run_clients(s.port(), 16, 12, "slow", &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(answers.size(), size_t(16 * 12));
  int peak_seen = 0;
  for (const Counts& c : answers) {
    EXPECT_GE(c.clients, 1);
    EXPECT_LE(c.clients, limit);
    EXPECT_LE(c.peak, limit);
    EXPECT_LE(c.clients, c.peak);
    peak_seen = std::max(peak_seen, c.peak);
  }
  // 16 clients against 3 places: the limit was reached and reported.
  EXPECT_EQ(peak_seen, limit);
  Counts after;
  ASSERT_TRUE(parse_counts(exchange(s.port(), "GET /fast HTTP/1.0\r\n\r\n"), &after));
  EXPECT_EQ(after.peak, limit);
  ASSERT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_GE(records_starting(audit, "L 0 Maximum clients (3) exceeded").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "A ").size(), size_t(16 * 12 + 1));
}

}  // namespace
}  // namespace kvtest
