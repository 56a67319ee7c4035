// Gopher requests end to end: plain lines with the "." terminator, no header,
// and the selector line split at its first TAB into the filter's arguments.
#include <gtest/gtest.h>

#include "harness.h"

namespace kvtest {
namespace {

ServerSetup gopher(const std::string& filter) {
  ServerSetup setup;
  setup.http = false;
  setup.filter_source = filter;
  return setup;
}

TEST(Gopher, StringIsALineAndTheTerminatorWithoutHeader) {
  Server s(gopher("return 'STRING Hello'\n"));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "\r\n"), "Hello\r\n.\r\n");
  // A line that looks like an HTTP request is still a Gopher selector.
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n"), "Hello\r\n.\r\n");
}

TEST(Gopher, SelectorLineIsSplitAtTheFirstTab) {
  Server s(gopher("return 'STRING [' || arg(2) || '][' || arg(3) || ']'\n"));
  ASSERT_TRUE(s.start());
  struct Case {
    std::string line, answer;
  };
  const Case cases[] = {
      {"dir\tsearch words", "[dir][search words]"},
      {"a%20b\tx\ty", "[a%20b][x\ty]"},  // no %-decoding; only the first TAB splits
      {"plain", "[plain][]"},
      {"\tonly", "[][only]"},
      {"", "[][]"},
  };
  for (auto& c : cases)
    EXPECT_EQ(exchange(s.port(), c.line + "\r\n"), c.answer + "\r\n.\r\n") << c.line;
}

TEST(Gopher, SourceWordsAreTheSameAsOverHttp) {
  Server s(gopher("return 'STRING' word(arg(1), 1) word(arg(1), 2) word(arg(1), 3) word(arg(1), 4)\n"));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "x\r\n"),
            "127.0.0.1 " + std::to_string(s.port()) + " 1 127.0.0.1\r\n.\r\n");
}

TEST(Gopher, NoDataSendsOnlyTheTerminator) {
  Server s(gopher("'NODATA'\nreturn 'STRING rc='rc\n"));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "x\r\n"), ".\r\n");
  EXPECT_EQ(s.stop(), 1);
  auto c = records_starting(s.audit(), "C 1 ");
  ASSERT_EQ(c.size(), 1u) << s.audit();
  EXPECT_NE(c[0].find(" Sent no data [3 bytes in "), std::string::npos) << c[0];
}

TEST(Gopher, DefaultAnswerAndRefusalsGoNowhereButTheAudit) {
  Server s(gopher("'FROB'\nreturn\n"));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "x\r\n"), "[No information available]\r\n.\r\n");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(has_record(s.audit(), "E 1 Unknown command: 'FROB'")) << s.audit();
}

TEST(Gopher, CloseAnswersWithAPlainLine) {
  Server s(gopher("return 'CLOSE'\n"));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "x\r\n"), "CLOSE command accepted\r\n.\r\n");
  EXPECT_EQ(s.wait_exit(), 1);
}

}  // namespace
}  // namespace kvtest
