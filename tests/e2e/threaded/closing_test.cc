// End-to-end tests of the close under load: the closing records whatever
// connects meanwhile, the answers of every client in flight, and kept
// connections that would keep a closing server alive.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits the number of milliseconds named by the selector, then answers it.
const char kWaitFilter[] =
    "parse arg , , sel\n"
    "say 'started' sel\n"
    "'WAIT SECONDS' sel / 1000\n"
    "return 'STRING done' sel\n";

// The last two audit records are the byte report and the close record.
void expect_closing_records(const std::string& audit, int transactions) {
  auto recs = audit_records(audit);
  ASSERT_GE(recs.size(), 2u) << audit;
  EXPECT_EQ(recs.back(), "I " + std::to_string(transactions) + " Close") << audit;
  EXPECT_EQ(recs[recs.size() - 2].rfind("I " + std::to_string(transactions) + " Bytes sent ", 0),
            0u)
      << audit;
}

// Two clients in flight at SIGTERM, and a third that connects while the
// close waits for them: the Run thread sees no client left before the close
// does, and must leave the audit file to it.
TEST(FaultClose, ClosingRecordsEndTheAuditWhateverConnectsMeanwhile) {
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    ServerSetup setup;
    setup.filter_source = kWaitFilter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client a(s.port()), b(s.port());
    ASSERT_TRUE(a.send("GET /2000 HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(b.send("GET /2000 HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(s.wait_console("started 2000\nstarted 2000\n"));
    sleep_ms(500);
    s.signal(SIGTERM);
    sleep_ms(700);
    {
      Client late(s.port());
      late.send("GET /0 HTTP/1.0\r\n\r\n");
      EXPECT_EQ(late.read_all(3000), "");
    }
    EXPECT_EQ(page_text(a.read_all(5000)), "done 2000");
    EXPECT_EQ(page_text(b.read_all(5000)), "done 2000");
    EXPECT_EQ(s.wait_exit(), 1);
    expect_closing_records(s.audit(), 2);
  }
}

// A close from a signal waits for every transaction in flight, the last
// one too; the console shows the delay line and a dot a second.
TEST(FaultClose, SignalWaitsForEveryClientInFlight) {
  const std::vector<std::vector<int>> cases = {{1000, 3000}, {1500}};
  for (auto& waits : cases) {
    SCOPED_TRACE(std::to_string(waits.size()) + " in flight");
    ServerSetup setup;
    setup.filter_source = kWaitFilter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int ms : waits) {
      clients.push_back(std::make_unique<Client>(s.port()));
      ASSERT_TRUE(clients.back()->send("GET /" + std::to_string(ms) + " HTTP/1.0\r\n\r\n"));
      ASSERT_TRUE(s.wait_console("started " + std::to_string(ms) + "\n"));
    }
    sleep_ms(300);
    s.signal(SIGTERM);
    for (size_t i = 0; i < waits.size(); i++)
      EXPECT_EQ(page_text(clients[i]->read_all(8000)), "done " + std::to_string(waits[i]));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_NE(s.console().find("Kelvane close delayed because one or more clients are active.\n."),
              std::string::npos)
        << s.console();
    std::string audit = s.audit();
    EXPECT_EQ(records_starting(audit, "C ").size(), waits.size()) << audit;
    expect_closing_records(audit, int(waits.size()));
  }
}

// Clients that ask again as soon as they are answered, on kept HTTP/1.1
// connections: once SIGTERM has come, each connection is closed after the
// answer in progress and the server ends.
TEST(FaultClose, BusyKeptConnectionsAreClosedOnceTheCloseBegins) {
  ServerSetup setup;
  setup.filter_source = "return 'NODATA'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::atomic<int> closed{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 2; i++)
    askers.emplace_back([&] {
      Client c(s.port());
      auto end = Clock::now() + std::chrono::seconds(15);
      while (Clock::now() < end) {
        if (!c.send("GET /again HTTP/1.1\r\n\r\n")) break;
        std::string head = c.read_until("\r\n\r\n", 3000);
        if (head.find("Content-Length: 0\r\n\r\n") == std::string::npos) break;
      }
      if (c.closed_by_peer(3000)) closed++;
    });
  sleep_ms(500);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(8000), 1) << "the kept connections kept the server alive";
  for (auto& t : askers) t.join();
  EXPECT_EQ(closed, 2);
  expect_closing_records(s.audit(), 2);
}

// Kept connections that wait for their next request (LIMITTIMEWAIT 60)
// are ended when the close begins instead of holding it for a minute.
TEST(FaultClose, WaitingKeptConnectionsAreEndedWhenTheCloseBegins) {
  ServerSetup setup;
  setup.filter_source = "return 'NODATA'\n";
  setup.store["Settings"] = limit_settings(20, 1200, 120, 60);
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<std::unique_ptr<Client>> kept;
  for (const char* request : {"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
    kept.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(kept.back()->send(request));
    std::string head = kept.back()->read_until("\r\n\r\n");
    // Kept: HTTP/1.0 is told so, HTTP/1.1 is not told of a close.
    ASSERT_TRUE(head.find("Connection: keep-alive\r\n") != std::string::npos ||
                (head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                 head.find("Connection: close") == std::string::npos))
        << head;
  }
  EXPECT_FALSE(kept[0]->closed_by_peer(300));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(8000), 1) << "the close waited for the kept connections";
  for (auto& c : kept) EXPECT_TRUE(c->closed_by_peer(2000));
  std::string audit = s.audit();
  EXPECT_TRUE(records_starting(audit, "L ").empty()) << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), 2u) << audit;
  expect_closing_records(audit, 2);
}

long ms_since(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Once a close has begun (a signal, or a filter's CLOSE) the listener is
// closed: a new client's connect is refused at once (a balancer in front
// fails over), while the request in flight still gets its whole answer; the
// process ends soon after it.
TEST(FaultClose, NewConnectionsAreRefusedAtOnceWhileTheRequestInFlightFinishes) {
  for (int sig : {SIGTERM, SIGHUP, 0}) {
    SCOPED_TRACE(sig == 0 ? std::string("CLOSE") : "signal " + std::to_string(sig));
    ServerSetup setup;
    setup.filter_source = std::string("parse arg , , sel\nif sel = 'close' then return 'CLOSE'\n") +
                          kWaitFilter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client slow(s.port());
    ASSERT_TRUE(slow.send("GET /1500 HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(s.wait_console("started 1500\n"));
    Client closer(s.port());
    if (sig == 0)
      ASSERT_TRUE(closer.send("GET /close HTTP/1.0\r\n\r\n"));
    else
      s.signal(sig);
    ASSERT_TRUE(s.wait_console("Kelvane close delayed because"));
    for (int i = 0; i < 3; i++) {
      Client late(s.port());
      EXPECT_FALSE(late.connected()) << "a connection was taken after the close began";
    }
    const std::string answer = slow.read_all(8000);
    const Clock::time_point answered = Clock::now();
    EXPECT_EQ(page_text(answer), "done 1500") << answer;
    EXPECT_EQ(s.wait_exit(), 1);
    std::printf("exit %ld ms after the last answer\n", ms_since(answered));
    const size_t clients = sig == 0 ? 2 : 1;
    if (sig == 0) {
      EXPECT_EQ(page_text(closer.read_all(2000)), "CLOSE command accepted");
    }
    const std::string audit = s.audit();
    EXPECT_EQ(records_starting(audit, "A ").size(), clients) << audit;
    EXPECT_EQ(records_starting(audit, "C ").size(), clients) << audit;
    expect_closing_records(audit, int(clients));
  }
}

// An idle server ends at once on SIGTERM (measured and shown; the bound
// checked is only a generous one).
TEST(FaultClose, IdleServerEndsSoonAfterSigterm) {
  ServerSetup setup;
  setup.filter_source = kWaitFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(page_text(exchange(s.port(), "GET /0 HTTP/1.0\r\n\r\n")), "done 0");
  sleep_ms(200);
  const Clock::time_point sent = Clock::now();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 1);
  const long took = ms_since(sent);
  std::printf("idle server exit %ld ms after SIGTERM\n", took);
  EXPECT_LT(took, 5000);
  expect_closing_records(s.audit(), 1);
}

}  // namespace
}  // namespace kvtest
