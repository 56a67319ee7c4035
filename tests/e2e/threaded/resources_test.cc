// End-to-end tests of the server at the edge of its resources: a console
// signal when no thread can be started, byte counts beyond 32 bits, and the
// memory that large filters leave behind once the server is idle.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"


namespace kvtest {
namespace {

// The value in kB of a line such as "VmRSS:" of /proc/<pid>/status, or -1.
[[maybe_unused]] long status_kb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// With the server's address space limited to what it holds now, the thread
// that would handle a console event cannot be started; the signal must
// still close the server.
TEST(FaultSignal, EventIsHandledWhenNoThreadCanBeStarted) {
#ifdef KV_SANITIZED
  GTEST_SKIP() << "a sanitizer's reserved address space cannot be limited";
#else
  Server s{ServerSetup{}};
  ASSERT_TRUE(s.start());
  EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "ok");
  long size_kb = status_kb(s.pid(), "VmSize");
  ASSERT_GT(size_kb, 0);
  // Room for small allocations, none for a thread's stack.
  const rlim_t bytes = rlim_t(size_kb + 192) * 1024;
  rlimit limit{bytes, bytes};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_AS, &limit, nullptr), 0);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(8000), 1) << "the signal was lost";
  auto recs = audit_records(s.audit());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "I 1 Close") << s.audit();
#endif
}

// Reads until the peer closes (at most timeout_s), acknowledging every
// segment at once so that loopback runs at full speed; the bytes read, and
// the first ones kept in head.
long long drain(int fd, std::string* head, int timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<char> buf(1 << 20);
  long long total = 0;
  int one = 1, room = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  while (std::chrono::steady_clock::now() < end) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head->size() < 512) head->append(buf.data(), size_t(n) < 512 ? size_t(n) : 512);
    total += n;
  }
  return total;
}

// A sparse file of 2.5 GB sent by FILE: its completion record and the byte
// report count every byte.
TEST(FaultByteCount, FileAbove2GiBIsCountedWhole) {
  const long long size = 2500000000LL;
  ServerSetup setup;
  setup.filter_source = "return 'FILE TYPE application/octet-stream NAME huge.bin'\n";
  setup.files["huge.bin"] = "";
  Server s(setup);
  ASSERT_EQ(::truncate((s.dir() + "/huge.bin").c_str(), size), 0)
      << "cannot make a sparse file in " << s.dir();
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /huge HTTP/1.0\r\n\r\n"));
  std::string head;
  long long got = drain(c.fd(), &head, 60);
  EXPECT_NE(head.find("\r\nContent-Length: 2500000000\r\n"), std::string::npos) << head.substr(0, 200);
  size_t header = head.find("\r\n\r\n");
  ASSERT_NE(header, std::string::npos);
  EXPECT_EQ(got, size + (long long)(header + 4));
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  const std::regex done("C 1 [0-9.]+ Sent file \"huge.bin\" \\[([0-9]+) bytes in [0-9.]+s\\]");
  auto c1 = records_starting(audit, "C 1 ");
  ASSERT_EQ(c1.size(), 1u) << audit;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(c1[0], m, done)) << c1[0];
  EXPECT_EQ(m[1].str(), std::to_string(got));
  EXPECT_EQ(records_starting(audit, "I 1 Bytes sent " + std::to_string(got) + " received ").size(),
            1u)
      << audit;
}

// Three filters that each build a stem of about 100 MB at once: when the
// server is idle again, its resident memory is back near where it started.
TEST(FaultMemory, LargeFilterStateIsGivenBackOnceIdle) {
#ifdef KV_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#else
  ServerSetup setup;
  setup.filter_source =
      "parse arg , , sel\n"
      "if sel = 'big' then do i = 1 to 400000; s.i = copies('x', 100); end\n"
      "return 'STRING' sel\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  auto ask_all = [&](const std::string& selector) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; i++)
      clients.emplace_back([&] {
        EXPECT_EQ(page_text(exchange(s.port(), "GET /" + selector + " HTTP/1.0\r\n\r\n", 30000)),
                  selector);
      });
    for (auto& c : clients) c.join();
  };
  ask_all("small");  // the pooled threads and their interpreters exist now
  const long base = status_kb(s.pid(), "VmRSS");
  ask_all("big");
  const long peak = status_kb(s.pid(), "VmHWM");
  ASSERT_GT(base, 0);
  ASSERT_GT(peak - base, 150 * 1024) << "the filters did not build their stems";
  long now = 0;
  for (int i = 0; i < 50; i++) {
    now = status_kb(s.pid(), "VmRSS");
    if (now - base < 64 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(now - base, 64 * 1024) << "kB resident: " << base << " idle, " << peak << " at the peak, "
                                   << now << " idle again";
  // The threads that were reset serve on.
  ask_all("after");
  EXPECT_EQ(s.stop(), 1);
#endif
}

}  // namespace
}  // namespace kvtest
