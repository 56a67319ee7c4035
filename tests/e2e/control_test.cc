// CONTROL end to end: the statistics report line by line, RESET with its
// options and I records, MOVEAUDIT with the archive, SAY, VAR and NOWAIT,
// and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"

namespace kvtest {
namespace {

// Runs its selector as REXX; a syntax error comes back as "err <rc>".
const char kSnippetFilter[] =
    "parse arg src, req, sel\n"
    "signal on syntax\n"
    "interpret sel\n"
    "return ''\n"
    "syntax: return 'STRING err' rc\n";

std::string request_for(const std::string& rexx, const std::string& version = "HTTP/1.0") {
  return "GET /" + escaped(rexx) + " " + version + "\r\n\r\n";
}

std::string run(int port, const std::string& rexx) {
  return page_text(kvtest::exchange(port, request_for(rexx)));
}

std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t end = text.find("\r\n", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

std::string hostname() {
  std::string h = run_command("hostname");
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

// A count below a million bytes as the report shows it.
std::string kbytes(size_t n) {
  if (n < 1000) return std::to_string(n) + " bytes";
  size_t k = n / 1000, tenths = (n % 1000 + 50) / 100;
  if (tenths == 10) {
    k++;
    tenths = 0;
  }
  return std::to_string(k) + "." + std::to_string(tenths) + " kbytes";
}

const std::string kTime = "[0-9]{4}\\.[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The lines from the blank one after the counts to the end, with the
// default settings.
void expect_report_tail(const std::vector<std::string>& l, size_t from) {
  ASSERT_EQ(l.size(), from + 13) << "report has " << l.size() << " lines";
  const std::vector<std::string> settings = {
      " ",
      "Client limit: 20",
      "Watchdog timeout: 1200s [or 60s idle]",
      "Connection maintain timeout: 15s [HTTP/1.1 only]",
      "Startup wait timeout: 600s",
      "Read header limit: 10kB",
      "Read body limit: 50kB",
      "Server name: " + hostname(),
      " ",
  };
  for (size_t i = 0; i < settings.size(); i++) EXPECT_EQ(l[from + i], settings[i]);
  EXPECT_TRUE(std::regex_match(l[from + 9], std::regex(kTime + " now"))) << l[from + 9];
  EXPECT_TRUE(std::regex_match(l[from + 10], std::regex(kTime + " last return to idle")))
      << l[from + 10];
  EXPECT_TRUE(std::regex_match(l[from + 11], std::regex(kTime + " last reset all")))
      << l[from + 11];
  EXPECT_TRUE(std::regex_match(l[from + 12], std::regex(kTime + " Kelvane for Win32 3.00 started")))
      << l[from + 12];
}

TEST(ControlStatistics, FirstReportAfterStart) {
  ServerSetup setup;
  setup.filter_source = "'CONTROL STATISTICS'\nreturn 'STRING rc='rc\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string request = "GET /stats HTTP/1.0\r\n\r\n";
  const std::string response = kvtest::exchange(s.port(), request);
  const auto l = report_lines(page_text(response));
  ASSERT_GE(l.size(), 7u) << response;
  EXPECT_EQ(l[0], "----- Server 127.0.0.1 [HTTP, port " + std::to_string(s.port()) + "] -----");
  EXPECT_EQ(l[1], "One transaction");
  EXPECT_EQ(l[2], "No errors");
  EXPECT_EQ(l[3], "No limits exceeded");
  EXPECT_EQ(l[4], "No bytes sent");
  EXPECT_EQ(l[5], std::to_string(request.size()) + " bytes received");
  EXPECT_EQ(l[6], "One client [peak 1]");
  // No response was recorded yet: no response-time lines.
  expect_report_tail(l, 7);
  // The response was complete: the returned STRING was refused.
  EXPECT_EQ(response.find("rc="), std::string::npos);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(std::regex_search(s.audit(), std::regex("C 1 [0-9.]+ Sent response \"CONTROL STATISTICS\" \\[")))
      << s.audit();
}

TEST(ControlStatistics, GopherReportAndEnding) {
  ServerSetup setup;
  setup.http = false;
  setup.filter_source =
      "'CONTROL VAR R STATISTICS'\n"
      "parse var r first '0d0a'x\n"
      "return 'STRING' rc first '['right(r, 12)']' EXTRACT('SERVERPROTOCOL') EXTRACT('CLIENTPROTOCOL')\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // The report has no line end after "started".
  EXPECT_EQ(kvtest::exchange(s.port(), "x\r\n"),
            "0 ----- Server 127.0.0.1 [Gopher, port " + std::to_string(s.port()) +
                "] ----- [3.00 started] GOPHER GOPHER\r\n.\r\n");
  EXPECT_EQ(s.stop(), 1);
}

// Four HTTP/1.0 transactions, then one HTTP/1.1 connection carrying two
// requests; two refused commands and one LIMITHEADER halt on the way.
TEST(ControlStatistics, CountsAfterKnownTraffic) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const int port = s.port();
  size_t sent = 0;
  auto get = [&](const std::string& request) {
    std::string r = kvtest::exchange(port, request);
    sent += r.size();
    return r;
  };
  EXPECT_EQ(page_text(get(request_for("'EXTRACT FOO'; 'CONTROL BAR'; return 'STRING' rc"))), "22");
  EXPECT_EQ(page_text(get(request_for(
                "'SET LIMITTIMEWAIT 5'; a = rc; 'SET LIMITHEADER 1'; return 'STRING' a rc"))),
            "0 0");
  std::string big_header;
  for (int i = 0; i < 5; i++) big_header += "X-Big" + std::to_string(i) + ": " + std::string(400, 'b') + "\r\n";
  const std::string big = request_for("x = REQFIELD('X-Big4'); return 'STRING big[' || x || ']'");
  get(big.substr(0, big.size() - 2) + big_header + "\r\n");
  EXPECT_EQ(page_text(get(request_for("'SET LIMITHEADER 10'; return 'STRING' rc"))), "0");

  Client c(port);
  // The connections before may still be leaving the client count; wait for
  // that, then let the peak start from this one client.
  ASSERT_TRUE(c.send(request_for("do 100 while EXTRACT('CLIENTS') > 1; 'WAIT SECONDS 0.02'; end;"
                                 " 'CONTROL VAR X RESET PEAK'; 'NODATA'",
                                 "HTTP/1.1")));
  const std::string first = c.read_until("\r\n\r\n");
  sent += first.size();
  ASSERT_NE(first.find("Content-Length: 0"), std::string::npos) << first;
  ASSERT_TRUE(c.send(request_for("'EXTRACT RESPONSEOVER'; 'AUDIT over' responseover;"
                                 " 'CONTROL STATISTICS'",
                                 "HTTP/1.1")));
  const std::string text = page_text(c.read_until("</html>\r\n"));
  const auto l = report_lines(text);
  ASSERT_GE(l.size(), 8u) << text;
  EXPECT_EQ(l[1], "5 transactions [6 requests]");
  EXPECT_EQ(l[2], "2 errors");
  EXPECT_EQ(l[3], "One limit exceeded");
  EXPECT_EQ(l[4], kbytes(sent) + " sent") << "sent " << sent;
  EXPECT_TRUE(std::regex_match(l[5], std::regex("[0-9]+\\.[0-9] kbytes received"))) << l[5];
  EXPECT_EQ(l[6], "One client [peak 1]");
  ASSERT_TRUE(s.wait_audit("U 5 over "));
  const std::string over = records_starting(s.audit(), "U 5 over ")[0].substr(9);
  EXPECT_TRUE(std::regex_match(l[7], std::regex("Response time:  [0-9.]+s \\[average over " + over + "\\]")))
      << l[7] << " / " << over;
  size_t tail = 8;
  if (l[8] != " ") {
    EXPECT_TRUE(std::regex_match(l[8], std::regex("Read wait time: [0-9.]+s \\[average\\]"))) << l[8];
    tail = 9;
  }
  ASSERT_EQ(l.size(), tail + 13) << text;
  EXPECT_EQ(l[tail + 3], "Connection maintain timeout: 5s");
  EXPECT_EQ(l[tail + 5], "Read header limit: 10kB");
  c.close();
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_TRUE(has_record(audit, "E 1 'FOO' is an unknown item for EXTRACT")) << audit;
  EXPECT_TRUE(has_record(audit, "E 1 Invalid CONTROL keyword 'BAR'")) << audit;
  EXPECT_EQ(records_starting(audit, "L 3 ").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "E ").size(), 2u) << audit;
}

// Each RESET option zeroes its own counters; RESET ALL also moves the reset
// time. One request per option, the counters read in the same filter.
TEST(ControlReset, EachOption) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const int port = s.port();
  const std::string show =
      "'EXTRACT ERRORS LIMITS BYTESREADTOTAL BYTESSENTTOTAL TRANSACTIONS REQUESTS RESPONSEOVER"
      " RESPONSETIME PEAKCLIENTS LASTRESET LASTSTART';"
      " return 'STRING' rc x '|' errors limits bytesreadtotal bytessenttotal transactions requests"
      " responseover responsetime peakclients '|' (lastreset == laststart)";
  // One header halt for LIMITS to clear.
  run(port, "'SET LIMITHEADER 1'");
  std::string halt = request_for("x = REQFIELD('Y')");
  halt = halt.substr(0, halt.size() - 2);
  for (int i = 0; i < 4; i++) halt += "Y" + std::to_string(i) + ": " + std::string(400, 'y') + "\r\n";
  kvtest::exchange(port, halt + "\r\n");
  run(port, "'SET LIMITHEADER 10'");

  struct Case {
    std::string options;
    bool hold;         // a second client connects first, raising the peak
    std::string want;  // regex of the STRING text
  };
  const Case cases[] = {
      {"ERRORS", false, "0 Reset completed \\| 0 1 [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9.]+ [0-9]+ \\| 1"},
      {"LIMITS", false, "0 Reset completed \\| 1 0 [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9.]+ [0-9]+ \\| 1"},
      {"BYTES", false, "0 Reset completed \\| 2 0 0 0 [0-9]+ [0-9]+ [0-9]+ [0-9.]+ [0-9]+ \\| 1"},
      {"PEAK", true, "0 Reset completed \\| 3 0 [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9.]+ 1 \\| 1"},
      {"RESPONSE", false, "0 Reset completed \\| 4 0 [0-9]+ [0-9]+ [0-9]+ [0-9]+ 0 0 [0-9]+ \\| 1"},
      {"transactions", false, "0 Reset completed \\| 5 0 [0-9]+ [0-9]+ 0 0 [0-9]+ [0-9.]+ [0-9]+ \\| 1"},
      {"ERRORS LIMITS", false, "0 2 resets completed \\| 0 0 .*"},
      {"", false, "0 No resets specified \\| 1 .*"},
      {"All", true, "0 Reset completed \\| 0 0 0 0 0 0 0 0 1 \\| 0"},
  };
  // One refused command before each reset keeps the error count moving.
  for (const Case& c : cases) {
    if (c.options == "All") sleep(1);  // so that the reset time differs from the start
    {
      // A client is counted while its request is served: the held one's
      // filter and the refused command's each wait until both count.
      Client held(port);
      if (c.hold) {
        held.send(request_for("do 100 while EXTRACT('CLIENTS') < 2; 'WAIT SECONDS 0.02'; end"));
        run(port, "do 100 while EXTRACT('CLIENTS') < 2; 'WAIT SECONDS 0.02'; end; 'EXTRACT NOSUCH'");
        held.read_all();
      } else {
        held.close();
        run(port, "'EXTRACT NOSUCH'");
      }
    }
    // The filter first waits until the other connections have left the
    // client count.
    const std::string got = run(port,
                                "do 100 while EXTRACT('CLIENTS') > 1; 'WAIT SECONDS 0.02'; end;"
                                " 'CONTROL VAR X RESET " + c.options + "'; " + show);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << c.options << ": " << got;
  }
  // A bad option after good ones: the good ones are done, nothing is sent.
  EXPECT_EQ(run(port, "'EXTRACT NOSUCH'; 'CONTROL RESET ERRORS FOO'; return 'STRING' rc EXTRACT('ERRORS')"),
            "22 1");
  // Without VAR the text is the whole answer.
  EXPECT_EQ(run(port, "'CONTROL RESET ERRORS LIMITS'"), "2 resets completed");
  EXPECT_EQ(run(port, "'CONTROL RESET'"), "No resets specified");
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_TRUE(std::regex_search(audit, std::regex("E [0-9]+ Bad CONTROL RESET option: 'FOO'\r\n")))
      << audit;
  // PEAK and ALL wrote the peak they replaced; BYTES, ALL and the shutdown
  // the byte totals they cleared.
  int peak_records = 0;
  for (const auto& r : records_starting(audit, "I "))
    if (std::regex_match(r, std::regex("I [0-9]+ Peak clients [2-4]"))) peak_records++;
  EXPECT_EQ(peak_records, 2) << audit;
  const auto bytes = records_starting(audit, "I ");
  int byte_records = 0;
  for (const auto& r : bytes)
    if (std::regex_match(r, std::regex("I [0-9]+ Bytes sent [1-9][0-9]* received [1-9][0-9]*")))
      byte_records++;
  EXPECT_EQ(byte_records, 3) << audit;
}

TEST(ControlMoveAudit, AppendsToArchiveAndStartsNewAudit) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const int port = s.port();
  const std::string archive = s.dir() + "/kvarch." + std::to_string(port);
  run(port, "'AUDIT before first move'");
  EXPECT_EQ(run(port, "'CONTROL MOVEAUDIT'"), "Audit file moved to archive");
  ASSERT_TRUE(s.wait_audit("C 2 "));
  std::string moved = read_file(archive);
  EXPECT_NE(moved.find(" ----- KelvaneW 3.00 -----\r\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find(" U 1 before first move\r\n"), std::string::npos) << moved;
  const auto fresh = lines_of(s.audit());
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(std::regex_match(fresh[0], std::regex("[0-9]{6} D 2 [0-9]{8} New audit"))) << fresh[0];
  EXPECT_EQ(s.audit().find("before first move"), std::string::npos);
  // A second move appends.
  run(port, "'AUDIT between moves'");
  EXPECT_EQ(run(port, "'control moveaudit'"), "Audit file moved to archive");
  moved = read_file(archive);
  EXPECT_LT(moved.find("before first move"), moved.find("New audit"));
  EXPECT_LT(moved.find("New audit"), moved.find("between moves"));
  EXPECT_EQ(run(port, "'CONTROL MOVEAUDIT NOW'; return 'STRING' rc"), "24");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(has_record(s.audit(), "E 5 Junk 'NOW' on end of CONTROL MOVEAUDIT")) << s.audit();
}

TEST(ControlMoveAudit, UnwritableArchiveLeavesAuditInPlace) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_EQ(::mkdir((s.dir() + "/kvarch." + std::to_string(s.port())).c_str(), 0755), 0);
  ASSERT_TRUE(s.start());
  run(s.port(), "'AUDIT kept'");
  EXPECT_EQ(run(s.port(), "'CONTROL MOVEAUDIT'"), "Not done: Could not open archive file");
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_TRUE(has_record(audit, "U 1 kept")) << audit;
  EXPECT_TRUE(records_starting(audit, "E ").empty()) << audit;
  EXPECT_EQ(audit.find("New audit"), std::string::npos);
}

TEST(Control, SayVarAndRefusals) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const int port = s.port();
  struct Case {
    std::string rexx, want, error;
  };
  const Case cases[] = {
      {"'CONTROL SAY hello'", "hello", ""},
      {"'CONTROL say   two  blanks  '", "  two  blanks  ", ""},
      {"'CONTROL SAY'", "", ""},
      // VAR: the text goes into the variable and nothing is sent.
      {"x = 'old'; 'CONTROL VAR x SAY hello  world'; return 'STRING' rc COMPLETED() '[' || x || ']'",
       "0 0 [hello  world]", ""},
      {"'CONTROL var Y reset'; return 'STRING' rc y", "0 No resets specified", ""},
      {"'CONTROL VAR'; return 'STRING' rc", "23", "Name missing after CONTROL VAR"},
      {"'CONTROL VAR   '; return 'STRING' rc", "23", "Name missing after CONTROL VAR"},
      {"'CONTROL VAR a-b SAY a'; return 'STRING' rc", "40", "Bad CONTROL VAR variable name \"a-b\""},
      {"'CONTROL STATISTICS NOW'; return 'STRING' rc", "24",
       "Junk 'NOW' on end of CONTROL STATISTICS"},
      {"'CONTROL'; return 'STRING' rc", "22", "Invalid CONTROL keyword ''"},
      {"'CONTROL frob'; return 'STRING' rc", "22", "Invalid CONTROL keyword 'FROB'"},
      {"'CONTROL VAR x'; return 'STRING' rc", "22", "Invalid CONTROL keyword ''"},
      {"'CONTROL NOWAIT'; return 'STRING' rc", "22", "Invalid CONTROL keyword ''"},
      // The options come in their order only.
      {"'CONTROL VAR x NOWAIT SAY a'; return 'STRING' rc", "22", "Invalid CONTROL keyword 'NOWAIT'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    n++;
    EXPECT_EQ(run(port, c.rexx), c.want) << c.rexx;
    if (!c.error.empty()) {
      EXPECT_TRUE(s.wait_audit("E " + std::to_string(n) + " " + c.error + "\r\n")) << c.rexx;
    }
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(std::regex_search(s.audit(), std::regex("C 1 [0-9.]+ Sent response \"CONTROL SAY\" \\[")))
      << s.audit();
}

// NOWAIT closes an HTTP/1.1 connection after the response, and the header
// says so; the kept case answers with a length (NODATA) after CONTROL VAR.
TEST(Control, NoWaitClosesHttp11Connection) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string empty_answer =
      "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string kept_answer =
      "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Length: 0\r\n\r\n";
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(request_for("'SET LIMITTIMEWAIT 10'; 'CONTROL VAR X SAY a'; 'NODATA'",
                                   "HTTP/1.1")));
    EXPECT_EQ(c.read_until("\r\n\r\n"), kept_answer);
    // Kept: a second request on the same connection is answered.
    ASSERT_TRUE(c.send(request_for("'CONTROL NOWAIT VAR X SAY b'; 'NODATA'", "HTTP/1.1")));
    EXPECT_EQ(c.read_all(), empty_answer);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(request_for("'CONTROL NOWAIT SAY hi'", "HTTP/1.1")));
    EXPECT_EQ(page_text(c.read_all()), "hi");
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
