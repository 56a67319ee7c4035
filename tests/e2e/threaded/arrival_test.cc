// End-to-end tests of requests that arrive without a thread: hundreds of
// half-sent requests held by the poller and all answered once whole,
// pipelined requests answered in order, the server's own answers to broken
// framing, a refused client when no thread can start, LIMITTIMETOTAL per
// request of a kept connection, and waiting connections that hold no place
// under LIMITCLIENTS.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// 'nodata' answers with an empty answer of known length; 'wait' waits a
// second; anything else is echoed with VAR, a known length too, so an
// HTTP/1.1 connection is kept after every answer.
const char kFilter[] =
    "parse arg , , sel\n"
    "if sel = 'nodata' then return 'NODATA'\n"
    "if sel = 'wait' then 'WAIT SECONDS 1'\n"
    "answer = '['sel']'\n"
    "'VAR TYPE text/plain NAME answer'\n";

// Hundreds of connections each send part of a request (a part of the line,
// a whole line and part of the header): the server holds them with a few
// threads, and answers every one once the rest arrives.
TEST(Arrival, HalfSentRequestsHoldNoThreadsAndAreAllAnswered) {
  const int n = connections_allowed(400);
  ASSERT_GE(n, 100) << "open-file limit too low";
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /first HTTP/1.0\r\n\r\n")), "[first]");
  const long base = status_figure(s.pid(), "Threads:");
  ASSERT_GT(base, 0);

  const std::string halves[] = {"G", "GET /half", "GET /half HTTP/1.1\r\n",
                                "GET /half HTTP/1.1\r\nHost: x\r\nX-A: b"};
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < n; i++) {
    held.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(held.back()->connected()) << i;
    ASSERT_TRUE(held.back()->send(halves[i % 4])) << i;
  }
  audit_with(s, "A ", size_t(n) + 1, 10000);
  // Threads that served the first request may linger a little; the
  // half-sent requests keep none.
  long threads = status_figure(s.pid(), "Threads:");
  for (int i = 0; i < 80 && threads > base + 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads = status_figure(s.pid(), "Threads:");
  }
  EXPECT_LE(threads, base + 4) << n << " half-sent requests";
  for (int i = 0; i < n; i += 40) EXPECT_FALSE(held[size_t(i)]->closed_by_peer(0)) << i;

  for (int i = 0; i < n; i++) {
    const std::string& half = halves[i % 4];
    std::string rest = std::string("GET /half HTTP/1.1\r\nHost: x\r\nX-A: b").substr(half.size());
    ASSERT_TRUE(held[size_t(i)]->send(rest + "\r\nConnection: close\r\n\r\n")) << i;
  }
  for (int i = 0; i < n; i++) EXPECT_EQ(body_of(held[size_t(i)]->read_all(10000)), "[half]") << i;
  std::string audit = audit_with(s, "C ", size_t(n) + 1, 10000);
  EXPECT_EQ(records_starting(audit, "C ").size(), size_t(n) + 1);
  EXPECT_EQ(records_starting(audit, "L ").size(), 0u);
  EXPECT_EQ(records_starting(audit, "E ").size(), 0u);
  EXPECT_EQ(s.stop(), 1);
}

// Several requests sent before the first answer, on one kept connection and
// in one send: each is answered once, in order, whether its answer is
// empty, echoed, or waits a while; a CRLF between them is no request.
TEST(Arrival, PipelinedRequestsAreAnsweredInOrderOnce) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::vector<std::string> selectors = {"a", "nodata", "b", "wait", "c", "nodata", "d"};
  for (size_t split : {0u, 5u}) {
    SCOPED_TRACE(split == 0 ? "one send" : "sent in pieces");
    std::string all;
    for (const std::string& sel : selectors)
      all += "GET /" + sel + " HTTP/1.1\r\nHost: x\r\n\r\n" + (sel == "b" ? "\r\n" : "");
    all += "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";
    Client cl(s.port());
    if (split == 0) {
      ASSERT_TRUE(cl.send(all));
    } else {
      for (size_t at = 0; at < all.size(); at += split) {
        ASSERT_TRUE(cl.send(all.substr(at, split)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::string r = cl.read_all(15000);
    EXPECT_EQ(count_of(r, " 200 OK\r\n"), selectors.size() + 1) << r;
    // The answers with a body, in the order asked.
    std::string bodies;
    for (size_t at = r.find('['); at != std::string::npos; at = r.find('[', at + 1))
      bodies += r.substr(at, r.find(']', at) - at + 1);
    EXPECT_EQ(bodies, "[a][b][wait][c][d][last]") << r;
  }
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C 1 ").size(), selectors.size() + 1) << audit;
  EXPECT_EQ(records_starting(audit, "C 2 ").size(), selectors.size() + 1) << audit;
  EXPECT_EQ(records_starting(audit, "E ").size(), 0u) << audit;
}

struct FramingCase {
  const char* name;
  std::string request;
  const char* reason;  // the E record's text
};

// Broken framing gets 400 from the server before the filter runs, with an
// E record and a C record, and the connection closes: nothing after it is
// read as a request.
TEST(Arrival, BrokenFramingIsRefusedWith400AndClosed) {
  const char* kBlank = "Bad request: blank before the colon of a header field";
  const char* kLength = "Bad request: Content-Length is not one decimal number";
  const char* kControl = "Bad request: NUL or bare CR in the request";
  const char* kFolded = "Bad request: Content-Length, Transfer-Encoding or Host folded over lines";
  const std::vector<FramingCase> cases = {
      {"blank before the colon of Content-Length",
       "POST /p HTTP/1.1\r\nContent-Length : 24\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", kBlank},
      {"blank before the colon of Transfer-Encoding",
       "POST /p HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", kBlank},
      {"two numbers in one length", "POST /p HTTP/1.1\r\nContent-Length: 5 6\r\n\r\nabcde", kLength},
      {"NUL inside a length",
       std::string("POST /p HTTP/1.1\r\nContent-Length: 5\0x\r\n\r\nabcde", 46), kControl},
      {"two different lengths",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", kLength},
      {"NUL in a header line", std::string("GET /p HTTP/1.1\r\nX-A: \0\r\n\r\n", 26), kControl},
      {"bare CR in the request line", "GET /p\rq HTTP/1.1\r\n\r\n", kControl},
      {"bare CR in a header line", "GET /p HTTP/1.1\r\nX-A: b\rc\r\n\r\n", kControl},
      {"control byte in the method", "G\x01T /p HTTP/1.1\r\n\r\n",
       "Bad request: control character in the method"},
      {"%00 in the target", "GET /index.html%00.png HTTP/1.1\r\n\r\n",
       "Bad request: %00 in the request target"},
      {"blank inside a field name", "GET /p HTTP/1.1\r\nFoo Bar: 1\r\n\r\n",
       "Bad request: blank inside a header field name"},
      {"empty field name", "GET /p HTTP/1.1\r\n: 1\r\n\r\n", "Bad request: header field without a name"},
      {"control byte in a field", "GET /p HTTP/1.1\r\nX-A: a\x01b\r\n\r\n",
       "Bad request: control character in a header field"},
      {"two Host lines", "GET /p HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "Bad request: more than one Host field"},
      {"folded Content-Length",
       "POST /p HTTP/1.1\r\nContent-Length:\r\n 24\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", kFolded},
      {"folded Transfer-Encoding",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: x,\r\n chunked\r\n\r\n0\r\n\r\n", kFolded},
      {"folded Host", "GET /p HTTP/1.1\r\nHost: a\r\n\tb\r\n\r\n", kFolded},
  };
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = exchange(s.port(), c.request + "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
                 "Connection: close\r\n\r\n400 Bad Request\r\n");
  }
  EXPECT_EQ(body_of(exchange(s.port(), "GET /fine HTTP/1.0\r\n\r\n")), "[fine]");
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(records_starting(audit, "E " + n + " " + cases[i].reason).size(), 1u)
        << cases[i].name << "\n" << audit;
    EXPECT_EQ(records_starting(audit, "C " + n + " ").size(), 1u) << cases[i].name;
  }
  EXPECT_EQ(count_of(audit, " Sent error \"400 Bad Request\""), cases.size()) << audit;
  EXPECT_EQ(count_of(audit, "[smuggled]"), 0u);
  EXPECT_EQ(count_of(audit, "after"), 0u) << audit;
}

// A KELVANE_TEST_THREADS value that leaves room for `workers` Response
// threads besides the server's own (its acceptors, Watchdog, poller and
// console threads, as many as a server of this machine runs).
std::string thread_limit_for(int workers, bool http) {
  ServerSetup probe;
  probe.http = http;
  probe.filter_source = "return 'STRING ok'\n";
  Server s(probe);
  if (!s.start()) return "0";
  exchange(s.port(), http ? "GET / HTTP/1.0\r\n\r\n" : "x\r\n");
  // Every thread but main is started by the server; one pooled worker stays.
  const long started = status_figure(s.pid(), "Threads:") - 1 - 1;
  s.stop();
  return std::to_string(started + workers);
}

// With room for only a few threads, slow requests beyond them are refused
// one by one with 503 (and an E record) while the others are served, and
// the server serves on afterwards. The 503's status line has the version of
// the request it answers.
TEST(Arrival, ClientsBeyondTheThreadsThatCanStartGet503) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.env["KELVANE_TEST_THREADS"] = thread_limit_for(3, true);
  Server s(setup);
  ASSERT_TRUE(s.start());
  constexpr int kClients = 8;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++)
    clients.emplace_back([&, i] {
      const std::string request = i % 2 == 0
                                      ? "GET /wait HTTP/1.0\r\n\r\n"
                                      : "GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
      answers[size_t(i)] = exchange(s.port(), request, 15000);
    });
  for (auto& c : clients) c.join();
  size_t served = 0, refused = 0;
  for (size_t i = 0; i < answers.size(); i++) {
    const std::string& a = answers[i];
    if (body_of(a) == "[wait]") served++;
    const std::string version = i % 2 == 0 ? "HTTP/1.0" : "HTTP/1.1";
    if (a.find(" 503 Service Unavailable\r\n") != std::string::npos) {
      refused++;
      EXPECT_EQ(a.rfind(version + " 503 Service Unavailable\r\n", 0), 0u) << i << ": " << a;
    }
  }
  EXPECT_EQ(served + refused, size_t(kClients));
  EXPECT_GE(served, 1u);
  EXPECT_GE(refused, 1u);
  // Still serving once the threads are free again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(body_of(exchange(s.port(), "GET /later HTTP/1.0\r\n\r\n")), "[later]");
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(count_of(audit, " Unable to start Response thread"), refused) << audit;
  EXPECT_EQ(count_of(audit, " Sent error \"503 Service Unavailable\""), refused) << audit;
  EXPECT_EQ(records_starting(audit, "F ").size(), 0u) << audit;
}

// Over Gopher the refusal is an error line.
TEST(Arrival, GopherRefusalIsAnErrorLine) {
  ServerSetup setup;
  setup.http = false;
  setup.filter_source = "'WAIT SECONDS 1'\nreturn 'STRING ok'\n";
  setup.env["KELVANE_TEST_THREADS"] = thread_limit_for(2, false);
  Server s(setup);
  ASSERT_TRUE(s.start());
  // More clients than threads by a margin: a sanitizer's own thread makes
  // the probe count one thread too many.
  constexpr int kClients = 8;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++)
    clients.emplace_back([&, i] { answers[size_t(i)] = exchange(s.port(), "sel\r\n", 15000); });
  for (auto& c : clients) c.join();
  size_t refused = 0;
  for (const std::string& a : answers) {
    if (a == "3Service Unavailable\t\terror.host\t1\r\n.\r\n") refused++;
    else EXPECT_EQ(a, "ok\r\n.\r\n");
  }
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(s.stop(), 1);
}

// LIMITTIMETOTAL counts from the start of each request: a kept connection
// busy for longer than the limit is never cut between or within its quick
// requests.
TEST(Arrival, TotalTimeCountsPerRequestOnAKeptConnection) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 2, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client cl(s.port());
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(cl.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    EXPECT_EQ(body_of(cl.read_until("[wait]", 5000)), "[wait]") << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(cl.closed_by_peer(0));
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "C 1 ").size(), 5u) << audit;
  EXPECT_EQ(records_starting(audit, "L ").size(), 0u) << audit;
}

// Connections that only wait (a kept one between requests, a silent one, one
// that has sent part of a request) hold no place under LIMITCLIENTS: with
// more of them than the limit, a new client is served at once and none of
// them is ended to make room; each is served when its request is whole.
TEST(Arrival, WaitingConnectionsHoldNoPlaceUnderTheLimit) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(2, 60, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client partial(s.port());
  ASSERT_TRUE(partial.send("GET /par"));
  Client kept(s.port());
  ASSERT_TRUE(kept.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(body_of(kept.read_until("[k]")), "[k]");
  Client silent(s.port());
  Client header(s.port());
  ASSERT_TRUE(header.send("GET /h HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(s.wait_audit("A 4 ", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  for (const char* sel : {"new1", "new2", "new3"})
    EXPECT_EQ(body_of(exchange(s.port(), std::string("GET /") + sel + " HTTP/1.0\r\n\r\n")),
              std::string("[") + sel + "]");
  for (Client* c : {&partial, &kept, &silent, &header}) EXPECT_FALSE(c->closed_by_peer(0));
  ASSERT_TRUE(partial.send("tial HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(body_of(partial.read_all()), "[partial]");
  ASSERT_TRUE(kept.send("GET /k2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body_of(kept.read_until("[k2]")), "[k2]");
  ASSERT_TRUE(header.send("\r\n"));
  EXPECT_EQ(body_of(header.read_until("[h]")), "[h]");
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "L ").size(), 0u) << audit;
  EXPECT_EQ(records_starting(audit, "N ").size(), 0u) << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), 7u) << audit;
}

// With LIMITTIMEWAIT 0 a kept HTTP/1.1 connection waits the 15 s keep-alive
// wait for its next request, not LIMITTIMEINACTIVE: it is neither halted nor
// recorded when the inactivity limit passes.
TEST(Arrival, KeptConnectionOutwaitsTheInactivityLimit) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 60, 1, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client cl(s.port());
  ASSERT_TRUE(cl.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(body_of(cl.read_until("[one]")), "[one]");
  EXPECT_FALSE(cl.closed_by_peer(4000)) << "ended as inactive";
  ASSERT_TRUE(cl.send("GET /two HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(body_of(cl.read_all()), "[two]");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "L ").size(), 0u) << s.audit();
}

// With DIAG2 on and AUDITSELECT off, each request line is shown once.
TEST(Arrival, RequestLineShownOnceOnTheConsole) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"DIAG2"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /once HTTP/1.0\r\n\r\n")), "[once]");
  ASSERT_TRUE(s.wait_console("Etime final"));
  EXPECT_EQ(count_of(s.console(), "S 1 GET /once HTTP/1.0"), 1u) << s.console();
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
