// End-to-end tests of the server's input limits: request lines cut at 1000
// characters, odd bytes in request lines, header lines split at 500
// characters, the header size limit, the client limit and many clients at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {


// Audit records (time stamps removed) that begin with prefix.
size_t records_starting(const std::string& audit, const std::string& prefix) {
  size_t n = 0;
  for (auto& r : audit_records(audit)) n += r.rfind(prefix, 0) == 0;
  return n;
}

std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// REXX left() and right(): cut or pad with blanks.
std::string rexx_left(const std::string& s, size_t n) {
  return s.size() >= n ? s.substr(0, n) : s + std::string(n - s.size(), ' ');
}
std::string rexx_right(const std::string& s, size_t n) {
  return s.size() >= n ? s.substr(s.size() - n) : std::string(n - s.size(), ' ') + s;
}

// Reports what the filter was given as its request line and selector,
// short enough to fit one STRING command whatever the line's length.
const char* kEchoFilter =
    "parse arg . , req , sel\n"
    "return 'STRING' length(req) c2x(left(req, 12)) c2x(right(req, 12))"
    " '['left(sel, 20)']' length(sel)\n";

std::string echo_of(const std::string& req, const std::string& sel) {
  return std::to_string(req.size()) + " " + hex_of(rexx_left(req, 12)) + " " +
         hex_of(rexx_right(req, 12)) + " [" + rexx_left(sel, 20) + "] " +
         std::to_string(sel.size());
}

struct RequestLineCase {
  const char* name;
  std::string raw;
  std::string request_line;  // what the filter gets as arg(2)
  std::string selector;      // and as arg(3)
  bool has_header;           // a protocol token lies within the first 1000 characters
  const char* refusal = "";  // the server's own answer instead ("400 Bad Request")
};

TEST(LimitRequestLine, FilterSeesLineAsReadAndServerGoesOn) {
  const std::string a995(995, 'a');
  std::vector<RequestLineCase> cases = {
      {"nul bytes are refused", std::string("GET /a\0b HTTP/1.0\0\r\n\r\n", 22), "", "", true,
       "400 Bad Request"},
      {"carriage return inside the line is refused", "GET /a\rb HTTP/1.0\r\n\r\n", "", "", true,
       "400 Bad Request"},
      {"bare line feeds end lines", "GET /lf HTTP/1.0\nX-A: b\n\n", "GET /lf HTTP/1.0", "lf",
       true},
      {"line of exactly 1000 characters", "GET /" + a995 + "\r\n", "GET /" + a995, a995, false},
      {"line of 1001 characters is cut", "GET /" + a995 + "b\r\n", "GET /" + a995, a995, false},
      {"protocol token beyond the cut", "GET /" + std::string(1195, 'a') + " HTTP/1.0\r\n\r\n",
       "", "", true, "414 URI Too Long"},
      {"long tail after the protocol token",
       "GET /x HTTP/1.0 " + std::string(1184, 'z') + "\r\n\r\n", "", "", true,
       "414 URI Too Long"},
  };
  ServerSetup setup;
  setup.filter_source = kEchoFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = exchange(s.port(), c.raw);
    ASSERT_FALSE(r.empty()) << "no answer";
    if (*c.refusal != '\0') {
      EXPECT_EQ(r.rfind(std::string("HTTP/1.0 ") + c.refusal + "\r\n", 0), 0u) << r;
      EXPECT_EQ(body_of(r), std::string(c.refusal) + "\r\n");
      continue;
    }
    if (c.has_header) {
      EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
    } else {
      EXPECT_EQ(r.rfind("<!doctype", 0), 0u) << r;
    }
    // (The page's tail is checked by AnswerSurvivesUnreadBytesAfterRequestLine.)
    EXPECT_NE(r.find("<pre>\r\n" + echo_of(c.request_line, c.selector)), std::string::npos) << r;
  }
  // Still serving after all of them.
  std::string r = exchange(s.port(), "GET /end HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find(echo_of("GET /end HTTP/1.0", "end")), std::string::npos) << r;
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  size_t refused = 0;
  for (auto& c : cases) refused += *c.refusal != '\0';
  EXPECT_EQ(count_of(audit, " Sent string "), cases.size() - refused + 1) << audit;
  EXPECT_EQ(count_of(audit, " Sent error "), refused) << audit;
  EXPECT_EQ(records_starting(audit, "E "), refused) << audit;
}

// A request without a protocol token has no header, so bytes the client sent
// beyond the request line stay unread when the server closes the connection.
// The whole answer must still reach the client (closing with unread input
// resets the connection and drops whatever the server has not sent yet).
TEST(LimitRequestLine, AnswerSurvivesUnreadBytesAfterRequestLine) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING' copies('q', 900)\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string page_end = std::string(900, 'q') + "\r\n</pre><hr></body></html>\r\n";
  int cut = 0;
  // The loss depends on timing, so the exchange is repeated.
  for (int i = 0; i < 600; i++) {
    std::string r = exchange(s.port(), "GET /" + std::string(996 + size_t(i % 3), 'a') + "\r\n");
    if (r.size() < page_end.size() || r.compare(r.size() - page_end.size(), page_end.size(), page_end) != 0)
      cut++;
  }
  EXPECT_EQ(cut, 0) << "answers cut short out of 600";
  EXPECT_EQ(s.stop(), 1);
}

// A request line beyond 1000 characters that names a version is refused
// with 414 before the filter runs, and the connection closes: nothing of its
// tail, nor the request after it, is read as a request or a header.
TEST(LimitRequestLine, OverLongLineWithVersionIsRefusedAndClosed) {
  for (size_t tail : {200u, 1700u}) {
    SCOPED_TRACE("tail " + std::to_string(tail));
    ServerSetup setup;
    setup.filter_source =
        "parse arg . , req , sel\n"
        "'AUDIT' sel length(req)\n"
        "return 'STRING' sel\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::string line = "GET /x HTTP/1.1 " + std::string(984 + tail, 'z');
    std::string r = exchange(s.port(), line + "\r\n\r\nGET /y HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("<pre>"), std::string::npos) << r;
    EXPECT_EQ(s.stop(), 1);
    std::string audit = s.audit();
    EXPECT_EQ(records_starting(audit, "U "), 0u) << audit;
    EXPECT_EQ(records_starting(audit, "E 1 Request line too long"), 1u) << audit;
    EXPECT_EQ(records_starting(audit, "C 1 "), 1u) << audit;
  }
}

struct HeaderCase {
  const char* name;
  std::string header;  // lines with their line ends, before the empty line
  bool closed;         // the client asked for the connection to be closed
};

// The server reads the header of an HTTP/1.1 request to see whether the
// client asked for "close"; whether the connection stays open after an answer
// of known length (NODATA) shows how the header was read.
TEST(LimitHeaderLines, FoldedAndLongLinesAreReadIntoFields) {
  const std::string pad(493, 'p');  // "X-Pad: " + pad is exactly 500 characters
  std::vector<HeaderCase> cases = {
      {"no connection field", "Host: h\r\n", false},
      {"connection close", "Connection: close\r\n", true},
      {"connection close with more values", "Connection: Close, foo\r\n", true},
      {"other field mentioning close", "X-Note: Connection: close\r\n", false},
      {"folded with a blank", "Connection:\r\n close\r\n", true},
      {"folded with a tab", "Connection:\r\n\tclose\r\n", true},
      {"line of exactly 500 before the field", "X-Pad: " + pad + "\r\nConnection: close\r\n",
       true},
      {"bare line feeds", "Host: h\nConnection: close\n", true},
  };
  ServerSetup setup;
  setup.filter_source =
      "parse arg . , , sel\nif sel = 'one' then return 'NODATA'\nreturn 'STRING' sel\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send("GET /one HTTP/1.1\r\n" + c.header + "\r\n"));
    std::string r = cl.read_until("\r\n\r\n");
    EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << r;
    if (c.closed) {
      EXPECT_TRUE(cl.closed_by_peer(3000));
    } else {
      ASSERT_TRUE(cl.send("GET /two HTTP/1.0\r\n\r\n"));
      std::string r2 = cl.read_all();
      EXPECT_NE(r2.find("<pre>\r\ntwo\r\n</pre>"), std::string::npos) << r2;
    }
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "L "), 0u) << s.audit();
}

struct HeaderLimitCase {
  const char* name;
  int lines_of_400;
  int last_line;  // length of one more line, 0 for none
  bool halted;
};

// With the request line "GET / HTTP/1.1" (16 bytes with its line end) and
// lines of 400 characters (402 each), 24 lines and one of 334 make exactly
// 10000 bytes of header.
TEST(LimitHeaderSize, HeaderBeyondLimitHaltsTransaction) {
  std::vector<HeaderLimitCase> cases = {
      {"exactly at the limit", 24, 334, false},
      {"one byte over the limit", 24, 335, true},
      {"far over the limit", 30, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source =
        "parse arg . , , sel\nif sel = '' then return 'NODATA'\nreturn 'STRING' sel\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::string req = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < c.lines_of_400; i++) {
      std::string name = "X-F" + std::to_string(100 + i) + ": ";
      req += name + std::string(400 - name.size(), 'v') + "\r\n";
    }
    if (c.last_line > 0) req += "X-L: " + std::string(size_t(c.last_line) - 5, 'w') + "\r\n";
    req += "\r\n";
    Client cl(s.port());
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send(req));
    // The answer to an HTTP/1.1 request says whether the connection is kept,
    // so its header is read first: a header beyond the limit gets the
    // server's 431 and the close.
    std::string r = cl.read_until("\r\n\r\n");
    const char* status = c.halted ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                  : "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(r.rfind(status, 0), 0u) << r;
    const std::string limit_record = "L 1 Transaction halted after 10kB of header read";
    if (c.halted) {
      cl.read_all(5000);
      EXPECT_TRUE(cl.closed_by_peer(5000));
      EXPECT_TRUE(s.wait_audit(limit_record, 10000)) << s.audit();
    } else {
      ASSERT_TRUE(cl.send("GET /after HTTP/1.0\r\n\r\n"));
      std::string r2 = cl.read_all();
      EXPECT_NE(r2.find("<pre>\r\nafter\r\n</pre>"), std::string::npos) << r2;
    }
    cl.close();
    // The next client is served either way.
    std::string r3 = exchange(s.port(), "GET /next HTTP/1.0\r\n\r\n");
    EXPECT_NE(r3.find("<pre>\r\nnext\r\n</pre>"), std::string::npos) << r3;
    EXPECT_EQ(s.stop(), 1);
    std::string audit = s.audit();
    EXPECT_EQ(count_of(audit, limit_record), c.halted ? 1u : 0u) << audit;
    EXPECT_EQ(records_starting(audit, "L "), c.halted ? 1u : 0u) << audit;
  }
}

// The header arrives whole before the filter runs, so an oversized one is
// halted before any answer of the filter's, whether or not the filter would
// have asked: the server answers 431 (on the status line of the client's
// version) and closes, and the L record tells the halt.
TEST(LimitHeaderSize, HeaderBeyondLimitIsAnswered431BeforeTheFilter) {
  ServerSetup setup;
  setup.filter_source = "parse arg . , , sel\nreturn 'STRING' sel\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  int n = 0;
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    const std::string number = std::to_string(++n);
    std::string req = "GET /big HTTP/" + std::string(version) + "\r\nHost: h\r\n";
    for (int i = 0; i < 30; i++)
      req += "X-F" + std::to_string(100 + i) + ": " + std::string(393, 'v') + "\r\n";
    std::string r = exchange(s.port(), req + "\r\nGET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r, "HTTP/" + std::string(version) +
                     " 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
                     "Content-Length: 37\r\nConnection: close\r\n\r\n"
                     "431 Request Header Fields Too Large\r\n");
    EXPECT_TRUE(s.wait_audit("L " + number + " Transaction halted after 10kB of header read", 10000))
        << s.audit();
    EXPECT_EQ(records_starting(s.audit(), "C " + number + " "), 1u) << s.audit();
  }
  std::string r = exchange(s.port(), "GET /next HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find("<pre>\r\nnext\r\n</pre>"), std::string::npos) << r;
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "L "), 2u) << audit;
  EXPECT_EQ(count_of(audit, " Sent error \"431 Request Header Fields Too Large\""), 2u) << audit;
  // A halt, not an error: no E record, as before.
  EXPECT_EQ(records_starting(audit, "E "), 0u) << audit;
  EXPECT_EQ(count_of(audit, "/after"), 0u) << audit;
}

// Clients that have sent part of a request hold no place: see
// tests/e2e/threaded/admission_test.cc.
TEST(LimitClients, ManyConcurrentClientsAllAnswered) {
  ServerSetup setup;
  setup.filter_source =
      "parse arg . , , sel\n"
      "s = 0\n"
      "do i = 1 to 200\n  s = s + i\nend\n"
      "return 'STRING' sel s\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  constexpr int kClients = 50;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      answers[size_t(i)] = exchange(s.port(), "GET /c" + std::to_string(i) + " HTTP/1.0\r\n\r\n", 30000);
    });
  }
  for (auto& t : threads) t.join();
  long long received = 0;
  for (int i = 0; i < kClients; i++) {
    EXPECT_NE(answers[size_t(i)].find("<pre>\r\nc" + std::to_string(i) + " 20100\r\n</pre>"),
              std::string::npos)
        << i << ": " << answers[size_t(i)];
    received += (long long)answers[size_t(i)].size();
  }
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(count_of(audit, " Sent string \"c"), size_t(kClients)) << audit;
  EXPECT_NE(audit.find(" I 50 Close"), std::string::npos) << audit;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(audit, m, std::regex(R"(I 50 Bytes sent (\d+) received (\d+))")))
      << audit;
  EXPECT_EQ(std::stoll(m[1].str()), received);
}

}  // namespace
}  // namespace kvtest
