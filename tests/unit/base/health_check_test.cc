// Which request lines ask for the server's own health answer.
#include "base/health_check.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// A line counts when its first word is GET or HEAD and its second, cut at "?", equals the path
// byte for byte. "GET /healthz?from=lb&x=1 HTTP/1.1" compares "/healthz" and matches, while
// "/healthz/" and "/healthzz" differ by one byte and do not.
TEST(HealthLine, HttpMethodAndExactPathQueryIgnored) {
  struct Case {
    const char* line;
    bool health;
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1", true},
      {"HEAD /healthz HTTP/1.0", true},
      {"GET /healthz?from=lb&x=1 HTTP/1.1", true},
      {"GET /healthz?", true},
      {"GET /healthz", true},  // no protocol
      {"  GET  /healthz  HTTP/1.1", true},
      {"POST /healthz HTTP/1.1", false},
      {"get /healthz HTTP/1.1", false},  // methods are case-sensitive
      {"GET /healthz/ HTTP/1.1", false},
      {"GET /healthzz HTTP/1.1", false},
      {"GET /Healthz HTTP/1.1", false},
      {"GET /health HTTP/1.1", false},
      {"GET /%68ealthz HTTP/1.1", false},  // compared as sent
      {"GET http://host/healthz HTTP/1.1", false},
      {"GET", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_health_line(c.line, true, "/healthz"), c.health) << c.line;
}

TEST(HealthLine, GopherSelectorBeforeTabOrQuery) {
  EXPECT_TRUE(is_health_line("/healthz", false, "/healthz"));
  EXPECT_TRUE(is_health_line("/healthz\tsearch", false, "/healthz"));
  EXPECT_TRUE(is_health_line("/healthz?x", false, "/healthz"));
  EXPECT_FALSE(is_health_line("/healthz/", false, "/healthz"));
  // Without HTTP parsing the line has no method word, so "GET /healthz HTTP/1.1" is itself the
  // selector and differs from the path.
  EXPECT_FALSE(is_health_line("GET /healthz HTTP/1.1", false, "/healthz"));
  EXPECT_FALSE(is_health_line("", false, "/healthz"));
}

TEST(HealthLine, NoPathMatchesNothing) {
  EXPECT_FALSE(is_health_line("GET / HTTP/1.1", true, ""));
  // An empty selector would equal an empty path in a plain comparison, so the empty path has to be
  // ruled out separately.
  EXPECT_FALSE(is_health_line("", false, ""));
}

}  // namespace
}  // namespace kv
