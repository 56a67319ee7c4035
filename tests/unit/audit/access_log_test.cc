// The access log's line: the fields in their places, "-" for what is
// missing, and the bytes a log tool would misread escaped.
#include "audit/access_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kv {
namespace {

TEST(AccessLine, FieldsDashesAndEscapes) {
  struct Case {
    const char* name;
    AccessFields f;
    const char* line;
  };
  const std::string_view stamp = "[04/Jan/2027:13:41:23 +0100]";
  // The braces fill client address, request line, referrer, agent, status and byte count in that
  // order. A count of 0 is written as "-", just like an empty text, so "400, 0" gives "400 -".
  const Case cases[] = {
      {"every field", {"10.0.0.1", "GET /a HTTP/1.1", "http://r/", "ua/1", 200, 1234},
       "10.0.0.1 - - [04/Jan/2027:13:41:23 +0100] \"GET /a HTTP/1.1\" 200 1234 \"http://r/\" \"ua/1\"\n"},
      {"nothing but the status", {"::1", "", "", "", 400, 0},
       "::1 - - [04/Jan/2027:13:41:23 +0100] \"-\" 400 - \"-\" \"-\"\n"},
      {"quote and backslash", {"1.2.3.4", "GET /\"\\ HTTP/1.0", "", "a \"b\" \\c", 404, 5},
       "1.2.3.4 - - [04/Jan/2027:13:41:23 +0100] \"GET /\\\"\\\\ HTTP/1.0\" 404 5 \"-\" "
       "\"a \\\"b\\\" \\\\c\"\n"},
      {"control bytes, DEL and bytes above it", {"1.2.3.4", "GET /\t\x7f\xc3\xa9", "\n", "\x1b[m", 200, 1},
       "1.2.3.4 - - [04/Jan/2027:13:41:23 +0100] \"GET /\\x09\\x7f\\xc3\\xa9\" 200 1 \"\\x0a\" "
       "\"\\x1b[m\"\n"},
  };
  for (const Case& c : cases) {
    // Text already in the string has to survive: the formatter appends its line and does not clear
    // what the caller holds.
    std::string out = "before\n";
    format_access_line(c.f, stamp, &out);
    EXPECT_EQ(out, std::string("before\n") + c.line) << c.name;
  }
}

TEST(AccessLine, TimeStampIsTheCommonLogFormsOwn) {
  // Copied into a string of its own, so the later calls cannot change the text they are compared
  // with.
  const std::string stamp(access_time_stamp(1798990883));
  // Only the shape is matched, so the test holds whatever zone offset the stamp carries.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])")))
      << stamp;
  // Asked again within the second, the same text.
  EXPECT_EQ(std::string(access_time_stamp(1798990883)), stamp);
  // One second on, :23 becomes :24, so a text kept from the last call must not be returned.
  EXPECT_NE(std::string(access_time_stamp(1798990884)), stamp);
}

}  // namespace
}  // namespace kv
