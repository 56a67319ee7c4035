// A connection's road as the server sees it: the phases a kept connection,
// a connection the keep-alive wait ends, and one closed by NOWAIT went
// through (DIAG2 shows them at the connection's end), and the reason a
// connection closes after its answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "harness.h"

namespace kvtest {
namespace {

const char kFilter[] =
    "parse arg , , sel\n"
    "if sel = 'nowait' then return 'NODATA NOWAIT'\n"
    "return 'STRING ok'\n";

ServerSetup phase_setup(int wait_seconds) {
  ServerSetup setup;
  setup.args = {"DIAG2"};
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(20, 60, 30, wait_seconds);
  return setup;
}

// The console's "Phases:" line, or "" when none came within the wait.
std::string phases_line(const Server& s) {
  if (!s.wait_console(": Phases: ")) return "";
  // The line may still be being written: wait for its end.
  for (int i = 0; i < 50; i++) {
    const std::string c = s.console();
    const size_t at = c.find(": Phases: ");
    const size_t end = c.find('\n', at);
    if (end != std::string::npos) return c.substr(at + 10, end - at - 10);
    usleep(20000);
  }
  return "";
}

TEST(ConnectionPhase, AKeptConnectionGoesBackToTheFilterAndCloses) {
  Server s(phase_setup(15));
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.read_until("ok").find("200"), std::string::npos);
  ASSERT_TRUE(c.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(c.read_all().find("ok"), std::string::npos);
  const std::string phases = phases_line(s);
  // A loop's thread leaves the close for its turn's end: the answer's last
  // bytes leave first.
  EXPECT_TRUE(std::regex_match(
      phases, std::regex("arriving in-filter kept-waiting arriving in-filter( sending)? closing")))
      << phases << "\n" << s.console();
  // The client asked for the close: no reason of the server's.
  EXPECT_EQ(s.console().find("Closing after the answer"), std::string::npos) << s.console();
}

TEST(ConnectionPhase, TheKeepAliveWaitEndsAParkedConnection) {
  Server s(phase_setup(1));
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Read to the close, which the wait's end makes.
  EXPECT_NE(c.read_all(8000).find("ok"), std::string::npos);
  EXPECT_EQ(phases_line(s), "arriving in-filter kept-waiting closing") << s.console();
}

TEST(ConnectionPhase, NowaitClosesWithItsReason) {
  Server s(phase_setup(15));
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send("GET /nowait HTTP/1.1\r\nHost: x\r\n\r\n"));
  (void)c.read_all();
  EXPECT_TRUE(s.wait_console(": Closing after the answer: NOWAIT\n")) << s.console();
  const std::string phases = phases_line(s);
  EXPECT_TRUE(std::regex_match(phases, std::regex("arriving in-filter( sending)? closing")))
      << phases << "\n" << s.console();
}

}  // namespace
}  // namespace kvtest
