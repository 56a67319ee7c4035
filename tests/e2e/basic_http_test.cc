// The main HTTP path: a filter's STRING answer, the header, the audit trail.
#include <gtest/gtest.h>

#include "harness.h"

namespace kvtest {
namespace {

TEST(BasicHttp, StringAnswerHasHeaderPageAndCompletionRecord) {
  ServerSpec spec;
  spec.filter_source = "parse arg source, request, selector\nreturn 'STRING Hello' selector\n";
  Server s(spec);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET /a%20b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Type: text/html\r\n\r\n", 0), 0u) << r;
  EXPECT_NE(body_of(r).find("<pre>\r\nHello a b\r\n</pre>"), std::string::npos) << r;
  EXPECT_EQ(s.stop(), 1);
  EXPECT_NE(s.audit().find("Sent string \"Hello a b\""), std::string::npos) << s.audit();
}

}  // namespace
}  // namespace kvtest
