// HTTP requests end to end: the response header and page on the wire, the
// filter's three arguments, its result string, and the completion records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

namespace kvtest {
namespace {

const std::string kHeader10 =
    "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Type: text/html\r\n\r\n";

// Local port of a connected client, as the server sees the peer port.
int client_port(const Client& c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The completion record of transaction n: "C n <secs> Sent <what> [<bytes> bytes in <secs>s]".
::testing::AssertionResult completion_is(const std::string& audit, int n, const std::string& what,
                                         size_t bytes) {
  std::regex re("C " + std::to_string(n) + " [0-9]+(\\.[0-9]{1,3})? Sent (.*) \\[([0-9]+) bytes in [0-9]+(\\.[0-9]{1,3})?s\\]");
  for (auto& r : records_starting(audit, "C " + std::to_string(n) + " ")) {
    std::smatch m;
    if (std::regex_match(r, m, re) && m[2] == what && m[3] == std::to_string(bytes))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no completion record 'Sent " << what << " [" << bytes
                                       << " bytes' in:\n" << audit;
}

TEST(Http, StringAnswerToHttp10IsHeaderAndPageExactly) {
  ServerSetup setup;
  setup.filter_source = "parse arg source, request, selector\nreturn 'STRING Hello' selector\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET /a%20b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r, kHeader10 + response_page("Hello a b"));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(completion_is(s.audit(), 1, "string \"Hello a b\"", r.size()));
}

TEST(Http, HeadGetsTheHeaderOnly) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING body text'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "HEAD /x HTTP/1.0\r\n\r\n"), kHeader10);
}

TEST(Http, HeaderOnlyWhenTheRequestLineNamesAProtocol) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING hi'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // No protocol token: HTTP/0.9, no header at all (and none is read).
  EXPECT_EQ(exchange(s.port(), "GET /x\r\n"), response_page("hi"));
  // The token "HTTP/0.9" written out is a full request.
  EXPECT_EQ(exchange(s.port(), "GET /x HTTP/0.9\r\n\r\n"), kHeader10 + response_page("hi"));
  // HTTP/1.1 gets a status line naming HTTP/1.1, and the page of open
  // length in chunks.
  EXPECT_EQ(exchange(s.port(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\nConnection: close\r\n"
            "Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(response_page("hi")));
}

TEST(Http, FilterGetsSourceWordsRequestLineAndDecodedSelector) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING [' || arg(1) || '][' || arg(2) || '][' || arg(3) || ']'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string line, selector;
  };
  const Case cases[] = {
      {"GET /a%20b%2 HTTP/1.0", "a b%2"},   // a "%" without two hex digits stays
      {"GET //x HTTP/1.0", "/x"},           // only one leading slash goes
      {"GET / HTTP/1.0", ""},
      {"GET /a+b%2fc%2F%41 HTTP/1.0", "a+b/c/A"},
      {"POST  /q%zz  HTTP/1.0  extra", "q%zz"},
      {"GET\t/tab\tHTTP/1.0", "tab"},  // a TAB separates like a blank
      {"  GET /lead HTTP/1.0", "lead"},
  };
  int n = 0;
  for (auto& c : cases) {
    ++n;
    Client cl(s.port());
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send(c.line + "\r\n\r\n"));
    std::string source = "127.0.0.1 " + std::to_string(s.port()) + " " + std::to_string(n) +
                         " 127.0.0.1 " + std::to_string(client_port(cl));
    std::string r = cl.read_all();
    EXPECT_EQ(body_of(r), response_page("[" + source + "][" + c.line + "][" + c.selector + "]"))
        << c.line;
  }
}

// Empty lines before a request line are skipped: the request after them is
// the one answered.
TEST(Http, EmptyLinesBeforeTheRequestLineAreSkipped) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING [' || arg(2) || '][' || arg(3) || ']'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "\r\n\r\n\nGET /a HTTP/1.0\r\n\r\n"),
            kHeader10 + response_page("[GET /a HTTP/1.0][a]"));
}

TEST(Http, NulInTheRequestLineIsABadRequest) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING [' || arg(2) || '][' || arg(3) || ']'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const char request[] = "GET /a\0b HTTP/1.0\r\n\r\n";
  std::string r = exchange(s.port(), std::string(request, sizeof request - 1));
  EXPECT_EQ(r, "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
               "Connection: close\r\n\r\n400 Bad Request\r\n");
}

TEST(Http, LostClientsAreRecorded) {
  ServerSetup setup;
  Server s(setup);
  ASSERT_TRUE(s.start());
  {
    Client c(s.port());
    ASSERT_TRUE(c.connected());
  }  // closed without a request
  EXPECT_TRUE(s.wait_audit("N 1 Connection closed by client [during read]")) << s.audit();
  {
    Client c(s.port());
    ASSERT_TRUE(c.send("GET /x HT"));  // half a request line, then a reset
    c.reset();
  }
  EXPECT_TRUE(s.wait_audit("N 2 Connection reset by client [during read]")) << s.audit();
  {
    // Part of a request and the close of the client's side, which arrive
    // together: the connection is lost as it is taken.
    Client c(s.port());
    ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\nX-A: b\r\n"));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    EXPECT_EQ(c.read_all(), "");
  }
  EXPECT_TRUE(s.wait_audit("N 3 Connection closed by client [during read]")) << s.audit();
  // The server goes on.
  EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "C ").size(), 1u) << s.audit();
}

// A client that closes its side once its request is out (as `nc -N` does)
// still gets its answer, whether the close comes with the request (taken at
// accept) or after a request that arrived in two parts (taken by the
// poller); over Gopher too.
TEST(Http, RequestFollowedByTheClientsCloseOfItsSideIsAnswered) {
  struct Case {
    const char* name;
    bool http;
    std::string first, rest;  // rest is sent 50 ms later, when not empty
    bool header;         // the answer has a header
    std::string answer;  // its body, or the whole answer without a header
  };
  const Case cases[] = {
      {"HTTP/1.0 in one send", true, "GET /a HTTP/1.0\r\n\r\n", "", true, "a"},
      {"HTTP/1.0 in two parts", true, "GET /b HT", "TP/1.0\r\nX-A: b\r\n\r\n", true, "b"},
      {"HTTP/1.1, kept after its answer", true, "GET /c HTTP/1.1\r\nHost: x\r\n\r\n", "", true, "c"},
      {"a line without a protocol", true, "GET /d\r\n", "", false, "d"},
      {"Gopher in one send", false, "e\r\n", "", false, "e\r\n.\r\n"},
      {"Gopher in two parts", false, "f", "\r\n", false, "f\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.http = c.http;
    setup.filter_source = c.http ? "parse arg , , sel\n'VAR TYPE text/plain NAME sel'\n"
                                 : "parse arg , sel\nreturn 'STRING' sel\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.first));
    if (!c.rest.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(cl.send(c.rest));
    }
    ASSERT_EQ(::shutdown(cl.fd(), SHUT_WR), 0);
    std::string r = cl.read_all();
    EXPECT_EQ(c.header ? body_of(r) : r, c.answer) << r;
    EXPECT_EQ(s.stop(), 1);
    EXPECT_EQ(records_starting(s.audit(), "C 1 ").size(), 1u) << s.audit();
  }
}

TEST(Http, FilterResultStringIsRunAsACommand) {
  ServerSetup setup;
  setup.filter_source = "return 'NODATA'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Length: 0\r\n\r\n");
}

TEST(Http, FilterThatAnswersNothingGetsTheDefaultAnswer) {
  // Returning nothing, returning blanks and issuing only a non-answering
  // command all leave the response to the default text.
  const std::string filters[] = {"return\n", "return '   '\n", "'AUDIT looked'\nreturn ''\n",
                                 "exit\n"};
  for (auto& f : filters) {
    ServerSetup setup;
    setup.filter_source = f;
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::string r = exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r, kHeader10 + response_page("[No information available]")) << f;
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(completion_is(s.audit(), 1, "string \"[No information available]\"", r.size())) << f;
  }
}

TEST(Http, ResultStringIsCutTo1000Characters) {
  ServerSetup setup;
  // "STRING " and 993 x of the 1500 survive the cut.
  setup.filter_source = "return 'STRING' copies('x', 1500)\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r, kHeader10 + response_page(std::string(993, 'x')));
  EXPECT_EQ(s.stop(), 1);
  // The completion detail is cut to 100 characters with "...".
  EXPECT_TRUE(completion_is(s.audit(), 1, "string \"" + std::string(100, 'x') + "\"...", r.size()));
}

TEST(Http, StringTextIsSentAsTypedAfterOneBlank) {
  struct Case {
    std::string command, text;
  };
  const Case cases[] = {
      {"STRING  two  blanks ", " two  blanks "},
      {"STRING", ""},
      {"string <b>&amp;</b>", "<b>&amp;</b>"},  // no HTML escaping
      {"STRING tab\there", "tab\there"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.filter_source = "'" + c.command + "'\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), kHeader10 + response_page(c.text))
        << c.command;
  }
}

TEST(Http, StringEndingInCrLfGetsNoSecondLineEnd) {
  ServerSetup setup;
  setup.filter_source = "'STRING abc' || '0d0a'x\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find("<pre>\r\nabc\r\n</pre>"), std::string::npos) << r;
}

TEST(Http, DateAndExpiresLinesOnlyWhenTzIsSet) {
  ServerSetup setup;
  setup.env["TZ"] = "UTC";
  setup.filter_source = "return 'STRING hi'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
  // STRING over HTTP sets the expiry to now when GMT is known.
  const std::string date =
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT";
  std::regex head("HTTP/1\\.0 200 OK\r\nServer: KelvaneW/3\\.00\r\nDate: " + date +
                  "\r\nContent-Type: text/html\r\nExpires: " + date + "\r\n\r\n");
  size_t end = r.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << r;
  EXPECT_TRUE(std::regex_match(r.substr(0, end + 4), head)) << r;
  EXPECT_EQ(body_of(r), response_page("hi"));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(s.audit().find("No TZ environment variable"), std::string::npos) << s.audit();
}

TEST(Http, TestSettingAddsMessageIdLine) {
  ServerSetup setup;
  setup.args = {"test"};
  setup.filter_source = "return 'STRING hi'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (int n = 1; n <= 2; ++n) {
    std::string r = exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
    std::regex head("HTTP/1\\.0 200 OK\r\nServer: KelvaneW/3\\.00\r\n"
                    "Message-ID: <[0-9]{14}\\." + std::to_string(s.port()) + "\\." +
                    std::to_string(n) + "@127\\.0\\.0\\.1>\r\n"
                    "Content-Type: text/html\r\n\r\n");
    size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << r;
    EXPECT_TRUE(std::regex_match(r.substr(0, end + 4), head)) << r;
  }
}

TEST(Http, RequestBytesAndResponseBytesAreCounted) {
  ServerSetup setup;
  setup.filter_source = "return 'STRING hi'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string req = "GET /x HTTP/1.0\r\nUser-Agent: t\r\n\r\n";
  std::string r = exchange(s.port(), req);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(has_record(s.audit(), "I 1 Bytes sent " + std::to_string(r.size()) + " received " +
                                        std::to_string(req.size())))
      << s.audit();
}

const std::string kNoDataHeader =
    "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Length: 0\r\n\r\n";
// The same answer to HTTP/1.1, kept after it, or closed.
const std::string kKeptNoDataHeader =
    "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Length: 0\r\n\r\n";
const std::string kClosingNoDataHeader =
    "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

TEST(Connection, Http11WithKnownLengthIsKeptForTheNextRequest) {
  ServerSetup setup;
  setup.filter_source = "'AUDIT' arg(3)\n'NODATA'\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.read_until("\r\n\r\n"), kKeptNoDataHeader);
  EXPECT_FALSE(c.closed_by_peer(300));
  ASSERT_TRUE(c.send("GET /two HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_until("\r\n\r\n"), kKeptNoDataHeader);
  EXPECT_FALSE(c.closed_by_peer(300));
  c.close();
  EXPECT_TRUE(s.wait_audit("N 1 Connection closed by client [during read]"));
  EXPECT_EQ(s.stop(), 1);
  std::string a = s.audit();
  // One transaction served both; its byte count runs on over them.
  EXPECT_EQ(records_starting(a, "A ").size(), 1u) << a;
  EXPECT_EQ(records_starting(a, "U 1 "), (std::vector<std::string>{"U 1 one", "U 1 two"})) << a;
  EXPECT_TRUE(completion_is(a, 1, "no data (except header)", kKeptNoDataHeader.size())) << a;
  EXPECT_TRUE(completion_is(a, 1, "no data (except header)", 2 * kKeptNoDataHeader.size())) << a;
}

TEST(Connection, VersionDigitsDecideWhetherTheConnectionIsKept) {
  struct Case {
    std::string token;
    bool kept;
  };
  // Only the 6th and 8th characters of the token count.
  const Case cases[] = {
      {"HTTP/1.1", true}, {"HTTP/2.0", true},   {"http/1.1", true}, {"HTTP/1.10", true},
      {"HTTP/1.0", false}, {"HTTP/0.9", false}, {"HTTP/10.0", false}, {"HTTP/1.", false},
  };
  ServerSetup setup;
  setup.filter_source = "return 'NODATA'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (auto& c : cases) {
    Client cl(s.port());
    ASSERT_TRUE(cl.send("GET / " + c.token + "\r\n\r\n"));
    EXPECT_EQ(cl.read_until("\r\n\r\n"), c.kept ? kKeptNoDataHeader : kNoDataHeader) << c.token;
    EXPECT_EQ(cl.closed_by_peer(c.kept ? 300 : 3000), !c.kept) << c.token;
  }
}

TEST(Connection, ClosedAfterTheResponseWhenNotMaintained) {
  struct Case {
    std::string filter, request, answer;
  };
  const std::string page = kHeader10 + response_page("hi");
  const Case cases[] = {
      // The client asks for the close (also among other options, or on a
      // second Connection line), and is told of it.
      {"return 'NODATA'", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", kClosingNoDataHeader},
      {"return 'NODATA'", "GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n", kClosingNoDataHeader},
      {"return 'NODATA'", "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       kClosingNoDataHeader},
      {"return 'NODATA'", "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       kClosingNoDataHeader},
      // An open-length answer to HTTP/1.0 can only end with the close.
      {"return 'STRING hi'", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", page},
      // HTTP/1.0 keep-alive needs LIMITTIMEWAIT above 0 (default 0).
      {"return 'NODATA'", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kNoDataHeader},
      {"return 'NODATA'", "GET / HTTP/1.0\r\n\r\n", kNoDataHeader},
      // Requests without a version have no header and are never kept.
      {"return 'NODATA'", "GET /\r\n", ""},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.filter_source = c.filter + "\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.request));
    // read_all returns at the close; a kept connection would run into the
    // time-out and fail the check below.
    EXPECT_EQ(cl.read_all(3000), c.answer) << c.request;
    EXPECT_TRUE(cl.closed_by_peer(100)) << c.request;
  }
}

}  // namespace
}  // namespace kvtest
