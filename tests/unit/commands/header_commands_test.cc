// Checking of RESPONSE values, parsing of HEADER commands and the removal of
// added header lines by HEADER DROP.
#include "commands/header_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kv {
namespace {

// Leading blanks are dropped, trailing ones are stored. The version after "HTTP/" and the range of
// the code are not judged, so "HTTP/x 999 " passes; what counts is three digits with a blank
// behind them.
TEST(ResponseValue, AcceptedValuesAreStoredFromTheirFirstNonBlank) {
  struct Case {
    const char* text;
    const char* stored;
  };
  const Case cases[] = {
      {"HTTP/1.0 404 Not Found", "HTTP/1.0 404 Not Found"},
      {"   HTTP/1.1 302 Moved  ", "HTTP/1.1 302 Moved  "},  // trailing blanks kept
      {"HTTP/1.0   200 ", "HTTP/1.0   200 "},               // a code and one blank suffice
      {"HTTP/x 999 \t", "HTTP/x 999 \t"},
  };
  for (const auto& c : cases) {
    std::string value, message;
    EXPECT_EQ(check_response_value(c.text, &value, &message), 0) << c.text << ": " << message;
    EXPECT_EQ(value, c.stored);
  }
}

// The text is 13 + 137 = 150 characters long, and the 50 beyond the limit are dropped without an
// error.
TEST(ResponseValue, LongValueIsCutToOneHundredCharacters) {
  std::string text = "HTTP/1.0 200 " + std::string(137, 'x');
  std::string value, message;
  ASSERT_EQ(check_response_value(text.c_str(), &value, &message), 0);
  EXPECT_EQ(value, text.substr(0, 100));
  // The code must lie within the first 100 characters.
  text = "HTTP/1.0" + std::string(95, ' ') + "200 OK";
  // The digits start after 8 + 95 = 103 characters, so the cut has removed them before the code is
  // looked for, and the message quotes an empty rest.
  EXPECT_EQ(check_response_value(text.c_str(), &value, &message), 23);
  EXPECT_EQ(message, "Response value does not include 3-digit code at ''");
}

// The prefix must be in capitals. The message quotes the text from the place where the code was
// expected. "HTTP/1.0 404" fails for want of the blank after the code, and a tab does not stand in
// for it.
TEST(ResponseValue, RefusedValuesNameTheirFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"http/1.0 404 x", "Response value does not start with 'HTTP/'"},
      {"", "Response value does not start with 'HTTP/'"},
      {"HTTP", "Response value does not start with 'HTTP/'"},
      {"HTTP/1.0 404", "Response value does not include 3-digit code at '404'"},
      {"HTTP/1.0", "Response value does not include 3-digit code at ''"},
      {"HTTP/1.0 40x Bad", "Response value does not include 3-digit code at '40x Bad'"},
      {"HTTP/1.0 4040 x", "Response value does not include 3-digit code at '4040 x'"},
      {"HTTP/1.0 404\tx", "Response value does not include 3-digit code at '404\tx'"},
      // A line end would end the status line early and start a header line
      // of the client's choosing.
      {"HTTP/1.0 200 OK\r\nSet-Cookie: a=b", "Response value contains a line end"},
      {"HTTP/1.0 200 OK\n", "Response value contains a line end"},
      {"HTTP/1.0\r\n 200 OK", "Response value contains a line end"},
  };
  for (const auto& c : cases) {
    // A preset value shows that a refusal leaves the caller's string alone, so an earlier response
    // line would survive a bad command.
    std::string value = "unchanged", message;
    EXPECT_EQ(check_response_value(c.text, &value, &message), 23) << c.text;
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(value, "unchanged");
  }
}

// The first 13 + 87 = 100 characters fill the limit exactly, so the line end falls just behind it.
// The value is accepted, since only the stored part has to be free of line ends.
TEST(ResponseValue, LineEndBeyondTheCutIsNotStored) {
  std::string text = "HTTP/1.0 200 " + std::string(87, 'x') + "\r\nX: y";
  std::string value, message;
  ASSERT_EQ(check_response_value(text.c_str(), &value, &message), 0) << message;
  EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
}

// The flags are expected for refused commands too, while action counts only for accepted ones.
struct HeaderCase {
  const char* command;
  int rc;
  bool noauto, notime;
  HeaderRequest::Action action;
  const char* text;  // the line, the name, or the message when refused
};

// A single NOAUTO or NOTIME may come first; after NOAUTO, NOTIME is already an invalid keyword.
// NOAUTO is complete by itself, but NOTIME alone gives 21. The flag is set before the next word is
// judged, so it stays set even when the command is refused.
TEST(HeaderCommand, KeywordsFlagsAndResults) {
  using A = HeaderRequest::Action;
  // ADD skips blanks before the line but keeps trailing ones, and keeps a leading tab, which marks
  // a continuation line. DROP takes one word that must end in ":" and tolerates only blanks behind
  // it. An unknown keyword is quoted in upper case.
  const HeaderCase cases[] = {
      {"ADD Location: /new", 0, false, false, A::kAdd, "Location: /new"},
      {"add   X-A: 1  ", 0, false, false, A::kAdd, "X-A: 1  "},
      {"ADD \tcontinued", 0, false, false, A::kAdd, "\tcontinued"},
      {"NOAUTO ADD X: y", 0, true, false, A::kAdd, "X: y"},
      {"notime DROP x-a:", 0, false, true, A::kDrop, "x-a:"},
      {"DROP  Refresh:   ", 0, false, false, A::kDrop, "Refresh:"},
      {"NOAUTO", 0, true, false, A::kNone, ""},
      {"NOTIME", 21, false, true, A::kNone, "HEADER has no keywords"},
      {"", 21, false, false, A::kNone, "HEADER has no keywords"},
      {"NOAUTO NOTIME ADD x", 22, true, false, A::kNone, "Invalid HEADER keyword 'NOTIME'"},
      {"remove x:", 22, false, false, A::kNone, "Invalid HEADER keyword 'REMOVE'"},
      {"ADD", 23, false, false, A::kNone, "No data for HEADER ADD"},
      {"NOTIME drop    ", 23, false, true, A::kNone, "No data for HEADER DROP"},
      {"DROP Location", 23, false, false, A::kNone,
       "'HEADER DROP Location' does not end with a ':'"},
      {"DROP a: b", 24, false, false, A::kNone, "'HEADER DROP a:' is followed by junk"},
  };
  for (const auto& c : cases) {
    char text[200];
    // The parser gets a writable copy, since the table holds string literals.
    std::strcpy(text, c.command);
    HeaderRequest r;
    std::string message;
    int rc = parse_header_command(text, &r, &message);
    EXPECT_EQ(rc, c.rc) << c.command;
    EXPECT_EQ(r.noauto, c.noauto) << c.command;
    EXPECT_EQ(r.notime, c.notime) << c.command;
    if (rc == 0) {
      EXPECT_EQ(r.action, c.action) << c.command;
      EXPECT_EQ(r.text, c.text) << c.command;
    } else {
      EXPECT_EQ(message, c.text) << c.command;
    }
  }
}

// Either character is refused wherever it stands, alone or as a pair, because one command may add
// no more than one line.
TEST(HeaderCommand, LineEndsInAddedLinesAreRefused) {
  for (const char* command : {"ADD X: a\r\nY: b", "ADD X: a\n", "ADD \r", "NOAUTO ADD a\rb"}) {
    char text[100];
    std::strcpy(text, command);
    HeaderRequest r;
    std::string message;
    EXPECT_EQ(parse_header_command(text, &r, &message), 23) << command;
    EXPECT_EQ(message, "Header line contains a line end");
  }
}

// The name is compared with the start of each line without regard to case. After the first match,
// the lines directly below that begin with a tab go as well; a line beginning with a blank ends
// the run, so a tab line behind it stays. A second field of the same name also stays. A line
// shorter than the name, like "X:" for "X-A:", is no match.
TEST(HeaderDrop, RemovesFirstMatchAndItsContinuationLines) {
  struct Case {
    std::vector<HEADERLINE> lines;
    const char* name;
    bool found;
    std::vector<HEADERLINE> left;
  };
  const Case cases[] = {
      {{"Location: /new", "Expires: 0"}, "location:", true, {"Expires: 0"}},
      {{"X-A: 1", "\tmore", "\tand more", "X-B: 2", "\tb"}, "X-A:", true, {"X-B: 2", "\tb"}},
      {{"X-A: 1", " not a tab", "\tb"}, "x-a:", true, {" not a tab", "\tb"}},
      {{"X-A: 1", "X-A: 2"}, "X-A:", true, {"X-A: 2"}},
      // The name's length decides: a longer field name that begins with it matches.
      {{"X-AB: 1", "X-A: 2"}, "X-A", true, {"X-A: 2"}},
      {{"X-A: 1"}, "Refresh:", false, {"X-A: 1"}},
      {{"X:"}, "X-A:", false, {"X:"}},
      {{}, "X:", false, {}},
  };
  for (const auto& c : cases) {
    // Lines are removed in place, so each row works on a copy of its constant list.
    std::vector<HEADERLINE> lines = c.lines;
    EXPECT_EQ(drop_header_lines(&lines, c.name), c.found) << c.name;
    EXPECT_EQ(lines, c.left) << c.name;
  }
}

}  // namespace
}  // namespace kv
