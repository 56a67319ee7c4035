// The notify layer against a datagram socket standing in for the service
// manager: each call sends its message, nothing is sent without
// NOTIFY_SOCKET, and the keep-alive interval stays inside half the manager's
// watchdog period.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/service_notify.h"
#include "server/watchdog.h"

namespace kv {
namespace {

class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/kelvane-notify-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next message, or "" when none is waiting.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return "";
    char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifySocket, EachCallSendsItsMessage) {
  EXPECT_TRUE(service_manager_listens());
  notify_ready();
  EXPECT_EQ(next(), "READY=1");
  notify_stopping();
  EXPECT_EQ(next(), "STOPPING=1");
  notify_watchdog();
  EXPECT_EQ(next(), "WATCHDOG=1");
  // A status is one line, whatever the text held.
  notify_status("serving HTTP on 0.0.0.0:8080,\n3 clients");
  EXPECT_EQ(next(), "STATUS=serving HTTP on 0.0.0.0:8080, 3 clients");
  // A reload: RELOADING=1 with the monotonic time newer managers match it
  // by, ended by READY=1.
  notify_reloading();
  const std::string reloading = next();
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  EXPECT_GT(std::strtoull(reloading.c_str() + 27, nullptr, 10), 0u) << reloading;
  notify_ready();
  EXPECT_EQ(next(), "READY=1");
}

TEST_F(NotifySocket, NothingWithoutTheSocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(service_manager_listens());
  notify_ready();
  notify_status("x");
  notify_watchdog();
  EXPECT_EQ(next(), "");
}

TEST_F(NotifySocket, WatchdogPeriodAndTheKeepAliveInterval) {
  EXPECT_EQ(watchdog_period_usec(), 0u);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  EXPECT_EQ(watchdog_period_usec(), 30000000u);
  struct Case {
    uint64_t usec;
    uint32_t ms;
  };
  const Case cases[] = {{0, 0},          {30000000, 13500}, {1000000, 450},
                        {2000, 10},      // never below 10 ms
                        {600000000, 60000}};  // nor above a minute
  for (const Case& c : cases) EXPECT_EQ(keep_alive_interval_ms(c.usec), c.ms) << c.usec;
}

}  // namespace
}  // namespace kv
