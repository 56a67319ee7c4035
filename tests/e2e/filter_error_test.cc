// A filter's untrapped REXX error ends only its own request: the server's
// 500 (over Gopher an error line) when nothing was sent yet, else the close
// after what was sent; an E record and an ERRORS count; the next request is
// served. A filter file away for a moment (a deploy) keeps the filter in
// force, said once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace kvtest {
namespace {

// Each path ends in an arithmetic on a word (REXX error 41) at another stage
// of its answer; "count" tells how many errors were counted. (Over Gopher
// the selector is the second argument.)
const char kFilter[] =
    "parse arg , line, sel; if sel == '' then sel = line\n"
    "select\n"
    "  when sel = 'ok' then return 'STRING served'\n"
    "  when sel = 'count' then return 'STRING errors' EXTRACT('ERRORS')\n"
    "  when sel = 'noted' then 'HEADER ADD X-Note: seen'\n"
    "  when sel = 'begun' then do; 'SEND TYPE text/plain'; 'STRING begun'; end\n"
    "  when sel = 'plain' then do; 'SEND'; 'STRING begun'; end\n"
    "  when sel = 'whole' then 'STRING whole'\n"
    "  otherwise nop\n"
    "end\n"
    "x = 1 + 'a'\n"
    "return 'STRING not reached'\n";

std::string header_of(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 4);
}

TEST(FilterError, RuntimeErrorEndsOnlyItsOwnRequest) {
  struct Case {
    const char* name;
    bool http;
    std::string request;
    std::string starts;   // the answer begins so
    std::string body;     // the answer's rest (after the header over HTTP)
    bool whole;           // the answer was complete before the error (a C record)
  } cases[] = {
      {"HTTP/1.0 before anything was sent", true, "GET /arith HTTP/1.0\r\n\r\n",
       "HTTP/1.0 500 Internal Server Error\r\n", "500 Internal Server Error\r\n", true},
      {"HTTP/1.1 with header lines added but not sent", true,
       "GET /noted HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n",
       "500 Internal Server Error\r\n", true},
      {"HTTP/1.1 HEAD", true, "HEAD /arith HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n", "", true},
      {"HTTP/1.1 after the header was sent: cut, no last chunk", true,
       "GET /begun HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "7\r\nbegun\r\n\r\n", false},
      {"HTTP/1.0 after the header was sent", true, "GET /begun HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n", "begun\r\n", false},
      {"HTTP/1.1 after a whole answer: the connection is not kept", true,
       "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "", true},
      {"Gopher before anything was sent", false, "arith\r\n",
       "3Internal Server Error\t\terror.host\t1\r\n.\r\n", "", true},
      {"Gopher after text was sent: no terminator", false, "plain\r\n", "begun\r\n", "", false},
  };
  for (bool http : {true, false}) {
    ServerSetup setup;
    setup.http = http;
    setup.filter_source = kFilter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    const std::string path = s.dir() + "/KvFilter." + std::to_string(s.port());
    const std::string ok = http ? "GET /ok HTTP/1.0\r\n\r\n" : "ok\r\n";
    int number = 0, errors = 0;
    for (auto& c : cases) {
      if (c.http != http) continue;
      SCOPED_TRACE(c.name);
      Client client(s.port());
      ASSERT_TRUE(client.send(c.request));
      const std::string answer = client.read_all(5000);
      EXPECT_TRUE(client.closed_by_peer(100)) << "the connection was kept";
      number++;
      errors++;
      EXPECT_EQ(answer.rfind(c.starts, 0), 0u) << answer;
      if (http) {
        EXPECT_EQ(answer.substr(header_of(answer).size()).rfind(c.body, 0), 0u) << answer;
        if (c.starts.find(" 500 ") != std::string::npos) {
          EXPECT_EQ(answer.find("X-Note"), std::string::npos) << answer;
          EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        }
        if (!c.whole) {
          EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos) << answer;
        }
      } else {
        EXPECT_EQ(answer, c.starts);
      }
      // The record the failure used to stop the server with, now an error.
      const std::string text = "E " + std::to_string(number) + " Rexx error 41 running \"" +
                               path + "\" with arg(1) '127.0.0.1 " + std::to_string(s.port()) +
                               " " + std::to_string(number) + " 127.0.0.1 ";
      const std::string audit = audit_with(s, text, 1, 5000);
      auto records = records_starting(audit, text);
      ASSERT_EQ(records.size(), 1u) << audit;
      EXPECT_EQ(records[0].back(), '\'') << records[0];
      EXPECT_EQ(records_starting(audit, "C " + std::to_string(number) + " ").size(),
                c.whole ? 1u : 0u)
          << audit;
      // The server goes on, with the same threads.
      number++;
      const std::string next = exchange(s.port(), ok);
      EXPECT_NE(next.find("served"), std::string::npos) << next;
    }
    number++;
    const std::string counted = exchange(s.port(), http ? "GET /count HTTP/1.0\r\n\r\n"
                                                        : "count\r\n");
    EXPECT_NE(counted.find("errors " + std::to_string(errors)), std::string::npos) << counted;
    EXPECT_TRUE(s.wait_console("Error 41 running \"" + path + "\", line 11: Bad arithmetic"))
        << s.console();
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(records_starting(s.audit(), "F ").empty()) << s.audit();
    EXPECT_TRUE(
        has_record(s.audit(), "I " + std::to_string(number) + " Close [" +
                                  std::to_string(errors) + " errors]"))
        << s.audit();
  }
}

// A kept connection's error ends that connection, not the next client's:
// the same thread serves many errors and answers in turn.
TEST(FilterError, ManyErrorsInTurnWithAnswersBetween) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (int i = 0; i < 30; i++) {
    Client kept(s.port());
    ASSERT_TRUE(kept.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /arith HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string all = kept.read_all(5000);
    // The first is answered and the connection kept, the second fails.
    EXPECT_EQ(count_of(all, "served"), 1u) << all;
    EXPECT_EQ(count_of(all, "HTTP/1.1 500 Internal Server Error\r\n"), 1u) << all;
  }
  EXPECT_EQ(s.stop(), 1);
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A deploy that removes the filter file and copies the new one in a moment
// later: the filter in force goes on serving meanwhile, the missing file is
// said once (console and E record, counted), and the new file serves once
// it is there.
TEST(FilterError, FilterFileAwayForAMomentKeepsServing) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING one'\n";
  setup.store = {{"Settings", limit_settings(20, 600, 2, 0)}};  // a Watchdog cycle a second
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string name = "KvFilter." + std::to_string(s.port());
  const std::string path = s.dir() + "/" + name;
  const std::string said =
      "Filter '" + name + "' not reloaded: the file cannot be opened (No such file or directory)";
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(page_text(exchange(s.port(), get)), "one");
  std::filesystem::remove(path);
  ASSERT_TRUE(s.wait_console(said, 10000)) << s.console();
  // Several cycles look at the missing file; requests are served all along.
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(page_text(exchange(s.port(), get)), "one");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  write_file(path, "return 'STRING two'\n");
  std::string page;
  for (int i = 0; i < 100 && page != "two"; i++) {
    page = page_text(exchange(s.port(), get));
    if (page != "two") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(page, "two");
  EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "two");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(count_of(s.console(), "not reloaded"), 1u) << s.console();
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "E 0 " + said).size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "E ").size(), 1u) << audit;
  EXPECT_TRUE(records_starting(audit, "F ").empty()) << audit;
  EXPECT_EQ(count_of(audit, "Close [One error]"), 1u) << audit;
}

}  // namespace
}  // namespace kvtest
