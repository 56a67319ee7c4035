// End-to-end tests of the health answer under load and of the drain before
// a close: health checks are answered while every place under LIMITCLIENTS
// is taken by slow requests (and while requests wait for one); with DRAIN,
// a close first drains: the health answer is 503 at once, answers carry
// "Connection: close" and end their connections, kept connections that wait
// are ended, new connections are still served, and the close goes on after
// the drain (or at once on a second signal).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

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

long ms_since(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// "slow_<s>" says it started and waits s seconds; every answer is
// "filter <request line>".
const char kFilter[] =
    "parse arg , , sel\n"
    "parse var sel what '_' n\n"
    "if what = 'slow' then do; say 'started' sel; 'WAIT SECONDS' n; end\n"
    "return 'STRING filter' arg(2)\n";

const char kHealth[] = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
const char kHealthClose[] = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

ServerSetup setup_with(std::vector<std::string> args) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"HEALTH", "/healthz"};
  setup.args.insert(setup.args.end(), args.begin(), args.end());
  return setup;
}

// The server has closed c's connection (within ms).
bool peer_closed(const Client& c, int ms) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char ch;
  return ::recv(c.fd(), &ch, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Four slow requests take every place of LIMITCLIENTS 4 and a fifth waits
// for one; health checks, on new connections and on one kept connection,
// are all answered before any of those ends.
TEST(HealthUnderLoad, AnsweredWhileEveryPlaceIsTaken) {
  Server s(setup_with({"SET", "LIMITCLIENTS=4"}));
  ASSERT_TRUE(s.start());
  constexpr int kSlow = 4;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; i++) {
    slow.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(slow.back()->send("GET /slow_4 HTTP/1.0\r\n\r\n"));
  }
  std::string want;
  for (int i = 0; i < kSlow; i++) want += "started slow_4\n";
  ASSERT_TRUE(s.wait_console(want, 10000)) << s.console();
  Client waiting(s.port());
  ASSERT_TRUE(waiting.send("GET /late HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_audit("L 0 Maximum clients (4) exceeded"));

  constexpr int kChecks = 40;
  const Clock::time_point began = Clock::now();
  int answered = 0;
  for (int i = 0; i < kChecks; i++)
    answered += exchange(s.port(), kHealthClose, 2000).find("200 OK\r\n") != std::string::npos;
  Client kept(s.port());
  for (int i = 0; i < kChecks; i++) {
    ASSERT_TRUE(kept.send(kHealth));
    answered += kept.read_until("ok\n", 2000).find("200 OK\r\n") != std::string::npos;
  }
  const long took = ms_since(began);
  std::printf("%d health answers while every place was taken, in %ld ms\n", answered, took);
  EXPECT_EQ(answered, 2 * kChecks);
  // None of the slow requests, nor the one waiting, has been answered yet.
  for (auto& c : slow) EXPECT_FALSE(peer_closed(*c, 0));
  EXPECT_FALSE(peer_closed(waiting, 0));
  EXPECT_EQ(page_text(waiting.read_all(15000)), "filter GET /late HTTP/1.0");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "C ").size(), size_t(kSlow + 1)) << s.audit();
}

// The drain after SIGTERM: the health answer is 503 at once; a request in
// flight, a new connection's request, and one sent during the drain on a
// connection accepted before it are served with "Connection: close" and
// their connections end; a kept connection that waits is ended; the process
// ends once the drain is over and the answers in flight are done.
TEST(Drain, TurnsHealthDownAndClosesEveryAnswer) {
  Server s(setup_with({"DRAIN", "2"}));
  ASSERT_TRUE(s.start());
  Client kept(s.port());
  ASSERT_TRUE(kept.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_NE(kept.read_until("0\r\n\r\n").find("filter GET /first"), std::string::npos);
  Client in_flight(s.port());
  ASSERT_TRUE(in_flight.send("GET /slow_3 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("started slow_3"));
  Client early(s.port());  // accepted before the drain, its request sent during it
  ASSERT_TRUE(early.connected());

  const Clock::time_point sent = Clock::now();
  s.signal(SIGTERM);
  ASSERT_TRUE(s.wait_console("Kelvane draining for 2 seconds before the close.\n"));
  const std::string down = exchange(s.port(), kHealthClose, 2000);
  EXPECT_EQ(down.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << down;
  // A kept health check during the drain is answered, then its connection ends.
  {
    Client health(s.port());
    ASSERT_TRUE(health.send(kHealth));
    const std::string got = health.read_all(2000);
    EXPECT_NE(got.find("503 Service Unavailable"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_TRUE(peer_closed(kept, 1000)) << "the kept connection still waits";

  Client fresh(s.port());
  ASSERT_TRUE(fresh.send("GET /during HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string during = fresh.read_all(3000);
  EXPECT_NE(during.find("Connection: close\r\n"), std::string::npos) << during;
  EXPECT_NE(during.find("filter GET /during"), std::string::npos) << during;
  ASSERT_TRUE(early.send("GET /early HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string early_answer = early.read_all(3000);
  EXPECT_NE(early_answer.find("Connection: close\r\n"), std::string::npos) << early_answer;

  const std::string slow = in_flight.read_all(5000);
  EXPECT_NE(slow.find("Connection: close\r\n"), std::string::npos) << slow;
  EXPECT_NE(slow.find("filter GET /slow_3"), std::string::npos) << slow;
  EXPECT_EQ(s.wait_exit(10000), 1);
  const long took = ms_since(sent);
  std::printf("DRAIN 2 with a 3 s request in flight: exit %ld ms after SIGTERM\n", took);
  EXPECT_GE(took, 2000);
  // Every request is in the audit with its C record; the health checks are not.
  EXPECT_EQ(records_starting(s.audit(), "C ").size(), 4u) << s.audit();
}

// The listener closes when the drain ends: a connection after it is refused.
TEST(Drain, ListenerClosesWhenTheDrainEnds) {
  Server s(setup_with({"DRAIN", "1"}));
  ASSERT_TRUE(s.start());
  Client in_flight(s.port());
  ASSERT_TRUE(in_flight.send("GET /slow_3 HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("started slow_3"));
  s.signal(SIGINT);
  ASSERT_TRUE(s.wait_console("Kelvane draining for 1 second before the close.\n"));
  EXPECT_NE(exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n", 2000).find("filter GET /a"),
            std::string::npos);
  ASSERT_TRUE(s.wait_console("Kelvane close delayed because", 3000)) << s.console();
  Client after(s.port());
  EXPECT_TRUE(!after.connected() || peer_closed(after, 1000));
  EXPECT_NE(in_flight.read_all(5000).find("filter GET /slow_3"), std::string::npos);
  EXPECT_EQ(s.wait_exit(), 1);
}

// A second close signal during the drain ends it at once, as does SIGQUIT,
// which never drains.
TEST(Drain, SecondSignalEndsTheDrain) {
  for (int second : {SIGTERM, SIGHUP, SIGQUIT}) {
    Server s(setup_with({"DRAIN", "60"}));
    ASSERT_TRUE(s.start());
    s.signal(SIGTERM);
    ASSERT_TRUE(s.wait_console("Kelvane draining for 60 seconds"));
    EXPECT_NE(exchange(s.port(), kHealthClose, 2000).find(" 503 "), std::string::npos);
    const Clock::time_point sent = Clock::now();
    s.signal(second);
    EXPECT_EQ(s.wait_exit(10000), 1) << second;
    std::printf("signal %d ended a drain of 60 s; exit %ld ms later\n", second, ms_since(sent));
  }
  Server quit(setup_with({"DRAIN", "60"}));
  ASSERT_TRUE(quit.start());
  quit.signal(SIGQUIT);
  EXPECT_EQ(quit.wait_exit(10000), 1);
  EXPECT_EQ(count_of(quit.console(), "draining"), 0u) << quit.console();
}

// A filter's CLOSE drains too; the filter's own answer waits for the drain.
TEST(Drain, FilterCloseDrainsFirst) {
  ServerSetup setup = setup_with({"DRAIN", "1"});
  setup.filter_source =
      "parse arg , , sel\n"
      "if sel = 'close' then do; 'CLOSE'; return 'STRING closed' rc; end\n"
      "return 'STRING filter' arg(2)\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client closer(s.port());
  ASSERT_TRUE(closer.send("GET /close HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("Kelvane draining for 1 second"));
  EXPECT_NE(exchange(s.port(), kHealthClose, 2000).find(" 503 "), std::string::npos);
  EXPECT_NE(exchange(s.port(), "GET /b HTTP/1.0\r\n\r\n", 2000).find("filter GET /b"),
            std::string::npos);
  EXPECT_EQ(page_text(closer.read_all(5000)), "CLOSE command accepted");
  EXPECT_EQ(s.wait_exit(), 1);
}

}  // namespace
}  // namespace kvtest
