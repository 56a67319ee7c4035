// A real client against the server: curl over HTTP/1.0, HTTP/1.1 (chunked
// answers, one connection for several URLs) and Gopher.
#include <gtest/gtest.h>

#include <cstdio>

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

TEST(Curl, Http11OpenLengthAnswerIsChunked) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  int rc = -1;
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/x";
  std::string r = curl(url, &rc);
  EXPECT_EQ(rc, 0);  // 28 would be curl's time-out, 18 a body cut short
  EXPECT_EQ(r, response_page("[GET /x HTTP/1.1][x]"));
  // --raw shows the chunks as they came: one chunk and the last one.
  r = curl("--raw " + url, &rc);
  EXPECT_EQ(rc, 0);
  const std::string page = response_page("[GET /x HTTP/1.1][x]");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", page.size());
  EXPECT_EQ(r, std::string(size) + "\r\n" + page + "\r\n0\r\n\r\n");
}

// Three URLs, answers of known and open length mixed, travel on one
// connection: each answer's status line says HTTP/1.1, so curl asks every
// time in HTTP/1.1 and reuses its connection.
TEST(Curl, Http11ReusesOneConnectionForThreeUrls) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  setup.filter_source =
      "'AUDIT' arg(2)\n"
      "if arg(3) = 'b' then return 'NODATA'\n"
      "return 'STRING' arg(3)\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  int rc = -1;
  std::string r = curl("-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + base +
                           "/a " + base + "/b " + base + "/c",
                       &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r, "1 0 0 ");  // one connection made, then reused twice
  std::string verbose = run_command("curl -sv --max-time 10 -o /dev/null -o /dev/null -o /dev/null " +
                                    base + "/a " + base + "/b " + base + "/c 2>&1");
  EXPECT_EQ(count_of(verbose, "Re-using existing connection"), 2u) << verbose;
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A ").size(), 2u) << s.audit();
  std::vector<std::string> u;
  for (auto& rec : records_starting(s.audit(), "U ")) u.push_back(rec.substr(rec.find(' ', 2) + 1));
  EXPECT_EQ(u, (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1",
                                         "GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1"}))
      << s.audit();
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
