// End-to-end tests of the client limit: a request takes its place under
// LIMITCLIENTS once it is whole, so the limit holds whatever the acceptors
// do and whenever SET lowers it, requests beyond it wait for a place (a kept
// connection's next request too), and connections still sending their
// header hold none, so they never keep whole requests out.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long ms_since(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// "set_<n>" sets LIMITCLIENTS; "slow_<s>" waits s seconds first; every
// other answer is "<CLIENTS> <PEAKCLIENTS>" as the filter sees them.
const char kFilter[] =
    "parse arg , , sel\n"
    "parse var sel what '_' n\n"
    "if what = 'set' then do; 'SET LIMITCLIENTS' n; return 'STRING' rc; end\n"
    "if what = 'slow' then do; say 'started' sel; 'WAIT SECONDS' n; end\n"
    "return 'STRING' EXTRACT('CLIENTS') EXTRACT('PEAKCLIENTS')\n";

struct Counts {
  int clients = -1;
  int peak = -1;
};

Counts counts_of(const std::string& response) {
  Counts c;
  std::istringstream in(page_text(response));
  in >> c.clients >> c.peak;
  return c;
}

// The server has closed c's connection (within ms); what the client
// buffered of its answers (a chunked answer's last chunk) does not matter.
bool peer_closed(const Client& c, int ms) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char ch;
  return ::recv(c.fd(), &ch, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string get(const std::string& selector, const char* version = "HTTP/1.0") {
  return "GET /" + selector + " " + version + "\r\n\r\n";
}

// The first case: SET lowers the limit to 2 while two slow requests
// are in flight; a third client is not served until one of them ends, and
// no count ever passes 2.
TEST(Admission, LoweredLimitHoldsWithTwoSlowRequestsInFlight) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(page_text(exchange(s.port(), get("set_2"))), "0");
  Client a(s.port()), b(s.port());
  ASSERT_TRUE(a.send(get("slow_2")));
  ASSERT_TRUE(b.send(get("slow_2")));
  ASSERT_TRUE(s.wait_console("started slow_2\nstarted slow_2\n"));
  Client third(s.port());
  ASSERT_TRUE(third.connected());
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(third.send(get("now")));
  ASSERT_TRUE(s.wait_audit("L 0 Maximum clients (2) exceeded"));
  EXPECT_EQ(third.read_all(700), "") << "the third client was served beside two in flight";
  const Counts late = counts_of(third.read_all(8000));
  const long waited = ms_since(sent);
  const Counts ca = counts_of(a.read_all(5000)), cb = counts_of(b.read_all(5000));
  std::printf("third client answered after %ld ms; its counts %d %d\n", waited, late.clients,
              late.peak);
  // Each counts itself, and the other when it has not ended yet (or the
  // third, once it has its place); none ever counts three.
  for (const Counts& c : {ca, cb, late}) {
    EXPECT_GE(c.clients, 1);
    EXPECT_LE(c.clients, 2);
    EXPECT_EQ(c.peak, 2);
  }
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "L 0 Maximum clients (2) exceeded").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), 4u) << audit;
}

// The second case: at LIMITCLIENTS 1, four requests of a second each
// sent at once are served one after the other, each alone.
TEST(Admission, LimitOfOneServesParallelRequestsOneAtATime) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1, 1200, 60, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  constexpr int kClients = 4;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  const Clock::time_point began = Clock::now();
  for (int i = 0; i < kClients; i++)
    clients.emplace_back([&, i] { answers[size_t(i)] = exchange(s.port(), get("slow_1"), 15000); });
  for (auto& c : clients) c.join();
  std::printf("four 1 s requests at LIMITCLIENTS 1 took %ld ms\n", ms_since(began));
  for (const std::string& a : answers) {
    const Counts c = counts_of(a);
    EXPECT_EQ(c.clients, 1) << a;
    EXPECT_EQ(c.peak, 1) << a;
  }
  const Counts after = counts_of(exchange(s.port(), get("fast")));
  EXPECT_EQ(after.peak, 1);
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "L 0 Maximum clients (1) exceeded").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), size_t(kClients + 1)) << audit;
}

// A kept connection's next request takes a place as a new one does: at
// LIMITCLIENTS 1 it waits while another request is served, then is answered
// on the same connection.
TEST(Admission, KeptConnectionsNextRequestWaitsForAPlace) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1, 1200, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client kept(s.port());
  ASSERT_TRUE(kept.send(get("first", "HTTP/1.1")));
  const std::string first = kept.read_until("</html>");
  ASSERT_EQ(page_text(first), "1 1") << first;
  Client slow(s.port());
  ASSERT_TRUE(slow.send(get("slow_1.5")));
  ASSERT_TRUE(s.wait_console("started slow_1.5\n"));
  ASSERT_TRUE(kept.send(get("next", "HTTP/1.1")));
  std::string next = kept.read_until("</html>", 700);
  EXPECT_EQ(next.find("</html>"), std::string::npos) << "served beside the request in flight";
  next += kept.read_until("</html>", 5000);
  EXPECT_EQ(page_text(next), "1 1") << next;
  EXPECT_EQ(page_text(slow.read_all(5000)), "1 1");
  EXPECT_FALSE(peer_closed(kept, 0));
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C 1 ").size(), 2u) << audit;
  EXPECT_EQ(records_starting(audit, "L 0 Maximum clients (1) exceeded").size(), 1u) << audit;
}

// A raised limit lets a waiting request in at once, not when the next place
// is given back.
TEST(Admission, RaisedLimitAdmitsTheWaitingRequestAtOnce) {
  ServerSetup setup;
  setup.filter_source = std::string(
      "parse arg , , sel\n"
      "if sel = 'raise' then do; say 'raising'; 'WAIT SECONDS 0.3'; 'SET LIMITCLIENTS 3'; 'WAIT SECONDS 3';"
      " return 'STRING raised'; end\n") + kFilter;
  setup.store["Settings"] = limit_settings(1, 1200, 60, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client raiser(s.port());
  ASSERT_TRUE(raiser.send(get("raise")));
  ASSERT_TRUE(s.wait_console("raising\n")) << s.console() << s.errors();
  Client waiting(s.port());
  ASSERT_TRUE(waiting.send(get("after")));
  const Counts c = counts_of(waiting.read_all(2500));
  EXPECT_EQ(c.clients, 2) << "not let in while the raiser still ran";
  EXPECT_EQ(page_text(raiser.read_all(5000)), "raised");
  EXPECT_EQ(s.stop(), 1);
}

// A close lets a request that waits for a place finish, as the one in
// flight: both are answered whole, then the server ends.
TEST(Admission, CloseLetsTheWaitingRequestFinish) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1, 1200, 60, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client slow(s.port());
  ASSERT_TRUE(slow.send(get("slow_1")));
  ASSERT_TRUE(s.wait_console("started slow_1\n"));
  Client waiting(s.port());
  ASSERT_TRUE(waiting.send(get("after")));
  ASSERT_TRUE(s.wait_audit("L 0 Maximum clients (1) exceeded"));
  s.signal(SIGTERM);
  EXPECT_EQ(page_text(slow.read_all(5000)), "1 1");
  EXPECT_EQ(page_text(waiting.read_all(5000)), "1 1");
  EXPECT_EQ(s.wait_exit(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C ").size(), 2u) << audit;
  EXPECT_EQ(records_starting(audit, "L ").size(), 1u) << audit;
}

// More connections than LIMITCLIENTS (20, the default) trickle their
// headers a line at a time: they hold no place, so whole requests are
// served at once meanwhile; once their headers are whole they are served
// too, never more than 20 at once.
TEST(Admission, SlowHeadersNeverLockOutWholeRequests) {
  const int slow = std::min(24, connections_allowed(24));
  ASSERT_GT(slow, 20) << "open-file limit too low";
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < slow; i++) {
    trickling.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(trickling.back()->send("GET /trickle HTTP/1.1\r\nHost: x\r\n")) << i;
  }
  ASSERT_TRUE(s.wait_audit("A " + std::to_string(slow) + " "));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int line = 0; !stop && line < 100; line++) {
      for (auto& c : trickling) c->send("X-Line-" + std::to_string(line) + ": slow\r\n");
      sleep_ms(100);
    }
  });
  // Whole requests while every slow one is still sending its header. On one
  // kept connection each request takes its place after the one before gave
  // its back, so each counts itself alone. Then each on a new connection:
  // one that has closed gives its place back last, so the requests before
  // may still count when the next one comes.
  Client kept(s.port());
  for (int i = 0; i < 10; i++) {
    const Clock::time_point t = Clock::now();
    ASSERT_TRUE(kept.send(get("kept" + std::to_string(i), "HTTP/1.1"))) << i;
    const Counts c = counts_of(kept.read_until("</html>\r\n", 5000));
    EXPECT_EQ(c.clients, 1) << "kept request " << i << " after " << ms_since(t) << " ms";
  }
  for (int i = 0; i < 10; i++) {
    const Clock::time_point t = Clock::now();
    const Counts c = counts_of(exchange(s.port(), get("whole" + std::to_string(i)), 5000));
    EXPECT_GE(c.clients, 1) << "request " << i << " after " << ms_since(t) << " ms";
    EXPECT_LE(c.clients, 20) << "request " << i;
  }
  stop = true;
  feeder.join();
  int served = 0;
  for (auto& c : trickling) c->send("\r\n");
  for (auto& c : trickling) {
    const Counts n = counts_of(c->read_until("</html>", 10000));
    if (n.clients >= 1) served++;
    EXPECT_LE(n.clients, 20);
    EXPECT_LE(n.peak, 20);
  }
  EXPECT_EQ(served, slow);
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C ").size(), size_t(20 + slow)) << audit;
  EXPECT_TRUE(records_starting(audit, "L ").size() <= 1u) << audit;  // only the limit's own
}

// Connections are bounded by the open-file limit instead: at the budget an
// idle kept connection (the one that has waited longest) is closed to make
// room, so every newcomer is still served.
TEST(Admission, IdleConnectionsGiveWayAtTheOpenFileLimit) {
  if (!have_program("prlimit")) GTEST_SKIP() << "no prlimit";
  const int port = free_port();
  ServerSetup setup = command_line(port, {"--nofile=96:96", KELVANE_BINARY, "http", "port",
                                          std::to_string(port)});
  const std::string prlimit = run_command("command -v prlimit");
  setup.binary = prlimit.substr(0, prlimit.find('\n'));
  setup.filter_source = kFilter;
  // A place is given back after the answer's last byte has gone, so the
  // connections before may still hold theirs when the next request comes:
  // on a loaded machine a thread can wait that long more than once in a
  // row. The limit leaves room for that and stays far below kKept, so idle
  // kept connections that held places would still make requests wait.
  constexpr int kLimit = 4;
  setup.store["Settings"] = limit_settings(kLimit, 1200, 600, 600);
  Server s(setup);
  ASSERT_TRUE(s.start());
  constexpr int kKept = 80;  // more than 96 handles leave for connections
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < kKept; i++) {
    kept.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(kept.back()->send(get("k" + std::to_string(i), "HTTP/1.1"))) << i;
    const Counts c = counts_of(kept.back()->read_until("</html>\r\n", 10000));
    ASSERT_GE(c.clients, 1) << "connection " << i;
    ASSERT_LE(c.peak, kLimit) << "connection " << i;
  }
  int closed = 0;
  for (auto& c : kept) closed += peer_closed(*c, 0) ? 1 : 0;
  std::printf("%d of %d kept connections gave way at the open-file limit\n", closed, kKept);
  EXPECT_TRUE(peer_closed(*kept.front(), 1000)) << "the longest waiting did not give way";
  EXPECT_FALSE(peer_closed(*kept.back(), 0));
  EXPECT_GE(closed, 1);
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C ").size(), size_t(kKept)) << audit;
  EXPECT_TRUE(records_starting(audit, "L ").empty()) << audit;
}

}  // namespace
}  // namespace kvtest
