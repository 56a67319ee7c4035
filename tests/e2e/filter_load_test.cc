// A filter file never crashes the server: one the interpreter would take for
// a tokenised image is refused at the start with its reason, and a filter
// that recurses without end is stopped with REXX error 11 before its stack
// ends.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace kvtest {
namespace {

// The server ends with 8 after a fatal failure, by itself or when closed,
// and never by a signal.
void expect_fatal_exit(Server& s) {
  int rc = s.wait_exit(300);
  if (rc == -1) rc = s.stop();
  EXPECT_EQ(rc, 8);
}

TEST(FilterLoad, NulFilterIsRefusedAtTheStartAndTheFirstRequestDoesNotCrash) {
  struct Case {
    const char* name;
    std::string source;
  } cases[] = {
      {"NUL first", std::string("\0return 'STRING x'\n", 19)},
      {"zero-filled", std::string(4096, '\0')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source = c.source;
    Server s(setup);
    ASSERT_TRUE(s.start());
    const std::string name = "KvFilter." + std::to_string(s.port());
    const std::string said =
        "Filter '" + name + "' not loaded: Error 13 line 1: Invalid character in program";
    EXPECT_NE(s.console().find(said), std::string::npos) << s.console();
    // Never tokenised, the file is read by name, and the interpreter's own
    // error is the request's.
    EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n"), "");
    EXPECT_TRUE(s.wait_errors("Rexx error 13 running \"" + s.dir() + "/" + name + "\"", 10000))
        << s.errors();
    expect_fatal_exit(s);
    EXPECT_EQ(records_starting(s.audit(), "E 0 " + said).size(), 1u) << s.audit();
  }
}

// A one-argument procedure that calls itself: with a HALT trap the filter
// answers how deep it came; without, the request ends with REXX error 11,
// said in the interpreter's words with the line, and a fatal failure.
TEST(FilterLoad, EndlessRecursionStopsWithControlStackFull) {
  const std::string recursion =
      "depth = 0\n"
      "call f 1\n"
      "return 'STRING returned'\n"
      "f: procedure expose depth\n"
      "  parse arg n\n"
      "  depth = n\n"
      "  call f n + 1\n"
      "  return\n";
  {
    ServerSetup setup;
    setup.filter_source = "signal on halt\n" + recursion + "halt: return 'STRING depth' depth\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    for (int i = 0; i < 3; i++) {  // the thread's guard is laid again after each stop
      std::string page = page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n", 20000));
      // The trap returns level by level, so the result comes back as RETURN's.
      ASSERT_EQ(page.rfind("returned", 0), 0u) << page;
    }
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(records_starting(s.audit(), "F ").empty()) << s.audit();
  }
  {
    ServerSetup setup;
    setup.filter_source =
        "signal on halt\n" + recursion.substr(0, recursion.find("f: procedure")) +
        "f: procedure expose depth\n  parse arg n\n  depth = n\n  if n > 1500 then signal deep\n"
        "  call f n + 1\n  return\n"
        "deep: return 'STRING past 1500'\n"
        "halt: return 'STRING stopped at' depth\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    // The documented depth is reached without a stop.
    EXPECT_EQ(page_text(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n", 20000)), "returned");
    EXPECT_EQ(s.stop(), 1);
  }
  {
    ServerSetup setup;
    setup.filter_source = recursion;
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n", 20000), "");
    const std::string path = s.dir() + "/KvFilter." + std::to_string(s.port());
    EXPECT_TRUE(s.wait_errors("Rexx error 11 running \"" + path + "\"", 10000)) << s.errors();
    EXPECT_TRUE(s.wait_console("Error 11 running \"" + path + "\", line ")) << s.console();
    EXPECT_NE(s.console().find(": Control stack full"), std::string::npos);
    // The interpreter's traceback of every level is not shown.
    EXPECT_EQ(s.console().find(" +++ "), std::string::npos) << s.console().substr(0, 2000);
    expect_fatal_exit(s);
    EXPECT_EQ(records_starting(s.audit(), "F 1 Rexx error 11 running \"" + path + "\"").size(), 1u)
        << s.audit();
  }
}

}  // namespace
}  // namespace kvtest
