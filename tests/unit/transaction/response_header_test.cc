// The HTTP date format used by the response header.
#include "transaction/response_header.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(HttpDate, Rfc1123FormInGmt) {
  const std::pair<time_t, const char*> cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, text] : cases) {
    char buf[30];
    EXPECT_STREQ(http_date(t, buf), text) << t;
  }
}

TEST(HttpDate, EmptyWhenTheDateDoesNotFit) {
  char buf[30];
  EXPECT_STREQ(http_date(253402300800, buf), "");  // year 10000 needs 30 characters
}

// The shared text is made again exactly when the second changes, also
// backwards (a clock set back), and each second's text is its own.
TEST(CurrentHttpDate, FollowsTheSecond) {
  const time_t steps[] = {784111777, 784111777, 784111778, 784111778, 784111777, 784198177};
  for (time_t t : steps) {
    char expected[30];
    EXPECT_STREQ(current_http_date(t), http_date(t, expected)) << t;
  }
  const char* first = current_http_date(784111777);
  EXPECT_EQ(current_http_date(784111777), first);  // the same second is not formatted again
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The status the access log shows for a status or a filter's status line.
TEST(StatusCodeOf, StatusesAndStatusLines) {
  const std::pair<const char*, int> cases[] = {
      {"304 Not Modified", 304},       {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0   500 Oops", 500},    {"HTTP/1.1", 200},
      {"HTTP/1.1 OK", 200},            {"", 200},
      {"41", 200},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(status_code_of(text), code) << text;
}

}  // namespace
}  // namespace kv
