// The connection's socket: owned by the transaction to the end, shut down
// from another thread by a halt, closed exactly once by net_close.
#include "net/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kv {
namespace {

// A connected pair: the server's end goes to the transaction.
struct Pair {
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      server = sv[0];
      client = sv[1];
    }
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  // True when the client's end reads the end of the connection.
  bool client_sees_close() const {
    char c;
    return ::recv(client, &c, 1, 0) == 0;
  }
  int server = -1, client = -1;
};

TEST(ConnectionSocket, HaltWakesABlockedReceiveAndTheCloseComesOnce) {
  Pair p;
  ASSERT_GE(p.server, 0);
  TRANSDATA t;
  t.socket = Socket(p.server);
  ASSERT_EQ(net_open(&t), NetResult::kOk);
  std::thread halt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.watch.halt_code = -1;
    t.watch.halted = 1;
    net_abort(&t);
  });
  char line[100];
  size_t stored = 0;
  EXPECT_EQ(net_receive(&t, 1, line, sizeof line - 1, &stored), NetResult::kHalted);
  EXPECT_EQ(net_result_code(&t, NetResult::kHalted), -1);  // the halt's own code
  halt.join();
  EXPECT_EQ(t.halt_noticed, 1);
  net_abort(&t);  // a second halt finds the socket already shut down
  EXPECT_TRUE(t.socket.valid());
  net_close(&t);
  EXPECT_FALSE(t.socket.valid());
  EXPECT_EQ(t.netdata, nullptr);
  EXPECT_TRUE(p.client_sees_close());
  net_close(&t);  // the end of the transaction closes again: nothing left to close
  net_abort(&t);
  EXPECT_FALSE(t.socket.valid());
}

TEST(ConnectionSocket, ConnectionWithoutBufferStillClosesItsSocket) {
  Pair p;
  ASSERT_GE(p.server, 0);
  {
    TRANSDATA t;
    t.socket = Socket(p.server);
    net_close(&t);
    EXPECT_FALSE(t.socket.valid());
    EXPECT_TRUE(p.client_sees_close());
  }
  // A record that ends with its socket open closes it too.
  Pair q;
  ASSERT_GE(q.server, 0);
  {
    TRANSDATA t;
    t.socket = Socket(q.server);
  }
  EXPECT_TRUE(q.client_sees_close());
}

}  // namespace
}  // namespace kv
