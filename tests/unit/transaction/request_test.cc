// Request-line parsing (HTTP and Gopher), %-decoding of the selector, and the
// header-line list with its field lookup.
#include "transaction/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(HexDigitValue, DigitsAndBothLetterCasesElse255) {
  const std::pair<char, unsigned> cases[] = {
      {'0', 0},   {'9', 9},   {'A', 10},  {'F', 15},  {'a', 10},  {'f', 15},
      {'G', 255}, {'g', 255}, {'/', 255}, {':', 255}, {'@', 255}, {'`', 255},
      {' ', 255}, {'%', 255}, {'\0', 255}, {char(0xB0), 255}, {char(0xFF), 255},
  };
  for (const auto& [c, v] : cases) EXPECT_EQ(hex_digit_value(c), v) << int(c);
}

struct HttpCase {
  const char* line;
  const char* method;
  const char* selector;
  const char* protocol;
  int full_request, http11, is_get, is_head;
};

// Each case gets a fresh record, as a new request would after reset.
void check_http(const HttpCase& c) {
  auto t = std::make_unique<TRANSDATA>();
  std::vector<char> decoded(std::strlen(c.line) + 1, '\x7f');
  parse_http_request_line(t.get(), c.line, decoded.data());
  SCOPED_TRACE(std::string("line '") + c.line + "'");
  EXPECT_STREQ(t->request.method_text, c.method);
  EXPECT_STREQ(t->request.selector, c.selector);
  EXPECT_EQ(t->request.selector, decoded.data());
  EXPECT_EQ(t->request.cache_key, decoded.data());
  EXPECT_STREQ(t->request.protocol_text, c.protocol);
  EXPECT_EQ(t->request.full_request, c.full_request);
  EXPECT_EQ(t->request.http11, c.http11);
  // The version read before the line is parsed (for the server's own 503).
  EXPECT_EQ(request_line_is_http11(c.line), c.http11 == 1);
  EXPECT_EQ(t->request.is_get, c.is_get);
  EXPECT_EQ(t->request.is_head, c.is_head);
  EXPECT_EQ(t->request.no_body, c.is_head);  // HEAD, and only HEAD, suppresses the body
}

TEST(ParseHttpRequestLine, SelectorDecoding) {
  const HttpCase cases[] = {
      {"GET /a%20b%2 HTTP/1.0", "GET", "a b%2", "HTTP/1.0", 1, 0, 1, 0},
      {"GET //x HTTP/1.0", "GET", "/x", "HTTP/1.0", 1, 0, 1, 0},
      {"GET / HTTP/1.0", "GET", "", "HTTP/1.0", 1, 0, 1, 0},
      {"GET x HTTP/1.0", "GET", "x", "HTTP/1.0", 1, 0, 1, 0},
      {"GET /a+b%41%4a%zz%4g HTTP/1.0", "GET", "a+bAJ%zz%4g", "HTTP/1.0", 1, 0, 1, 0},
      {"GET /%", "GET", "%", "HTTP/0.9", 0, 0, 1, 0},
      {"GET /%4", "GET", "%4", "HTTP/0.9", 0, 0, 1, 0},
      {"GET /%%41", "GET", "%A", "HTTP/0.9", 0, 0, 1, 0},  // a lone % is copied, then 41 decodes
      {"GET /%2f%2F", "GET", "//", "HTTP/0.9", 0, 0, 1, 0},
      {"GET /%C3%A9", "GET", "\xC3\xA9", "HTTP/0.9", 0, 0, 1, 0},
  };
  for (const auto& c : cases) check_http(c);
}

TEST(ParseHttpRequestLine, MethodFlagsAreCaseSensitive) {
  const HttpCase cases[] = {
      {"get / HTTP/1.0", "get", "", "HTTP/1.0", 1, 0, 0, 0},
      {"HEAD /x HTTP/1.0", "HEAD", "x", "HTTP/1.0", 1, 0, 0, 1},
      {"head /x HTTP/1.0", "head", "x", "HTTP/1.0", 1, 0, 0, 0},
      {"GETX /x HTTP/1.0", "GETX", "x", "HTTP/1.0", 1, 0, 0, 0},
      {"POST /form HTTP/1.0", "POST", "form", "HTTP/1.0", 1, 0, 0, 0},
      // Tabs separate like blanks, leading gaps are skipped, trailing words ignored.
      {" \t GET\t/x \t HTTP/1.1 trailing junk", "GET", "x", "HTTP/1.1", 1, 1, 1, 0},
  };
  for (const auto& c : cases) check_http(c);
}

TEST(ParseHttpRequestLine, ProtocolTokenAndVersion) {
  const HttpCase cases[] = {
      {"GET /x", "GET", "x", "HTTP/0.9", 0, 0, 1, 0},
      {"GET /x   ", "GET", "x", "HTTP/0.9", 0, 0, 1, 0},
      {"GET /x HTTP/0.9", "GET", "x", "HTTP/0.9", 1, 0, 1, 0},  // named, so a full request
      {"GET /x HTTP/1.0", "GET", "x", "HTTP/1.0", 1, 0, 1, 0},
      {"GET /x HTTP/1.1", "GET", "x", "HTTP/1.1", 1, 1, 1, 0},
      {"GET /x HTTP/2.0", "GET", "x", "HTTP/2.0", 1, 1, 1, 0},
      {"GET /x HTTP/10.0", "GET", "x", "HTTP/10.0", 1, 0, 1, 0},
      {"GET /x HTTP/1", "GET", "x", "HTTP/1", 1, 0, 1, 0},
      {"GET /x HTTP/1.a", "GET", "x", "HTTP/1.a", 1, 0, 1, 0},
      {"GET /x XXXXX9X1", "GET", "x", "XXXXX9X1", 1, 1, 1, 0},  // only positions 6 and 8 count
      {"", "", "", "HTTP/0.9", 0, 0, 0, 0},
      {"   ", "", "", "HTTP/0.9", 0, 0, 0, 0},
  };
  for (const auto& c : cases) check_http(c);
}

TEST(ParseHttpRequestLine, LongMethodAndProtocolAreCut) {
  // 30-character method: 25 kept; 19-character token: 11 kept, version still read.
  const HttpCase cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 /x HTTP/1.1-extended", "ABCDEFGHIJKLMNOPQRSTUVWXY", "x",
       "HTTP/1.1-ex", 1, 1, 0, 0},
      {"GETGETGETGETGETGETGETGETGET /x HTTP/1.0", "GETGETGETGETGETGETGETGETG", "x", "HTTP/1.0",
       1, 0, 0, 0},
  };
  for (const auto& c : cases) check_http(c);
}

TEST(ParseHttpRequestLine, DecodedSelectorFitsInLineLength) {
  // The decoded path never outgrows the request line, so a buffer of the
  // line's length plus the NUL is enough (ASan checks the heap buffer).
  std::string line = "GET /" + std::string(900, 'p');
  auto t = std::make_unique<TRANSDATA>();
  auto decoded = std::make_unique<char[]>(line.size() + 1);
  parse_http_request_line(t.get(), line.c_str(), decoded.get());
  EXPECT_EQ(std::strlen(t->request.selector), 900u);
}

TEST(ParseGopherRequestLine, WholeLineIsSelectorAndNoFlagIsSet) {
  auto t = std::make_unique<TRANSDATA>();
  char line[] = "dir\tsearch words";
  parse_gopher_request_line(t.get(), line);
  EXPECT_EQ(t->request.selector, line);
  EXPECT_STREQ(t->request.selector, "dir\tsearch words");
  EXPECT_EQ(t->request.cache_key, line);  // the search part is part of the key
  EXPECT_STREQ(t->request.method_text, "GET");
  EXPECT_STREQ(t->request.protocol_text, "GOPHER");
  EXPECT_EQ(t->request.full_request, 0);
  EXPECT_EQ(t->request.is_get, 0);
  EXPECT_EQ(t->request.is_head, 0);
  EXPECT_EQ(t->request.http11, 0);
}

// A received header with repeated fields, folded lines and near misses.
class HeaderFields : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* l : {"Host: example.org", "Accept: a", "X-Multi: one", " continued",
                          "\tmore", "Accept: b", "Accept:c", "Acceptable: no",
                          "Connection:   \t keep-alive", "NoColonLine", "Empty:",
                          "Accept : spaced"})
      add_header_line(&lines, l);
  }
  std::vector<HEADERLINE> lines;
};

TEST_F(HeaderFields, ContinuationLinesJoinThePreviousLine) {
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], "X-Multi: one continued more");
  EXPECT_EQ(lines[3], "Accept: b");
}

TEST(HeaderLines, ContinuationWithNothingBeforeItIsALineOfItsOwn) {
  std::vector<HEADERLINE> lines;
  add_header_line(&lines, " leading");
  add_header_line(&lines, "X: a");
  add_header_line(&lines, "\tb");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " leading");
  EXPECT_EQ(lines[1], "X: a b");
  EXPECT_STREQ(find_field(lines, "X", 0), "a b");
}

TEST_F(HeaderFields, FindField) {
  struct Case {
    const char* name;
    int occurrence;
    const char* value;  // null: not found
  };
  const Case cases[] = {
      {"Accept", 0, "c"},          // 0 is the last occurrence
      {"Accept", 1, "a"},          {"Accept", 2, "b"},       {"Accept", 3, "c"},
      {"Accept", 4, nullptr},      {"accept:", 1, "a"},      {"ACCEPT", 0, "c"},
      {"Accep", 0, nullptr},       // a prefix not followed by ':' does not match
      {"Acceptable", 0, "no"},     {"connection", 0, "keep-alive"},
      {"Connection:", 0, "keep-alive"},
      {"x-multi", 0, "one continued more"},
      {"Empty", 0, ""},            // present but empty is not absent
      {"NoColonLine", 0, nullptr}, {"Missing", 0, nullptr},
      {"", 0, nullptr},            {":", 0, nullptr},        {"", 1, nullptr},
      {"Accept ", 0, "spaced"},    // the name is compared as given, blank included
      {"Host", 0, "example.org"},
  };
  for (const auto& c : cases) {
    const char* v = find_field(lines, c.name, c.occurrence);
    SCOPED_TRACE(std::string("name '") + c.name + "' occurrence " + std::to_string(c.occurrence));
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr) << v;
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, c.value);
    }
  }
}

TEST(FindRequestField, NullUntilTheHeaderWasRead) {
  auto t = std::make_unique<TRANSDATA>();
  add_header_line(&t->request.request_lines, "Connection: close");
  EXPECT_EQ(find_request_field(t.get(), "Connection", 0), nullptr);
  t->request.header_read = 1;
  EXPECT_STREQ(find_request_field(t.get(), "Connection", 0), "close");
}

}  // namespace
}  // namespace kv
