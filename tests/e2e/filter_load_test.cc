// A filter file never crashes the server: one that does not tokenise (or
// that the interpreter would take for a tokenised image) ends the start with
// its reason, and a filter that recurses without end is stopped with REXX
// error 11 before its stack ends, ending only its request.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace kvtest {
namespace {

// The start ends with 8 before it waits for clients: standard error has the
// interpreter's lines (as --check gives them) and the failure naming the
// error and its line, which is also the F record.
TEST(FilterLoad, FilterThatDoesNotTokeniseEndsTheStart) {
  struct Case {
    const char* name;
    std::string source;
    std::string interpreter_line;  // "" when the server says it itself
    std::string fault;
  } cases[] = {
      {"END missing", "say 1\ndo i = 1 to 3\n  say i\n", "\", line 3: Incomplete DO/SELECT/IF",
       "Error 14 line 3: Incomplete DO/SELECT/IF"},
      {"unterminated string", "say 'x\nreturn 'STRING ok'\n", "\", line 1: Unmatched",
       "Error 6 line 1: Unmatched \"/*\" or quote"},
      {"NUL first", std::string("\0return 'STRING x'\n", 19), "\", line 1: Invalid character",
       "Error 13 line 1: Invalid character in program"},
      {"zero-filled, as an interrupted copy leaves it", std::string(4096, '\0'), "",
       "Error 13 line 1: Invalid character in program"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source = c.source;
    Server s(setup);
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(20000), 8);
    const std::string name = "KvFilter." + std::to_string(s.port());
    const std::string failure = "Filter '" + name + "' not loaded: " + c.fault;
    EXPECT_NE(s.errors().find("KelvaneW: " + failure + "\n"), std::string::npos) << s.errors();
    EXPECT_NE(s.errors().find("running \"" + s.dir() + "/" + name + c.interpreter_line),
              std::string::npos)
        << s.errors();
    EXPECT_EQ(s.console().find("Waiting for clients"), std::string::npos) << s.console();
    EXPECT_EQ(records_starting(s.audit(), "F 0 " + failure).size(), 1u) << s.audit();
  }
}

// A one-argument procedure that calls itself: with a HALT trap the filter
// answers how deep it came; without, the request ends with REXX error 11,
// said in the interpreter's words with the line, its E record and a 500,
// and the thread's next request is served.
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
    const std::string path = s.dir() + "/KvFilter." + std::to_string(s.port());
    for (int i = 1; i <= 2; i++) {
      std::string r = exchange(s.port(), "GET / HTTP/1.0\r\n\r\n", 20000);
      EXPECT_EQ(r.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << r;
      EXPECT_TRUE(s.wait_audit("E " + std::to_string(i) + " Rexx error 11 running \"" + path + "\"",
                               10000))
          << s.audit();
    }
    EXPECT_TRUE(s.wait_console("Error 11 running \"" + path + "\", line ")) << s.console();
    EXPECT_NE(s.console().find(": Control stack full"), std::string::npos);
    // The interpreter's traceback of every level is not shown.
    EXPECT_EQ(s.console().find(" +++ "), std::string::npos) << s.console().substr(0, 2000);
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(records_starting(s.audit(), "F ").empty()) << s.audit();
  }
}

}  // namespace
}  // namespace kvtest
