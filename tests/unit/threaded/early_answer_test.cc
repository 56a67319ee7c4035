// The 503 that the poller or an acceptor sends when no Response thread can
// be had: it never waits for a client that does not read (those threads
// serve everyone else), and it keeps its records either way.
#include "transaction/early_answer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "audit/audit_file.h"
#include "base/server_state.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "support/scratch_dir.h"

namespace kv {
namespace {

// The audit lines, their time stamps removed.
std::vector<std::string> records() {
  audit_flush();
  std::ifstream in(audit_file_name());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 7) out.push_back(line.substr(7));
  }
  return out;
}

// Fills the send buffer of fd until the socket takes no more; the bytes.
size_t fill_send_buffer(int fd) {
  const std::string block(4096, 'x');
  size_t total = 0;
  for (int i = 0; i < 100000; i++) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    total += size_t(n);
  }
  return total;
}

TEST(EarlyAnswer, UnavailableNeverWaitsForAClientThatDoesNotRead) {
  struct Case {
    const char* name;
    bool http;
    bool client_reads;  // false: the connection's send buffer is full already
    std::string answer;
  };
  const std::string http503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable\r\n";
  const Case cases[] = {
      {"HTTP, room to send", true, true, http503},
      {"HTTP, window full", true, false, ""},
      {"Gopher, room to send", false, true, "3Service Unavailable\t\terror.host\t1\r\n.\r\n"},
      {"Gopher, window full", false, false, ""},
  };
  ScratchDir scratch;
  const bool http_before = g_server.http;
  ASSERT_EQ(audit_open(), 0);
  uint32_t number = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_server.http = c.http;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int client = sv[1];
    TRANSDATA t;
    t.transaction_number = ++number;
    t.accept_ms = clock_ms();
    t.socket = Socket(sv[0]);
    ASSERT_EQ(net_open(&t), NetResult::kOk);
    t.request.text_mode = c.http ? 0 : 1;
    t.request.http11 = 1;
    const size_t filler = c.client_reads ? 0 : fill_send_buffer(t.socket.fd());
    // A send that waits would wait here for good: the client reads nothing
    // until the answer is done, and then shuts the socket down.
    auto done = std::async(std::launch::async, [&t] { answer_unavailable(&t); });
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) ::shutdown(t.socket.fd(), SHUT_RDWR);
    done.wait();
    EXPECT_TRUE(returned) << "the 503 waited for the client";
    net_close(&t);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    ::close(client);
    EXPECT_EQ(got.size(), filler + c.answer.size());
    EXPECT_EQ(got.substr(filler), c.answer);
    const std::string n = std::to_string(number);
    std::vector<std::string> mine;
    for (const std::string& r : records())
      if (r.compare(2, n.size() + 1, n + " ") == 0) mine.push_back(r);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[0], "E " + n + " Unable to start Response thread");
    if (c.client_reads) {
      EXPECT_TRUE(std::regex_match(
          mine[1], std::regex("C " + n + " [0-9.]+ Sent error \"503 Service Unavailable\" \\[" +
                              std::to_string(c.answer.size()) + " bytes in [0-9.]+s\\]")))
          << mine[1];
      EXPECT_EQ(t.watch.bytes_sent, c.answer.size());
    } else {
      EXPECT_EQ(mine[1], "N " + n + " Client not reading [during send]");
      EXPECT_EQ(t.request.send_failed, 1);
    }
    EXPECT_EQ(mine.size(), 2u);
  }
  audit_close();
  g_server.http = http_before;
}

}  // namespace
}  // namespace kv
