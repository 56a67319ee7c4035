// The access log under many clients at once: every answer's line is there
// whole, once, as the answering threads append to the one pending block and
// the writer writes it out, a reopen (SIGUSR1) in the middle included.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../harness.h"

namespace kvtest {
namespace {

TEST(AccessLogThreaded, EveryAnswerHasOneWholeLine) {
  ServerSetup setup;
  setup.args = {"ACCESSLOG", "logs.txt", "SET", "LIMITCLIENTS=100"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  constexpr int kClients = 16, kRequests = 12;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&, c] {
      Client k(s.port());
      if (!k.connected()) return;
      for (int r = 0; r < kRequests; r++) {
        const std::string req = "GET /c" + std::to_string(c) + "r" + std::to_string(r) +
                                " HTTP/1.1\r\nHost: h\r\nUser-Agent: t" + std::to_string(c) +
                                "\r\n\r\n";
        if (!k.send(req)) return;
        if (k.read_until("\r\n0\r\n\r\n").find("200 OK") == std::string::npos) return;
        answered++;
        // Halfway through, the log is moved away and reopened.
        if (c == 0 && r == kRequests / 2) {
          std::filesystem::rename(s.dir() + "/logs.txt", s.dir() + "/logs.old");
          s.signal(SIGUSR1);
        }
      }
    });
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(s.stop(), 1);
  std::vector<std::string> lines = lines_of(read_file(s.dir() + "/logs.old"));
  for (const std::string& l : lines_of(read_file(s.dir() + "/logs.txt"))) lines.push_back(l);
  const std::regex line(
      R"re(127\.0\.0\.1 - - \[[^\]]+\] "GET /c(\d+)r(\d+) HTTP/1\.1" 200 \d+ "-" "t(\d+)")re");
  std::set<std::string> seen;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[1].str(), m[3].str()) << l;  // a line is one answer's, not two mixed
    EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << "twice: " << l;
  }
  EXPECT_EQ(seen.size(), size_t(kClients * kRequests));
}

// The server's threads ("Threads:" of /proc/<pid>/status), or -1.
long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// The 503 of a client for whom no thread can be had, answered by the
// acceptor, has its line with the status the client got.
TEST(AccessLogThreaded, TheServersOwn503IsLogged) {
  ServerSetup probe;
  probe.args = {"ACCESSLOG", "logs.txt"};
  Server p(probe);
  ASSERT_TRUE(p.start());
  exchange(p.port(), "GET / HTTP/1.0\r\n\r\n");
  // Every thread but main is the server's; one pooled worker stays.
  const long started = threads_of(p.pid()) - 2;
  p.stop();
  ASSERT_GT(started, 0);
  ServerSetup setup;
  setup.args = {"ACCESSLOG", "logs.txt"};
  setup.filter_source = "'WAIT SECONDS 1'\nreturn 'STRING ok'\n";
  setup.env["KELVANE_TEST_THREADS"] = std::to_string(started + 2);
  Server s(setup);
  ASSERT_TRUE(s.start());
  constexpr int kClients = 8;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++)
    clients.emplace_back(
        [&, i] { answers[size_t(i)] = exchange(s.port(), "GET /w HTTP/1.0\r\n\r\n", 15000); });
  for (std::thread& t : clients) t.join();
  size_t refused = 0;
  for (const std::string& a : answers)
    if (a.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0) == 0) refused++;
  EXPECT_EQ(s.stop(), 1);
  ASSERT_GE(refused, 1u);
  const std::string log = read_file(s.dir() + "/logs.txt");
  EXPECT_EQ(count_of(log, "\"GET /w HTTP/1.0\" 503 25 \"-\" \"-\"\n"), refused) << log;
  EXPECT_EQ(lines_of(log).size(), size_t(kClients)) << log;
}

}  // namespace
}  // namespace kvtest
