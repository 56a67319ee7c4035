// A real client against the server: curl over HTTP/1.0, HTTP/1.1 (also with
// a reused connection) and Gopher.
#include <gtest/gtest.h>

#include "harness.h"

namespace kvtest {
namespace {

// curl with a hard time limit, so that a connection the server keeps open
// by mistake fails the test instead of hanging it.
std::string curl(const std::string& args, int* rc) {
  return run_command("curl -s --max-time 10 " + args + " 2>/dev/null", rc);
}

bool have_curl() {
  int rc = -1;
  run_command("curl --version >/dev/null 2>&1", &rc);
  return rc == 0;
}

const std::string kFilter = "return 'STRING [' || arg(2) || '][' || arg(3) || ']'\n";

TEST(Curl, Http10GetsThePage) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  int rc = -1;
  EXPECT_EQ(curl("-0 " + base + "/a%20b", &rc), response_page("[GET /a%20b HTTP/1.0][a b]"));
  EXPECT_EQ(rc, 0);
  // With -i the header shows too.
  std::string r = curl("-0 -i " + base + "/x", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Type: text/html\r\n\r\n", 0), 0u)
      << r;
  // HEAD: the header alone.
  r = curl("-0 -I " + base + "/x", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r, "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Type: text/html\r\n\r\n");
}

TEST(Curl, Http11OpenLengthAnswerEndsWithTheClose) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  int rc = -1;
  std::string r = curl("http://127.0.0.1:" + std::to_string(s.port()) + "/x", &rc);
  EXPECT_EQ(rc, 0);  // 28 would be curl's time-out
  EXPECT_EQ(r, response_page("[GET /x HTTP/1.1][x]"));
}

TEST(Curl, Http11KnownLengthAnswersSeveralUrls) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  setup.filter_source = "'AUDIT' arg(2)\nreturn 'NODATA'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  int rc = -1;
  std::string r = curl("-i " + base + "/a " + base + "/b", &rc);
  EXPECT_EQ(rc, 0);
  const std::string head = "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\n";
  const std::string empty = "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(r, head + "Connection: keep-alive\r\n" + empty + head + empty);
  EXPECT_EQ(s.stop(), 1);
  // The Connection line tells curl that the connection is kept, so both URLs
  // travel on one connection. Told by the status line that the server speaks
  // HTTP/1.0, curl asks the second time in HTTP/1.0 (and without keep-alive,
  // so that connection ends after it).
  EXPECT_EQ(records_starting(s.audit(), "A ").size(), 1u) << s.audit();
  std::vector<std::string> u;
  for (auto& rec : records_starting(s.audit(), "U ")) u.push_back(rec.substr(rec.find(' ', 2) + 1));
  EXPECT_EQ(u, (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.0"})) << s.audit();
}

TEST(Curl, GopherSelectorLosesTheItemType) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  setup.http = false;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string base = "gopher://127.0.0.1:" + std::to_string(s.port());
  int rc = -1;
  EXPECT_EQ(curl(base + "/1dir", &rc), "[dir][]\r\n.\r\n");
  EXPECT_EQ(rc, 0);
  // A search: curl turns %09 into the TAB that starts the search words.
  EXPECT_EQ(curl(base + "/7find%09two%20words", &rc), "[find][two words]\r\n.\r\n");
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kvtest
