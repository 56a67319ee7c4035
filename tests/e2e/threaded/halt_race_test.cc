// Halts racing with the ends of transactions: thousands of short
// transactions under a one-second limit, with filters that loop, wait or
// answer, and clients that vanish at random moments. Nothing may crash, no
// socket may be closed twice, and the server must serve afterwards. Built
// with ThreadSanitizer, the server's standard error must stay free of
// reports. Besides: a loop is halted by either time limit, and a halt that
// lands after the answer went out whole is no limit the request met.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

TEST(HaltRace, HaltsAndClientResetsNeverBreakTheServer) {
  ServerSetup setup;
  // LIMITCLIENTS 100; LIMITTIMETOTAL, LIMITTIMEINACTIVE and LIMITTIMEWAIT 1 s.
  setup.store["Settings"] =
      "KelvaneW 3.00 1 100 75 0 1011111110 1 1 0 1110100 5 10 50 5 100 333 1";
  setup.filter_source =
      "parse arg source, request, selector\n"
      "select\n"
      // A busy filter that calls back into the server: ThreadSanitizer holds
      // signals back from code it did not instrument, such as a bare REXX
      // loop inside the interpreter.
      "  when selector = 'loop' then do forever; 'WAIT SECONDS 0.02'; end\n"
      "  when selector = 'wait' then 'WAIT SECONDS 3'\n"
      "  when selector = 'nodata' then 'NODATA'\n"
      "  otherwise nop\n"
      "end\n"
      "return 'STRING' selector\n";
  Server s(setup);
  ASSERT_TRUE(s.start());

  const char* requests[] = {"GET /loop HTTP/1.0\r\n\r\n", "GET /wait HTTP/1.0\r\n\r\n",
                            "GET /x HTTP/1.0\r\n\r\n", "GET /nodata HTTP/1.1\r\n\r\n",
                            "GET /nodata HTTP/1.1\r\n"};  // header never finished
  std::atomic<int> done{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; w++) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(unsigned(w * 7919 + 1));
      for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; i++) {
        Client c(s.port());
        if (!c.connected()) continue;
        const char* r = requests[rng() % 5];
        if (rng() % 4 != 0) c.send(r);
        int wait_ms = int(rng() % 1500);
        if (rng() % 2 == 0) {
          c.read_until("</html>", wait_ms);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms % 300));
        }
        if (rng() % 2 == 0)
          c.reset();
        else
          c.close();
        done++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_GT(done.load(), 500);

  // Every transaction ends; then the server answers at once.
  std::string r;
  for (int i = 0; i < 50 && r.find("plain") == std::string::npos; i++) {
    r = exchange(s.port(), "GET /plain HTTP/1.0\r\n\r\n", 3000);
    if (r.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(r.find("plain"), std::string::npos);
  // And a busy filter is still halted on time.
  auto start = std::chrono::steady_clock::now();
  exchange(s.port(), "GET /loop HTTP/1.0\r\n\r\n", 15000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  EXPECT_EQ(s.stop(30000), 1);
  std::string err = s.errors();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(s.audit().find("Transaction halted after"), std::string::npos);
}

// A filter that loops, calling a function on every turn (ThreadSanitizer
// delivers the halt signal only at a call into the C library, which
// time() makes and a bare "do forever; nop; end" never does), is halted by
// LIMITTIMEINACTIVE and by LIMITTIMETOTAL: the client gets nothing, the L
// record names the limit, and the halted thread serves the next request.
TEST(HaltLoop, LoopCallingAFunctionIsHaltedByEitherLimit) {
  struct Case {
    const char* name;
    int total, inactive;
    const char* suffix;
    int limit;
  };
  const Case cases[] = {
      {"LIMITTIMEINACTIVE", 60, 1, " seconds inactive", 1},
      {"LIMITTIMETOTAL", 2, 0, " seconds total", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source =
        "parse arg , , sel\n"
        "if sel = 'loop' then do forever; x = time('L'); end\n"
        "return 'STRING' sel\n";
    setup.store["Settings"] = limit_settings(20, c.total, c.inactive, 0);
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), "GET /loop HTTP/1.0\r\n\r\n", c.limit * 1000 + 10000), "");
    ASSERT_TRUE(s.wait_audit(" Transaction halted after", 8000)) << s.audit();
    const int amount = halt_amount(s.audit(), 1, c.suffix);
    EXPECT_GT(amount, c.limit) << s.audit();
    EXPECT_LE(amount, c.limit + 3) << s.audit();
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(page_text(exchange(s.port(), "GET /next HTTP/1.0\r\n\r\n")), "next");
    EXPECT_EQ(s.stop(), 1);
    EXPECT_EQ(s.errors().find("Sanitizer"), std::string::npos) << s.errors().substr(0, 4000);
  }
}

// A halt that lands once the answer has gone out whole still stops the
// filter and ends the connection, but the client got its answer: a C record
// and no L record, and LIMITS does not count it. A halt before the answer is
// whole is the limit's, as always.
TEST(HaltLoop, HaltAfterTheAnswerIsNoLimitRecord) {
  struct Case {
    const char* name;
    const char* request;
    bool answered;
  };
  const Case cases[] = {
      {"answer, then a loop", "GET /answer HTTP/1.0\r\n\r\n", true},
      {"answer on a kept connection, then a loop", "GET /answer HTTP/1.1\r\nHost: h\r\n\r\n",
       true},
      {"a loop and no answer", "GET /loop HTTP/1.0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source =
        "parse arg , , sel\n"
        "if sel = 'limits' then do; 'EXTRACT LIMITS'; return 'STRING' limits; end\n"
        "if sel = 'answer' then 'STRING done'\n"
        "do forever; x = time('L'); end\n";
    setup.store["Settings"] = limit_settings(20, 1, 0, 0);
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client client(s.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string got = client.read_all(10000);
    EXPECT_TRUE(client.closed_by_peer(0));
    EXPECT_EQ(c.answered ? page_text(got) : got, c.answered ? "done" : "") << got;
    ASSERT_TRUE(s.wait_audit(c.answered ? "C 1 " : "L 1 ", 8000)) << s.audit();
    // The transaction has ended (the read saw its close): every record of
    // it is written.
    EXPECT_EQ(page_text(exchange(s.port(), "GET /limits HTTP/1.0\r\n\r\n")),
              c.answered ? "0" : "1");
    EXPECT_EQ(s.stop(), 1);
    const std::string audit = s.audit();
    EXPECT_EQ(records_starting(audit, "C 1 ").size(), c.answered ? 1u : 0u) << audit;
    EXPECT_EQ(records_starting(audit, "L 1 ").size(), c.answered ? 0u : 1u) << audit;
  }
}

}  // namespace
}  // namespace kvtest
