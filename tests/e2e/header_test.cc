// RESPONSE and HEADER end to end: the status line and added lines in the
// header that a data command sends, DROP with continuation lines, NOAUTO and
// NOTIME, the refusal of line ends, and the commands over Gopher.
#include <gtest/gtest.h>

#include "harness.h"

namespace kvtest {
namespace {

// Expected in the HTTP headers below wherever the filter did not give NOAUTO.
const std::string kServerLine = "Server: KelvaneW/3.00\r\n";

// The header of a response (up to and including the empty line).
std::string header_of(const std::string& response) {
  // Without an empty line the whole response is returned, so a failed expectation still has all
  // the text to search.
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(0, end + 4);
}

TEST(Header, StatusLineAndAddedLinesInOrder) {
  ServerSetup setup;
  // The second RESPONSE replaces the first and keeps its trailing blank. '09'x is a tab, which
  // makes an added line a continuation of the one before. Dropping "location:" finds "Location:"
  // despite the case, and dropping "X-A:" takes its two continuation lines along, so only Expires
  // and X-B with its continuation remain.
  setup.filter_source =
      "'RESPONSE HTTP/1.0 302 Moved'\n"
      "'RESPONSE   HTTP/1.0 404 Not Found '\n"
      "'HEADER ADD Location: /new'\n"
      "'HEADER ADD Expires: 0'\n"
      "'HEADER ADD X-A: 1'\n"
      "'HEADER ADD' '09'x || 'continued'\n"
      "'HEADER ADD' '09'x || 'and more'\n"
      "'HEADER ADD X-B:  2  '\n"
      "'HEADER ADD' '09'x || 'b continued'\n"
      "'HEADER DROP location:'\n"
      "'HEADER DROP X-A:'\n"
      "x = 'body'\n"
      "'VAR NAME x'\n"
      "return\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // The added lines make VAR send a header even without TYPE.
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 404 Not Found \r\n" + kServerLine +
                "Content-Length: 4\r\nContent-Transfer-Encoding: binary\r\n"
                "Expires: 0\r\nX-B:  2  \r\n\tb continued\r\n\r\nbody");
  // The server answers SIGINT with exit code 1. Waiting for the end also means the audit is read
  // when the server can no longer add to it.
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

TEST(Header, RefusalsAndTheirRecords) {
  struct Case {
    std::string command;  // a REXX expression giving the command
    int rc;
    std::string error;
  };
  // The order matters, as the commands run in one request and share its header. X-A is added,
  // survives the two malformed drops, goes with "x-a:" in another case, and is then missing for
  // the last drop.
  const Case cases[] = {
      {"'RESPONSE HTTP/1.0 404'", 23, "Response value does not include 3-digit code at '404'"},
      {"'RESPONSE http/1.0 404 x'", 23, "Response value does not start with 'HTTP/'"},
      {"'RESPONSE'", 23, "Response value does not start with 'HTTP/'"},
      {"'RESPONSE HTTP/1.0 200 OK' || '0d0a'x || 'Set-Cookie: a=b'", 23,
       "Response value contains a line end"},
      {"'HEADER'", 21, "HEADER has no keywords"},
      {"'HEADER NOTIME'", 21, "HEADER has no keywords"},
      {"'HEADER ADD'", 23, "No data for HEADER ADD"},
      {"'HEADER DROP  '", 23, "No data for HEADER DROP"},
      {"'HEADER frob x'", 22, "Invalid HEADER keyword 'FROB'"},
      {"'HEADER ADD X-A: 1'", 0, ""},
      {"'HEADER DROP X-A'", 23, "'HEADER DROP X-A' does not end with a ':'"},
      {"'HEADER DROP X-A: b'", 24, "'HEADER DROP X-A:' is followed by junk"},
      {"'HEADER DROP Refresh:'", 25, "'HEADER DROP Refresh:' did not find header"},
      {"'HEADER DROP x-a:'", 0, ""},
      {"'HEADER DROP X-A:'", 25, "'HEADER DROP X-A:' did not find header"},
      {"'HEADER ADD X-Copy: a' || '0d0a'x || 'Injected: 1'", 23, "Header line contains a line end"},
      {"'HEADER ADD X-Copy: a' || '0a'x", 23, "Header line contains a line end"},
      {"'HEADER NOAUTO NOTIME ADD x'", 22, "Invalid HEADER keyword 'NOTIME'"},
  };
  // Each command is followed at once by the saving of rc, which the next command overwrites. r
  // starts empty and grows by a blank and a code, " 23 23 23" after three, which is why want
  // starts with a blank too.
  std::string filter = "r = ''\n";
  for (auto& c : cases) filter += c.command + "; r = r rc\n";
  filter += "return 'STRING' r\n";
  ServerSetup setup;
  setup.filter_source = filter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string want;
  for (auto& c : cases) want += " " + std::to_string(c.rc);
  // Nothing refused was kept; the NOAUTO of the refused last command holds.
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\n\r\n" + response_page(want));
  EXPECT_EQ(s.stop(), 1);
  std::vector<std::string> want_errors;
  // Accepted commands have no error text and must leave no E record, so the comparison also
  // catches surplus records. The 1 is the transaction number of the only request.
  for (auto& c : cases)
    if (!c.error.empty()) want_errors.push_back("E 1 " + c.error);
  EXPECT_EQ(records_starting(s.audit(), "E "), want_errors);
}

TEST(Header, NoAutoAndNoTimeSwitchOffServerLines) {
  struct Case {
    std::string commands, header;
  };
  // NOAUTO leaves the status line and the filter's own lines, so even the type given to VAR is not
  // sent. NOTIME alone keeps Server and the content lines, and its result has neither Date nor
  // Expires.
  const Case cases[] = {
      {"'HEADER NOAUTO'\n'HEADER ADD Content-Type: text/plain'",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"},
      {"'HEADER NOAUTO ADD X: 1'\n'RESPONSE HTTP/1.0 201 Made'",
       "HTTP/1.0 201 Made\r\nX: 1\r\n\r\n"},
      {"'HEADER NOTIME ADD X: 1'", "HTTP/1.0 200 OK\r\n" + kServerLine +
                                       "Content-Type: text/html\r\nContent-Length: 4\r\n"
                                       "Content-Transfer-Encoding: binary\r\nX: 1\r\n\r\n"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.filter_source = c.commands + "\nx = 'body'\n'VAR TYPE text/html NAME x'\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), c.header + "body") << c.commands;
  }
}

// NOTIME holds for the later requests of a connection; the status line, the
// added lines and NOAUTO are for one request only.
TEST(Header, NoTimeOutlivesTheRequestOnAKeptConnection) {
  ServerSetup setup;
  // Applied after start() has removed TZ, so the server runs in a known zone.
  setup.env["TZ"] = "UTC";
  // Only "first" touches the header, so whatever the later answers show of it was carried over by
  // the connection. The selector arrives without its leading slash.
  setup.filter_source =
      "parse arg , , sel\n"
      "if sel = 'first' then do\n"
      "  'HEADER NOTIME'\n"
      "  'RESPONSE HTTP/1.1 203 Other'\n"
      "  'HEADER ADD X-First: 1'\n"
      "end\n"
      "if sel = 'nodata' then return 'NODATA'\n"
      "x = 'hi!'\n"
      "'VAR TYPE text/plain NAME x'\n"
      "return\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /first HTTP/1.1\r\n\r\n"));
  // The connection stays open, so reading to the close would run into the time-out. Each read
  // stops at the known end of its answer: the body's "hi!", or the empty line for NODATA, which
  // sends no body.
  std::string first = c.read_until("hi!");
  ASSERT_TRUE(c.send("GET /nodata HTTP/1.1\r\n\r\n"));
  std::string nodata = c.read_until("\r\n\r\n");
  ASSERT_TRUE(c.send("GET /second HTTP/1.1\r\n\r\n"));
  std::string second = c.read_until("hi!");
  c.close();
  // A new connection to the same server shows that NOTIME ended with the old one: Expires is back.
  std::string fresh = exchange(s.port(), "GET /third HTTP/1.0\r\n\r\n");

  // rfind with position 0 looks only at the start, so it yields 0 exactly when the response begins
  // with this line.
  EXPECT_EQ(first.rfind("HTTP/1.1 203 Other\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("X-First: 1\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Date: "), std::string::npos) << first;
  EXPECT_EQ(nodata.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << nodata;
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_EQ(header_of(second).find("X-First"), std::string::npos) << second;
  for (const std::string* r : {&first, &nodata, &second})
    EXPECT_EQ(header_of(*r).find("Expires: "), std::string::npos) << *r;
  EXPECT_NE(header_of(fresh).find("Expires: "), std::string::npos) << fresh;
}

// The reply lists the six return codes in order: syntax errors still give 23, but dropping
// "Other:", which was never added, gives 0 where HTTP gives 25. No status or header line appears
// in the answer, and the line with a single '.' ends the text as Gopher requires.
TEST(Header, GopherChecksSyntaxAndKeepsNothing) {
  ServerSetup setup;
  setup.http = false;
  setup.filter_source =
      "'RESPONSE HTTP/1.0 404 Gone'; r = rc\n"
      "'RESPONSE HTTP/1.0 404'; r = r rc\n"
      "'HEADER ADD X: 1'; r = r rc\n"
      "'HEADER DROP Other:'; r = r rc\n"
      "'HEADER DROP Other'; r = r rc\n"
      "'HEADER NOAUTO'; r = r rc\n"
      "x = r || '0d0a'x\n"
      "'VAR NAME x'\n"
      "return\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "sel\r\n"), "0 23 0 0 23 0\r\n.\r\n");
}

}  // namespace
}  // namespace kvtest
