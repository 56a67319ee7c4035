// What a kept connection carries into its next request: the connection's
// fields and the Watchdog's view stay, the request starts afresh.
#include "base/transdata.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace kv {
namespace {

TEST(NextRequest, KeepsTheConnectionAndStartsTheRequestAfresh) {
  TRANSDATA t;
  t.transaction_number = 9;
  // Accepting five seconds in the past makes a time counted from the accept at least 5000, which
  // cannot be confused with a field that was merely zeroed.
  t.accept_ms = clock_ms() - 5000;
  Socket socket;
  ASSERT_EQ(socket_create(&socket), 0);
  // Read before the move below, after which the local socket no longer owns the descriptor.
  const int fd = socket.fd();
  t.socket = std::move(socket);
  t.header_notime = 1;
  t.net_buffering = 1;
  t.watch.bytes_read = 100;
  t.watch.bytes_sent = 2000;
  t.watch.halt_code = -1;
  t.watch.halt_amount = 3;

  // A reference into t, so the checks after the reset look at the same member that was filled
  // here.
  RequestState& r = t.request;
  r.request_lines.push_back("Connection: keep-alive");
  r.added_header_lines.push_back("X: 1");
  r.read_buffer = "body";
  r.response_line = "HTTP/1.0 203 Other";
  r.has_response_line = true;
  r.selector = "old";
  // Everything the reset should clear is first given a value other than its fresh one, otherwise
  // the checks below would pass without a reset.
  r.is_head = r.no_body = r.header_noauto = r.cache_answered = r.http11 = 1;
  r.fate = Fate::kKeep;
  r.framing = Framing::kChunked;
  r.data_sent = r.send_failed = r.response_complete = 1;
  r.text_mode = r.send_mode = 1;
  r.read_wait_ms = r.response_ms = 40;
  r.body_length = 10;
  r.body_announced = 1;

  // Leaves the phase at something other than kKeptWaiting, so the later check of the phase shows
  // that the reset changed it.
  enter_phase(&t, ConnPhase::kInFilter);  // the answer now whole
  reset_for_next_request(&t);

  EXPECT_EQ(t.transaction_number, 9u);
  EXPECT_EQ(t.socket.fd(), fd);
  EXPECT_EQ(t.header_notime, 1);
  EXPECT_EQ(t.net_buffering, 1);
  EXPECT_EQ(t.watch.bytes_read, 100u);
  EXPECT_EQ(t.watch.bytes_sent, 2000u);
  EXPECT_EQ(t.watch.halt_code, -1);
  EXPECT_EQ(t.watch.awaiting_request, 1);
  EXPECT_EQ(t.watch.phase, ConnPhase::kKeptWaiting);

  EXPECT_TRUE(r.request_lines.empty());
  EXPECT_TRUE(r.added_header_lines.empty());
  EXPECT_TRUE(r.read_buffer.empty());
  EXPECT_FALSE(r.has_response_line);
  EXPECT_STREQ(r.selector, "");
  // With flags that are 0 or 1 the sum is 0 only if each of them was cleared.
  EXPECT_EQ(r.is_head + r.no_body + r.header_noauto + r.cache_answered + r.http11, 0);
  EXPECT_EQ(r.fate, Fate::kUndecided);
  EXPECT_EQ(r.framing, Framing::kUndecided);
  EXPECT_EQ(r.data_sent + r.send_failed, 0);
  EXPECT_EQ(r.response_complete + r.text_mode + r.send_mode + r.body_announced, 0);
  EXPECT_EQ(r.read_wait_ms + r.response_ms, 0);
  EXPECT_EQ(r.body_length, 0);
  // The next request's times count from now on the connection's clock.
  EXPECT_GE(r.request_start_ms, 5000);
  // Equality requires both to come from one clock reading. Two separate readings could differ by a
  // millisecond, which would be lost between one request's end and the next one's start.
  EXPECT_EQ(r.request_start_ms, t.elapsed_ms_last);
}

}  // namespace
}  // namespace kv
