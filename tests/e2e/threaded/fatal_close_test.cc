// End-to-end tests of the close that a fatal failure starts (the answers in
// flight finish, nothing else holds the process, which ends with 8) and of
// CLOSE commands that meet (each waits only for clients outside a close).
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// "bad" moves the audit file, whose reopen break_audit_reopen makes fail:
// a fatal failure; a number waits that many milliseconds, then answers.
const char kFilter[] =
    "parse arg , , sel\n"
    "if sel = 'bad' then do; 'CONTROL MOVEAUDIT'; return 'STRING moved'; end\n"
    "say 'started' sel\n"
    "'WAIT SECONDS' sel / 1000\n"
    "return 'STRING done' sel\n";

TEST(FatalClose, AnswersInFlightFinishThenTheProcessEndsWith8) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client slow(s.port());
  ASSERT_TRUE(slow.send("GET /1500 HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("started 1500\n"));
  // A kept connection between requests does not hold the close.
  Client kept(s.port());
  ASSERT_TRUE(kept.send("GET /0 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.read_until("done 0"), "");
  // A kept connection's answer is whole by its length, and its C record
  // follows its last bytes: it is one of the records before the failure
  // only once it is in the file.
  ASSERT_TRUE(s.wait_audit("C 2 ")) << s.audit();

  const std::string moved = break_audit_reopen(s);
  ASSERT_NE(moved, "");
  exchange(s.port(), "GET /bad HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(s.wait_errors("KelvaneW: Unable to open audit file ")) << s.errors();
  // The answer in flight finishes after the failure.
  EXPECT_EQ(page_text(slow.read_all(8000)), "done 1500");
  EXPECT_EQ(s.wait_exit(15000), 8) << "the server stayed up after its failure";
  EXPECT_EQ(s.console().find("close delayed"), std::string::npos) << s.console();
  EXPECT_EQ(s.console().find("still active"), std::string::npos) << s.console();
  // The records up to the failure are whole in the file moved aside.
  const std::string audit = read_file(moved);
  EXPECT_EQ(records_starting(audit, "C 2 ").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "A 3 ").size(), 1u) << audit;
}

// A client that never sends its request does not keep a failed server up:
// the close gives the answers in flight a short while, and ends with the
// rest.
TEST(FatalClose, AnIdleClientDoesNotKeepAFailedServerUp) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client idle(s.port());
  ASSERT_TRUE(idle.connected());
  ASSERT_NE(break_audit_reopen(s), "");
  exchange(s.port(), "GET /bad HTTP/1.0\r\n\r\n");
  EXPECT_EQ(s.wait_exit(15000), 8) << "the server stayed up after its failure";
  EXPECT_NE(s.errors().find("KelvaneW: Unable to open audit file "), std::string::npos)
      << s.errors();
}

// Two filters run CLOSE at the same moment: each close used to wait for the
// other's transaction to end, which it never did.
TEST(FatalClose, TwoClosesAtOnceAreBothAnsweredAndTheServerEndsWith1) {
  ServerSetup setup;
  setup.filter_source =
      "parse arg , , sel\n"
      "say 'started' sel\n"
      "'WAIT SECONDS 1'\n"
      "'CLOSE'\n"
      "return\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client a(s.port()), b(s.port());
  ASSERT_TRUE(a.send("GET /a HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /b HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(page_text(a.read_all(10000)), "CLOSE command accepted");
  EXPECT_EQ(page_text(b.read_all(10000)), "CLOSE command accepted");
  EXPECT_EQ(s.wait_exit(10000), 1) << "the two closes wait for each other";
  EXPECT_EQ(audit_records(s.audit()).back(), "I 2 Close") << s.audit();
}

// A CLOSE still waits for a client that is not inside a close, and a signal
// during it for that one only.
TEST(FatalClose, CloseWaitsForClientsOutsideACloseOnly) {
  ServerSetup setup;
  setup.filter_source =
      "parse arg , , sel\n"
      "say 'started' sel\n"
      "if sel = 'close' then 'CLOSE'\n"
      "else 'WAIT SECONDS' sel / 1000\n"
      "return 'STRING done' sel\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client slow(s.port());
  ASSERT_TRUE(slow.send("GET /2500 HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("started 2500\n"));
  Client closer(s.port());
  ASSERT_TRUE(closer.send("GET /close HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(s.wait_console("close delayed"));
  s.signal(SIGTERM);
  EXPECT_EQ(page_text(slow.read_all(10000)), "done 2500");
  EXPECT_EQ(page_text(closer.read_all(10000)), "CLOSE command accepted");
  EXPECT_EQ(s.wait_exit(10000), 1);
  EXPECT_EQ(records_starting(s.audit(), "C 1 ").size(), 1u) << s.audit();
}

}  // namespace
}  // namespace kvtest
