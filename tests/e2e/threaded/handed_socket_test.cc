// A listening socket handed over the service manager's way (descriptor 3,
// LISTEN_FDS and LISTEN_PID): the server serves on it instead of binding; a
// close leaves the connections that come meanwhile in its backlog, and the
// next server on the same socket serves them; a socket that is not the
// server's (another port, no listener, not TCP) ends the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// A socket of the test's own, closed at the end (the servers hold copies).
class TestSocket {
 public:
  TestSocket(int family, int type) : fd_(::socket(family, type, 0)) {}
  ~TestSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  int fd() const { return fd_; }
  // Binds to 127.0.0.1 (or ::1) and port; listens unless backlog is 0.
  bool bind_loopback(int port, int backlog) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage s{};
    socklen_t len;
    int family = 0;
    socklen_t flen = sizeof family;
    ::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &family, &flen);
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(uint16_t(port));
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&s);
      in->sin_family = AF_INET;
      in->sin_port = htons(uint16_t(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) != 0) return false;
    return backlog == 0 || ::listen(fd_, backlog) == 0;
  }

 private:
  int fd_;
};

// A server on 127.0.0.1:port that answers its name, and "/slow" after about
// a second and a half of work.
ServerSetup handed_server(int port, int fd, const std::string& name) {
  ServerSetup setup;
  setup.port = port;
  setup.handed_fd = fd;
  setup.args = {"ADDRESS", "127.0.0.1"};
  setup.filter_source =
      "parse arg ., ., selector\n"
      "if selector = 'slow' then 'WAIT SECONDS 1.5'\n"
      "return 'STRING " + name + "'\n";
  return setup;
}

bool answered_by(const std::string& response, const std::string& name) {
  return response.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && page_text(response) == name;
}

TEST(HandedSocket, ARestartRefusesNobody) {
  const int port = free_port();
  TestSocket listener(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(listener.bind_loopback(port, 64));

  Server first(handed_server(port, listener.fd(), "first"));
  ASSERT_TRUE(first.start());
  EXPECT_NE(first.console().find(
                "Serving on the socket handed over by the service manager (127.0.0.1:" +
                std::to_string(port) + ")."),
            std::string::npos)
      << first.console();
  EXPECT_TRUE(answered_by(exchange(port, "GET /one HTTP/1.0\r\n\r\n"), "first"));

  // An answer in flight holds the close open while clients come.
  Client slow(port);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.0\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait_console("Kelvane close delayed", 5000)) << first.console();
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 12; i++) {
    queued.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(queued.back()->connected());
    ASSERT_TRUE(queued.back()->send("GET /q" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
  }
  EXPECT_TRUE(answered_by(slow.read_all(10000), "first"));
  EXPECT_EQ(first.wait_exit(15000), 1);
  // None of them was taken by the closing server: it accepted /one and /slow.
  EXPECT_EQ(records_starting(first.audit(), "A ").size(), 2u) << first.audit();

  // The next server on the same socket serves every queued connection.
  Server second(handed_server(port, listener.fd(), "second"));
  ASSERT_TRUE(second.start());
  int served = 0;
  for (auto& c : queued) {
    std::string r = c->read_all(10000);
    if (answered_by(r, "second")) served++;
    else ADD_FAILURE() << "queued connection got: " << r.substr(0, 200);
  }
  EXPECT_EQ(served, 12);
  EXPECT_TRUE(answered_by(exchange(port, "GET /two HTTP/1.0\r\n\r\n"), "second"));
  EXPECT_EQ(second.stop(), 1);
  // The socket was never shut down: it still takes connections into its
  // backlog after both servers have gone.
  Client after(port);
  EXPECT_TRUE(after.connected());
}

TEST(HandedSocket, ASocketThatIsNotTheServersEndsTheStart) {
  struct Case {
    const char* name;
    int family, type;
    int port_offset;  // the socket's port against the server's
    int backlog;      // 0: bound, not listening
    const char* said;
  };
  const Case cases[] = {
      {"another port", AF_INET, SOCK_STREAM, 1, 16, "it listens on 127.0.0.1:"},
      {"not listening", AF_INET, SOCK_STREAM, 0, 0, "it does not listen"},
      {"datagram", AF_INET, SOCK_DGRAM, 0, 0, "it is not a TCP stream socket"},
      {"another family", AF_INET6, SOCK_STREAM, 0, 16, "it listens on [::1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_port();
    TestSocket socket(c.family, c.type);
    if (!socket.bind_loopback(port + c.port_offset, c.backlog)) {
      if (c.family == AF_INET6) continue;  // no IPv6 loopback here
      FAIL() << "cannot bind the test's socket";
    }
    Server server(handed_server(port, socket.fd(), "never"));
    EXPECT_FALSE(server.start());
    EXPECT_EQ(server.wait_exit(10000), 8);
    const std::string errors = server.errors();
    EXPECT_NE(errors.find("the socket handed over by the service manager: "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace kvtest
