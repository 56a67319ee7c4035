// Reloading the filter while clients are served: a changed file that does
// not load keeps the filter in force (said once), SIGUSR1 reads the filter
// at once and empties the file cache, and requests in flight finish with the
// filter they began with.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"


namespace kvtest {
namespace {

void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Clients that ask for "/" one after the other until stopped, keeping every
// page they got.
class Hammer {
 public:
  Hammer(int port, int clients) {
    for (int i = 0; i < clients; i++)
      threads_.emplace_back([this, port] {
        for (int n = 0; n < 2000 && !stop_; n++) {
          std::string page = page_text(exchange(port, "GET / HTTP/1.0\r\n\r\n", 10000));
          std::lock_guard<std::mutex> g(lock_);
          pages_.push_back(page);
        }
      });
  }
  std::vector<std::string> finish() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    return pages_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> pages_;
  std::vector<std::thread> threads_;
};

// Waits (bounded) until "/" gives want.
bool wait_page(int port, const std::string& want) {
  for (int i = 0; i < 100; i++) {
    if (page_text(exchange(port, "GET / HTTP/1.0\r\n\r\n")) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Reload, BadFileOverTheFilterKeepsTheOldOneSaidOnceUntilMended) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING one'\n";
  setup.store = {{"Settings", limit_settings(100, 600, 4, 0)}};  // a cycle every 2 s
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string name = "KvFilter." + std::to_string(s.port());
  const std::string path = s.dir() + "/" + name;
  ASSERT_TRUE(wait_page(s.port(), "one"));
  Hammer busy(s.port(), 4);  // the server is never idle from here on

  struct Bad {
    const char* name;
    std::string source;
    std::string said;
  } bad[] = {
      {"END missing", "say 1\ndo i = 1 to 3\n  say i\n",
       "Error 14 line 3: Incomplete DO/SELECT/IF"},
      {"NUL first", std::string("\0return 'STRING x'\n", 19),
       "Error 13 line 1: Invalid character in program"},
      {"zero-filled", std::string(8192, '\0'), "Error 13 line 1: Invalid character in program"},
  };
  bool first = true;
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    write_bytes(path, b.source);
    const std::string line = "Filter '" + name + "' not reloaded: " + b.said;
    ASSERT_TRUE(s.wait_console(line, 15000)) << s.console();
    if (first) {
      // Two more cycles look at the same file and say nothing more.
      std::this_thread::sleep_for(std::chrono::milliseconds(4500));
      first = false;
    }
    EXPECT_EQ(count_of(s.console(), line), 1u) << s.console();
    EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "one");
  }
  write_bytes(path, "return 'STRING two'\n");
  EXPECT_TRUE(wait_page(s.port(), "two"));
  std::vector<std::string> pages = busy.finish();
  ASSERT_FALSE(pages.empty());
  for (auto& p : pages) EXPECT_TRUE(p == "one" || p == "two") << p;
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_TRUE(records_starting(audit, "F ").empty()) << audit;
  for (auto& b : bad)
    EXPECT_EQ(records_starting(audit, "E 0 Filter '" + name + "' not reloaded: " + b.said).size(),
              1u)
        << audit;
}

TEST(Reload, SignalReadsTheFilterAtOnceAndEmptiesTheFileCache) {
  // v1 and v2 have the same size, and v2 gets v1's time: only a reload
  // reads it (the Watchdog's check takes it for the same file).
  const std::string v1 =
      "parse arg , , sel\n"
      "if sel = 'slow' then do; say 'slow begins'; 'WAIT SECONDS 3'; return 'STRING one slow'; end\n"
      "if sel = 'on' then do; 'SET FASTFILE ON'; return 'STRING on'; end\n"
      "if sel = 'f.txt' then return 'FILE TYPE text/plain NAME f.txt'\n"
      "return 'STRING one'\n";
  std::string v2 =
      "parse arg , , sel\n"
      "if sel = 'slow' then do; say 'slow begins'; 'WAIT SECONDS 3'; return 'STRING two slow'; end\n"
      "if sel = 'on' then do; 'SET FASTFILE ON'; return 'STRING on'; end\n"
      "if sel = 'f.txt' then return 'STRING two file'\n"
      "return 'STRING two'\n";
  ASSERT_LT(v2.size() + 5, v1.size());
  v2 += "/*" + std::string(v1.size() - v2.size() - 5, ' ') + "*/\n";
  ASSERT_EQ(v2.size(), v1.size());
  ServerSetup setup;
  setup.filter_source = v1;
  setup.files = {{"f.txt", "the file\n"}};
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string name = "KvFilter." + std::to_string(s.port());
  const std::string path = s.dir() + "/" + name;
  EXPECT_EQ(page_text(exchange(s.port(), "GET /on HTTP/1.0\r\n\r\n")), "on");
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(body_of(exchange(s.port(), "GET /f.txt HTTP/1.0\r\n\r\n")), "the file\n");

  Client slow(s.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("slow begins"));
  Hammer busy(s.port(), 4);
  const auto time = std::filesystem::last_write_time(path);
  write_bytes(path, v2);
  std::filesystem::last_write_time(path, time);
  s.signal(SIGUSR1);
  ASSERT_TRUE(s.wait_console("Reload: filter '" + name + "' read again, file cache emptied"))
      << s.console();
  EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "two");
  // The cache held the old filter's FILE answer: it is gone, the new filter answers.
  EXPECT_EQ(page_text(exchange(s.port(), "GET /f.txt HTTP/1.0\r\n\r\n")), "two file");
  // The request in flight finishes with the filter it began with.
  EXPECT_EQ(page_text(slow.read_all(10000)), "one slow");
  std::vector<std::string> pages = busy.finish();
  ASSERT_FALSE(pages.empty());
  for (auto& p : pages) EXPECT_TRUE(p == "one" || p == "two") << p;
  // A reload of a file that does not load keeps the filter and says why.
  write_bytes(path, std::string(100, '\0'));
  s.signal(SIGUSR1);
  EXPECT_TRUE(s.wait_console("Filter '" + name +
                             "' not reloaded: Error 13 line 1: Invalid character in program"))
      << s.console();
  EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "two");
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "I 0 Reload: filter '" + name + "' read again").size(), 1u)
      << audit;
  EXPECT_TRUE(records_starting(audit, "F ").empty()) << audit;
}

// A large filter (about 190 kB of routines), as a big site's filter.
[[maybe_unused]] std::string large_filter() {
  std::string head = "parse arg , , sel\nselect\n", body;
  for (int i = 0; head.size() + body.size() < 190 * 1024; i++) {
    const std::string n = std::to_string(i);
    head += "  when sel = 'p" + n + "' then return 'STRING page " + n + "' r" + n + "(sel)\n";
    body += "r" + n + ": procedure\n  parse arg s\n  x." + n + " = s || '" + n + "'\n" +
            "  do j = 1 to 3; x." + n + " = x." + n + " || j; end\n  return length(x." + n + ")\n";
  }
  return head + "  otherwise return 'STRING one'\nend\n" + body;
}

// Each reload tokenises the whole file on the Watchdog, which runs no
// filters: what the interpreter used for it must go back, or every reload
// keeps several times the file's size (it kept 6 MB each for this one).
// bench/reload_memory.py measures it over hundreds.
TEST(Reload, FiftyReloadsOfALargeFilterDoNotGrowTheProcess) {
#ifdef KV_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#else
  ServerSetup setup;
  setup.filter_source = large_filter();
  Server s(setup);
  ASSERT_TRUE(s.start());
  ASSERT_EQ(page_text(exchange(s.port(), "GET /p7 HTTP/1.0\r\n\r\n")).rfind("page 7", 0), 0u);
  const long before = status_figure(s.pid(), "VmRSS:");
  ASSERT_GT(before, 0);
  for (size_t i = 1; i <= 50; i++) {
    s.signal(SIGUSR1);
    bool seen = false;
    for (int wait = 0; wait < 500 && !seen; wait++) {
      seen = count_of(s.console(), "Reload: filter ") >= i;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen) << "reload " << i;
  }
  EXPECT_EQ(page_text(exchange(s.port(), "GET /p7 HTTP/1.0\r\n\r\n")).rfind("page 7", 0), 0u);
  const long after = status_figure(s.pid(), "VmRSS:");
  EXPECT_LT(after - before, 64 * 1024) << "kB resident: " << before << " before, " << after
                                       << " after 50 reloads";
  EXPECT_EQ(s.stop(), 1);
#endif
}

}  // namespace
}  // namespace kvtest
