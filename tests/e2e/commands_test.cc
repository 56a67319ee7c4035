// Filter commands end to end: NODATA, WAIT, AUDIT, TEST, CLOSE, SAY, unknown
// commands and commands after completion, with their result codes, the
// bytes on the wire, the audit records and the console lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "harness.h"

namespace kvtest {
namespace {

// Starts a fresh server for each scenario, with a small REXX filter whose quoted strings go to the
// server as commands and whose returned string is run as one more command. A request over a socket
// triggers the filter, and the answer carries the page text, often with RC values the filter
// collected. What the client cannot see is checked afterwards in the audit file and on the
// console. The filter may still be running when the client has its answer, so tests stop the
// server, or wait for a certain line or for its exit, before they judge late output.
const std::string kNoDataHeader =
    "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Length: 0\r\n\r\n";

// "C n <secs> Sent <what> [<bytes> bytes in <secs>s]" for transaction n.
bool completion_is(const std::string& audit, int n, const std::string& what, size_t bytes) {
  // Group 2 is the description and group 3 the byte count; groups 1 and 4 are the optional
  // fractions of the times. The description is compared as plain text instead of being built into
  // the pattern, so the parentheses in "no data (except header)" need no escaping.
  std::regex re("C " + std::to_string(n) +
                " [0-9]+(\\.[0-9]{1,3})? Sent (.*) \\[([0-9]+) bytes in [0-9]+(\\.[0-9]{1,3})?s\\]");
  // The blank after the number keeps transaction 1 from also picking up the records of 10 or 11.
  for (auto& r : records_starting(audit, "C " + std::to_string(n) + " ")) {
    std::smatch m;
    if (std::regex_match(r, m, re) && m[2] == what && m[3] == std::to_string(bytes)) return true;
  }
  return false;
}

TEST(NoData, HttpAnswerIsHeaderWithZeroLength) {
  ServerSetup setup;
  setup.filter_source = "'NODATA'\nreturn 'STRING rc='rc\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
  // The result string comes after completion: refused, nothing more sent.
  EXPECT_EQ(r, kNoDataHeader);
  // The client has its whole answer once NODATA completes, while the filter has yet to return.
  // Stopping at once could end the server before the refused STRING is recorded, so the test waits
  // for that record first. Its "rc=0" is also the only proof here that NODATA itself succeeded.
  EXPECT_TRUE(s.wait_audit("complete: STRING rc=0"));
  EXPECT_EQ(s.stop(), 1);
  // The count covers everything sent, so an empty body still gives the length of the header.
  EXPECT_TRUE(completion_is(s.audit(), 1, "no data (except header)", r.size())) << s.audit();
  EXPECT_TRUE(has_record(s.audit(), "E 1 Command attempted after response complete: STRING rc=0"))
      << s.audit();
}

TEST(NoData, NoResponseAndVersionlessRequestsSendNothing) {
  struct Case {
    std::string command, request;
  };
  // The first two rows suppress the header by option, in either letter case. The last has a
  // request line without an HTTP version, which gets no header, so plain NODATA also sends 0 bytes
  // and the record drops "(except header)".
  const Case cases[] = {
      {"NODATA NORESPONSE", "GET /x HTTP/1.0\r\n\r\n"},
      {"nodata noresponse", "GET /x HTTP/1.0\r\n\r\n"},
      {"NODATA", "GET /x\r\n"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.filter_source = "'" + c.command + "'\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), c.request), "") << c.command;
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(completion_is(s.audit(), 1, "no data", 0)) << c.command << "\n" << s.audit();
  }
}

TEST(NoData, NoWaitClosesAnHttp11Connection) {
  ServerSetup setup;
  setup.filter_source = "'NODATA NOWAIT'\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\n\r\n"));
  // Known at header time, the close is announced.
  const std::string closing =
      "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(c.read_all(), closing);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(completion_is(s.audit(), 1, "no data (except header)", closing.size()))
      << s.audit();
}

// Each command's result code reaches the filter in RC; refusals are written
// as E records with their messages.
TEST(Commands, ResultCodesAndErrorRecords) {
  struct Case {
    std::string command;
    int rc;
    std::string error;  // the E record text after "E 1 ", empty for none
  };
  // No row may complete the response: an accepted NODATA or CLOSE would make the later commands
  // return 11 and the final STRING be refused. The messages quote unknown keywords in upper case
  // ('foo' gives 'FOO') but times and junk as typed. One blank after the last keyword is dropped
  // and the rest kept, so "NORESPONSE  x y" reports ' x y'. NOWAIT is accepted before NORESPONSE,
  // not after it.
  const Case cases[] = {
      {"NODATA FOO", 22, "Bad NODATA option: 'FOO'"},
      {"nodata foo", 22, "Bad NODATA option: 'FOO'"},
      {"NODATA NORESPONSE NOWAIT", 24, "Junk 'NOWAIT' on end of NODATA NORESPONSE"},
      {"NODATA NOWAIT NORESPONSE  x y", 24, "Junk ' x y' on end of NODATA NORESPONSE"},
      {"WAIT", 22, "Nothing to WAIT for"},
      {"WAIT SECONDS", 23, "Bad WAIT SECONDS time: ''"},
      {"WAIT SECONDS x", 23, "Bad WAIT SECONDS time: 'x'"},
      {"WAIT SECONDS -1", 23, "Bad WAIT SECONDS time: '-1'"},
      {"WAIT SECONDS 1000000", 23, "Bad WAIT SECONDS time: '1000000'"},
      {"WAIT SECONDS 1.2345", 23, "Bad WAIT SECONDS time: '1.2345'"},
      {"wait foo", 22, "Unknown WAIT keyword 'FOO'"},
      {"WAIT SECONDS 0 LATER", 22, "Unknown WAIT keyword 'LATER'"},
      {"WAIT SECONDS 0", 0, ""},
      {"wait seconds .3", 0, ""},
      {"WAIT SECONDS 5 SECONDS 0", 0, ""},
      {"FROB x", -8, "Unknown command: 'FROB x'"},
      {"   ", 0, ""},
      {"TEST", 0, ""},
      {"CLOSE now", 24, "Junk 'now' on end of CLOSE"},
  };
  std::string filter = "r = ''\n";
  // Each command is pasted into a single-quoted REXX literal, so a row containing an apostrophe
  // would break the filter.
  for (auto& c : cases) filter += "'" + c.command + "'; r = r rc\n";
  filter += "return 'STRING' r\n";
  ServerSetup setup;
  setup.filter_source = filter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  // The leading blank is intended. In the filter r starts empty and "r rc" joins with a blank,
  // giving " 22", then " 22 22". STRING drops only the one blank that follows its keyword, so the
  // page text begins with a blank too.
  std::string want;
  for (auto& c : cases) want += " " + std::to_string(c.rc);
  EXPECT_EQ(body_of(exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n")), response_page(want));
  EXPECT_EQ(s.stop(), 1);
  std::vector<std::string> want_errors;
  for (auto& c : cases)
    if (!c.error.empty()) want_errors.push_back("E 1 " + c.error);
  // Comparing the whole list also catches extra records and a wrong order. With 19 rows, 5 of them
  // without a message, 14 records are expected and the closing record reads "[14 errors]".
  EXPECT_EQ(records_starting(s.audit(), "E "), want_errors);
  EXPECT_TRUE(has_record(s.audit(), "I 1 Close [" + std::to_string(want_errors.size()) + " errors]"))
      << s.audit();
}

TEST(Commands, RefusalsRaiseErrorAndFailuresRaiseFailure) {
  struct Case {
    std::string filter, answer;
  };
  // A raised condition jumps to the label "caught", so the text after the command is answered only
  // when nothing was raised. That is the expected path for the last row, where the result is 0. In
  // the first row condition('C') names the condition that fired.
  const Case cases[] = {
      {"signal on error name caught\n'NODATA FOO'\nreturn 'STRING missed'\n"
       "caught: return 'STRING error' rc condition('C')\n",
       "error 22 ERROR"},
      // The server flags a negative result as a failure; Regina 3.6 raises
      // ERROR for it all the same, so either trap may catch it.
      {"signal on failure name caught\nsignal on error name caught\n'FROB'\n"
       "return 'STRING missed'\ncaught: return 'STRING caught' rc\n",
       "caught -8"},
      {"signal on error name caught\n'WAIT SECONDS 0'\nreturn 'STRING none' rc\n"
       "caught: return 'STRING error' rc\n",
       "none 0"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.filter_source = c.filter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), response_page(c.answer))
        << c.answer;
  }
}

TEST(Commands, DiagShowsEachCommand) {
  ServerSetup setup;
  setup.args = {"diag"};
  setup.filter_source = "'AUDIT  x'\nreturn 'STRING hi'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
  // Console output arrives on its own time. Waiting for the line of the last command means the
  // earlier AUDIT lines can then be searched for directly. Of the two blanks in "U 1  x", one
  // belongs to the record format and one to the command.
  EXPECT_TRUE(s.wait_console("1: Command 'STRING hi'\n")) << s.console();
  EXPECT_NE(s.console().find("1: Command 'AUDIT  x'\n=> U 1  x\n"), std::string::npos) << s.console();
}

TEST(Commands, CommandAfterCompletionIsRefusedWith11) {
  ServerSetup setup;
  // The results 11 and 11 of the two refused commands are kept in a and b and put into the AUDIT
  // text. AUDIT is refused as well, but its E record quotes the full command, and so brings both
  // values out of the filter.
  setup.filter_source =
      "'STRING first'\n"
      "'STRING  second'; a = rc\n"
      "'nodata'; b = rc\n"
      "'AUDIT rc' a b\n"
      "return 'STRING third'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body_of(r), response_page("first"));
  // The connection closes at completion while the filter runs on; a close
  // with one transaction active does not wait for it.
  EXPECT_TRUE(s.wait_audit("complete: STRING third"));
  EXPECT_EQ(s.stop(), 1);
  std::vector<std::string> want = {
      "E 1 Command attempted after response complete: STRING  second",
      "E 1 Command attempted after response complete: nodata",
      "E 1 Command attempted after response complete: AUDIT rc 11 11",
      "E 1 Command attempted after response complete: STRING third",
  };
  EXPECT_EQ(records_starting(s.audit(), "E "), want);
}

TEST(Commands, AuditWritesTheTextAsTyped) {
  // Only the single blank after AUDIT is removed; further blanks, the tab made by '09'x and the
  // trailing blank all survive. AUDIT without text still writes a record, which is just "U 1 ".
  ServerSetup setup;
  setup.filter_source =
      "'AUDIT  two blanks'\n"
      "'audit tab' || '09'x || 'x '\n"
      "'AUDIT'\n"
      "return 'STRING rc='rc\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n")), response_page("rc=0"));
  // U records are written at once, not held back like A and S records.
  EXPECT_TRUE(s.wait_audit("U 1  two blanks")) << s.audit();
  auto u = records_starting(s.audit(), "U ");
  std::vector<std::string> want = {"U 1  two blanks", "U 1 tab\tx ", "U 1 "};
  EXPECT_EQ(u, want);
}

TEST(Commands, TestAndSayGoToTheConsole) {
  ServerSetup setup;
  // The first TEST shows only its first word, so "beta" does not appear. arg(3) is the request
  // path without its slash, here "q". The SAY stands between two TESTs to show that filter output
  // and server output keep their order on the console.
  setup.filter_source =
      "'TEST alpha beta'\n"
      "say 'said' arg(3)\n"
      "'test'\n"
      "return 'STRING rc='rc\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /q HTTP/1.0\r\n\r\n")), response_page("rc=0"));
  EXPECT_TRUE(s.wait_console("TEST done ''\n")) << s.console();
  auto lines = lines_of(s.console());
  // A line that is not found gives lines.size(), which would still pass as "later" in the order
  // checks. The two assertions on the range rule that out first.
  auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  ASSERT_LT(size_t(at("TEST done 'alpha'")), lines.size()) << s.console();
  ASSERT_LT(size_t(at("said q")), lines.size()) << s.console();
  EXPECT_LT(at("TEST done 'alpha'"), at("said q"));
  EXPECT_LT(at("said q"), at("TEST done ''"));
}

// time('R') restarts REXX's elapsed timer and time('E') reads it. The limit of 0.25 leaves some
// slack below the 0.3 seconds asked for, and a shorter pause is reported in the answer with its
// measured value.
TEST(Commands, WaitPausesTheFilter) {
  ServerSetup setup;
  // The filter measures its own pause with REXX's clock; only a lower
  // bound is checked, never an upper one.
  setup.filter_source =
      "call time 'R'\n"
      "'WAIT SECONDS 0.3'\n"
      "e = time('E')\n"
      "if e >= 0.25 then return 'STRING waited' rc\n"
      "return 'STRING short' e\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n", 10000)),
            response_page("waited 0"));
}

TEST(Close, ClosesTheServerWithPageAndRecords) {
  struct Case {
    std::string before;  // commands issued before CLOSE
    std::string suffix;  // of the "I n Close" record
  };
  // Refused commands do not complete the response, so CLOSE can still send its page after them.
  // They only change the error note: absent for none, in words for one, a number from two on.
  const Case cases[] = {
      {"", ""},
      {"'FROB'\n", " [One error]"},
      {"'FROB'\n'NODATA BAD'\n", " [2 errors]"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.filter_source = c.before + "'CLOSE'\nsay 'after close rc='rc\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::string r = exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r, "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Type: text/html\r\n\r\n" +
                     response_page("CLOSE command accepted"));
    // The test waits for the exit and never calls stop(), so it is the command itself that must
    // end the server.
    EXPECT_EQ(s.wait_exit(), 1) << c.before;
    auto recs = audit_records(s.audit());
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back(), "I 1 Close" + c.suffix) << s.audit();
    EXPECT_TRUE(completion_is(s.audit(), 1, "response \"CLOSE\"", r.size())) << s.audit();
    // The server is gone: nobody listens any more.
    EXPECT_FALSE(Client(s.port()).connected());
  }
}

TEST(Close, WaitsWhileAnotherClientIsActive) {
  ServerSetup setup;
  // The first request waits; the second closes the server meanwhile.
  setup.filter_source =
      "if arg(3) = 'slow' then do\n"
      "  say 'slow started'\n"
      "  'WAIT SECONDS 1.5'\n"
      "  return 'STRING slow done'\n"
      "end\n"
      "return 'CLOSE'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client slow(s.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.0\r\n\r\n"));
  // The second request may go out only once the slow filter is known to be running; otherwise the
  // server could close with no other client active. This also fixes the numbers: the slow request
  // is transaction 1 and the closing one 2.
  ASSERT_TRUE(s.wait_console("slow started"));
  EXPECT_EQ(body_of(exchange(s.port(), "GET /close HTTP/1.0\r\n\r\n", 10000)),
            response_page("CLOSE command accepted"));
  std::string slow_answer = slow.read_all(10000);
  EXPECT_EQ(body_of(slow_answer), response_page("slow done"));
  EXPECT_EQ(s.wait_exit(), 1);
  std::string out = s.console();
  // The dot at the end of the searched text requires that at least one dot was printed on the line
  // after the message.
  EXPECT_NE(out.find("Kelvane close delayed because one or more clients are active.\n."),
            std::string::npos)
      << out;
  // The close records come after the slow answer's completion.
  auto recs = audit_records(s.audit());
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back(), "I 2 Close") << s.audit();
  EXPECT_TRUE(completion_is(s.audit(), 1, "string \"slow done\"", slow_answer.size()))
      << s.audit();
}

// Unlike NODATA, AUDIT or STRING, CLOSE is still carried out after completion. It therefore leaves
// no E record, and the client sees only the page of the first STRING.
TEST(Close, AfterCompletionStillClosesAndSendsNothingMore) {
  ServerSetup setup;
  setup.filter_source = "'STRING done'\n'close'\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body_of(r), response_page("done"));
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E ").size(), 0u) << s.audit();
  EXPECT_EQ(audit_records(s.audit()).back(), "I 1 Close") << s.audit();
}

TEST(Close, RefusedCloseLeavesTheServerRunning) {
  ServerSetup setup;
  setup.filter_source = "'CLOSE now'\nreturn 'STRING rc='rc\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(exchange(s.port(), "GET /x HTTP/1.0\r\n\r\n")), response_page("rc=24"));
  // The second answer proves that the server survived the refusal. Each request adds one refused
  // CLOSE, hence transaction 2 and two errors in the final record.
  EXPECT_EQ(body_of(exchange(s.port(), "GET /y HTTP/1.0\r\n\r\n")), response_page("rc=24"));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(audit_records(s.audit()).back(), "I 2 Close [2 errors]") << s.audit();
}

}  // namespace
}  // namespace kvtest
