// The service manager's notify protocol end to end: a datagram socket
// stands in for the manager (NOTIFY_SOCKET), and the real server tells it
// READY=1 only once its port answers, what it serves in STATUS= lines, that
// it is alive (WATCHDOG=1, with WATCHDOG_USEC) while it serves and never
// after it can no longer serve, and STOPPING=1 when it closes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// The manager's end: a datagram socket bound to a path.
class Manager {
 public:
  explicit Manager(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return;
    path.copy(a.sun_path, path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Manager() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  bool ready() const { return fd_ >= 0; }

  // The next message, or "" when none comes within timeout_ms.
  std::string next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    std::string m(buf, size_t(n));
    seen.push_back(m);
    return m;
  }
  // Reads messages until one begins with prefix; true when it came within
  // timeout_ms.
  bool wait_for(const std::string& prefix, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      if (next(int(left)).rfind(prefix, 0) == 0) return true;
    }
  }
  // How many of the messages seen so far, from the one numbered `from`,
  // begin with prefix.
  size_t count(const std::string& prefix, size_t from = 0) const {
    size_t n = 0;
    for (size_t i = from; i < seen.size(); i++) n += seen[i].rfind(prefix, 0) == 0;
    return n;
  }
  std::string all() const {
    std::string out;
    for (auto& m : seen) out += "[" + m + "] ";
    return out;
  }

  std::vector<std::string> seen;

 private:
  std::string path_;
  int fd_ = -1;
};

ServerSetup managed(const TempDir& tmp, const std::string& watchdog_usec) {
  ServerSetup setup;
  setup.env["NOTIFY_SOCKET"] = tmp.path() + "/notify";
  if (!watchdog_usec.empty()) setup.env["WATCHDOG_USEC"] = watchdog_usec;
  return setup;
}

TEST(ServiceManager, ReadyOnceThePortAnswersThenAliveWhileServingAndStoppingAtTheClose) {
  TempDir tmp;
  Manager manager(tmp.path() + "/notify");
  ASSERT_TRUE(manager.ready());
  // A period of 1 s: the keep-alive comes at least every half second.
  ServerSetup setup = managed(tmp, "1000000");
  setup.filter_source =
      "parse arg , , sel\nif sel = 'wait' then do; 'WAIT SECONDS 1.5'; return 'STRING waited'; end\n"
      "return 'STRING ok'\n";
  Server s(setup);
  ASSERT_TRUE(s.start(false));
  ASSERT_TRUE(manager.wait_for("READY=1", 30000)) << manager.all() << s.errors();
  // Told ready: the port answers at once.
  EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "ok");
  const std::string serving = "STATUS=serving HTTP on 0.0.0.0:" + std::to_string(s.port());
  EXPECT_EQ(manager.count(serving + ", 0 clients"), 1u) << manager.all();

  size_t from = manager.seen.size();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 5000)) << manager.all();
  EXPECT_EQ(manager.count("STOPPING=1"), 0u);

  // A client whose request is served: the status counts it (one that only
  // connects holds no place and is not counted).
  {
    Client idle(s.port());
    ASSERT_TRUE(idle.connected());
    Client served(s.port());
    ASSERT_TRUE(served.send("GET /wait HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(manager.wait_for(serving + ", 1 client", 5000)) << manager.all();
    EXPECT_EQ(page_text(served.read_all()), "waited");
  }
  EXPECT_TRUE(manager.wait_for(serving + ", 0 clients", 5000)) << manager.all();
  EXPECT_GE(manager.count("WATCHDOG=1", from), 3u);

  s.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 5000)) << manager.all();
  size_t stopped = manager.seen.size();
  EXPECT_EQ(s.wait_exit(), 1);
  while (!manager.next(200).empty()) {
  }
  EXPECT_EQ(manager.count("WATCHDOG=1", stopped), 0u) << manager.all();
  EXPECT_EQ(manager.count("READY=1"), 1u) << manager.all();
}

TEST(ServiceManager, FatalFailureIsToldAndEndsTheKeepAlive) {
  TempDir tmp;
  Manager manager(tmp.path() + "/notify");
  ASSERT_TRUE(manager.ready());
  ServerSetup setup = managed(tmp, "1000000");
  setup.filter_source = "'CONTROL MOVEAUDIT'\nreturn 'STRING ok'\n";
  Server s(setup);
  ASSERT_TRUE(s.start(false));
  ASSERT_TRUE(manager.wait_for("READY=1", 30000)) << manager.all() << s.errors();
  ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 5000)) << manager.all();
  ASSERT_NE(break_audit_reopen(s), "");
  exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(manager.wait_for("STATUS=stopped by a fatal failure: Unable to open audit file ",
                               10000))
      << manager.all();
  size_t failed = manager.seen.size();
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 10000)) << manager.all();
  EXPECT_EQ(s.wait_exit(10000), 8);
  while (!manager.next(200).empty()) {
  }
  EXPECT_EQ(manager.count("WATCHDOG=1", failed), 0u) << manager.all();
  EXPECT_EQ(manager.count("STATUS=serving", failed), 0u) << manager.all();
}

TEST(ServiceManager, WithoutAWatchdogNoKeepAlive) {
  TempDir tmp;
  Manager manager(tmp.path() + "/notify");
  ASSERT_TRUE(manager.ready());
  // A watchdog meant for another process (WATCHDOG_PID) is none of ours.
  ServerSetup setup = managed(tmp, "1000000");
  setup.env["WATCHDOG_PID"] = "1";
  setup.store["Settings"] = limit_settings(20, 10, 2, 0);  // a Watchdog cycle a second
  Server s(setup);
  ASSERT_TRUE(s.start(false));
  ASSERT_TRUE(manager.wait_for("READY=1", 30000)) << manager.all() << s.errors();
  // Some seconds of Watchdog cycles.
  while (!manager.next(3000).empty()) {
  }
  EXPECT_EQ(manager.count("WATCHDOG=1"), 0u) << manager.all();
  EXPECT_EQ(s.stop(), 1);
  while (!manager.next(200).empty()) {
  }
  EXPECT_EQ(manager.count("STOPPING=1"), 1u) << manager.all();
}

// A drain tells the manager STOPPING=1 at once and how long it has left,
// keeps the watchdog told, and never says it serves again.
TEST(ServiceManager, DrainIsToldWithTheSecondsLeft) {
  TempDir tmp;
  Manager manager(tmp.path() + "/notify");
  ASSERT_TRUE(manager.ready());
  ServerSetup setup = managed(tmp, "1000000");
  setup.args = {"DRAIN", "2"};
  Server s(setup);
  ASSERT_TRUE(s.start(false));
  ASSERT_TRUE(manager.wait_for("READY=1", 30000)) << manager.all() << s.errors();
  s.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 5000)) << manager.all();
  const size_t stopping = manager.seen.size();
  EXPECT_TRUE(manager.wait_for("STATUS=draining: 2 s left", 5000)) << manager.all();
  EXPECT_TRUE(manager.wait_for("STATUS=draining: 1 s left", 5000)) << manager.all();
  EXPECT_TRUE(manager.wait_for("STATUS=closing", 5000)) << manager.all();
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_GE(manager.count("WATCHDOG=1", stopping), 1u) << manager.all();
  EXPECT_EQ(manager.count("STATUS=serving", stopping), 0u) << manager.all();
  EXPECT_EQ(manager.count("STOPPING=1"), 1u) << manager.all();
}

}  // namespace
}  // namespace kvtest
