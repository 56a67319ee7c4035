// Halts racing with the ends of transactions: thousands of short
// transactions under a one-second limit, with filters that loop, wait or
// answer, and clients that vanish at random moments. Nothing may crash, no
// socket may be closed twice, and the server must serve afterwards. Built
// with ThreadSanitizer, the server's standard error must stay free of
// reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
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

}  // namespace
}  // namespace kvtest
