// VAR and SEND end to end: the value on the wire with and without a header,
// send mode built from several pieces, the completion records, NOWAIT, and
// every refusal with its result code and E record.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace kvtest {
namespace {

// Each test starts a real server with its own REXX filter, makes a request over a socket and
// compares the reply byte for byte. What the client can't see is checked in the audit afterwards:
// E records for refusals, a C record for what was sent and how many bytes. Result codes travel
// inside a STRING reply while the response is still open; once it is complete they show up only in
// the E record of a late command. Most tests therefore run in the order start, exchange, stop,
// read audit, and expect their request to be transaction 1.
const std::string kServerLine = "Server: KelvaneW/3.00\r\n";

// The C records of transaction n as "<what> [<bytes>]".
std::vector<std::string> completions(const std::string& audit, int n) {
  // The optional fractions are capture groups too, so the description is group 2 and the byte
  // count group 3.
  std::regex re(
      "C " + std::to_string(n) +
      " [0-9]+(\\.[0-9]{1,3})? Sent (.*) \\[([0-9]+) bytes in [0-9]+(\\.[0-9]{1,3})?s\\]");
  std::vector<std::string> out;
  // The blank after the number keeps transaction 1 from also picking up 10 or 11.
  for (auto& r : records_starting(audit, "C " + std::to_string(n) + " ")) {
    std::smatch m;
    // A record that doesn't match as a whole is kept with a leading "?", so the caller's
    // comparison fails and shows it instead of losing it.
    out.push_back(std::regex_match(r, m, re) ? m[2].str() + " [" + m[3].str() + "]" : "?" + r);
  }
  return out;
}

struct RcCase {
  std::string command;  // a REXX expression giving the command
  int rc;
  std::string error;  // E record text after "E 1 ", empty for none
};

// Runs the commands in one filter, then answers with their result codes;
// returns the body of the answer and checks the E records.
void expect_results(const std::vector<RcCase>& cases, bool http = true) {
  std::string filter = "r = ''\n";
  // In REXX, "r rc" joins with one blank, so from an empty r the codes 24 and 42 give " 24 42".
  // The expected text below is built with the same leading blank.
  for (auto& c : cases) filter += c.command + "; r = r rc\n";
  filter += "return 'STRING' r\n";
  ServerSetup setup;
  setup.http = http;
  setup.filter_source = filter;
  Server s(setup);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(s.start());
  std::string want;
  for (auto& c : cases) want += " " + std::to_string(c.rc);
  // Without HTTP the request is a bare selector line, and the STRING reply ends with a line
  // holding a single dot.
  std::string r = exchange(s.port(), http ? "GET /x HTTP/1.0\r\n\r\n" : "x\r\n");
  if (http)
    EXPECT_EQ(body_of(r), response_page(want));
  else
    EXPECT_EQ(r, want + "\r\n.\r\n");
  EXPECT_EQ(s.stop(), 1);
  std::vector<std::string> want_errors;
  for (auto& c : cases)
    if (!c.error.empty()) want_errors.push_back("E 1 " + c.error);
  // Whole lists are compared, so an extra E record or a changed order fails as well as a missing
  // one.
  EXPECT_EQ(records_starting(s.audit(), "E "), want_errors);
}

TEST(VarSend, RefusalsLeaveTheResponseOpen) {
  // All the cases run in one filter against one response, so each must be refused: an accepted
  // SEND or VAR would change the state that the later cases meet. The final STRING gets through
  // only because none of them sent anything.
  expect_results({
      {"'VAR NAME x y'", 24, "Junk 'y' on end of VAR"},
      {"'VAR NAME x  '", 42, "No value found for VAR variable 'x'"},
      {"'VAR NAME'", 23, "VAR had NAME without a name"},
      {"'VAR AS'", 23, "VAR had AS without a name"},
      {"'VAR AS a as b NAME x'", 22, "VAR has AS keyword twice"},
      {"'VAR TYPE'", 23, "VAR had TYPE without a type"},
      {"'VAR TYPE a type b NAME x'", 22, "VAR has TYPE keyword twice"},
      {"'VAR'", 22, "NAME keyword missing on VAR"},
      {"'VAR BINARY'", 22, "NAME keyword missing on VAR"},
      {"'VAR Frob NAME x'", 22, "Unknown VAR keyword 'Frob'"},
      {"'VAR binary TEXT NAME x'", 22, "Both BINARY and TEXT were specified on VAR"},
      {"'VAR NAME notset'", 42, "No value found for VAR variable 'notset'"},
      {"'VAR NAME x+y'", 40, "'x+y' is not a valid NAME for VAR"},
      {"'SEND COMPLETE'", 22, "SEND COMPLETE must follow a valid SEND"},
      {"'SEND COMPLETE later'", 22, "'LATER' is not valid for SEND COMPLETE"},
      {"'SEND COMPLETE NOWAIT x'", 24, "Junk 'x' on end of SEND COMPLETE"},
      {"'SEND NOWAIT'", 22, "Unknown SEND keyword 'NOWAIT'"},
      {"'SEND AS a AS b'", 22, "SEND has AS keyword twice"},
      {"'SEND AS'", 23, "SEND had AS without a name"},
      {"'SEND TYPE'", 23, "SEND had TYPE without a type"},
      {"'SEND TYPE a TYPE b'", 22, "SEND has TYPE keyword twice"},
      {"'SEND BINARY TEXT'", 22, "Both BINARY and TEXT were specified on SEND"},
  });
}

TEST(VarSend, TypeIsRefusedOverGopher) {
  // x is never set, yet the code is 22 and not 42: TYPE is refused before the missing value is
  // reported.
  expect_results(
      {
          {"'VAR TYPE text/plain NAME x'", 22,
           "TYPE on VAR is only allowed if KelvaneW started with HTTP"},
          {"'SEND TYPE text/plain'", 22,
           "TYPE on SEND is only allowed if KelvaneW started with HTTP"},
      },
      false);
}

TEST(Var, ValueIsSentByteForByte) {
  struct Case {
    std::string name, filter, request, reply, completion;
  };
  // The length has to be given, because the plain constructor would stop at the NUL. It is 15 for
  // the status line, 4 for the two line ends and 3 for 'a', 00 and ff.
  const std::string value = std::string("HTTP/1.0 200 OK\r\n\r\na\0\xff", 22);
  // With TYPE the server writes the header, except for a request without a version, which gets the
  // bare value. An empty value has no Content-Transfer-Encoding line. For s.i with i = 3 the value
  // comes from s.3, while the record keeps the name as written.
  const Case cases[] = {
      // Without TYPE or added lines the filter writes its own header.
      {"no header", "x = 'HTTP/1.0 200 OK'||'0d0a0d0a'x||'a'||'00ff'x\n'VAR NAME x'\n",
       "GET / HTTP/1.0\r\n\r\n", value, "variable \"x\""},
      {"type", "x = 'hello'\n'VAR TYPE text/plain NAME x'\n", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kServerLine +
           "Content-Type: text/plain\r\nContent-Length: 5\r\n"
           "Content-Transfer-Encoding: binary\r\n\r\nhello",
       "variable \"x\""},
      {"empty value", "x = ''\n'VAR TYPE text/plain NAME x'\n", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kServerLine +
           "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       "variable \"x\""},
      {"as name", "body = 'page'\n'VAR AS page.html NAME body'\n", "GET / HTTP/1.0\r\n\r\n", "page",
       "variable \"page.html\""},
      {"head request", "x = 'hello'\n'VAR TYPE text/html NAME x'\n", "HEAD / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kServerLine +
           "Content-Type: text/html\r\nContent-Length: 5\r\n"
           "Content-Transfer-Encoding: binary\r\n\r\n",
       "no body for variable \"x\""},
      {"compound name", "i = 3; s.3 = 'three'\n'VAR NAME s.i'\n", "GET / HTTP/1.0\r\n\r\n", "three",
       "variable \"s.i\""},
      {"no version", "x = 'raw'\n'VAR TYPE text/plain NAME x'\n", "GET /\r\n", "raw",
       "variable \"x\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    // The VAR has already completed the response, so this STRING is refused, and its E record is
    // what reveals the VAR's result code.
    setup.filter_source = c.filter + "return 'STRING rc='rc\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), c.request), c.reply);
    // The client can have the whole reply before the filter reaches its RETURN, so wait for the
    // record before stopping the server.
    EXPECT_TRUE(s.wait_audit("Command attempted after response complete: STRING rc=0"))
        << s.audit();
    EXPECT_EQ(s.stop(), 1);
    // The count covers header and body together: 3 for "raw", and the header alone for the HEAD
    // request.
    EXPECT_EQ(completions(s.audit(), 1),
              std::vector<std::string>{c.completion + " [" + std::to_string(c.reply.size()) + "]"})
        << s.audit();
  }
}

TEST(Var, GopherTextEndsWithTerminatorUnlessBinary) {
  struct Case {
    std::string command, reply;
  };
  // The value already ends its line, so text mode adds just the dot line: 9 bytes against 6 in
  // binary. In send mode the terminator comes once, at the end.
  const Case cases[] = {
      {"VAR NAME x", "line\r\n.\r\n"},
      {"VAR BINARY NAME x", "line\r\n"},
      {"SEND TEXT'; 'VAR NAME x'; 'SEND COMPLETE", "line\r\n.\r\n"},
      {"SEND BINARY'; 'VAR NAME x'; 'SEND COMPLETE", "line\r\n"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.http = false;
    // The command is put between quotes, so the quotes inside the longer cases split it into three
    // separate commands.
    setup.filter_source = "x = 'line'||'0d0a'x\n'" + c.command + "'\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), "sel\r\n"), c.reply) << c.command;
  }
}

TEST(Var, ResultStringRunsWithoutFilter) {
  ServerSetup setup;
  // Here VAR is the filter's result string, not a command issued while it runs, so x can't be
  // fetched and the client gets no bytes at all.
  setup.filter_source = "x = 'hello'\nreturn 'VAR NAME x'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E "),
            std::vector<std::string>{"E 1 VAR was not called from filter"});
  EXPECT_TRUE(records_starting(s.audit(), "C ").empty()) << s.audit();
}

TEST(Send, PiecesMakeOneResponseWithOneCompletion) {
  ServerSetup setup;
  setup.filter_source =
      "'SEND TYPE text/html AS report'\n"
      "'STRING line 1'\n"
      "part = 'piece two'\n"
      "'VAR NAME part'\n"
      "'SEND COMPLETE'\n"
      "return 'STRING rc='rc\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // There is no Content-Length, as the header goes out before the total is known. STRING ends its
  // line, while VAR adds nothing to its value.
  const std::string want =
      "HTTP/1.0 200 OK\r\n" + kServerLine + "Content-Type: text/html\r\n\r\nline 1\r\npiece two";
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), want);
  EXPECT_TRUE(s.wait_audit("Command attempted after response complete: STRING rc=0")) << s.audit();
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(completions(s.audit(), 1),
            std::vector<std::string>{"data \"report\" [" + std::to_string(want.size()) + "]"});
}

// The states of a response in send mode: SEND may be repeated until data
// was sent; afterwards SEND, TYPE, RESPONSE and HEADER are refused.
TEST(Send, SendModeStates) {
  ServerSetup setup;
  // The codes collect in r as 0 0 0 22 0 12 22 12 12. The fifth command, VAR TYPE, is the first to
  // send data; the SEND, RESPONSE and HEADER after it give 12, and a second TYPE on VAR gives 22.
  setup.filter_source =
      "part = 'piece'\n"
      "'SEND'; r = rc\n"
      "'SEND AS first'; r = r rc\n"
      "'SEND AS second'; r = r rc\n"
      "'VAR AS x NAME part'; r = r rc\n"
      "'VAR TYPE text/plain NAME part'; r = r rc\n"
      "'SEND AS again'; r = r rc\n"
      "'VAR TYPE text/plain NAME part'; r = r rc\n"
      "'RESPONSE HTTP/1.0 404 Gone'; r = r rc\n"
      "'HEADER ADD X: y'; r = r rc\n"
      "'STRING' r\n"
      "'SEND COMPLETE'; return 'SEND'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // The Content-Type comes from the VAR, as no SEND gave one. "piece0" runs together because the
  // VAR's value has no line end.
  const std::string want = "HTTP/1.0 200 OK\r\n" + kServerLine +
                           "Content-Type: text/plain\r\n\r\npiece0 0 0 22 0 12 22 12 12\r\n";
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), want);
  EXPECT_TRUE(s.wait_audit("Command attempted after response complete: SEND")) << s.audit();
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E "),
            (std::vector<std::string>{
                "E 1 AS on VAR is not allowed after SEND command",
                "E 1 SEND without COMPLETE is not allowed after data sent",
                "E 1 TYPE on VAR is not allowed after data sent",
                "E 1 RESPONSE is not allowed after data sent",
                "E 1 HEADER is not allowed after data sent",
                "E 1 Command attempted after response complete: SEND",
            }));
  // The last accepted SEND names the response: "second" replaced "first", and "again" was refused.
  EXPECT_EQ(completions(s.audit(), 1),
            std::vector<std::string>{"data \"second\" [" + std::to_string(want.size()) + "]"});
}

TEST(Send, CompleteWithoutAsNameHasNoDetail) {
  ServerSetup setup;
  setup.filter_source = "'SEND'\n'STRING abc'\n'SEND COMPLETE'\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // Without TYPE no header is written, so the 5 bytes are "abc" and its line end.
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), "abc\r\n");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(completions(s.audit(), 1), std::vector<std::string>{"data [5]"});
}

// On HTTP/1.1 the connection is kept after an answer of known end, and of
// open length (chunked), unless NOWAIT said otherwise.
TEST(Send, NoWaitClosesAKeptConnection) {
  struct Case {
    std::string commands;
    bool closed;
  };
  const Case cases[] = {
      {"'SEND'; 'VAR NAME x'; 'SEND COMPLETE'", true},  // no header: only the close frames it
      {"'SEND'; 'VAR NAME x'; 'SEND COMPLETE NOWAIT'", true},
      {"'SEND TYPE text/plain'; 'VAR NAME x'; 'SEND COMPLETE'", false},  // chunked
      {"'SEND TYPE text/plain'; 'VAR NAME x'; 'SEND COMPLETE NOWAIT'", true},
      {"'VAR TYPE text/plain NAME x'", false},
      {"'VAR NOWAIT TYPE text/plain NAME x'", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.commands);
    ServerSetup setup;
    setup.filter_source = "x = 'hi!'\n" + c.commands + "\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client cl(s.port());
    ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\n\r\n"));
    // This stops at the value, so the end of a chunked answer may still be unread.
    std::string r = cl.read_until("hi!");
    EXPECT_EQ(r.substr(r.size() - 3), "hi!");
    if (c.closed) {
      // The remainder has to be drained first; the check for the close then needs no waiting time.
      cl.read_all(3000);  // the rest of a chunked answer
      EXPECT_TRUE(cl.closed_by_peer(0));
    } else {
      // A second answer on the same socket proves that the connection was kept. "Connection:
      // close" lets read_all come to an end, and the first "hi!" is already consumed, so the one
      // found belongs to this answer.
      ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
      EXPECT_NE(cl.read_all().find("hi!"), std::string::npos);
    }
  }
}

TEST(Send, AfterCompletedVarIsRefused) {
  ServerSetup setup;
  // Outside send mode a single VAR completes the response, so the SEND is refused whatever its
  // keywords, and the reply stays "v".
  setup.filter_source = "x = 'v'\n'VAR NAME x'\n'SEND TYPE text/plain'\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), "v");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E "),
            std::vector<std::string>{
                "E 1 Command attempted after response complete: SEND TYPE text/plain"});
}

}  // namespace
}  // namespace kvtest
