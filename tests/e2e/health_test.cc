// End-to-end tests of the server's own health answer (HEALTH path): a GET
// or HEAD of exactly that path, its query ignored, is answered without the
// filter and leaves no A, C, N or S record and no access-log line; any other
// request goes to the filter as before; a kept connection serves health
// checks and requests alike, and a normal request on it still gets its A
// record; over Gopher the selector answers one text line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// Every filter run says so on the console and answers "filter <request>
// <requests counted>".
const char kFilter[] =
    "say 'filter ran'\n"
    "return 'STRING filter' arg(2) EXTRACT('REQUESTS')\n";

ServerSetup health_setup(std::vector<std::string> more = {}) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"HEALTH", "/healthz", "SET", "AUDITSELECT=ON"};
  setup.args.insert(setup.args.end(), more.begin(), more.end());
  return setup;
}

// The records of the audit whose letter is one of letters.
std::vector<std::string> records_of(const std::string& audit, const std::string& letters) {
  std::vector<std::string> out;
  for (const std::string& r : audit_records(audit))
    if (!r.empty() && letters.find(r[0]) != std::string::npos && r.size() > 1 && r[1] == ' ')
      out.push_back(r);
  return out;
}

TEST(Health, AnsweredByTheServerWithoutFilterOrRecord) {
  Server s(health_setup({"ACCESSLOG", "access.log"}));
  ASSERT_TRUE(s.start());
  struct Case {
    const char* request;
    const char* answer;  // the whole answer but for its Server line
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\nok\n"},
      {"HEAD /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\n"},
      {"GET /healthz?from=haproxy&n=1 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
       "Cache-Control: no-store\r\n\r\nok\n"},
      {"GET /healthz\r\n\r\n", "ok\n"},  // no protocol: the body alone
  };
  for (const Case& c : cases) {
    std::string got = exchange(s.port(), c.request);
    const size_t server = got.find("Server: ");
    if (server != std::string::npos) got.erase(server, got.find("\r\n", server) + 2 - server);
    EXPECT_EQ(got, c.answer) << c.request;
  }
  // Not health checks: the filter answers them.
  const char* others[] = {"/healthz/", "/healthzz", "/Healthz", "/healthz%3F", "/"};
  for (const char* path : others) {
    const std::string got = exchange(s.port(), std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page_text(got).rfind("filter ", 0), 0u) << path << got;
  }
  const std::string post =
      exchange(s.port(), "POST /healthz HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(page_text(post).rfind("filter ", 0), 0u) << post;
    // Six requests reached the filter, and only they count: the last saw 6.
  EXPECT_NE(post.find("filter POST /healthz HTTP/1.0 6"), std::string::npos) << post;
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  // One A, one S and one C record for each of the six, and nothing else.
  EXPECT_EQ(records_starting(audit, "A ").size(), 6u) << audit;
  EXPECT_EQ(records_starting(audit, "S ").size(), 6u) << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), 6u) << audit;
  EXPECT_EQ(records_of(audit, "NEL").size(), 0u) << audit;
  for (const char* check : {"GET /healthz ", "GET /healthz?", "HEAD /healthz"}) {
    EXPECT_EQ(count_of(audit, check), 0u) << audit;  // no S record of a health check
    EXPECT_EQ(count_of(read_file(s.dir() + "/access.log"), check), 0u);
  }
  EXPECT_EQ(count_of(s.console(), "filter ran"), 6u) << s.console();
  const std::string log = read_file(s.dir() + "/access.log");
  EXPECT_EQ(lines_of(log).size(), 6u) << log;
  EXPECT_EQ(count_of(log, "POST /healthz HTTP"), 1u) << log;
}

// A kept connection: health checks between requests, pipelined or not. The
// normal request gets its A record at its request line, before its S and C
// records; a connection of health checks alone leaves nothing, also when
// its client closes it between requests.
TEST(Health, KeptConnectionServesHealthAndRequests) {
  Server s(health_setup());
  ASSERT_TRUE(s.start());
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(health));
    EXPECT_NE(c.read_until("ok\n").find("200 OK"), std::string::npos);
    ASSERT_TRUE(c.send(health + "GET /page HTTP/1.1\r\nHost: a\r\n\r\n" + health));
    const std::string got = c.read_until("filter GET /page HTTP/1.1 1\r\n");
    EXPECT_NE(got.find("filter GET /page HTTP/1.1 1"), std::string::npos) << got;
    const std::string last = c.read_until("ok\n");
    EXPECT_NE(last.find("200 OK"), std::string::npos) << last;
    ASSERT_TRUE(c.send("GET /second HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(page_text(c.read_all()).find("filter GET /second HTTP/1.1 2"), std::string::npos);
  }
  {
    Client only(s.port());  // health checks alone, then the client's close
    ASSERT_TRUE(only.send(health + health));
    EXPECT_EQ(count_of(only.read_all(500), "200 OK"), 2u);
    only.close();
  }
  {
    Client reset(s.port());  // and a reset
    ASSERT_TRUE(reset.send(health));
    reset.read_until("ok\n");
    reset.reset();
  }
  ASSERT_EQ(page_text(exchange(s.port(), "GET /last HTTP/1.0\r\n\r\n")), "filter GET /last HTTP/1.0 3");
  EXPECT_EQ(s.stop(), 1);
  const std::vector<std::string> records = records_of(s.audit(), "ASCNEL");
  // The first connection is transaction 1, the last one 4; 2 and 3 asked
  // for health answers only and left no record.
  const std::vector<std::string> expected_prefixes = {
      "A 1 127.0.0.1", "S 1 GET /page HTTP/1.1", "C 1 ", "S 1 GET /second HTTP/1.1",
      "C 1 ",          "A 4 127.0.0.1",          "S 4 GET /last HTTP/1.0", "C 4 "};
  ASSERT_EQ(records.size(), expected_prefixes.size()) << s.audit();
  for (size_t i = 0; i < records.size(); i++)
    EXPECT_EQ(records[i].rfind(expected_prefixes[i], 0), 0u) << records[i] << "\n" << s.audit();
}

// Behind a balancer that sends a PROXY header: its checks leave no record
// either, and a request's A record names the client the header names.
TEST(Health, AfterAProxyHeaderLeavesNoRecord) {
  Server s(health_setup({"PROXY", "127.0.0.1"}));
  ASSERT_TRUE(s.start());
  const std::string v1 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";
  EXPECT_NE(exchange(s.port(), v1 + "GET /healthz HTTP/1.0\r\n\r\n").find("200 OK"),
            std::string::npos);
  // HAProxy's check with send-proxy-v2: a LOCAL header.
  const std::string local = std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
  EXPECT_NE(exchange(s.port(), local + "GET /healthz HTTP/1.0\r\n\r\n").find("200 OK"),
            std::string::npos);
  EXPECT_EQ(page_text(exchange(s.port(), v1 + "GET /a HTTP/1.0\r\n\r\n")),
            "filter GET /a HTTP/1.0 1");
  EXPECT_EQ(s.stop(), 1);
  const std::vector<std::string> records = records_of(s.audit(), "ASCNEL");
  ASSERT_EQ(records.size(), 3u) << s.audit();
  EXPECT_EQ(records[0], "A 3 192.0.2.1") << s.audit();
}

TEST(Health, GopherSelectorAnswersOneLine) {
  ServerSetup setup = health_setup();
  setup.http = false;
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "/healthz\r\n"), "ok\r\n.\r\n");
  EXPECT_EQ(exchange(s.port(), "/healthz\tsearch words\r\n"), "ok\r\n.\r\n");
  EXPECT_NE(exchange(s.port(), "/other\r\n").find("filter /other 1"), std::string::npos);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A ").size(), 1u) << s.audit();
  EXPECT_EQ(records_of(s.audit(), "NEL").size(), 0u) << s.audit();
}

TEST(Health, CommandLineRefusesABadPathOrDrain) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"HEALTH"}, "HEALTH: no path follows"},
      {{"HEALTH", "/a b"}, "HEALTH /a b: a path holds no blank"},
      {{"HEALTH", "/a?b"}, "HEALTH /a?b: a path holds no blank"},
      {{"DRAIN"}, "DRAIN: no number of seconds follows"},
      {{"DRAIN", "-1"}, "DRAIN -1: not a number of seconds from 0 to 3600"},
      {{"DRAIN", "3601"}, "DRAIN 3601: not a number of seconds"},
      {{"DRAIN", "soon"}, "DRAIN soon: not a number of seconds"},
  };
  for (const Case& c : cases) {
    ServerSetup setup;
    setup.args = c.args;
    Server s{setup};
    s.start(false);
    EXPECT_EQ(s.wait_exit(), 8) << c.message;
    EXPECT_NE(s.errors().find(c.message), std::string::npos) << s.errors();
  }
}

}  // namespace
}  // namespace kvtest
