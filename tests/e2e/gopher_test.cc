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

// A Gopher client's reading of a text answer (RFC 1436): lines up to the
// line of one ".", with the first "." of a line that begins with ".."
// taken off. *whole: the terminator came and nothing followed it.
std::string gopher_text(const std::string& wire, bool* whole) {
  std::string text;
  *whole = false;
  for (size_t at = 0; at < wire.size();) {
    size_t eol = wire.find("\r\n", at);
    if (eol == std::string::npos) return text + wire.substr(at);
    std::string line = wire.substr(at, eol - at);
    at = eol + 2;
    if (line == ".") {
      *whole = at == wire.size();
      return text;
    }
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    text += line + "\r\n";
  }
  return text;
}

// Text answers (FILE in text mode, small and large, STRING, SEND in text
// mode) double a leading "."; only the terminator is a line of one dot, so
// the client reads the text back whole. Binary answers go as they are.
TEST(GopherDots, LinesThatBeginWithADotReachTheClientWhole) {
  std::string small = "first\r\n.\r\n..two\r\n.hidden\r\nlast\r\n";
  std::string large;
  for (int i = 0; large.size() < 100000; i++)
    large += (i % 3 == 0 ? "." : "line ") + std::to_string(i) + "\r\n";
  large += ".\r\n";
  ServerSetup setup = gopher(
      "parse arg , sel\n"
      "select\n"
      "  when sel = 'string' then return 'STRING .one'\n"
      "  when sel = 'send' then do\n"
      "    x = 'a'||'0d0a'x||'.b'; y = '0d0a'x||'.'\n"
      "    'SEND TEXT'; 'VAR NAME x'; 'VAR NAME y'; return 'SEND COMPLETE'\n"
      "  end\n"
      "  when sel = 'binary' then return 'FILE BINARY NAME small.txt'\n"
      "  otherwise return 'FILE NAME' sel'.txt'\n"
      "end\n");
  setup.files["small.txt"] = small;
  setup.files["large.txt"] = large;
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string selector, text;
  };
  const Case cases[] = {
      {"small", small}, {"large", large}, {"string", ".one\r\n"}, {"send", "a\r\n.b\r\n.\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const std::string wire = exchange(s.port(), c.selector + "\r\n");
    bool whole = false;
    EXPECT_EQ(gopher_text(wire, &whole), c.text);
    EXPECT_TRUE(whole) << wire.substr(wire.size() > 40 ? wire.size() - 40 : 0);
  }
  EXPECT_EQ(exchange(s.port(), "small\r\n"), "first\r\n..\r\n...two\r\n..hidden\r\nlast\r\n.\r\n");
  EXPECT_EQ(exchange(s.port(), "binary\r\n"), small);
  // curl's Gopher client shows the text as it came.
  if (have_program("curl")) {
    std::string got = run_command("curl -s --max-time 10 gopher://127.0.0.1:" +
                                  std::to_string(s.port()) + "/0large");
    bool whole = false;
    EXPECT_EQ(gopher_text(got, &whole), large);
    EXPECT_TRUE(whole);
  }
  EXPECT_EQ(s.stop(), 1);
  // The completion records count what was sent, the added dots included.
  const auto c = records_starting(s.audit(), "C 1 ");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_NE(c[0].find("[38 bytes in "), std::string::npos) << c[0];
}

}  // namespace
}  // namespace kvtest
