// The access log end to end: each answer's line and its fields (the status
// the client got, from the filter's RESPONSE or the server's own page, the
// body bytes, the quoted fields escaped), Gopher's selector line, the lines
// on disk within a second and at the exit, a rotation by the shipped
// logrotate entry with its SIGUSR1, and goaccess reading the log. Then the
// command line's SET words.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

const char kFilter[] =
    "parse arg src, req, sel\n"
    "if sel = 'resp' then do; 'RESPONSE HTTP/1.0 404 Not Found'; return 'STRING gone'; end\n"
    "if sel = 'none' then return 'NODATA'\n"
    "return 'STRING ok'\n";

// The log's lines once it has at least n of them (polled for at most a
// second and a half: the writer writes at least every 200 ms).
std::vector<std::string> lines_when(const std::string& path, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 75; i++) {
    lines = lines_of(read_file(path));
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

const std::regex kLine(
    R"re(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "(.*)" (\d{3}) (-|\d+) "(.*)" "(.*)")re");

struct AccessCase {
  std::string name;
  std::string request;
  std::string logged;  // the request line, the status, bytes, referer, agent as logged
  bool bytes_of_body;  // the bytes field is the answer's body length
};

TEST(AccessLog, OneLinePerAnswerWithItsFields) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"ACCESSLOG", "logs.txt"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  const std::string log = s.dir() + "/logs.txt";
  const AccessCase cases[] = {
      {"plain answer",
       "GET /a?b=1 HTTP/1.0\r\nReferer: http://example.com/\r\nUser-Agent: tool/1.0\r\n\r\n",
       "GET /a?b=1 HTTP/1.0|200|*|http://example.com/|tool/1.0", true},
      {"quotes and backslash in User-Agent",
       "GET /q HTTP/1.0\r\nUser-Agent: say \"hi\" \\o/\r\n\r\n",
       "GET /q HTTP/1.0|200|*|-|say \\\"hi\\\" \\\\o/", true},
      {"status from RESPONSE", "GET /resp HTTP/1.0\r\n\r\n", "GET /resp HTTP/1.0|404|*|-|-", true},
      {"HEAD: no body", "HEAD /h HTTP/1.0\r\n\r\n", "HEAD /h HTTP/1.0|200|-|-|-", false},
      {"HEAD with RESPONSE", "HEAD /resp HTTP/1.0\r\n\r\n", "HEAD /resp HTTP/1.0|404|-|-|-", false},
      {"the server's own 400", "GET /x HTTP/1.0\r\nContent-Length: many\r\n\r\n",
       "GET /x HTTP/1.0|400|*|-|-", true},
      {"control bytes and bytes above 126 in the request line",
       "GET /\x01\xe9 HTTP/1.0\r\n\r\n", "GET /\\x01\\xe9 HTTP/1.0|200|*|-|-", true},
      {"a request line without a protocol", "GET /old\r\n", "GET /old|200|*|-|-", true},
  };
  size_t n = 0;
  for (const AccessCase& c : cases) {
    const std::string answer = exchange(s.port(), c.request);
    ASSERT_FALSE(answer.empty()) << c.name;
    const std::vector<std::string> lines = lines_when(log, ++n);
    ASSERT_EQ(lines.size(), n) << c.name << "\n" << read_file(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, kLine)) << c.name << ": " << lines.back();
    // A request without a protocol gets its answer without a header.
    const std::string body = c.request.find("HTTP/") == std::string::npos ? answer : body_of(answer);
    std::string expected = c.logged;
    const size_t star = expected.find('*');
    if (star != std::string::npos) expected.replace(star, 1, std::to_string(body.size()));
    EXPECT_EQ(m[1].str() + "|" + m[2].str() + "|" + m[3].str() + "|" + m[4].str() + "|" + m[5].str(),
              expected)
        << c.name;
    if (c.name == "the server's own 400") {
      EXPECT_EQ(answer.rfind("HTTP/1.0 400 ", 0), 0u) << answer;
    }
  }
  // An answer that sends nothing at all is logged too, with no bytes.
  exchange(s.port(), "GET /none HTTP/1.0\r\n\r\n");
  ASSERT_EQ(lines_when(log, ++n).size(), n);
  std::smatch m;
  const std::string last = lines_of(read_file(log)).back();
  ASSERT_TRUE(std::regex_match(last, m, kLine)) << last;
  EXPECT_EQ(m[1].str(), "GET /none HTTP/1.0");
  // The audit file is as it was: no line of the access log in it.
  EXPECT_EQ(s.audit().find(" - - ["), std::string::npos);
  EXPECT_EQ(s.stop(), 1);
}

// A kept connection's answers are a line each, in order; the last lines
// are on disk when the process has ended, however soon after them.
TEST(AccessLog, KeptConnectionAndTheLinesAtTheExit) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"ACCESSLOG", "logs.txt"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c.send("GET /k" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_NE(c.read_until("\r\n0\r\n\r\n").find("200 OK"), std::string::npos);
  }
  c.close();
  EXPECT_EQ(s.stop(), 1);
  const std::vector<std::string> lines = lines_of(read_file(s.dir() + "/logs.txt"));
  ASSERT_EQ(lines.size(), 3u) << read_file(s.dir() + "/logs.txt");
  for (int i = 0; i < 3; i++)
    EXPECT_NE(lines[i].find("\"GET /k" + std::to_string(i) + " HTTP/1.1\" 200 "), std::string::npos)
        << lines[i];
}

// A fatal failure (a REXX error the filter does not trap) ends the process
// with 8; the lines of the answers before it are on disk all the same.
TEST(AccessLog, LinesBeforeAFatalFailureAreWritten) {
  ServerSetup setup;
  // The fatal failure: the audit file cannot be opened again after a move.
  setup.filter_source =
      "parse arg , , sel\nif sel = 'boom' then 'CONTROL MOVEAUDIT'\nreturn 'STRING ok'\n";
  setup.args = {"ACCESSLOG", "logs.txt"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  for (int i = 0; i < 3; i++) exchange(s.port(), "GET /fine HTTP/1.0\r\n\r\n");
  ASSERT_NE(break_audit_reopen(s), "");
  exchange(s.port(), "GET /boom HTTP/1.0\r\n\r\n");
  EXPECT_EQ(s.wait_exit(), 8);
  const std::vector<std::string> lines = lines_of(read_file(s.dir() + "/logs.txt"));
  ASSERT_GE(lines.size(), 3u) << read_file(s.dir() + "/logs.txt");
  for (int i = 0; i < 3; i++) EXPECT_NE(lines[size_t(i)].find("\"GET /fine HTTP/1.0\" 200 "), std::string::npos);
}

TEST(AccessLog, GopherLogsTheSelectorLine) {
  ServerSetup setup;
  setup.http = false;
  setup.filter_source = "return 'STRING Hello'\n";
  setup.args = {"ACCESSLOG", "logs.txt"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "docs\tterm\r\n"), "Hello\r\n.\r\n");
  const std::vector<std::string> lines = lines_when(s.dir() + "/logs.txt", 1);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1].str(), "docs\\x09term");
  EXPECT_EQ(m[2].str(), "200");
  EXPECT_EQ(m[3].str(), "7");  // "Hello" and its line end; the terminator is no body
  EXPECT_EQ(s.stop(), 1);
}

// The shipped logrotate entry moves the log away and signals the server,
// which goes on in a new file of the same name.
TEST(AccessLog, LogrotateEntryAndSigusr1Reopen) {
  if (!have_program("logrotate")) GTEST_SKIP() << "logrotate is missing: the entry is not run";
  ServerSetup setup;
  setup.args = {"ACCESSLOG", "access.log"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  exchange(s.port(), "GET /before HTTP/1.0\r\n\r\n");
  ASSERT_EQ(lines_when(s.dir() + "/access.log", 1).size(), 1u);
  std::string config = read_file(std::string(KELVANE_SOURCE_DIR) + "/dist/logrotate.kelvane");
  const size_t at = config.find("/var/lib/private/kelvane/*/access.log");
  ASSERT_NE(at, std::string::npos) << "no entry for the access log";
  config = config.substr(at);
  config.replace(0, std::strlen("/var/lib/private/kelvane/*/access.log"), s.dir() + "/access.log");
  config = std::regex_replace(config, std::regex("systemctl kill[^\n]*"),
                              "kill -USR1 " + std::to_string(s.pid()));
  std::ofstream(s.dir() + "/logrotate.conf") << config;
  int rc = -1;
  const std::string out = run_command("logrotate -f -s '" + s.dir() + "/logrotate.state' '" +
                                          s.dir() + "/logrotate.conf' 2>&1",
                                      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(read_file(s.dir() + "/old/access.log.1").find("/before"), std::string::npos);
  // The reopen is taken before the writer's next write.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  exchange(s.port(), "GET /after HTTP/1.0\r\n\r\n");
  const std::vector<std::string> lines = lines_when(s.dir() + "/access.log", 1);
  ASSERT_EQ(lines.size(), 1u) << read_file(s.dir() + "/access.log");
  EXPECT_NE(lines[0].find("/after"), std::string::npos);
  EXPECT_EQ(read_file(s.dir() + "/old/access.log.1").find("/after"), std::string::npos);
  EXPECT_EQ(s.stop(), 1);
}

// A log tool reads every line: requests of every kind, kept and not,
// broken, odd bytes, the server's own answers.
TEST(AccessLog, GoaccessFindsNoInvalidLine) {
  if (!have_program("goaccess")) GTEST_SKIP() << "goaccess is missing: the log is not parsed";
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"ACCESSLOG", "logs.txt"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  const std::vector<std::string> requests = {
      "GET / HTTP/1.0\r\nUser-Agent: Mozilla/5.0 (X11; Linux) \"q\"\r\nReferer: http://a/b\r\n\r\n",
      "GET /resp HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "HEAD /h HTTP/1.0\r\n\r\n",
      "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "GET /x HTTP/1.0\r\nContent-Length: many\r\n\r\n",
      "GET /\x01\xe9\"\\ HTTP/1.0\r\n\r\n",
      "GET /none HTTP/1.0\r\n\r\n",
      "GET /old\r\n",
  };
  for (int round = 0; round < 3; round++)
    for (const std::string& r : requests) exchange(s.port(), r);
  EXPECT_EQ(s.stop(), 1);
  const std::string log = s.dir() + "/logs.txt";
  ASSERT_EQ(lines_of(read_file(log)).size(), 3 * requests.size()) << read_file(log);
  int rc = -1;
  const std::string report = s.dir() + "/report.json";
  const std::string out = run_command("goaccess '" + log +
                                          "' --log-format=COMBINED --no-global-config -o '" +
                                          report + "' 2>&1",
                                      &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string json = read_file(report);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"("failed_requests": *(\d+))"))) << json.substr(0, 400);
  EXPECT_EQ(m[1].str(), "0") << read_file(log);
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"("valid_requests": *(\d+))")));
  EXPECT_EQ(m[1].str(), std::to_string(3 * requests.size()));
}

TEST(AccessLog, AFileThatCannotBeOpenedEndsTheStart) {
  ServerSetup setup;
  setup.args = {"ACCESSLOG", "no/such/dir/log"};
  Server s{setup};
  s.start(false);
  EXPECT_EQ(s.wait_exit(), 8);
  EXPECT_NE(s.errors().find("ACCESSLOG no/such/dir/log: No such file or directory"), std::string::npos)
      << s.errors();
}

// SET NAME=VALUE on the command line: applied before the first client,
// read back with EXTRACT, saved for the port; a refusal ends the start with
// 8 and SET's own message.
TEST(CommandLineSet, AppliedAndSaved) {
  ServerSetup setup;
  setup.filter_source =
      "'EXTRACT LIMITCLIENTS'; a = limitclients\n"
      "'EXTRACT LIMITBODY'; b = limitbody\n"
      "'EXTRACT AUDITCOMPLETE'; c = auditcomplete\n"
      "return 'STRING' a b c\n";
  setup.args = {"SET", "LIMITCLIENTS=7", "set", "limitbody=1000", "SET", "AUDITCOMPLETE=off"};
  Server s{setup};
  ASSERT_TRUE(s.start());
  EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), "7 1000 OFF");
  EXPECT_EQ(s.stop(), 1);
  const std::string saved = read_file(s.dir() + "/" + store_dir(s.port()) + "/Settings");
  const std::vector<std::string> words = [&] {
    std::vector<std::string> w;
    std::istringstream in(saved);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }();
  ASSERT_GE(words.size(), 4u) << saved;
  EXPECT_EQ(words[3], "7") << saved;
  // Started again without the words, the saved values hold.
  std::filesystem::remove(s.dir() + "/stdout.txt");  // its ready line is the first server's
  ServerSetup again = setup;
  again.args = {};
  again.dir = s.dir();
  again.port = s.port();
  Server t{again};
  ASSERT_TRUE(t.start());
  const std::string answer = exchange(t.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(page_text(answer), "7 1000 OFF") << answer << t.console() << t.errors();
  EXPECT_EQ(t.stop(), 1);
}

TEST(CommandLineSet, RefusedOneEndsTheStartWithSetsMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"SET", "LIMITCLIENTS=0"},
       "SET LIMITCLIENTS=0: '0' must be greater than or equal to 1 for SET LIMITCLIENTS"},
      {{"SET", "LIMITBODY=1000", "SET", "FROB=1"}, "SET FROB=1: 'FROB' is an unknown item for SET"},
      {{"SET", "AUDITERROR=maybe"}, "SET AUDITERROR=maybe: "},
      {{"SET", "LIMITCLIENTS"}, "SET LIMITCLIENTS: not NAME=VALUE"},
  };
  for (const Case& c : cases) {
    ServerSetup setup;
    setup.args = c.args;
    Server s{setup};
    s.start(false);
    EXPECT_EQ(s.wait_exit(), 8) << c.message;
    EXPECT_NE(s.errors().find(c.message), std::string::npos) << s.errors();
    // Nothing was served, and nothing saved.
    EXPECT_FALSE(std::filesystem::exists(s.dir() + "/" + store_dir(s.port()) + "/Settings"))
        << c.message;
  }
}

}  // namespace
}  // namespace kvtest
