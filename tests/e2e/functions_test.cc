// The filter functions end to end: results, argument rules and refusals
// (caught in the filter as REXX error 40), long results, REQFIELD reading
// the header on demand, and the completion state.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "harness.h"

namespace kvtest {
namespace {

// Evaluates the selector as a REXX expression; a refused call comes back as
// "err 40".
const char kExpressionFilter[] =
    "parse arg src, req, sel\n"
    "signal on syntax\n"
    "interpret 'r = ' sel\n"
    "return 'STRING ok['r']'\n"
    "syntax: return 'STRING err' rc\n";

const std::string kLongValue = [] {
  std::string v;
  for (int i = 0; i < 40; i++) v += "value-" + std::to_string(1000 + i);  // 400 bytes
  return v;
}();

const std::string kHeader =
    "Accept: text/first\r\n"
    "X-Long: " + kLongValue + "\r\n"
    "accept:    text/second\r\n";

std::string eval(int port, const std::string& expression, const std::string& header = kHeader) {
  return page_text(
      kvtest::exchange(port, "GET /" + escaped(expression) + " HTTP/1.0\r\n" + header + "\r\n"));
}

std::string hostname() {
  std::string h = run_command("hostname");
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

TEST(Functions, ResultsAndRefusals) {
  ServerSetup setup;
  setup.filter_source = kExpressionFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string err = "err 40";
  struct Case {
    std::string expression, want;
  };
  const Case cases[] = {
      {"DATADIR() == EXTRACT('DATADIR')", "ok[1]"},
      {"DATADIR(1)", err},
      {"GMTOFFSET()", "ok[?]"},
      {"GMTOFFSET('x')", err},
      // PACKUR
      {"PACKUR('a%41%4g%')", "ok[aA%4g%]"},
      {"PACKUR('')", "ok[]"},
      {"PACKUR('%4')", "ok[%4]"},
      {"PACKUR('1+2%2B3')", "ok[1+2+3]"},
      {"c2x(PACKUR('%00%ff%80x'))", "ok[00FF8078]"},
      {"c2x(PACKUR('00'x'%4'))", "ok[002534]"},
      {"PACKUR(copies('%41', 300)) == copies('A', 300)", "ok[1]"},
      {"length(PACKUR(copies('x', 700)))", "ok[700]"},
      {"PACKUR()", err},
      {"PACKUR('a', 'b')", err},
      // PACK64
      {"PACK64('YWJj')", "ok[abc]"},
      {"PACK64('YWI=')", "ok[ab]"},
      {"PACK64('YQ==')", "ok[a]"},
      {"PACK64('YWJ')", "ok[]"},
      {"PACK64('Y!Jj')", "ok[]"},
      {"PACK64('YW=jYWJj')", "ok[]"},
      {"PACK64('')", "ok[]"},
      {"c2x(PACK64('AP8A'))", "ok[00FF00]"},
      {"PACK64(copies('YWJj', 100)) == copies('abc', 100)", "ok[1]"},
      {"length(PACK64(copies('YWJj', 100)'YQ=='))", "ok[301]"},
      {"PACK64()", err},
      {"PACK64('YWJj', 1)", err},
      // REQFIELD: the last occurrence by default, the n-th when asked
      {"REQFIELD('Accept')", "ok[text/second]"},
      {"REQFIELD('accept:', 1)", "ok[text/first]"},
      {"REQFIELD('ACCEPT', ' 2 ')", "ok[text/second]"},
      {"REQFIELD('Accept', '+1')", "ok[text/first]"},
      {"REQFIELD('Accept', 3)", "ok[]"},
      {"REQFIELD('X-Long') == '" + kLongValue + "'", "ok[1]"},
      {"length(REQFIELD('x-long:'))", "ok[400]"},
      {"REQFIELD('Missing')", "ok[]"},
      {"REQFIELD('  ')", "ok[]"},
      {"REQFIELD('')", "ok[]"},
      {"REQFIELD(' ', 0)", "ok[]"},  // a blank name is answered before the number is read
      {"REQFIELD('Accept', )", "ok[text/second]"},
      {"REQFIELD('Accept', 0)", err},
      {"REQFIELD('Accept', '2 x')", err},
      {"REQFIELD('Accept', 'x')", err},
      {"REQFIELD('Accept', '')", err},
      {"REQFIELD('Accept', copies(1, 51))", err},
      {"REQFIELD()", err},
      {"REQFIELD('Accept', 1, 2)", err},
      // SERVER
      {"SERVER()", "ok[Kelvane for Win32, version 3.00]"},
      {"SERVER('name')", "ok[Kelvane for Win32, version 3.00]"},
      {"SERVER('h')", "ok[KelvaneW/3.00]"},
      {"SERVER('Header line')", "ok[KelvaneW/3.00]"},
      {"SERVER('x')", err},
      {"SERVER('')", err},
      {"SERVER('n', 'h')", err},
      // the names of the two ends of the connection
      {"SERVERNAME() == CLIENTNAME()", "ok[1]"},
      {"SERVERNAME(1)", err},
      {"CLIENTNAME('x')", err},
      {"COMPLETED()", "ok[0]"},
      {"COMPLETED(1)", err},
      // EXTRACT
      {"EXTRACT('NOSUCHITEM')", "ok[NOSUCHITEM]"},
      {"EXTRACT('limitbody')", "ok[50]"},
      {"EXTRACT('selector')", "ok[EXTRACT('selector')]"},
      {"EXTRACT()", err},
      {"EXTRACT('a', 'b')", err},
      // CACHED
      {"CACHED()", "ok[0]"},
      {"CACHED('R')", "ok[0]"},
      {"CACHED('result')", "ok[0]"},
      {"CACHED('no')", "ok[0]"},
      {"CACHED('x')", err},
      {"CACHED('')", err},
      {"CACHED('n', 'r')", err},
      // MIMETYPE, from the system's mime.types
      {"MIMETYPE('index.html')", "ok[text/html]"},
      {"MIMETYPE('site/Logo.PNG')", "ok[image/png]"},
      {"MIMETYPE('a.b/style.css')", "ok[text/css]"},
      {"MIMETYPE('notes.txt')", "ok[text/plain]"},
      {"MIMETYPE('readme')", "ok[application/octet-stream]"},
      {"MIMETYPE('x.no-such-extension')", "ok[application/octet-stream]"},
      {"MIMETYPE('.profile')", "ok[application/octet-stream]"},
      {"MIMETYPE('')", "ok[application/octet-stream]"},
      {"MIMETYPE()", err},
      {"MIMETYPE('a.html', 'b')", err},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(s.port(), c.expression), c.want) << c.expression;
  // The server's own page header line carries the same software text.
  EXPECT_NE(kvtest::exchange(s.port(), "GET /1 HTTP/1.0\r\n\r\n").find("\r\nServer: KelvaneW/3.00\r\n"),
            std::string::npos);
  EXPECT_EQ(eval(s.port(), "SERVERNAME()"), "ok[" + hostname() + "]");
  EXPECT_EQ(eval(s.port(), "CLIENTNAME()"), "ok[" + hostname() + "]");
  // Without DIAG and TEST a wrong argument count is not shown.
  EXPECT_EQ(s.console().find("NQ:"), std::string::npos) << s.console();
  EXPECT_EQ(s.stop(), 1);
}

// REQFIELD finds nothing where no header exists: an HTTP/0.9 request and a
// Gopher request.
TEST(Functions, ReqfieldWithoutHeader) {
  {
    ServerSetup setup;
    setup.filter_source = kExpressionFilter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    const std::string r = kvtest::exchange(
        s.port(), "GET /" + escaped("'['REQFIELD('Accept')']'") + "\r\nAccept: text/x\r\n\r\n");
    EXPECT_EQ(r, "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
                 "<html><head><title>Server response</title></head>\r\n"
                 "<body><h2>Server response</h2><hr><p><pre>\r\n"
                 "ok[[]]\r\n</pre><hr></body></html>\r\n");
    EXPECT_EQ(s.stop(), 1);
  }
  {
    ServerSetup setup;
    setup.http = false;
    // Over Gopher the request line is the second argument.
    setup.filter_source = "parse arg src, sel\ninterpret 'r = ' sel\nreturn 'STRING ok['r']'\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    const std::string r =
        kvtest::exchange(s.port(), "'['REQFIELD('Accept')']'\r\nAccept: text/x\r\n\r\n");
    EXPECT_EQ(r, "ok[[]]\r\n.\r\n");
    EXPECT_EQ(s.stop(), 1);
  }
}

// A wrong number of arguments is noted on the console with DIAG and TEST.
TEST(Functions, WrongArgumentCountShownWithDiagAndTest) {
  ServerSetup setup;
  setup.args = {"diag", "test"};
  setup.filter_source = kExpressionFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (std::string f : {"DATADIR(1)", "PACK64()", "REQFIELD(1, 2, 3)", "CACHED(1, 2)"})
    EXPECT_EQ(eval(s.port(), f), "err 40") << f;
  for (std::string name : {"DATADIR", "PACK64", "REQFIELD", "CACHED"})
    EXPECT_TRUE(s.wait_console("NQ: " + name + " ")) << name << "\n" << s.console();
  // Other refusals are not argument-count errors.
  EXPECT_EQ(eval(s.port(), "SERVER('x')"), "err 40");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(s.console().find("NQ: SERVER"), std::string::npos);
}

// An uncaught refusal is a REXX error (40) that ends its request with the
// server's 500; the server goes on.
TEST(Functions, UncaughtRefusalEndsOnlyItsRequest) {
  ServerSetup setup;
  setup.filter_source = "if arg(3) = 'x' then x = PACK64()\nreturn 'STRING survived'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = kvtest::exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.0 500 ", 0), 0u) << r;
  EXPECT_EQ(r.find("survived"), std::string::npos) << r;
  EXPECT_EQ(page_text(kvtest::exchange(s.port(), "GET /y HTTP/1.0\r\n\r\n")), "survived");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E 1 Rexx error 40 running ").size(), 1u) << s.audit();
}

// COMPLETED turns to 1 with the answer; commands are refused afterwards but
// functions still answer.
TEST(Functions, CompletedBeforeAndAfterTheAnswer) {
  ServerSetup setup;
  setup.filter_source =
      "a = COMPLETED()\n"
      "'STRING hello'\n"
      "b = COMPLETED()\n"
      "'AUDIT late'\n"
      "c = rc\n"
      "say 'STATE' a b c PACKUR('%41') EXTRACT('limitbody')\n"
      "return\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(page_text(kvtest::exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n")), "hello");
  EXPECT_TRUE(s.wait_console("STATE 0 1 11 A 50\n")) << s.console();
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(has_record(s.audit(), "E 1 Command attempted after response complete: AUDIT late"))
      << s.audit();
}

}  // namespace
}  // namespace kvtest
